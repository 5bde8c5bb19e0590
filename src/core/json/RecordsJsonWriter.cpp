#include "RecordsJson.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace RecordsJson {

namespace {

// Members in the order QJsonObject keeps them (sorted by key), each with the
// text that comes before its value, made from the record's field table.
struct OutField {
    std::string_view prefix;
    QString VaultRecord::*member;
    bool optional; // left out when empty
};
constexpr auto kSortedFields = [] {
    std::array<VaultRecordField, std::size(kVaultRecordFields)> fields {};
    std::copy(std::begin(kVaultRecordFields), std::end(kVaultRecordFields), fields.begin());
    std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return fields;
}();
constexpr std::string_view kFirstOpen = "{\"";
constexpr std::string_view kNextOpen = "\",\"";
constexpr std::string_view kNameEnd = "\":\"";
constexpr std::size_t kPrefixesLength = [] {
    std::size_t n = kFirstOpen.size() - kNextOpen.size();
    for (const VaultRecordField& field : kSortedFields)
        n += kNextOpen.size() + field.name.size() + kNameEnd.size();
    return n;
}();
// Every prefix, one after another: {"category":" then ","id":" and so on.
constexpr auto kPrefixText = [] {
    std::array<char, kPrefixesLength> text {};
    std::size_t at = 0;
    auto put = [&](std::string_view part) {
        for (char c : part)
            text[at++] = c;
    };
    for (std::size_t i = 0; i < kSortedFields.size(); ++i) {
        put(i == 0 ? kFirstOpen : kNextOpen);
        put(kSortedFields[i].name);
        put(kNameEnd);
    }
    return text;
}();
constexpr auto kOutFields = [] {
    std::array<OutField, kSortedFields.size()> out {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < kSortedFields.size(); ++i) {
        const std::size_t length = (i == 0 ? kFirstOpen : kNextOpen).size() + kSortedFields[i].name.size()
                                   + kNameEnd.size();
        out[i] = {std::string_view(kPrefixText.data() + at, length), kSortedFields[i].member,
                  kSortedFields[i].optional};
        at += length;
    }
    return out;
}();
static_assert(kOutFields[0].prefix == "{\"category\":\"" && kOutFields[1].prefix == "\",\"id\":\"");
// Every prefix starts by closing the value before it: an optional field can be left out,
// but not the first.
static_assert(!kOutFields[0].optional);
// Everything a record writes besides its escaped values and its unknown members.
constexpr qsizetype kRecordSyntaxLength = [] {
    qsizetype n = 3; // the closing quote and brace, and the comma before unknown members
    for (const OutField& field : kOutFields)
        n += qsizetype(field.prefix.size());
    return n;
}();
constexpr char kRecordEnd[] = "\"}";

// How an ASCII character is written: 0 as itself, 'u' as \u00XX, otherwise
// as a backslash and that letter.
constexpr auto kAsciiEscape = [] {
    struct Table {
        char c[128];
    } t{};
    for (int i = 0; i < 0x20; ++i)
        t.c[i] = 'u';
    t.c[0x08] = 'b';
    t.c[0x09] = 't';
    t.c[0x0a] = 'n';
    t.c[0x0c] = 'f';
    t.c[0x0d] = 'r';
    t.c['"'] = '"';
    t.c['\\'] = '\\';
    return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

inline bool isHighSurrogate(char16_t u) { return (u & 0xFC00) == 0xD800; }
inline bool isLowSurrogate(char16_t u) { return (u & 0xFC00) == 0xDC00; }
inline bool isSurrogate(char16_t u) { return (u & 0xF800) == 0xD800; }

inline const char16_t* units(const QString& s) { return reinterpret_cast<const char16_t*>(s.constData()); }

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Four UTF-16 units from p, all printable ASCII other than '"' and '\\' (each
// lane is checked on its own: the additions never carry across lanes).
inline bool plainQuad(const char16_t* p, uint64_t& lanes)
{
    constexpr uint64_t ones = 0x0001000100010001;
    std::memcpy(&lanes, p, sizeof lanes);
    if (lanes & (0xFF80 * ones))
        return false;
    const uint64_t notControl = lanes + 0x7FE0 * ones;              // bit 15 set where >= 0x20
    const uint64_t notQuote = (lanes ^ (0x22 * ones)) + 0x7FFF * ones; // bit 15 set where != '"'
    const uint64_t notBackslash = (lanes ^ (0x5C * ones)) + 0x7FFF * ones;
    return (notControl & notQuote & notBackslash & (0x8000 * ones)) == 0x8000 * ones;
}

#if defined(__SSE2__)
// Eight UTF-16 units from p, all printable ASCII other than '"' and '\\'; `units` holds them.
inline bool plainOctet(const char16_t* p, __m128i& units)
{
    units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(short(0xFF80))), _mm_setzero_si128());
    const __m128i special = _mm_or_si128(_mm_cmplt_epi16(units, _mm_set1_epi16(0x20)),
                                         _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                                      _mm_cmpeq_epi16(units, _mm_set1_epi16('\\'))));
    return _mm_movemask_epi8(_mm_andnot_si128(special, ascii)) == 0xFFFF;
}
#endif

qsizetype escapedLength(const QString& s)
{
    const char16_t* p = units(s);
    const char16_t* const end = p + s.size();
    qsizetype n = 0;
    uint64_t lanes;
    while (p < end) {
#if defined(__SSE2__)
        __m128i units8;
        if (end - p >= 8 && plainOctet(p, units8)) {
            p += 8;
            n += 8;
            continue;
        }
#endif
        if (end - p >= 4 && plainQuad(p, lanes)) {
            p += 4;
            n += 4;
            continue;
        }
        const char16_t u = *p++;
        if (u < 0x80) {
            const char e = kAsciiEscape.c[u];
            n += e == 0 ? 1 : e == 'u' ? 6 : 2;
        } else if (u < 0x800) {
            n += 2;
        } else if (!isSurrogate(u)) {
            n += 3;
        } else if (isHighSurrogate(u) && p < end && isLowSurrogate(*p)) {
            n += 4;
            ++p;
        } else {
            n += 6; // a lone surrogate has no UTF-8 form: \uXXXX
        }
    }
    return n;
}

inline char* writeUnitEscape(char* o, char16_t u)
{
    *o++ = '\\';
    *o++ = 'u';
    *o++ = kHexDigits[(u >> 12) & 0xF];
    *o++ = kHexDigits[(u >> 8) & 0xF];
    *o++ = kHexDigits[(u >> 4) & 0xF];
    *o++ = kHexDigits[u & 0xF];
    return o;
}

char* writeEscaped(char* o, const QString& s)
{
    const char16_t* p = units(s);
    const char16_t* const end = p + s.size();
    uint64_t lanes;
    while (p < end) {
#if defined(__SSE2__)
        __m128i units8;
        if (end - p >= 8 && plainOctet(p, units8)) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(units8, units8));
            o += 8;
            p += 8;
            continue;
        }
#endif
        if (kLittleEndian && end - p >= 4 && plainQuad(p, lanes)) {
            const uint32_t bytes = uint32_t((lanes & 0xFF) | ((lanes >> 8) & 0xFF00) | ((lanes >> 16) & 0xFF0000)
                                            | ((lanes >> 24) & 0xFF000000));
            std::memcpy(o, &bytes, sizeof bytes);
            o += 4;
            p += 4;
            continue;
        }
        const char16_t u = *p++;
        if (u < 0x80) {
            const char e = kAsciiEscape.c[u];
            if (e == 0) {
                *o++ = char(u);
            } else if (e == 'u') {
                o = writeUnitEscape(o, u);
            } else {
                *o++ = '\\';
                *o++ = e;
            }
        } else if (u < 0x800) {
            *o++ = char(0xC0 | (u >> 6));
            *o++ = char(0x80 | (u & 0x3F));
        } else if (!isSurrogate(u)) {
            *o++ = char(0xE0 | (u >> 12));
            *o++ = char(0x80 | ((u >> 6) & 0x3F));
            *o++ = char(0x80 | (u & 0x3F));
        } else if (isHighSurrogate(u) && p < end && isLowSurrogate(*p)) {
            const char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
            *o++ = char(0xF0 | (c >> 18));
            *o++ = char(0x80 | ((c >> 12) & 0x3F));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        } else {
            o = writeUnitEscape(o, u);
        }
    }
    return o;
}

qsizetype unitsOf(const VaultRecord* begin, const VaultRecord* end)
{
    qsizetype units = 0;
    for (const VaultRecord* record = begin; record != end; ++record) {
        for (const OutField& field : kOutFields)
            units += (record->*field.member).size();
        units += record->unknown.size(); // bytes, counted as units: more room than they need
    }
    return units;
}

// Room for records of `units` UTF-16 units with their commas: three bytes a unit
// is what any text takes as UTF-8; escapes may take more.
qsizetype roomFor(qsizetype records, qsizetype units)
{
    return records * (kRecordSyntaxLength + 1) + 3 * units;
}

// Writes the record from o, after a comma unless it is the list's first, within
// `limit`: the end of what was written, or null when its escapes (six bytes a unit
// at most) might not fit in what is left.
char* writeRecord(char* o, const char* limit, const VaultRecord& record, bool first)
{
    qsizetype most = kRecordSyntaxLength + 1 + record.unknown.size();
    for (const OutField& field : kOutFields)
        most += 6 * (record.*field.member).size();
    if (limit - o < most)
        return nullptr;
    if (!first)
        *o++ = ',';
    for (const OutField& field : kOutFields) {
        const QString& value = record.*field.member;
        if (field.optional && value.isEmpty())
            continue;
        std::memcpy(o, field.prefix.data(), field.prefix.size());
        o += field.prefix.size();
        o = writeEscaped(o, value);
    }
    // Members of a newer version, after ours, as they were read.
    if (!record.unknown.isEmpty()) {
        *o++ = '"';
        *o++ = ',';
        std::memcpy(o, record.unknown.constData(), size_t(record.unknown.size()));
        o += record.unknown.size();
        *o++ = '}';
        return o;
    }
    std::memcpy(o, kRecordEnd, sizeof kRecordEnd - 1);
    return o + sizeof kRecordEnd - 1;
}

} // namespace

QByteArray write(const QList<VaultRecord>& records, qsizetype spare)
{
    const VaultRecord* const begin = records.constData();
    const VaultRecord* const end = begin + records.size();
    const qsizetype units = unitsOf(begin, end);

    // One pass over the texts, with room for their UTF-8: a record whose escapes might
    // not fit in what is left moves the buffer first; the length is cut at the end.
    QByteArray out(2 + roomFor(records.size(), units) + spare, Qt::Uninitialized);
    char* o = out.data();
    *o++ = '[';
    for (const VaultRecord* record = begin; record != end;) {
        char* const limit = out.data() + out.size() - spare - 1; // the closing bracket's place
        char* const next = writeRecord(o, limit, *record, record == begin);
        if (next) {
            o = next;
            ++record;
            continue;
        }
        // Escapes beyond the estimate: a larger buffer, and the old one wiped.
        const qsizetype written = o - out.constData();
        QByteArray larger(2 * out.size() + 6 * unitsOf(record, record + 1) + kRecordSyntaxLength, Qt::Uninitialized);
        std::memcpy(larger.data(), out.constData(), size_t(written));
        OPENSSL_cleanse(out.data(), size_t(written));
        out.swap(larger);
        o = out.data() + written;
    }
    *o++ = ']';
    std::memset(o, 0, size_t(spare));
    out.resize(o - out.constData() + spare);
    return out;
}

void appendString(QByteArray& out, const QString& text)
{
    const qsizetype length = escapedLength(text) + 2;
    const qsizetype start = out.size();
    out.resize(start + length);
    char* o = out.data() + start;
    *o++ = '"';
    o = writeEscaped(o, text);
    *o++ = '"';
    Q_ASSERT(o - out.constData() == start + length);
}

} // namespace RecordsJson
