#pragma once

// One-time codes (TOTP, RFC 6238) from the `otp` member of a record: an
// otpauth://totp/ URI as authenticator apps and QR codes carry it, or a bare Base32
// key, which stands for SHA1, six digits and 30 seconds.

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <optional>

struct TotpKey {
    enum class Algorithm { Sha1, Sha256, Sha512 };
    QByteArray secret; // the decoded key; wiped when the key goes
    Algorithm algorithm = Algorithm::Sha1;
    int digits = 6;
    int period = 30;

    TotpKey() = default;
    TotpKey(const TotpKey&) = default;
    TotpKey& operator=(const TotpKey&) = default;
    ~TotpKey();
};

namespace Totp {

// The key a URI or a bare Base32 key describes. Throws AppError with a message that
// says what is wrong (not TOTP, no secret, a bad Base32 key, an algorithm, digits or
// period other than SHA1/SHA256/SHA512, 6/8 and 30/60).
TotpKey parse(const QString& text);

// What a record stores for `text` once parse() has accepted it: a URI as typed
// (without surrounding blanks); a bare key as a URI labelled `label` with the key in
// upper case, without blanks and padding.
QString normalize(const QString& text, const QString& label);

// RFC 4648 Base32, letters of either case, with or without "=" padding, blanks
// anywhere ignored; nullopt when it is not Base32 or holds nothing.
std::optional<QByteArray> decodeBase32(QStringView text);

// The code at `unixTime` (seconds), `digits` long with leading zeros.
QString code(const TotpKey& key, qint64 unixTime);
// Seconds until the code at `unixTime` changes, 1 to `period`.
int secondsLeft(const TotpKey& key, qint64 unixTime);

} // namespace Totp
