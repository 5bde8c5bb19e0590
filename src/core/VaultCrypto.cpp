/*
 * Seals record lists or raw bytes into AES-256-GCM envelopes and opens them again. Sealing lays
 * the plaintext in a buffer with 16 spare bytes, encrypts it in place, puts the tag in the spare
 * room and encodes the result as an envelope or directly as JSON. Opening runs unpack() for the
 * format, then gets the key, then decrypts in place and hands out nothing until the tag has
 * checked. The password functions derive the key with PBKDF2, while the WithKey ones take it from
 * the caller. The seal iteration count is the only changeable state shared between calls.
 */
#include "VaultCrypto.h"

#include "SecureRandom.h"

#include "Errors.h"
#include "Pbkdf2.h"
#include "RecordsJson.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

namespace {

const QString kKdfName = QStringLiteral("PBKDF2-HMAC-SHA256");
// Constant-initialised, so a test program's static initialiser may lower it.
std::atomic<quint32> g_sealIterations {VaultCrypto::kIterations};
// Nonce lengths accepted when opening: at least the 96 bits we write, at most
// what OpenSSL's GCM keeps.
constexpr qsizetype kMinNonceLength = 12;
constexpr qsizetype kMaxNonceLength = 128;

// Wipes a buffer holding key material or plaintext when it goes out of scope.
class Wipe {
public:
    // Keeps a reference, so the array must be declared before its Wipe and outlive it. What gets
    // zeroed is the content at scope exit, on a normal return and on an exception alike.
    explicit Wipe(QByteArray& bytes) : m_bytes(bytes) {}
    ~Wipe()
    {
        if (!m_bytes.isEmpty())
            OPENSSL_cleanse(m_bytes.data(), size_t(m_bytes.size()));
    }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    QByteArray& m_bytes;
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx newContext()
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw CipherError(CipherError::Kind::Failure);
    return ctx;
}

// AES-256-GCM without additional data, in place: the text in front of the last
// 16 bytes becomes ciphertext and the tag goes into those 16 bytes. On failure the
// buffer may still hold plaintext; the caller wipes it.
void gcmEncryptInPlace(const QByteArray& key, const QByteArray& nonce, QByteArray& buffer)
{
    // The buffer's size includes the tag room: 116 bytes mean 100 of text, with the tag at 100 to
    // 115. The upper bound keeps the lengths within the int that OpenSSL takes.
    const qsizetype length = buffer.size() - VaultCrypto::kTagLength;
    if (length < 0 || length > INT_MAX - VaultCrypto::kTagLength)
        throw CipherError(CipherError::Kind::Failure);
    CipherCtx ctx = newContext();
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* nonceBytes = reinterpret_cast<const unsigned char*>(nonce.constData());
    // Order matters: the cipher is chosen first, then the nonce length is set, and only then are
    // key and nonce loaded, because OpenSSL reads as many nonce bytes as the length in force.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, keyBytes, nonceBytes) != 1)
        throw CipherError(CipherError::Kind::Failure);

    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    int written = 0;
    int finalWritten = 0;
    // GCM output is as long as its input, so encrypting over the same bytes is possible. The tag
    // exists only after the final call, so it is fetched last.
    if (EVP_EncryptUpdate(ctx.get(), bytes, &written, bytes, int(length)) != 1
        || EVP_EncryptFinal_ex(ctx.get(), bytes + written, &finalWritten) != 1 || written + finalWritten != length
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, VaultCrypto::kTagLength, bytes + length) != 1)
        throw CipherError(CipherError::Kind::Failure);
}

// Verifies and decrypts ciphertext || tag in place; returns the plaintext length.
// Until the tag has checked, what the buffer holds is unverified: on failure the
// caller wipes it and nothing of it is used.
int gcmDecryptInPlace(const QByteArray& key, const QByteArray& nonce, QByteArray& sealed)
{
    // The nonce comes from the envelope, and unpack() checks only its Base64, so its length is
    // first tested here.
    if (nonce.size() < kMinNonceLength || nonce.size() > kMaxNonceLength)
        throw CipherError(CipherError::Kind::InvalidNonce);
    if (sealed.size() < VaultCrypto::kTagLength || sealed.size() > INT_MAX)
        throw CipherError(CipherError::Kind::Failure);
    const int cipherLength = int(sealed.size()) - VaultCrypto::kTagLength;

    CipherCtx ctx = newContext();
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* nonceBytes = reinterpret_cast<const unsigned char*>(nonce.constData());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        throw CipherError(CipherError::Kind::Failure);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1)
        throw CipherError(CipherError::Kind::InvalidNonce);
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, keyBytes, nonceBytes) != 1)
        throw CipherError(CipherError::Kind::Failure);

    auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
    unsigned char tag[VaultCrypto::kTagLength];
    // Only the bytes in front of the tag are decrypted; 116 sealed bytes give 100 of text. The tag
    // is handed to OpenSSL separately, before the final call that compares it.
    std::memcpy(tag, bytes + cipherLength, sizeof tag);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), bytes, &written, bytes, cipherLength) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(sizeof tag), tag) != 1)
        throw CipherError(CipherError::Kind::Failure);
    int finalWritten = 0;
    // This is where the tag is compared. A wrong key and altered data, nonce or tag look the same
    // here, so a wrong password also ends as AuthenticationFailure.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes + written, &finalWritten) != 1)
        throw CipherError(CipherError::Kind::AuthenticationFailure);
    if (written + finalWritten != cipherLength)
        throw CipherError(CipherError::Kind::Failure);
    return cipherLength;
}

// `buffer` holds the records' JSON followed by room for the tag.
VaultEnvelope sealBuffer(QByteArray& buffer, const QByteArray& key, const QByteArray& salt, const QByteArray& nonce)
{
    gcmEncryptInPlace(key, nonce, buffer);
    VaultEnvelope envelope;
    envelope.v = VaultEnvelope::kVersion;
    envelope.kdf = kKdfName;
    // The count is read from the setting, not passed in. The key must have been derived with this
    // count and this salt, or open() will derive a different key from the password.
    envelope.iterations = VaultCrypto::sealIterations();
    envelope.salt = base64Encode(salt);
    envelope.iv = base64Encode(nonce);
    envelope.cipher = VaultEnvelope::kCipher;
    envelope.data = base64Encode(buffer);
    return envelope;
}

// `buffer` holds the plaintext followed by room for the tag.
QByteArray sealBufferToJson(QByteArray& buffer, const QByteArray& key, const QByteArray& salt,
                            const QByteArray& nonce)
{
    Wipe wipeBuffer(buffer);
    gcmEncryptInPlace(key, nonce, buffer);
    // Every value is ASCII with nothing to escape: Base64, names and numbers. Keys
    // sorted. The Base64 goes straight into the text, which is sized once.
    const QByteArray cipher = VaultEnvelope::kCipher.toLatin1();
    const QByteArray iterations = QByteArray::number(VaultCrypto::sealIterations());
    const QByteArray kdf = kKdfName.toLatin1();
    const QByteArray version = QByteArray::number(VaultEnvelope::kVersion);
    QByteArray out;
    // The lengths cover the three Base64 values, and the 200 covers member names, punctuation and
    // the short values. Reserving once avoids moving the large text while it grows.
    out.reserve(base64EncodedLength(buffer.size()) + base64EncodedLength(nonce.size())
                + base64EncodedLength(salt.size()) + 200);
    out += "{\"cipher\":\"";
    out += cipher;
    out += "\",\"data\":\"";
    // The buffer now holds ciphertext followed by the tag, and both go into "data" as one Base64
    // value; unpack() and gcmDecryptInPlace() expect them joined this way.
    base64Append(out, buffer);
    out += "\",\"iterations\":";
    out += iterations;
    out += ",\"iv\":\"";
    base64Append(out, nonce);
    out += "\",\"kdf\":\"";
    out += kdf;
    out += "\",\"salt\":\"";
    base64Append(out, salt);
    out += "\",\"v\":";
    out += version;
    out += '}';
    return out;
}

// What open() needs from an envelope once its format has been checked.
struct Unpacked {
    QByteArray salt;
    QByteArray nonce;
    QByteArray sealed;
    quint32 iterations = 0;
};

// Checks everything that can be judged without the key, so a malformed envelope is refused before
// the costly derivation. Each refusal is an AppError with its own message.
Unpacked unpack(const VaultEnvelope& envelope)
{
    if (envelope.v != VaultEnvelope::kVersion)
        throw AppError(QStringLiteral("不支持的密文版本"));
    if (envelope.cipher != VaultEnvelope::kCipher)
        throw AppError(QStringLiteral("不支持的加密算法"));
    std::optional<QByteArray> salt = base64DecodeStrict(envelope.salt);
    std::optional<QByteArray> nonce = base64DecodeStrict(envelope.iv);
    std::optional<QByteArray> sealed = base64DecodeStrict(envelope.data);
    if (!salt || !nonce || !sealed)
        throw AppError(QStringLiteral("密文格式不完整"));
    Unpacked out {std::move(*salt), std::move(*nonce), std::move(*sealed)};
    // Exactly 16 bytes pass: that is a tag over an empty plaintext.
    if (out.sealed.size() < VaultCrypto::kTagLength)
        throw AppError(QStringLiteral("密文长度异常"));
    // No honest writer goes near this count; a crafted one would hold the CPU for minutes.
    if (envelope.iterations < 0 || envelope.iterations > VaultCrypto::kMaxIterations)
        throw AppError(QStringLiteral("密文迭代次数无效"));
    // The range check comes before this cast because a negative count would turn into a large
    // unsigned one. A count of 0 gets through and is refused by the key derivation, if one
    // follows.
    out.iterations = quint32(envelope.iterations);
    return out;
}

QList<VaultRecord> decryptRecords(const QByteArray& key, const QByteArray& nonce, QByteArray& sealed)
{
    // Set up before decryption, so the buffer is zeroed when the tag fails, when the JSON does not
    // parse, and after a successful read.
    Wipe wipe(sealed);
    const int length = gcmDecryptInPlace(key, nonce, sealed);
    return RecordsJson::read(sealed.constData(), length);
}

} // namespace

namespace VaultCrypto {

quint32 sealIterations()
{
    // Relaxed order is enough, as the count stands alone and no other data is published through
    // it.
    return g_sealIterations.load(std::memory_order_relaxed);
}

void lowerSealIterationsForTests(quint32 iterations)
{
    // A count of 0, or one not below kIterations, is ignored without an error.
    if (iterations >= 1 && iterations < kIterations)
        g_sealIterations.store(iterations, std::memory_order_relaxed);
}

QByteArray deriveKey(const QString& password, const QByteArray& salt, quint32 iterations)
{
    QByteArray secret = password.toUtf8();
    // The UTF-8 copy of the password is zeroed on return and also when the derivation throws.
    Wipe wipeSecret(secret);
    QByteArray key(kKeyLength, '\0');
    const int status = pbkdf2HmacSha256(reinterpret_cast<const uint8_t*>(secret.constData()), size_t(secret.size()),
                                        reinterpret_cast<const uint8_t*>(salt.constData()), size_t(salt.size()),
                                        iterations, reinterpret_cast<uint8_t*>(key.data()), size_t(key.size()));
    if (status != kPbkdf2Ok) {
        // The partly written key is cleared before the exception leaves; the status travels in the
        // exception so that the caller can tell the causes apart.
        OPENSSL_cleanse(key.data(), size_t(key.size()));
        throw KeyDerivationError(status);
    }
    return key;
}

VaultEnvelope seal(const QList<VaultRecord>& records, const QString& password)
{
    // The tag room is requested while writing, so encryption needs neither a second buffer nor a
    // reallocation that would leave a plaintext copy behind.
    QByteArray buffer = RecordsJson::write(records, kTagLength);
    Wipe wipeBuffer(buffer);
    const QByteArray salt = SecureRandom::bytes(kSaltLength);
    const QByteArray nonce = SecureRandom::bytes(kNonceLength);
    // The key uses the same sealIterations() that sealBuffer() writes into the envelope. The
    // setting must not change between the two reads.
    QByteArray key = deriveKey(password, salt, sealIterations());
    Wipe wipeKey(key);
    return sealBuffer(buffer, key, salt, nonce);
}

QList<VaultRecord> open(const VaultEnvelope& envelope, const QString& password)
{
    Unpacked parts = unpack(envelope);
    // The envelope's own salt and count are used, so envelopes sealed with another count still
    // open.
    QByteArray key = deriveKey(password, parts.salt, parts.iterations);
    Wipe wipeKey(key);
    return decryptRecords(key, parts.nonce, parts.sealed);
}

QList<VaultRecord> openKeepingKey(const VaultEnvelope& envelope, const QString& password, QByteArray& derivedKey)
{
    Unpacked parts = unpack(envelope);
    QByteArray key = deriveKey(password, parts.salt, parts.iterations);
    QList<VaultRecord> records;
    try {
        records = decryptRecords(key, parts.nonce, parts.sealed);
    } catch (...) {
        // No Wipe covers the whole function, because on success the key goes to the caller; only
        // this failure path clears it.
        Wipe wipeKey(key); // a wrong password's key is of no use to anyone
        throw;
    }
    // Assigned only after decryption and decoding have succeeded, so on any exception the caller's
    // derivedKey keeps its old value. From here the caller has to wipe it.
    derivedKey = key;
    return records;
}

// The caller must bring a nonce not yet used with this key: GCM loses both secrecy and
// authenticity when a nonce repeats under one key. Unlike seal(), nothing here draws a fresh one.
VaultEnvelope sealWithKey(const QList<VaultRecord>& records, const QByteArray& key, const QByteArray& salt,
                          const QByteArray& nonce)
{
    QByteArray buffer = RecordsJson::write(records, kTagLength);
    Wipe wipeBuffer(buffer);
    return sealBuffer(buffer, key, salt, nonce);
}

QByteArray sealWithKeyToJson(const QList<VaultRecord>& records, const QByteArray& key, const QByteArray& salt,
                             const QByteArray& nonce)
{
    QByteArray buffer = RecordsJson::write(records, kTagLength);
    // No Wipe is needed here, since sealBufferToJson() sets one up on this buffer before it
    // encrypts.
    return sealBufferToJson(buffer, key, salt, nonce);
}

QList<VaultRecord> openWithKey(const VaultEnvelope& envelope, const QByteArray& key)
{
    Unpacked parts = unpack(envelope);
    // A key that does not belong to the envelope is noticed only by the tag check, as a
    // CipherError.
    return decryptRecords(key, parts.nonce, parts.sealed);
}

QByteArray sealBytesWithKeyToJson(QByteArray plaintext, const QByteArray& key, const QByteArray& salt,
                                  const QByteArray& nonce)
{
    Wipe wipePlaintext(plaintext);
    // The copy is 16 bytes longer than the plaintext to give the tag its room; 300 bytes of text
    // make a buffer of 316. It is filled before encryption, which then works in place.
    QByteArray buffer(plaintext.size() + kTagLength, '\0');
    std::memcpy(buffer.data(), plaintext.constData(), size_t(plaintext.size()));
    return sealBufferToJson(buffer, key, salt, nonce);
}

QByteArray openBytesWithKey(const VaultEnvelope& envelope, const QByteArray& key)
{
    Unpacked parts = unpack(envelope);
    try {
        // Cutting to the returned length drops the tag, leaving just the plaintext. The buffer
        // itself is the result, so it is wiped only in the handler, where it may hold unverified
        // text.
        parts.sealed.resize(gcmDecryptInPlace(key, parts.nonce, parts.sealed));
    } catch (...) {
        Wipe wipe(parts.sealed);
        throw;
    }
    return parts.sealed;
}

} // namespace VaultCrypto
