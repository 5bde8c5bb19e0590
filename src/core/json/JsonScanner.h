#pragma once

// The syntax of JSON as QJsonDocument reads it, for the readers of the records
// list, of envelopes and of gist bodies: positions, strings, skipping values.
// Everything here is inline: it is the inner loop of opening a vault.

#include "Errors.h"

#include <QByteArray>
#include <QJsonParseError>
#include <QString>

#include <climits>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace RecordsJson {

class Scanner {
public:
    Scanner(const char* data, qsizetype size, QString subject)
        : m_begin(reinterpret_cast<const uchar*>(data)), m_p(m_begin), m_end(m_begin + size),
          m_subject(std::move(subject))
    {
    }

protected:
    static constexpr int kMaxDepth = 1024; // QJsonDocument's nesting limit

    static constexpr uint64_t kOnes = 0x0101010101010101;

    // Eight ASCII bytes at p as UTF-16 units at o; the end of the output.
    static char16_t* widenOctet(const uchar* p, char16_t* o)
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
    static bool plainOctet(const uchar* p, uchar stop)
    {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        const uint64_t stops = v ^ (stop * kOnes);
        const uint64_t backslash = v ^ ('\\' * kOnes);
        const uint64_t zero = ((stops - kOnes) & ~stops) | ((backslash - kOnes) & ~backslash);
        return ((zero | v) & (0x80 * kOnes)) == 0;
    }

    static int hexValue(uchar c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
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
    void skipString()
    {
        bool plain = false;
        const uchar* q = findStringEnd(plain);
        if (!plain)
            decode<false>(m_p, q, nullptr);
        m_p = q + 1;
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
    // From the first character of an element through the list's closing bracket.
    template <typename Element>
    void elementsFrom(Element&& element)
    {
        for (qsizetype index = 0;; ++index) {
            if (!skipSpace())
                fail(QJsonParseError::UnterminatedArray, m_p);
            element(index);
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
    const uchar* const m_begin;
    const uchar* m_p;
    const uchar* const m_end;
    const QString m_subject;
    int m_depth = 0;
};

} // namespace RecordsJson
