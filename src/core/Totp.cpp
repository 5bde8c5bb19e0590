/*
 * Turns the text of a one-time-code key into a TotpKey and computes the codes that key shows at a
 * given time. parse() sends an otpauth address to parseUri() and takes other text as a bare key;
 * both end in decodeBase32(). code() and secondsLeft() keep no state and work from the key and the
 * time passed in. normalize() checks nothing itself, so text has to pass parse() first.
 */
#include "Totp.h"

#include "Errors.h"
#include "SecureWipe.h"

#include <QUrl>
#include <QUrlQuery>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace {

const QString kNotTotp = QStringLiteral("两步验证需要 otpauth://totp/ 地址或 Base32 密钥");
const QString kCounterBased = QStringLiteral("两步验证只支持基于时间的 TOTP，这是计数器型（HOTP）地址");
const QString kNoSecret = QStringLiteral("两步验证地址缺少密钥（secret）");
const QString kBadSecret = QStringLiteral("两步验证密钥不是有效的 Base32");
const QString kBadAlgorithm = QStringLiteral("两步验证算法只支持 SHA1、SHA256、SHA512");
const QString kBadDigits = QStringLiteral("两步验证位数只支持 6 或 8");
const QString kBadPeriod = QStringLiteral("两步验证周期只支持 30 或 60 秒");

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// The Base32 key without blanks and padding, in upper case.
QString compactKey(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (!isBlank(c) && c != u'=')
            out += c.toUpper();
    }
    return out;
}

bool looksLikeUri(const QString& text)
{
    return text.startsWith(QLatin1String("otpauth:"), Qt::CaseInsensitive);
}

TotpKey parseUri(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("otpauth"), Qt::CaseInsensitive) != 0)
        throw AppError(kNotTotp);
    const QString kind = url.host().toLower();
    if (kind == u"hotp")
        throw AppError(kCounterBased);
    if (kind != u"totp")
        throw AppError(kNotTotp);
    TotpKey key;
    std::optional<QString> secret;
    // Parameter names as the key URI format writes them; the first of a repeated one counts.
    std::optional<QString> algorithm, digits, period;
    const QUrlQuery query(url);
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        const QString n = name.toLower();
        std::optional<QString>* slot = n == u"secret"      ? &secret
                                       : n == u"algorithm" ? &algorithm
                                       : n == u"digits"    ? &digits
                                       : n == u"period"    ? &period
                                                           : nullptr;
        // Tests whether the slot was filled, not whether its text is empty, so an empty first
        // value also shuts out a later one.
        if (slot && !*slot)
            *slot = value;
    }
    // A secret of only blanks or "=" counts as missing; without this test it would be reported as
    // bad Base32.
    if (!secret || compactKey(*secret).isEmpty())
        throw AppError(kNoSecret);
    const std::optional<QByteArray> decoded = Totp::decodeBase32(*secret);
    if (!decoded)
        throw AppError(kBadSecret);
    key.secret = *decoded;
    if (algorithm) {
        const QString a = algorithm->trimmed().toUpper();
        if (a == u"SHA1")
            key.algorithm = TotpKey::Algorithm::Sha1;
        else if (a == u"SHA256")
            key.algorithm = TotpKey::Algorithm::Sha256;
        else if (a == u"SHA512")
            key.algorithm = TotpKey::Algorithm::Sha512;
        else
            throw AppError(kBadAlgorithm);
    }
    if (digits) {
        const QString d = digits->trimmed();
        // Compared as text, so "06" is refused and toInt() below cannot fail.
        if (d != u"6" && d != u"8")
            throw AppError(kBadDigits);
        key.digits = d.toInt();
    }
    if (period) {
        const QString p = period->trimmed();
        if (p != u"30" && p != u"60")
            throw AppError(kBadPeriod);
        key.period = p.toInt();
    }
    return key;
}

const EVP_MD* digestOf(TotpKey::Algorithm algorithm)
{
    switch (algorithm) {
    case TotpKey::Algorithm::Sha256:
        return EVP_sha256();
    case TotpKey::Algorithm::Sha512:
        return EVP_sha512();
    case TotpKey::Algorithm::Sha1:
        break;
    }
    return EVP_sha1();
}

} // namespace

TotpKey::~TotpKey()
{
    // Copies of a key share one secret buffer. A copy that goes while others remain only drops its
    // share; the last one zeroes the bytes.
    SecureWipe::release(secret);
}

namespace Totp {

std::optional<QByteArray> decodeBase32(QStringView text)
{
    QString letters;
    letters.reserve(text.size());
    qsizetype padding = 0;
    for (QChar c : text) {
        if (isBlank(c))
            continue;
        if (c == u'=') {
            ++padding;
            continue;
        }
        if (padding > 0)
            return std::nullopt; // padding only at the end
        letters += c.toUpper();
    }
    const qsizetype n = letters.size();
    // Lengths a whole number of bytes can have; padding fills up to a multiple of eight.
    static constexpr std::array<bool, 8> kWholeBytes {true, false, true, false, true, true, false, true};
    // Each letter carries 5 bits. A remainder of 2 letters gives 10 bits, enough for one byte, but
    // 1 gives only 5, and 3 or 6 hold a letter more than their whole bytes need.
    if (n == 0 || !kWholeBytes[size_t(n % 8)])
        return std::nullopt;
    // Padding may be left out, but if present it has to complete the group: 2 letters need 6
    // signs.
    if (padding > 0 && (n + padding) % 8 != 0)
        return std::nullopt;
    QByteArray out;
    out.reserve(n * 5 / 8);
    quint32 buffer = 0;
    int bits = 0;
    for (QChar c : letters) {
        const char16_t u = c.unicode();
        int value;
        if (u >= u'A' && u <= u'Z')
            value = u - u'A';
        else if (u >= u'2' && u <= u'7')
            value = u - u'2' + 26;
        else
            return std::nullopt;
        buffer = (buffer << 5) | quint32(value);
        bits += 5;
        // A byte is taken as soon as 8 bits are waiting, and the mask drops bits already used. For
        // "MY", 12 and 24 give 408 with 10 bits; shifted right by 2 that is 102, the byte 'f'. The
        // 2 bits left at the end are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += char((buffer >> bits) & 0xFF);
        }
    }
    buffer = 0;
    letters.fill(u'\0');
    return out;
}

TotpKey parse(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (looksLikeUri(trimmed))
        return parseUri(trimmed);
    const std::optional<QByteArray> decoded = decodeBase32(trimmed);
    // A colon cannot occur in Base32, so such text was probably meant as an address and gets the
    // message about the expected form.
    if (!decoded)
        throw AppError(trimmed.contains(u':') ? kNotTotp : kBadSecret);
    TotpKey key;
    key.secret = *decoded;
    return key;
}

QString normalize(const QString& text, const QString& label)
{
    const QString trimmed = text.trimmed();
    if (looksLikeUri(trimmed))
        return trimmed;
    return QStringLiteral("otpauth://totp/") + QString::fromLatin1(QUrl::toPercentEncoding(label))
           + QStringLiteral("?secret=") + compactKey(trimmed);
}

QString code(const TotpKey& key, qint64 unixTime)
{
    // Times before 1970 count as 0, since a negative value would become huge when cast to
    // unsigned. With a period of 30, time 59 gives counter 1.
    const quint64 counter = quint64(qMax<qint64>(unixTime, 0)) / quint64(key.period);
    unsigned char message[8];
    // The counter is hashed as 8 bytes, most significant first, whatever the byte order of the
    // machine.
    for (int i = 7, shift = 0; i >= 0; --i, shift += 8)
        message[i] = static_cast<unsigned char>((counter >> shift) & 0xFF);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(digestOf(key.algorithm), key.secret.constData(), int(key.secret.size()), message, sizeof message, mac,
              &macLength)
        || macLength < 20)
        throw AppError(QStringLiteral("无法计算两步验证码"));
    // Dynamic truncation (RFC 4226, 5.3).
    const int offset = mac[macLength - 1] & 0x0F;
    // The offset is at most 15, so the last byte read is at index 18, inside the 20 bytes required
    // above. Masking the top bit leaves a 31-bit number.
    const quint32 binary = (quint32(mac[offset] & 0x7F) << 24) | (quint32(mac[offset + 1]) << 16)
                           | (quint32(mac[offset + 2]) << 8) | quint32(mac[offset + 3]);
    OPENSSL_cleanse(mac, sizeof mac);
    quint32 modulus = 1;
    for (int i = 0; i < key.digits; ++i)
        modulus *= 10;
    // Zero-padded to the full width: 5012345 with six digits leaves 12345 and shows as "012345".
    return QStringLiteral("%1").arg(binary % modulus, key.digits, 10, QChar(u'0'));
}

int secondsLeft(const TotpKey& key, qint64 unixTime)
{
    // With a period of 30, time 59 leaves 1 second and time 60 leaves 30, so the result never
    // reaches 0.
    return key.period - int(qMax<qint64>(unixTime, 0) % key.period);
}

} // namespace Totp
