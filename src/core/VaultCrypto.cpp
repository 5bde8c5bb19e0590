#include "VaultCrypto.h"

#include "Errors.h"
#include "Pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

const QString kCipherName = QStringLiteral("AES-256-GCM");
const QString kKdfName = QStringLiteral("PBKDF2-HMAC-SHA256");
// Nonce lengths accepted when opening: at least the 96 bits we write, at most
// what OpenSSL's GCM keeps.
constexpr qsizetype kMinNonceLength = 12;
constexpr qsizetype kMaxNonceLength = 128;

// Wipes a buffer holding key material or plaintext when it goes out of scope.
class Wipe {
public:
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

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        throw EncodingError(QStringLiteral("系统随机数生成失败"));
    return bytes;
}

// AES-256-GCM without additional data; returns ciphertext || 16-byte tag.
QByteArray gcmEncrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext)
{
    if (plaintext.size() > INT_MAX - VaultCrypto::kTagLength)
        throw CipherError(CipherError::Kind::Failure);
    CipherCtx ctx = newContext();
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* nonceBytes = reinterpret_cast<const unsigned char*>(nonce.constData());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, keyBytes, nonceBytes) != 1)
        throw CipherError(CipherError::Kind::Failure);

    QByteArray out(plaintext.size() + VaultCrypto::kTagLength, '\0');
    auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int finalWritten = 0;
    if (EVP_EncryptUpdate(ctx.get(), outBytes, &written,
                          reinterpret_cast<const unsigned char*>(plaintext.constData()), int(plaintext.size()))
            != 1
        || EVP_EncryptFinal_ex(ctx.get(), outBytes + written, &finalWritten) != 1
        || written + finalWritten != plaintext.size()
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, VaultCrypto::kTagLength,
                               outBytes + plaintext.size())
            != 1) {
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        throw CipherError(CipherError::Kind::Failure);
    }
    return out;
}

// Decrypts into a private buffer and hands it out only after the tag checked.
QByteArray gcmDecrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed)
{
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

    unsigned char tag[VaultCrypto::kTagLength];
    std::memcpy(tag, sealed.constData() + cipherLength, sizeof tag);

    // One spare byte so the buffer is never empty.
    QByteArray plain(cipherLength + 1, '\0');
    Wipe wipe(plain);
    auto* plainBytes = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), plainBytes, &written,
                          reinterpret_cast<const unsigned char*>(sealed.constData()), cipherLength)
            != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(sizeof tag), tag) != 1)
        throw CipherError(CipherError::Kind::Failure);
    int finalWritten = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), plainBytes + written, &finalWritten) != 1)
        throw CipherError(CipherError::Kind::AuthenticationFailure);
    if (written + finalWritten != cipherLength)
        throw CipherError(CipherError::Kind::Failure);
    return QByteArray(plain.constData(), cipherLength);
}

} // namespace

namespace VaultCrypto {

QByteArray deriveKey(const QString& password, const QByteArray& salt, quint32 iterations)
{
    QByteArray secret = password.toUtf8();
    Wipe wipeSecret(secret);
    QByteArray key(kKeyLength, '\0');
    const int status = pbkdf2HmacSha256(reinterpret_cast<const uint8_t*>(secret.constData()), size_t(secret.size()),
                                        reinterpret_cast<const uint8_t*>(salt.constData()), size_t(salt.size()),
                                        iterations, reinterpret_cast<uint8_t*>(key.data()), size_t(key.size()));
    if (status != kPbkdf2Ok) {
        OPENSSL_cleanse(key.data(), size_t(key.size()));
        throw KeyDerivationError(status);
    }
    return key;
}

VaultEnvelope seal(const QList<VaultRecord>& records, const QString& password)
{
    QByteArray plaintext = encodeRecords(records);
    Wipe wipePlain(plaintext);
    const QByteArray salt = randomBytes(kSaltLength);
    const QByteArray nonce = randomBytes(kNonceLength);
    QByteArray key = deriveKey(password, salt, kIterations);
    Wipe wipeKey(key);

    VaultEnvelope envelope;
    envelope.v = kVersion;
    envelope.kdf = kKdfName;
    envelope.iterations = kIterations;
    envelope.salt = base64Encode(salt);
    envelope.iv = base64Encode(nonce);
    envelope.cipher = kCipherName;
    envelope.data = base64Encode(gcmEncrypt(key, nonce, plaintext));
    return envelope;
}

QList<VaultRecord> open(const VaultEnvelope& envelope, const QString& password)
{
    if (envelope.v != kVersion)
        throw AppError(QStringLiteral("不支持的密文版本"));
    if (envelope.cipher != kCipherName)
        throw AppError(QStringLiteral("不支持的加密算法"));
    const auto salt = base64DecodeStrict(envelope.salt);
    const auto nonce = salt ? base64DecodeStrict(envelope.iv) : std::nullopt;
    const auto sealed = nonce ? base64DecodeStrict(envelope.data) : std::nullopt;
    if (!sealed)
        throw AppError(QStringLiteral("密文格式不完整"));
    if (sealed->size() < kTagLength)
        throw AppError(QStringLiteral("密文长度异常"));
    // The count goes to a 32-bit parameter: anything outside is refused, never truncated.
    if (envelope.iterations < 0 || envelope.iterations > qint64(0xFFFFFFFFu))
        throw AppError(QStringLiteral("密文迭代次数无效"));

    QByteArray key = deriveKey(password, *salt, quint32(envelope.iterations));
    Wipe wipeKey(key);
    QByteArray plaintext = gcmDecrypt(key, *nonce, *sealed);
    Wipe wipePlain(plaintext);
    return decodeRecords(plaintext);
}

} // namespace VaultCrypto

QString base64Encode(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64Encoding));
}

std::optional<QByteArray> base64DecodeStrict(const QString& text)
{
    const qsizetype length = text.size();
    if (length % 4 != 0)
        return std::nullopt;

    auto sextet = [](char16_t c) -> int {
        if (c >= u'A' && c <= u'Z')
            return c - u'A';
        if (c >= u'a' && c <= u'z')
            return c - u'a' + 26;
        if (c >= u'0' && c <= u'9')
            return c - u'0' + 52;
        if (c == u'+')
            return 62;
        if (c == u'/')
            return 63;
        return -1;
    };

    QByteArray out;
    out.reserve(length / 4 * 3);
    const char16_t* p = reinterpret_cast<const char16_t*>(text.utf16());
    for (qsizetype i = 0; i < length; i += 4) {
        const bool last = i + 4 == length;
        int padding = 0;
        if (last && p[i + 3] == u'=')
            padding = p[i + 2] == u'=' ? 2 : 1;
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - padding; ++k) {
            v[k] = sextet(p[i + k]);
            if (v[k] < 0)
                return std::nullopt;
        }
        const uint32_t triple = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out.append(char(triple >> 16));
        if (padding < 2)
            out.append(char((triple >> 8) & 0xFF));
        if (padding < 1)
            out.append(char(triple & 0xFF));
        // Bits below the last whole byte must be zero, so each byte string has
        // exactly one text.
        if ((padding == 1 && (v[2] & 0x3)) || (padding == 2 && (v[1] & 0xF)))
            return std::nullopt;
    }
    return out;
}
