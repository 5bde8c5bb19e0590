#pragma once

#include "VaultEnvelope.h"
#include "VaultRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace VaultCrypto {
inline constexpr quint32 kIterations = 600000;
// Envelopes asking for more are refused before any key derivation.
inline constexpr qint64 kMaxIterations = 100000000;
inline constexpr int kSaltLength = 16;
inline constexpr int kNonceLength = 12;
inline constexpr int kTagLength = 16;
inline constexpr int kKeyLength = 32;

// Fresh salt and nonce on every call. Throws KeyDerivationError, CipherError, EncodingError.
VaultEnvelope seal(const QList<VaultRecord>& records, const QString& password);
// Throws AppError for format checks, KeyDerivationError, CipherError, DecodingError.
QList<VaultRecord> open(const VaultEnvelope& envelope, const QString& password);
// open() that also hands out the derived key, for a caller that seals again under it.
QList<VaultRecord> openKeepingKey(const VaultEnvelope& envelope, const QString& password, QByteArray& derivedKey);
// PBKDF2-HMAC-SHA256 over the UTF-8 bytes of the password. Throws KeyDerivationError.
QByteArray deriveKey(const QString& password, const QByteArray& salt, quint32 iterations);
}

// Standard-alphabet Base64 with padding, one line; the decoder refuses anything else.
QString base64Encode(const QByteArray& bytes);
std::optional<QByteArray> base64DecodeStrict(const QString& text);
