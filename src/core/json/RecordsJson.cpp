#include "RecordsJson.h"

#include "BothHalves.h"
#include "Errors.h"

#include <QJsonParseError>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace records_json {

// How the reader fills a Value, which shows its parts only for reading.
struct ValueBuilder {
    static void set(Value& v, Value::Type type) { v.m_type = type; }
    static void setBool(Value& v, bool b)
    {
        v.m_type = Value::Type::Bool;
        v.m_bool = b;
    }
    static void setString(Value& v, QString text)
    {
        v.m_type = Value::Type::String;
        v.m_text = std::move(text);
    }
    static void setNumber(Value& v, QByteArray literal)
    {
        v.m_type = Value::Type::Double;
        v.m_literal = std::move(literal);
    }
    static Value& addElement(Value& array) { return array.m_elements.emplace_back(); }
    static Value::Member& addMember(Value& object) { return object.m_members.emplace_back(); }
};

namespace {

// ---------------------------------------------------------------- writing

// Members in the order QJsonObject keeps them (sorted by key), each with the
// text that comes before its value, made from the record's field table.
struct OutField {
    std::string_view prefix;
    QString VaultRecord::*member;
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
        out[i] = {std::string_view(kPrefixText.data() + at, length), kSortedFields[i].member};
        at += length;
    }
    return out;
}();
static_assert(kOutFields[0].prefix == "{\"category\":\"" && kOutFields[1].prefix == "\",\"id\":\"");
// Everything a record writes besides its escaped values.
constexpr qsizetype kRecordSyntaxLength = [] {
    qsizetype n = 2; // the closing quote and brace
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

// ---------------------------------------------------------------- reading

constexpr int kMaxDepth = 1024; // QJsonDocument's nesting limit

// Declaration order: the first missing or mistyped member in this order is reported.
struct InField {
    const char* key;
    qsizetype length;
    QString VaultRecord::*member;
};
constexpr auto kInFields = [] {
    std::array<InField, std::size(kVaultRecordFields)> fields {};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const VaultRecordField& field = kVaultRecordFields[i];
        fields[i] = {field.name.data(), qsizetype(field.name.size()), field.member};
    }
    return fields;
}();
constexpr int kFieldCount = int(std::size(kInFields));

constexpr uint64_t kOnes = 0x0101010101010101;

// Eight ASCII bytes at p as UTF-16 units at o; the end of the output.
inline char16_t* widenOctet(const uchar* p, char16_t* o)
{
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
#else
    for (int k = 0; k < 8; ++k)
        o[k] = p[k];
#endif
    return o + 8;
}

// Whether none of the eight bytes at p is `stop`, '\\' or above 0x7F (a zero lane
// of the XORs below is such a byte; the test may also flag a byte after one).
inline bool plainOctet(const uchar* p, uchar stop)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    const uint64_t stops = v ^ (stop * kOnes);
    const uint64_t backslash = v ^ ('\\' * kOnes);
    const uint64_t zero = ((stops - kOnes) & ~stops) | ((backslash - kOnes) & ~backslash);
    return ((zero | v) & (0x80 * kOnes)) == 0;
}

// A few categories serve many records, and an import stamps them all alike: equal
// texts of these fields share one string instead of an allocation each. How many
// recent values each field remembers.
constexpr int kMaxRecentSlots = 4;
constexpr auto kRecentSlots = [] {
    std::array<int, kFieldCount> count{};
    for (int f = 0; f < kFieldCount; ++f) {
        const std::string_view name(kInFields[f].key, size_t(kInFields[f].length));
        count[size_t(f)] = name == "category" ? kMaxRecentSlots : name == "updated" ? 1 : 0;
    }
    return count;
}();

inline int hexValue(uchar c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class Reader {
public:
    Reader(const char* data, qsizetype size, QString subject = QStringLiteral("记录列表"))
        : m_begin(reinterpret_cast<const uchar*>(data)), m_p(m_begin), m_end(m_begin + size),
          m_subject(std::move(subject))
    {
    }

    // A text that must be one object: the named members' last values.
    std::optional<QList<MemberValue>> runObject(const QList<QLatin1String>& names)
    {
        QList<MemberValue> values(names.size());
        if (!readTopLevel('{', [&] { readMembers(names, values); }))
            return std::nullopt;
        return values;
    }

    // A text that must be one array or object, as a tree.
    Value runValue()
    {
        if (m_end - m_p > 3 && m_p[0] == 0xEF && m_p[1] == 0xBB && m_p[2] == 0xBF)
            m_p += 3;
        const uchar* at = m_p;
        if (!skipSpace() || (*m_p != '[' && *m_p != '{'))
            fail(QJsonParseError::IllegalValue, at);
        Value value;
        readValue(value);
        if (skipSpace())
            fail(QJsonParseError::GarbageAtEnd, m_p);
        return value;
    }

    QList<VaultRecord> run()
    {
        return finish(readTopLevel('[', [this] { readList(); }));
    }

    // What a reader of the first part of a split list found.
    struct Head {
        QList<VaultRecord> records;
        bool whole = false; // the records of the whole text: the split point was not a separator
        bool clean = false; // no element failed before the split point
    };

    // run() that stops at `stopAt`, when that is the comma after an element of the
    // outer list, having read the elements in front of it and nothing after.
    Head runHead(const uchar* stopAt)
    {
        m_stopAt = stopAt;
        const bool isArray = readTopLevel('[', [this] { readList(); });
        if (m_stopped)
            return {std::move(m_records), false, m_badIndex < 0};
        return {finish(isArray), true, true};
    }

    // From `start`, the opening brace of an element of the outer list, to the end of
    // the text: the elements from there on, or nullopt when one of them fails the
    // shape checks (its index counts from the split). `cancel` stops it early.
    std::optional<QList<VaultRecord>> runTail(const uchar* start, const std::atomic<bool>& cancel)
    {
        m_p = start;
        m_cancel = &cancel;
        enter(); // inside the outer list
        elementsFrom([this](qsizetype index) { readListElement(index); });
        --m_depth;
        if (skipSpace())
            fail(QJsonParseError::GarbageAtEnd, m_p);
        if (m_badIndex >= 0)
            return std::nullopt;
        return std::move(m_records);
    }

private:
    enum class Shape { NotObject, Missing, NotString };

    QList<VaultRecord> finish(bool isArray)
    {
        // Syntax first, then the shape: the same order as parsing a whole document and then checking it.
        if (!isArray)
            throw DecodingError(QStringLiteral("记录列表不是 JSON 数组"));
        if (m_badIndex >= 0)
            throw shapeError();
        return std::move(m_records);
    }

    // The whole text, one array or object: `read` takes it from just after its opening
    // bracket when that is `wanted`, the other kind is only checked for syntax. Whether
    // it was the wanted kind.
    template <typename Read>
    bool readTopLevel(uchar wanted, Read&& read)
    {
        // A UTF-8 byte order mark is skipped, as QJsonDocument does.
        if (m_end - m_p > 3 && m_p[0] == 0xEF && m_p[1] == 0xBB && m_p[2] == 0xBF)
            m_p += 3;
        const uchar* at = m_p;
        const uchar token = nextToken();
        if (token == wanted) {
            read();
            if (m_stopped)
                return true;
        } else if (token == '[') {
            skipArray();
        } else if (token == '{') {
            skipObject();
        } else {
            fail(QJsonParseError::IllegalValue, at);
        }
        if (skipSpace())
            fail(QJsonParseError::GarbageAtEnd, m_p);
        return token == wanted;
    }

    [[noreturn]] void fail(QJsonParseError::ParseError kind, const uchar* at) const
    {
        QJsonParseError error;
        error.offset = int(qMin<qsizetype>(at - m_begin, INT_MAX));
        error.error = kind;
        throw DecodingError(
            (m_subject + QStringLiteral("不是有效的 JSON（位置 %1：%2）")).arg(error.offset).arg(error.errorString()));
    }

    DecodingError shapeError() const
    {
        const QString where = QStringLiteral("记录列表第 %1 项").arg(m_badIndex);
        switch (m_badShape) {
        case Shape::NotObject:
            return DecodingError(where + QStringLiteral("不是 JSON 对象"));
        case Shape::Missing:
            return DecodingError(
                QStringLiteral("%1缺少键 \"%2\"").arg(where, QLatin1String(kInFields[m_badField].key)));
        case Shape::NotString:
            break;
        }
        return DecodingError(
            QStringLiteral("%1的键 \"%2\" 不是字符串").arg(where, QLatin1String(kInFields[m_badField].key)));
    }

    void noteShape(qsizetype index, Shape shape, int field = 0)
    {
        if (m_badIndex >= 0)
            return;
        m_badIndex = index;
        m_badShape = shape;
        m_badField = field;
    }

    // JSON whitespace; false at the end of the text.
    bool skipSpace()
    {
        while (m_p < m_end) {
            const uchar c = *m_p;
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return true;
            ++m_p;
        }
        return false;
    }

    // Consumes one character after whitespace; 0 unless it is structural or a quote.
    uchar nextToken()
    {
        if (!skipSpace())
            return 0;
        const uchar c = *m_p++;
        switch (c) {
        case '[':
        case '{':
        case ':':
        case ',':
        case ']':
        case '}':
        case '"':
            return c;
        default:
            return 0;
        }
    }

    void enter()
    {
        if (++m_depth > kMaxDepth)
            fail(QJsonParseError::DeepNesting, m_p);
    }

    // From just after an opening quote: the closing quote, and whether the text
    // between is plain ASCII without escapes.
    const uchar* findStringEnd(bool& plain) const
    {
        const uchar* q = m_p;
        // Eight bytes at a time while none is '"', '\\' or above 0x7F; again after
        // each escape, which an envelope held as a string has near its start.
        auto plainRun = [&q, this] {
            while (m_end - q >= 8 && plainOctet(q, '"'))
                q += 8;
        };
        plainRun();
        uchar high = 0;
        while (q < m_end) {
            const uchar c = *q;
            if (c == '"')
                break;
            if (c == '\\') {
                high = 0x80;
                q += 2;
                plainRun();
                continue;
            }
            high |= c;
            ++q;
        }
        if (q >= m_end)
            fail(QJsonParseError::UnterminatedString, m_end);
        plain = (high & 0x80) == 0;
        return q;
    }

    // Decodes escapes and UTF-8 in [s, q) to UTF-16, refusing what QJsonDocument
    // refuses: malformed, overlong or truncated UTF-8, encoded surrogates, code
    // points above U+10FFFF, bad \u escapes. Other escaped characters stand for
    // themselves, as there. Returns the end of the output.
    template <bool Store>
    char16_t* decode(const uchar* s, const uchar* q, char16_t* o) const
    {
        const uchar* r = s;
        auto put = [&o](char16_t u) {
            if constexpr (Store)
                *o++ = u;
        };
        // Plain ASCII eight bytes at a time, at the start and after each escape: the
        // megabytes of Base64 in an envelope held as a string.
        auto plainRun = [&r, &o, q] {
            while (q - r >= 8 && plainOctet(r, '\\')) {
                if constexpr (Store)
                    o = widenOctet(r, o);
                r += 8;
            }
        };
        plainRun();
        while (r < q) {
            const uchar c = *r;
            if (c < 0x80) {
                ++r;
                if (c != '\\') {
                    put(c);
                    continue;
                }
                // findStringEnd paired every backslash with the byte after it, inside [s, q).
                const uchar e = *r++;
                switch (e) {
                case 'b':
                    put(0x08);
                    break;
                case 'f':
                    put(0x0C);
                    break;
                case 'n':
                    put(0x0A);
                    break;
                case 'r':
                    put(0x0D);
                    break;
                case 't':
                    put(0x09);
                    break;
                case 'u': {
                    char16_t u = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = r < q ? hexValue(*r) : -1;
                        if (h < 0)
                            fail(QJsonParseError::IllegalEscapeSequence, r);
                        u = char16_t((u << 4) | h);
                        ++r;
                    }
                    put(u); // surrogates pass through unit by unit, paired or not
                    break;
                }
                default:
                    put(e); // '"', '\\', '/' and any other byte as itself
                    break;
                }
                plainRun();
                continue;
            }
            int need;
            char32_t cp;
            char32_t min;
            if (c < 0xC2) {
                fail(QJsonParseError::IllegalUTF8String, r);
            } else if (c < 0xE0) {
                need = 1;
                cp = c & 0x1F;
                min = 0x80;
            } else if (c < 0xF0) {
                need = 2;
                cp = c & 0x0F;
                min = 0x800;
            } else if (c < 0xF5) {
                need = 3;
                cp = c & 0x07;
                min = 0x10000;
            } else {
                fail(QJsonParseError::IllegalUTF8String, r);
            }
            if (q - r <= need)
                fail(QJsonParseError::IllegalUTF8String, r);
            for (int k = 1; k <= need; ++k) {
                const uchar b = r[k];
                if ((b & 0xC0) != 0x80)
                    fail(QJsonParseError::IllegalUTF8String, r);
                cp = (cp << 6) | (b & 0x3F);
            }
            if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
                fail(QJsonParseError::IllegalUTF8String, r);
            r += need + 1;
            if (cp < 0x10000) {
                put(char16_t(cp));
            } else {
                put(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
                put(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            }
        }
        return o;
    }

    // From just after the opening quote to just after the closing one.
    QString readString()
    {
        bool plain = false;
        const uchar* q = findStringEnd(plain);
        const uchar* s = m_p;
        m_p = q + 1;
        return stringBetween(s, q, plain);
    }

    // The text between the quotes at s - 1 and q.
    QString stringBetween(const uchar* s, const uchar* q, bool plain) const
    {
        if (plain)
            return QString::fromLatin1(reinterpret_cast<const char*>(s), q - s);
        // UTF-16 never needs more units than the UTF-8 text has bytes.
        QString out(q - s, Qt::Uninitialized);
        char16_t* begin = reinterpret_cast<char16_t*>(out.data());
        out.truncate(decode<true>(s, q, begin) - begin);
        return out;
    }

    // readString() for a field whose values often repeat: a text written as one of
    // the field's recent values is that value, shared.
    QString readRepeated(int field)
    {
        bool plain = false;
        const uchar* q = findStringEnd(plain);
        const uchar* s = m_p;
        m_p = q + 1;
        const qsizetype length = q - s;
        Recent* const recent = m_recent[field];
        for (int k = 0; k < kRecentSlots[field]; ++k) {
            if (recent[k].length == length && std::memcmp(recent[k].raw, s, size_t(length)) == 0)
                return recent[k].value;
        }
        QString value = stringBetween(s, q, plain);
        uchar& next = m_nextRecent[field];
        recent[next] = {s, length, value};
        next = uchar((next + 1) % kRecentSlots[field]);
        return value;
    }

    void skipString()
    {
        bool plain = false;
        const uchar* q = findStringEnd(plain);
        if (!plain)
            decode<false>(m_p, q, nullptr);
        m_p = q + 1;
    }

    static int fieldIndex(const uchar* s, qsizetype length)
    {
        for (int f = 0; f < kFieldCount; ++f) {
            if (kInFields[f].length == length && std::memcmp(kInFields[f].key, s, size_t(length)) == 0)
                return f;
        }
        return -1;
    }

    // A member name: the index of the record field it names, or -1.
    int readKey()
    {
        bool plain = false;
        const uchar* q = findStringEnd(plain);
        const uchar* s = m_p;
        if (plain) {
            m_p = q + 1;
            return fieldIndex(s, q - s);
        }
        const QString key = readString();
        for (int f = 0; f < kFieldCount; ++f) {
            if (key == QLatin1String(kInFields[f].key, kInFields[f].length))
                return f;
        }
        return -1;
    }

    // From the first character of a value (m_p < m_end) to just after it.
    void skipValue()
    {
        const uchar c = *m_p++;
        switch (c) {
        case 'n':
            skipLiteral("ull", 3);
            return;
        case 't':
            skipLiteral("rue", 3);
            return;
        case 'f':
            skipLiteral("alse", 4);
            return;
        case '"':
            skipString();
            return;
        case '[':
            skipArray();
            return;
        case '{':
            skipObject();
            return;
        case ',':
            fail(QJsonParseError::IllegalValue, m_p);
        case ']':
        case '}':
            fail(QJsonParseError::MissingObject, m_p);
        default:
            --m_p;
            skipNumber();
            return;
        }
    }

    void skipLiteral(const char* rest, qsizetype length)
    {
        // QJsonDocument wants one more byte after the literal; a well-formed text always has it.
        if (m_end - m_p <= length || std::memcmp(m_p, rest, size_t(length)) != 0)
            fail(QJsonParseError::IllegalValue, m_p);
        m_p += length;
    }

    static bool isDigit(uchar c) { return c >= '0' && c <= '9'; }

    // Scans the characters a number may have and lets QByteArray judge them, as
    // QJsonDocument does; that is looser than the JSON grammar ("1.", ".5").
    void skipNumber()
    {
        const uchar* start = m_p;
        bool isInt = true;
        if (m_p < m_end && *m_p == '-')
            ++m_p;
        if (m_p < m_end && *m_p == '0') {
            ++m_p;
        } else {
            while (m_p < m_end && isDigit(*m_p))
                ++m_p;
        }
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            while (m_p < m_end && isDigit(*m_p)) {
                isInt = isInt && *m_p == '0';
                ++m_p;
            }
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            isInt = false;
            ++m_p;
            if (m_p < m_end && (*m_p == '-' || *m_p == '+'))
                ++m_p;
            while (m_p < m_end && isDigit(*m_p))
                ++m_p;
        }
        if (m_p >= m_end)
            fail(QJsonParseError::TerminationByNumber, m_p);
        const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char*>(start), m_p - start);
        bool ok = false;
        if (isInt)
            (void)text.toLongLong(&ok);
        if (!ok)
            (void)text.toDouble(&ok);
        if (!ok)
            fail(QJsonParseError::IllegalNumber, m_p);
    }

    // From just after '['.
    void skipArray()
    {
        forEachElement([this](qsizetype) { skipValue(); });
    }

    // From just after '[': `element` runs at the first character of each element, with
    // its index, and reads it; the separators and the closing bracket are checked here.
    template <typename Element>
    void forEachElement(Element&& element)
    {
        enter();
        if (!skipSpace())
            fail(QJsonParseError::UnterminatedArray, m_p);
        if (*m_p == ']')
            ++m_p;
        else
            elementsFrom(element);
        --m_depth;
    }

    // From the first character of an element through the list's closing bracket, or
    // up to m_stopAt when that follows an element of the outer list.
    template <typename Element>
    void elementsFrom(Element&& element)
    {
        for (qsizetype index = 0;; ++index) {
            if (!skipSpace())
                fail(QJsonParseError::UnterminatedArray, m_p);
            if (m_cancel && m_cancel->load(std::memory_order_relaxed))
                throw DecodingError(m_subject);
            element(index);
            if (m_p == m_stopAt && m_depth == 1) {
                m_stopped = true;
                return;
            }
            const uchar token = nextToken();
            if (token == ']')
                break;
            if (token != ',')
                fail(skipSpace() ? QJsonParseError::MissingValueSeparator : QJsonParseError::UnterminatedArray, m_p);
        }
    }

    // From just after '{'.
    void skipObject()
    {
        forEachMember([this] {
            skipString();
            memberValueStart();
            skipValue();
        });
    }

    // From just after '{': `member` runs just after each member's opening quote and
    // reads its name and value; the separators and the closing brace are checked here.
    template <typename Member>
    void forEachMember(Member&& member)
    {
        enter();
        uchar token = nextToken();
        while (token == '"') {
            member();
            token = nextToken();
            if (token != ',')
                break;
            token = nextToken();
            if (token == '}')
                fail(QJsonParseError::MissingObject, m_p);
        }
        if (token != '}')
            fail(QJsonParseError::UnterminatedObject, m_p);
        --m_depth;
    }

    // Between a member's name and its value.
    void memberValueStart()
    {
        if (nextToken() != ':')
            fail(QJsonParseError::MissingNameSeparator, m_p);
        if (!skipSpace())
            fail(QJsonParseError::UnterminatedObject, m_p);
    }

    // From just after '{' of element `index`. Once an element has failed, the
    // rest is only checked for syntax.
    void readRecord(qsizetype index)
    {
        const bool keep = m_badIndex < 0;
        QString values[kFieldCount];
        enum : uchar { Absent, String, Other };
        uchar state[kFieldCount] = {};
        forEachMember([&] {
            const int field = readKey();
            memberValueStart();
            if (field >= 0 && *m_p == '"') {
                ++m_p;
                if (keep)
                    values[field] = kRecentSlots[field] ? readRepeated(field) : readString();
                else
                    skipString();
                state[field] = String; // a repeated member: the last one counts
            } else {
                skipValue();
                if (field >= 0)
                    state[field] = Other;
            }
        });
        if (!keep)
            return;
        for (int f = 0; f < kFieldCount; ++f) {
            if (state[f] != String) {
                noteShape(index, state[f] == Absent ? Shape::Missing : Shape::NotString, f);
                return;
            }
        }
        VaultRecord& record = m_records.emplace_back();
        for (int f = 0; f < kFieldCount; ++f)
            record.*kInFields[f].member = std::move(values[f]);
    }

    // From just after an opening quote: the index of the name it spells, or -1.
    int readName(const QList<QLatin1String>& names)
    {
        bool plain = false;
        const uchar* q = findStringEnd(plain);
        const uchar* s = m_p;
        if (plain) {
            m_p = q + 1;
            const QLatin1String key(reinterpret_cast<const char*>(s), q - s);
            for (qsizetype k = 0; k < names.size(); ++k)
                if (names[k] == key)
                    return int(k);
            return -1;
        }
        const QString key = readString();
        for (qsizetype k = 0; k < names.size(); ++k)
            if (key == names[k])
                return int(k);
        return -1;
    }

    // From just after '{' of the outer object.
    void readMembers(const QList<QLatin1String>& names, QList<MemberValue>& values)
    {
        forEachMember([&] {
            const int field = readName(names);
            memberValueStart();
            if (field < 0) {
                skipValue();
            } else {
                MemberValue& value = values[field];
                const uchar* start = m_p;
                const uchar c = *m_p;
                value.string.clear();
                value.literal.clear();
                if (c == '"') {
                    ++m_p;
                    value.string = readString();
                    value.kind = MemberValue::Kind::String;
                } else {
                    skipValue();
                    // Whatever skipValue took for a number and accepted is one.
                    const bool number = c != 'n' && c != 't' && c != 'f' && c != '[' && c != '{';
                    value.kind = number ? MemberValue::Kind::Number : MemberValue::Kind::Other;
                    if (c != '[' && c != '{')
                        value.literal = QByteArray(reinterpret_cast<const char*>(start), m_p - start);
                }
            }
        });
    }

    // From the first character of a value (m_p < m_end) to just after it.
    void readValue(Value& value)
    {
        const uchar* start = m_p;
        switch (*m_p) {
        case '"':
            ++m_p;
            ValueBuilder::setString(value, readString());
            return;
        case '[':
            ++m_p;
            ValueBuilder::set(value, Value::Type::Array);
            forEachElement([&](qsizetype) { readValue(ValueBuilder::addElement(value)); });
            return;
        case '{':
            ++m_p;
            ValueBuilder::set(value, Value::Type::Object);
            forEachMember([&] {
                Value::Member& member = ValueBuilder::addMember(value);
                member.name = readString();
                memberValueStart();
                readValue(member.value);
            });
            return;
        default:
            break;
        }
        skipValue();
        switch (*start) {
        case 'n':
            ValueBuilder::set(value, Value::Type::Null);
            break;
        case 't':
        case 'f':
            ValueBuilder::setBool(value, *start == 't');
            break;
        default: // whatever skipValue took for a number and accepted is one
            ValueBuilder::setNumber(value, QByteArray(reinterpret_cast<const char*>(start), m_p - start));
            break;
        }
    }

    // From just after the outer '['.
    void readList()
    {
        forEachElement([this](qsizetype index) { readListElement(index); });
    }

    void readListElement(qsizetype index)
    {
        if (*m_p == '{') {
            ++m_p;
            readRecord(index);
        } else {
            skipValue();
            noteShape(index, Shape::NotObject);
        }
    }

    const uchar* const m_begin;
    const uchar* m_p;
    const uchar* const m_end;
    const QString m_subject;
    int m_depth = 0;
    QList<VaultRecord> m_records;
    qsizetype m_badIndex = -1;
    Shape m_badShape = Shape::NotObject;
    int m_badField = 0;
    const uchar* m_stopAt = nullptr;
    bool m_stopped = false;
    const std::atomic<bool>* m_cancel = nullptr;
    // Recent values of the fields that remember some, as written and as read.
    struct Recent {
        const uchar* raw = nullptr;
        qsizetype length = -1;
        QString value;
    };
    Recent m_recent[kFieldCount][kMaxRecentSlots];
    uchar m_nextRecent[kFieldCount] = {};
};

} // namespace

namespace {

qsizetype unitsOf(const VaultRecord* begin, const VaultRecord* end)
{
    qsizetype units = 0;
    for (const VaultRecord* record = begin; record != end; ++record) {
        for (const OutField& field : kOutFields)
            units += (record->*field.member).size();
    }
    return units;
}

// Room for records of `units` UTF-16 units with their commas: three bytes a unit
// is what any text takes as UTF-8; escapes may take more.
qsizetype roomFor(qsizetype records, qsizetype units)
{
    return records * (kRecordSyntaxLength + 1) + 3 * units;
}

// Writes the records from o, each after a comma unless it is the list's first,
// within `limit`: the end of what was written, or null when a record's escapes
// (six bytes a unit at most) might not fit in what is left.
char* writeRecords(char* o, const char* limit, const VaultRecord* begin, const VaultRecord* end, bool listStart)
{
    for (const VaultRecord* record = begin; record != end; ++record) {
        qsizetype most = kRecordSyntaxLength + 1;
        for (const OutField& field : kOutFields)
            most += 6 * (record->*field.member).size();
        if (limit - o < most)
            return nullptr;
        if (record != begin || !listStart)
            *o++ = ',';
        for (const OutField& field : kOutFields) {
            std::memcpy(o, field.prefix.data(), field.prefix.size());
            o += field.prefix.size();
            o = writeEscaped(o, record->*field.member);
        }
        std::memcpy(o, kRecordEnd, sizeof kRecordEnd - 1);
        o += sizeof kRecordEnd - 1;
    }
    return o;
}

// The list in two halves at once, each into its own part of one buffer, the second
// moved down to the first's end. Null when escapes need more room than estimated.
std::optional<QByteArray> writeHalves(const QList<VaultRecord>& records, qsizetype spare)
{
    const VaultRecord* const begin = records.constData();
    const VaultRecord* const end = begin + records.size();
    const VaultRecord* const middle = begin + records.size() / 2;
    const qsizetype room1 = 1 + roomFor(middle - begin, unitsOf(begin, middle));
    const qsizetype room2 = roomFor(end - middle, unitsOf(middle, end)) + 1;
    QByteArray out(room1 + room2 + spare, Qt::Uninitialized);
    char* const start = out.data();
    char* const second = start + room1;
    char* end1 = nullptr;
    char* end2 = nullptr;
    *start = '[';
    both_halves::run([&] { end1 = writeRecords(start + 1, second, begin, middle, true); },
                     [&]() noexcept { end2 = writeRecords(second, second + room2 - 1, middle, end, false); });
    if (!end1 || !end2) {
        OPENSSL_cleanse(start, size_t(out.size()));
        return std::nullopt;
    }
    std::memmove(end1, second, size_t(end2 - second));
    char* o = end1 + (end2 - second);
    *o++ = ']';
    std::memset(o, 0, size_t(spare));
    // The second half's old place behind the text: its plaintext goes too.
    char* const stale = o + spare;
    if (stale < end2)
        OPENSSL_cleanse(stale, size_t(end2 - stale));
    out.resize(stale - start);
    return out;
}

} // namespace

QByteArray write(const QList<VaultRecord>& records, qsizetype spare)
{
    const VaultRecord* const begin = records.constData();
    const VaultRecord* const end = begin + records.size();
    const qsizetype units = unitsOf(begin, end);
    if (records.size() >= 2 && 2 * units >= both_halves::kMinimumBytes) {
        if (std::optional<QByteArray> out = writeHalves(records, spare))
            return std::move(*out);
    }

    // One pass over the texts, with room for their UTF-8: a record whose escapes might
    // not fit in what is left moves the buffer first; the length is cut at the end.
    QByteArray out(2 + roomFor(records.size(), units) + spare, Qt::Uninitialized);
    char* o = out.data();
    *o++ = '[';
    for (const VaultRecord* record = begin; record != end;) {
        char* const limit = out.data() + out.size() - spare - 1; // the closing bracket's place
        char* const next = writeRecords(o, limit, record, record + 1, record == begin);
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

QList<VaultRecord> read(const char* data, qsizetype size)
{
    if (size < both_halves::kMinimumBytes)
        return Reader(data, size).run();
    return readSplit(data, size, size / 2);
}

QList<VaultRecord> readSplit(const char* data, qsizetype size, qsizetype near)
{
    // The first "},{" from `near` on: between two records of a list as we write it,
    // unless it is inside a string, which the first part's reader finds out.
    constexpr std::string_view kSeparator = "},{";
    const std::string_view text(data, size_t(size));
    const size_t found = text.find(kSeparator, size_t(qBound<qsizetype>(0, near, size)));
    if (found == std::string_view::npos)
        return Reader(data, size).run();
    const auto* comma = reinterpret_cast<const uchar*>(data + found + 1);

    std::optional<Reader::Head> head;
    std::optional<QList<VaultRecord>> tail;
    std::atomic<bool> cancel {false};
    both_halves::run(
        [&] {
            try {
                head = Reader(data, size).runHead(comma);
            } catch (...) {
                cancel.store(true, std::memory_order_relaxed);
                throw; // the serial read's own error: it read the same text up to here
            }
            if (head->whole || !head->clean)
                cancel.store(true, std::memory_order_relaxed);
        },
        [&]() noexcept {
            try {
                tail = Reader(data, size).runTail(comma + 1, cancel);
            } catch (...) {
                tail.reset(); // the serial read that follows says what is wrong
            }
        });
    if (head->whole)
        return std::move(head->records);
    if (head->clean && tail) {
        head->records.append(std::move(*tail));
        return std::move(head->records);
    }
    // A failure in either part: the serial read gives the error with its true place.
    return Reader(data, size).run();
}

std::optional<QList<MemberValue>> readObjectMembers(const char* data, qsizetype size,
                                                    const QList<QLatin1String>& names, const QString& subject)
{
    return Reader(data, size, subject).runObject(names);
}

const Value& Value::value(QStringView name) const
{
    static const Value undefined;
    for (auto it = m_members.rbegin(); it != m_members.rend(); ++it) {
        if (it->name == name)
            return it->value;
    }
    return undefined;
}

Value readValue(const char* data, qsizetype size, const QString& subject)
{
    return Reader(data, size, subject).runValue();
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

} // namespace records_json
