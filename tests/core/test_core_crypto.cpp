// VaultCrypto: seal and open, and every refusal of open in its order.

#include "Errors.h"
#include "Pbkdf2.h"
#include "VaultCrypto.h"

#include <QTest>

#include <openssl/evp.h>

#include <functional>

namespace {

// Shared by the seals and opens here, and the default for outcome() and the rows of
// openRefuses_data. Its inner and missing outer blanks matter: one refusal row adds just a
// trailing blank and expects a different key.
const QString kPassword = QStringLiteral("pale minnow quilt ladderwork");

// One record carries Chinese text, quotes, a line break and a backslash, so a round trip also
// exercises JSON escaping and UTF-8. The other sets only a title and leaves the remaining fields
// as make() gave them.
QList<VaultRecord> sampleRecords()
{
    VaultRecord a = VaultRecord::make();
    a.title = QStringLiteral("GitHub");
    a.username = QStringLiteral("ada");
    a.secret = QStringLiteral("m4pl3d-ferns");
    a.notes = QStringLiteral("恢复码 \"quoted\"\n\\");
    VaultRecord b = VaultRecord::make();
    b.title = QStringLiteral("邮箱");
    return {a, b};
}

// An envelope made directly with OpenSSL, independent of VaultCrypto::seal,
// with a small iteration count so that opening it stays cheap.
VaultEnvelope opensslSeal(const QByteArray& plaintext, const QString& password, quint32 iterations = 1000,
                          int nonceLength = 12)
{
    // A fixed 16-byte salt and a counting nonce make the result repeatable for the same plaintext,
    // pass phrase, count and nonce length.
    const QByteArray salt = QByteArray::fromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90");
    QByteArray nonce(nonceLength, '\0');
    // The bytes run from 0x30 upwards: 12 of them end at 0x3b, and the longest nonce used here,
    // 128 bytes, ends at 0xaf, so no value wraps.
    for (int i = 0; i < nonceLength; ++i)
        nonce[i] = char(0x30 + i);
    const QByteArray pw = password.toUtf8();
    unsigned char key[32];
    if (PKCS5_PBKDF2_HMAC(pw.constData(), int(pw.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), int(iterations), EVP_sha256(), 32, key)
        != 1)
        qFatal("PKCS5_PBKDF2_HMAC failed");

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // GCM ciphertext is as long as its plaintext, so the 16 extra bytes are for the tag. An empty
    // plaintext gives a buffer holding nothing but the tag.
    QByteArray out(plaintext.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0, fin = 0;
    // The order is fixed by OpenSSL: choose the cipher, set the nonce length, and only then pass
    // key and nonce, since the nonce is read at the length in force. The tag exists only after
    // EncryptFinal and goes right behind the ciphertext. The chain stops at the first failure, and
    // the context is freed either way before the result is looked at.
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, reinterpret_cast<const unsigned char*>(nonce.constData())) == 1
        && EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plaintext.constData()),
                             int(plaintext.size()))
            == 1
        && EVP_EncryptFinal_ex(ctx, o + len, &fin) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plaintext.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        qFatal("AES-GCM encryption failed");

    // Same field values as seal writes, except for the count and possibly the nonce length. The
    // data field is ciphertext followed by tag, in one Base64 string.
    VaultEnvelope e;
    e.v = 1;
    e.kdf = QStringLiteral("PBKDF2-HMAC-SHA256");
    e.iterations = iterations;
    e.salt = QString::fromLatin1(salt.toBase64());
    e.iv = QString::fromLatin1(nonce.toBase64());
    e.cipher = QStringLiteral("AES-256-GCM");
    e.data = QString::fromLatin1(out.toBase64());
    return e;
}

// What open() threw, as a short tag: "app:<message>", "kdf:<status>",
// "cipher:auth", "cipher:nonce", "cipher:other", "decoding", or "ok".
QString outcome(const VaultEnvelope& e, const QString& password = kPassword)
{
    try {
        VaultCrypto::open(e, password);
        return QStringLiteral("ok");
    } catch (const AppError& err) {
        return QStringLiteral("app:") + err.message();
    } catch (const KeyDerivationError& err) {
        return QStringLiteral("kdf:%1").arg(err.status());
    } catch (const CipherError& err) {
        switch (err.kind()) {
        case CipherError::Kind::AuthenticationFailure:
            return QStringLiteral("cipher:auth");
        case CipherError::Kind::InvalidNonce:
            return QStringLiteral("cipher:nonce");
        // Leaves the switch for the shared "cipher:other" return. Without a default label, a
        // compiler can warn when a new Kind is not handled.
        case CipherError::Kind::Failure:
            break;
        }
        return QStringLiteral("cipher:other");
    } catch (const DecodingError&) {
        return QStringLiteral("decoding");
    }
}

// Changes one bit and encodes again, so the text stays valid Base64 of the same length. The
// refusal must then come from the tag check and not from decoding. For the data field the last
// byte belongs to the tag. The input must decode to at least one byte.
QString flipLastByte(const QString& base64)
{
    QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
    bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x01);
    return QString::fromLatin1(bytes.toBase64());
}

using Mutation = std::function<void(VaultEnvelope&)>;

} // namespace

// Lets a std::function travel through a QTest data column and QFETCH. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Mutation)

class TestCrypto : public QObject {
    Q_OBJECT

private slots:
    void sealWritesTheFixedForm()
    {
        const QList<VaultRecord> records = sampleRecords();
        const VaultEnvelope e = VaultCrypto::seal(records, kPassword);
        QCOMPARE(e.v, qint64(1));
        QCOMPARE(e.kdf, QStringLiteral("PBKDF2-HMAC-SHA256"));
        QCOMPARE(e.iterations, qint64(600000));
        QCOMPARE(e.cipher, QStringLiteral("AES-256-GCM"));
        // 16 bytes are five groups of three plus one byte over, which Base64 writes as 24
        // characters ending in "==". Size and ending together therefore pin the salt to 16 bytes.
        QCOMPARE(e.salt.size(), 24);
        QVERIFY(e.salt.endsWith(QStringLiteral("==")));
        // 16 characters without padding are exactly 12 bytes, the usual GCM nonce length.
        QCOMPARE(e.iv.size(), 16);
        QVERIFY(!e.iv.contains(u'='));
        const auto data = base64DecodeStrict(e.data);
        QVERIFY(data.has_value());
        // Ciphertext as long as the encoded records plus a 16-byte tag; nothing else is stored in
        // the data field.
        QCOMPARE(data->size(), encodeRecords(records).size() + 16);
        QVERIFY(!data->contains("m4pl3d-ferns"));

        // Through the envelope text and back, in both key orders.
        QCOMPARE(VaultCrypto::open(VaultEnvelope::fromJson(e.toJson()), kPassword), records);
        QCOMPARE(VaultCrypto::open(VaultEnvelope::fromJson(e.toJson(true)), kPassword), records);
    }

    // Only a test program that does not test the derivation lowers the count it seals with,
    // and only downwards: a count of 0 or above 600000 leaves 600000.
    void sealCountOnlyGoesDown()
    {
        // These calls must all leave the count alone. The setting is reached through static calls
        // and outlives this slot, so a value that really lowered it would also change the seal
        // below and those in later slots.
        QCOMPARE(VaultCrypto::sealIterations(), VaultCrypto::kIterations);
        VaultCrypto::lowerSealIterationsForTests(0);
        VaultCrypto::lowerSealIterationsForTests(VaultCrypto::kIterations);
        VaultCrypto::lowerSealIterationsForTests(VaultCrypto::kIterations + 1);
        QCOMPARE(VaultCrypto::sealIterations(), VaultCrypto::kIterations);
        QCOMPARE(VaultCrypto::seal({}, kPassword).iterations, qint64(600000));
    }

    void everySealIsFresh()
    {
        const QList<VaultRecord> records = sampleRecords();
        const VaultEnvelope a = VaultCrypto::seal(records, kPassword);
        const VaultEnvelope b = VaultCrypto::seal(records, kPassword);
        // Records and pass phrase are the same, so any difference comes from fresh salt and nonce.
        // Under GCM, repeating a nonce with the same key would reveal how two plaintexts differ.
        QVERIFY(a.salt != b.salt);
        QVERIFY(a.iv != b.iv);
        QVERIFY(a.data != b.data);
        QCOMPARE(VaultCrypto::open(a, kPassword), records);
        QCOMPARE(VaultCrypto::open(b, kPassword), records);
    }

    void emptyListRoundTrips()
    {
        const VaultEnvelope e = VaultCrypto::seal({}, kPassword);
        QCOMPARE(base64DecodeStrict(e.data)->size(), 2 + 16); // "[]" and the tag
        QCOMPARE(VaultCrypto::open(e, kPassword), QList<VaultRecord>{});
    }

    void opensWhatOthersSealed()
    {
        const QList<VaultRecord> records = sampleRecords();
        // Its own iteration count, not the constant; other nonce lengths GCM allows.
        QCOMPARE(VaultCrypto::open(opensslSeal(encodeRecords(records), kPassword, 1000), kPassword), records);
        // A count of 1 is the smallest accepted, and the 128-byte nonce on the next call is the
        // longest: the refusal table rejects 0 and 129.
        QCOMPARE(VaultCrypto::open(opensslSeal(encodeRecords(records), kPassword, 1, 16), kPassword), records);
        QCOMPARE(VaultCrypto::open(opensslSeal(encodeRecords(records), kPassword, 3, 128), kPassword), records);
        VaultEnvelope otherKdf = opensslSeal(encodeRecords(records), kPassword);
        // The kdf name does not affect opening. The key is still derived with PBKDF2, and the
        // changed name does not upset the tag.
        otherKdf.kdf = QStringLiteral("scrypt");
        QCOMPARE(VaultCrypto::open(otherKdf, kPassword), records);
    }

    // Each row damages a sound envelope and names the outcome expected. Rows called "before" carry
    // two faults and show which check wins: version, cipher name, Base64 form, data length,
    // iteration count, and after those the key derivation and the cipher.
    void openRefuses_data()
    {
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("expected");
        const QString pw = kPassword;
        // The lambda takes the expected outcome before the pass phrase so that the latter can
        // default, but the values must be streamed in the order of the columns above: mutation,
        // password, expected.
        auto row = [&](const char* name, Mutation m, const QString& expected, const QString& password = kPassword) {
            QTest::newRow(name) << m << password << expected;
        };
        const QString version = QStringLiteral("app:不支持的密文版本");
        const QString cipher = QStringLiteral("app:不支持的加密算法");
        const QString format = QStringLiteral("app:密文格式不完整");
        const QString length = QStringLiteral("app:密文长度异常");
        const QString count = QStringLiteral("app:密文迭代次数无效");
        const QString auth = QStringLiteral("cipher:auth");
        const QString nonce = QStringLiteral("cipher:nonce");

        // The control row: the untouched envelope opens, so the other refusals come from their
        // mutation or pass phrase.
        row("intact", [](VaultEnvelope&) {}, QStringLiteral("ok"));
        row("wrong pass phrase", [](VaultEnvelope&) {}, auth, QStringLiteral("pale minnow quilt ladderwork "));
        // An empty pass phrase is not refused early. It derives a key like any other, and that key
        // fails at the tag.
        row("empty pass phrase", [](VaultEnvelope&) {}, auth, QString());
        row("v 2", [](VaultEnvelope& e) { e.v = 2; }, version);
        row("v 0", [](VaultEnvelope& e) { e.v = 0; }, version);
        row("v before cipher", [](VaultEnvelope& e) { e.v = -1; e.cipher = {}; }, version);
        row("cipher lower case", [](VaultEnvelope& e) { e.cipher = QStringLiteral("aes-256-gcm"); }, cipher);
        row("cipher padded", [](VaultEnvelope& e) { e.cipher = QStringLiteral("AES-256-GCM "); }, cipher);
        row("cipher before Base64", [](VaultEnvelope& e) { e.cipher = {}; e.salt = QStringLiteral("!"); }, cipher);
        // A lenient decoder, such as QByteArray::fromBase64 by default, skips characters like this
        // and would recover the same bytes. Expecting a refusal here pins strict decoding.
        row("data with line break", [](VaultEnvelope& e) { e.data.insert(8, u'\n'); }, format);
        row("salt with blank", [](VaultEnvelope& e) { e.salt.insert(4, u' '); }, format);
        // The two literals join into 15 characters, which is not a multiple of four, so the
        // closing "=" is missing.
        row("iv without padding", [](VaultEnvelope& e) { e.iv = QStringLiteral("AAEC" "AwQFBgcICQo"); }, format);
        row("Base64 before length", [](VaultEnvelope& e) { e.iv = QStringLiteral("*"); e.data.clear(); }, format);
        // One byte short of a tag. The row with 16 bytes passes this check as an empty ciphertext
        // and fails only at authentication.
        row("data 15 bytes", [](VaultEnvelope& e) { e.data = QString::fromLatin1(QByteArray(15, 'x').toBase64()); }, length);
        row("data empty", [](VaultEnvelope& e) { e.data.clear(); }, length);
        row("length before count", [](VaultEnvelope& e) { e.data.clear(); e.iterations = -5; }, length);
        row("iterations negative", [](VaultEnvelope& e) { e.iterations = -1; }, count);
        // The range has to be checked on the 64-bit value. Narrowed to 32 bits first, 2^32 would
        // become 0 and give the derivation error instead of this message.
        row("iterations 2^32", [](VaultEnvelope& e) { e.iterations = qint64(1) << 32; }, count);
        // Refused at once, not after minutes of key derivation.
        row("iterations above the bound", [](VaultEnvelope& e) { e.iterations = 100000001; }, count);
        row("iterations 2^31", [](VaultEnvelope& e) { e.iterations = qint64(1) << 31; }, count);
        row("iterations int64 max", [](VaultEnvelope& e) { e.iterations = std::numeric_limits<qint64>::max(); }, count);
        // Zero passes the envelope's own count check and is refused by the key derivation, hence
        // the different tag.
        row("iterations 0", [](VaultEnvelope& e) { e.iterations = 0; }, QStringLiteral("kdf:%1").arg(kPbkdf2BadIterations));
        // A valid count that is not the 1000 used for sealing yields another key, so only the tag
        // check can notice.
        row("iterations changed", [](VaultEnvelope& e) { e.iterations = 1001; }, auth);
        row("data exactly a tag", [](VaultEnvelope& e) { e.data = QString::fromLatin1(QByteArray(16, 'x').toBase64()); }, auth);
        row("ciphertext altered", [](VaultEnvelope& e) {
            QByteArray d = QByteArray::fromBase64(e.data.toLatin1());
            d[0] = char(d[0] ^ 0x80);
            e.data = QString::fromLatin1(d.toBase64());
        }, auth);
        row("tag altered", [](VaultEnvelope& e) { e.data = flipLastByte(e.data); }, auth);
        // One byte less still passes the length check. The last 16 bytes are then no longer the
        // tag that was written, so authentication fails.
        row("tag cut", [](VaultEnvelope& e) {
            e.data = QString::fromLatin1(QByteArray::fromBase64(e.data.toLatin1()).chopped(1).toBase64());
        }, auth);
        row("salt altered", [](VaultEnvelope& e) { e.salt = flipLastByte(e.salt); }, auth);
        // Empty text is valid Base64 for no bytes, and derivation accepts an empty salt, so this
        // ends as a wrong key.
        row("salt empty", [](VaultEnvelope& e) { e.salt.clear(); }, auth);
        row("nonce altered", [](VaultEnvelope& e) { e.iv = flipLastByte(e.iv); }, auth);
        // Likewise no format error: the empty nonce gets as far as the cipher, which refuses its
        // length.
        row("nonce empty", [](VaultEnvelope& e) { e.iv.clear(); }, nonce);
        row("nonce 8 bytes", [](VaultEnvelope& e) { e.iv = QStringLiteral("AAECAwQFBgc="); }, nonce);
        row("nonce 129 bytes", [](VaultEnvelope& e) { e.iv = QString::fromLatin1(QByteArray(129, 'n').toBase64()); }, nonce);
    }
    void openRefuses()
    {
        QFETCH(Mutation, mutate);
        QFETCH(QString, password);
        QFETCH(QString, expected);
        // A new envelope for each row, so mutations cannot add up. It is sealed with 1000
        // iterations, which keeps the long table quick.
        VaultEnvelope e = opensslSeal(encodeRecords(sampleRecords()), kPassword);
        mutate(e);
        QCOMPARE(outcome(e, password), expected);
    }

    // These plaintexts are sealed correctly with the right pass phrase, so decryption succeeds and
    // the refusal can come only from reading the content.
    void plaintextMustBeARecordsList_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::newRow("object") << QByteArray("{}");
        // Every string may be empty, but a missing key is not filled in with a default.
        QTest::newRow("record without notes")
            << QByteArray("[{\"id\":\"\",\"title\":\"\",\"category\":\"\",\"username\":\"\",\"secret\":\"\",\"url\":\"\",\"updated\":\"\"}]");
        QTest::newRow("not json") << QByteArray("lumen frog");
        // The data field is then the tag alone: it passes the length check and authenticates, but
        // no bytes at all are not a JSON list.
        QTest::newRow("empty") << QByteArray();
    }
    void plaintextMustBeARecordsList()
    {
        QFETCH(QByteArray, plaintext);
        QCOMPARE(outcome(opensslSeal(plaintext, kPassword)), QStringLiteral("decoding"));
    }

    // The key handed out is the one that opens the envelope; a failed open hands out none.
    void openHandsOutTheDerivedKey()
    {
        const QList<VaultRecord> records = sampleRecords();
        const VaultEnvelope e = VaultCrypto::seal(records, kPassword);
        QByteArray key;
        QCOMPARE(VaultCrypto::openKeepingKey(e, kPassword, key), records);
        // No pass phrase is given here, so the key handed out must be sufficient by itself. The
        // next check derives it again from the envelope's own salt and count.
        QCOMPARE(VaultCrypto::openWithKey(e, key), records);
        QCOMPARE(key, VaultCrypto::deriveKey(kPassword, QByteArray::fromBase64(e.salt.toLatin1()), quint32(e.iterations)));
        QByteArray none;
        QVERIFY_THROWS_EXCEPTION(KrError, VaultCrypto::openKeepingKey(e, QStringLiteral("wrong"), none));
        QVERIFY(none.isEmpty());
    }

    void wrongPassPhraseIsNotAnAppError()
    {
        const VaultEnvelope e = VaultCrypto::seal(sampleRecords(), kPassword);
        QCOMPARE(outcome(e, QStringLiteral("wrong")), QStringLiteral("cipher:auth"));
        // outcome() reduces the exception to a tag, so it is caught again here, by reference to
        // the base, to keep its real type for the cast and to read its description.
        try {
            VaultCrypto::open(e, QStringLiteral("wrong"));
            QFAIL("opened with a wrong pass phrase");
        } catch (const KrError& err) {
            QVERIFY(dynamic_cast<const AppError*>(&err) == nullptr);
            QVERIFY(!err.description().isEmpty());
        }
    }

    void deriveKeyUsesExactUtf8Bytes()
    {
        const QByteArray salt = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
        // Both look the same on screen but differ in UTF-8: the single é takes two bytes, five in
        // all, while e plus a combining accent takes three, six in all. Unequal keys show that no
        // Unicode normalisation takes place. Adding it would lock out vaults sealed with the other
        // form.
        const QString precomposed = QStringLiteral("caf\u00e9");
        const QString decomposed = QStringLiteral("cafe\u0301");
        const QByteArray a = VaultCrypto::deriveKey(precomposed, salt, 1000);
        const QByteArray b = VaultCrypto::deriveKey(decomposed, salt, 1000);
        QCOMPARE(a.size(), 32);
        QVERIFY(a != b);
        // Leading and trailing blanks count too.
        QVERIFY(VaultCrypto::deriveKey(QStringLiteral(" café "), salt, 1000) != a);

        // The reference key comes straight from OpenSSL, so the result is checked against
        // PBKDF2-HMAC-SHA256 itself and not merely against another call of deriveKey.
        QByteArray expected(32, '\0');
        const QByteArray utf8 = precomposed.toUtf8();
        QCOMPARE(utf8.size(), 5);
        QCOMPARE(PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()),
                                   reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), 1000,
                                   EVP_sha256(), 32, reinterpret_cast<unsigned char*>(expected.data())),
                 1);
        // Compared as hex so that a mismatch prints readably.
        QCOMPARE(a.toHex(), expected.toHex());
    }

    void deriveKeyRefusalCarriesStatus()
    {
        try {
            VaultCrypto::deriveKey(kPassword, "salt", 0);
            // Reached only if no exception came. QFAIL records the failure and returns from the
            // slot.
            QFAIL("derived a key with zero iterations");
        } catch (const KeyDerivationError& err) {
            QCOMPARE(err.status(), kPbkdf2BadIterations);
            QCOMPARE(err.description(), QStringLiteral("密钥派生失败"));
        }
        // An empty salt is accepted.
        QCOMPARE(VaultCrypto::deriveKey(kPassword, QByteArray(), 1).size(), 32);
    }
};

// Runs the slots with a QCoreApplication, so no display is needed. The moc include below is
// required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCrypto)
#include "test_core_crypto.moc"
