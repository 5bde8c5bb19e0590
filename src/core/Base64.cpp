#include "Base64.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// OpenSSL's block calls take an int length: long inputs go in slices of whole groups.
constexpr qsizetype kEncodeSlice = qsizetype(INT_MAX / 4 / 3) * 3;
constexpr qsizetype kDecodeSlice = qsizetype(INT_MAX / 4) * 4;

// Sextet of each character of the alphabet.
constexpr std::array<uint8_t, 256> kSextets = [] {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<uint8_t, 256> t {};
    t.fill(0x80);
    for (uint8_t i = 0; i < 64; ++i)
        t[uint8_t(alphabet[i])] = i;
    return t;
}();

// Writes the encoding of [in, in + n) and a terminating NUL to `out`.
void encodeInto(const uchar* in, qsizetype n, uchar* out)
{
    for (qsizetype done = 0; done < n;) {
        const qsizetype slice = qMin(n - done, kEncodeSlice);
        out += EVP_EncodeBlock(out, in + done, int(slice));
        done += slice;
    }
    *out = 0;
}

} // namespace

void base64Append(QByteArray& out, const QByteArray& bytes)
{
    const qsizetype start = out.size();
    const qsizetype length = base64EncodedLength(bytes.size());
    out.resize(start + length + 1); // EVP_EncodeBlock ends with a NUL
    encodeInto(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size(),
               reinterpret_cast<uchar*>(out.data() + start));
    out.resize(start + length);
}

QString base64Encode(const QByteArray& bytes)
{
    QByteArray ascii;
    base64Append(ascii, bytes);
    return QString::fromLatin1(ascii);
}

std::optional<QByteArray> base64DecodeStrict(const QString& text)
{
    const qsizetype length = text.size();
    if (length % 4 != 0)
        return std::nullopt;
    if (length == 0)
        return QByteArray();
    // Units above 0xFF become '?', which is outside the alphabet.
    const QByteArray ascii = text.toLatin1();
    const auto* narrow = reinterpret_cast<const uchar*>(ascii.constData());
    const int padding = narrow[length - 1] != '=' ? 0 : narrow[length - 2] == '=' ? 2 : 1;
    // EVP_DecodeBlock refuses what is outside the alphabet, but it reads "=" as a
    // zero anywhere and skips blanks at either end: no "=" before the padding, and
    // the full length decoded, leave only what this decoder accepts.
    if (std::memchr(narrow, '=', size_t(length - padding)) != nullptr)
        return std::nullopt;

    QByteArray out(length / 4 * 3, Qt::Uninitialized);
    auto* o = reinterpret_cast<uchar*>(out.data());
    for (qsizetype done = 0; done < length;) {
        const qsizetype slice = qMin(length - done, kDecodeSlice);
        const int written = EVP_DecodeBlock(o, narrow + done, int(slice));
        if (written != slice / 4 * 3)
            return std::nullopt;
        o += written;
        done += slice;
    }
    // One text for each byte string: the bits the padding leaves unused are zero.
    if ((padding == 1 && (kSextets[narrow[length - 2]] & 0x3)) || (padding == 2 && (kSextets[narrow[length - 3]] & 0xF)))
        return std::nullopt;
    out.truncate(out.size() - padding); // EVP_DecodeBlock writes the padding as zero bytes
    return out;
}
