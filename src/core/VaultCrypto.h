#pragma once

#include "Base64.h"
#include "VaultEnvelope.h"
#include "VaultRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace VaultCrypto {
inline constexpr quint32 kIterations = 600000;
// Envelopes asking for more are refused before any key derivation.
inline constexpr qint64 kMaxIterations = 100000000;
inline constexpr int kSaltLength = 16;
inline constexpr int kNonceLength = 12;
inline constexpr int kTagLength = 16;
inline constexpr int kKeyLength = 32;

// The count new envelopes are sealed with: kIterations, unless a test program that does
// not test the key derivation lowered it before its first seal. Opening always takes the
// envelope's own count.
quint32 sealIterations();
// For those test programs only (tests/support/LowSealIterations.cpp); the programs never
// call it. Only lowers, and only to a count of at least 1.
void lowerSealIterationsForTests(quint32 iterations);

// Fresh salt and nonce on every call. Throws KeyDerivationError, CipherError, EncodingError.
VaultEnvelope seal(const QList<VaultRecord>& records, const QString& password);
// Throws AppError for format checks, KeyDerivationError, CipherError, DecodingError.
QList<VaultRecord> open(const VaultEnvelope& envelope, const QString& password);
// open() that also hands out the derived key, for a caller that seals again under it.
QList<VaultRecord> openKeepingKey(const VaultEnvelope& envelope, const QString& password, QByteArray& derivedKey);
// PBKDF2-HMAC-SHA256 over the UTF-8 bytes of the password. Throws KeyDerivationError.
QByteArray deriveKey(const QString& password, const QByteArray& salt, quint32 iterations);

// Sealing and opening under a key already derived, for a caller that keeps the key
// of an unlocked vault instead of paying the 600000 iterations on every save.

// seal() after its key derivation: encodes the records and encrypts them under
// `key` and `nonce`; `salt` only goes into the envelope.
VaultEnvelope sealWithKey(const QList<VaultRecord>& records, const QByteArray& key, const QByteArray& salt,
                          const QByteArray& nonce);

// The same envelope written straight to its text (compact, keys sorted), byte for
// byte what sealWithKey(...).toJson(true) gives: a save of thousands of records
// skips the envelope's wide strings and their escaping.
QByteArray sealWithKeyToJson(const QList<VaultRecord>& records, const QByteArray& key, const QByteArray& salt,
                             const QByteArray& nonce);

// open() with `key` already derived: the same format checks, then decryption
// and decoding. The envelope's salt and iteration count are checked but unused.
QList<VaultRecord> openWithKey(const VaultEnvelope& envelope, const QByteArray& key);

// The same envelope around any plaintext, for the local copy's change log: one change
// costs a few hundred bytes instead of the whole vault.
QByteArray sealBytesWithKeyToJson(QByteArray plaintext, const QByteArray& key, const QByteArray& salt,
                                  const QByteArray& nonce);
QByteArray openBytesWithKey(const VaultEnvelope& envelope, const QByteArray& key);
} // namespace VaultCrypto
