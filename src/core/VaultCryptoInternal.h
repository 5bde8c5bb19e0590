#pragma once

// The parts of sealing and opening that follow the key derivation, for tests and
// benchmarks that want to leave the 600000 PBKDF2 iterations out.

#include "VaultCrypto.h"

#include <QByteArray>
#include <QList>

namespace VaultCrypto::internal {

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

} // namespace VaultCrypto::internal
