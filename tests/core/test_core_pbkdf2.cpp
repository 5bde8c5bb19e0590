// Our PBKDF2-HMAC-SHA256 against published vectors and against OpenSSL's
// PKCS5_PBKDF2_HMAC: the SHA-NI path, the OpenSSL path a CPU without SHA-NI
// takes, and whichever the public entry picks.

#include "Pbkdf2.h"
#include "Pbkdf2Internal.h"

#include <QRandomGenerator>
#include <QTest>

#include <openssl/evp.h>

using Pbkdf2Internal::Backend;

namespace {

// Runs one chosen backend and returns the derived bytes, or an empty array when it reports a
// nonzero status. Callers that care about the reason pass a status pointer.
QByteArray ours(Backend backend, const QByteArray& password, const QByteArray& salt, uint32_t iterations, int length,
                int* status = nullptr)
{
    QByteArray out(length, '\0');
    const int s = Pbkdf2Internal::pbkdf2(backend, reinterpret_cast<const uint8_t*>(password.constData()),
                                          size_t(password.size()), reinterpret_cast<const uint8_t*>(salt.constData()),
                                          size_t(salt.size()), iterations, reinterpret_cast<uint8_t*>(out.data()),
                                          size_t(out.size()));
    if (status)
        *status = s;
    return s == 0 ? out : QByteArray();
}

// The reference result. It is empty when OpenSSL does not return 1, so a caller must rule that out
// before comparing, or two failures would look like a match.
QByteArray openssl(const QByteArray& password, const QByteArray& salt, uint32_t iterations, int length)
{
    QByteArray out(length, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                                     reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()),
                                     int(iterations), EVP_sha256(), length, reinterpret_cast<unsigned char*>(out.data()));
    return ok == 1 ? out : QByteArray();
}

// Takes the generator by reference so that successive calls continue one sequence. The values
// cover 0 to 255, zero bytes included, which is why lengths are passed along and never found by
// scanning.
QByteArray randomBytes(QRandomGenerator& rng, int length)
{
    QByteArray bytes(length, '\0');
    for (char& c : bytes)
        c = char(rng.bounded(256));
    return bytes;
}

} // namespace

class TestPbkdf2 : public QObject {
    Q_OBJECT

private:
    // Shared by the _data slots below. It is no slot itself, so Qt Test does not run it as a test.
    // The backend travels as an int and backendOrSkip turns it back into the enum.
    void addBackendColumn()
    {
        QTest::addColumn<int>("backend");
        QTest::newRow("openssl") << int(Backend::OpenSsl);
        QTest::newRow("sha-ni") << int(Backend::ShaNi);
        QTest::newRow("auto") << int(Backend::Auto);
    }

    static Backend backendOrSkip(int value)
    {
        const auto backend = Backend(value);
        // Only an explicit request for SHA-NI depends on the processor; the OpenSsl and Auto rows
        // pass through on any machine.
        if (backend == Backend::ShaNi && !Pbkdf2Internal::cpuHasShaNi())
            QTest::qSkip("this CPU has no SHA extensions", __FILE__, __LINE__);
        return backend;
    }

private slots:
    void publicEntryUsesShaNiWhenAvailable()
    {
        QCOMPARE(pbkdf2UsesShaNi(), Pbkdf2Internal::cpuHasShaNi());
        // Leaves a trace in the test log of which path Auto could take on this machine.
        qInfo("SHA-NI on this CPU: %s", Pbkdf2Internal::cpuHasShaNi() ? "yes" : "no");
    }

    void rfc7914Vectors_data() { addBackendColumn(); }
    void rfc7914Vectors()
    {
        QFETCH(int, backend);
        const Backend b = backendOrSkip(backend);
        struct Vector {
            QByteArray password, salt;
            uint32_t iterations;
            QByteArray hex;
        };
        // Each expected value is 64 bytes, two SHA-256 outputs, so the second derived block with
        // its own block index is checked as well as the first.
        const Vector vectors[] = {
            {"passwd", "salt", 1,
             "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
             "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
            {"Password", "NaCl", 80000,
             "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
             "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        };
        for (const Vector& v : vectors) {
            const QByteArray expected = QByteArray::fromHex(v.hex);
            QCOMPARE(ours(b, v.password, v.salt, v.iterations, 64).toHex(), expected.toHex());
            // Holding OpenSSL to the same vectors justifies using it as the reference in the
            // comparisons below.
            QCOMPARE(openssl(v.password, v.salt, v.iterations, 64).toHex(), expected.toHex());
        }
    }

    // Lengths around the SHA-256 padding boundary and the HMAC key block, then
    // random ones; output lengths that need one, two and several blocks.
    void matchesOpenSslOnManyInputs_data() { addBackendColumn(); }
    void matchesOpenSslOnManyInputs()
    {
        QFETCH(int, backend);
        const Backend b = backendOrSkip(backend);
        // The fixed seed gives each backend row the same inputs and lets a failure be repeated.
        QRandomGenerator rng(0x6b657374);
        // Padding takes at least 9 bytes, so 55 bytes still fit one 64-byte block and 56 need a
        // second; 119 and 120 are the same edge one block later. PBKDF2 appends a 4-byte index to
        // the salt, which moves that edge to 51 and 52. A password above 64 bytes is hashed before
        // it becomes the HMAC key.
        const int edgeLengths[] = {0, 1, 31, 32, 51, 52, 55, 56, 63, 64, 65, 119, 120, 128, 200};
        // The check macros return from this lambda only, so the loops go on after a mismatch and
        // the warning names the lengths of each failing input.
        auto check = [&](const QByteArray& password, const QByteArray& salt, uint32_t iterations, int length) {
            const QByteArray expected = openssl(password, salt, iterations, length);
            QVERIFY(!expected.isEmpty());
            const QByteArray actual = ours(b, password, salt, iterations, length);
            if (actual != expected)
                qWarning("mismatch: password %lld bytes, salt %lld bytes, %u iterations, %d bytes out",
                         qlonglong(password.size()), qlonglong(salt.size()), iterations, length);
            QCOMPARE(actual.toHex(), expected.toHex());
        };
        // 15 * 15 = 225 pairs of lengths. Few iterations are enough here, because the lengths
        // matter only when the key is set up and the salt is first hashed.
        for (int pw : edgeLengths)
            for (int salt : edgeLengths)
                check(randomBytes(rng, pw), randomBytes(rng, salt), 1 + rng.bounded(3u), 32);
        for (int i = 0; i < 300; ++i) {
            const int pw = int(rng.bounded(160));
            const int salt = int(rng.bounded(100));
            // Every tenth round may go up to 5000 iterations, the others stop at 300, which keeps
            // the run short while still trying longer chains.
            const uint32_t iterations = 1 + rng.bounded(i % 10 == 0 ? 5000u : 300u);
            // Output runs from 1 to 100 bytes. At 100 it takes four blocks of 32, with only 4
            // bytes used from the last.
            const int length = 1 + int(rng.bounded(100));
            check(randomBytes(rng, pw), randomBytes(rng, salt), iterations, length);
        }
    }

    void matchesOpenSslAtFullCount_data() { addBackendColumn(); }
    void matchesOpenSslAtFullCount()
    {
        QFETCH(int, backend);
        const Backend b = backendOrSkip(backend);
        // The non-ASCII characters make the UTF-8 bytes longer than the character count, so the
        // byte length is what must reach the function.
        const QByteArray password = QStringLiteral("pale minnow quilt ladderwork 恢复码").toUtf8();
        const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        QCOMPARE(ours(b, password, salt, 600000, 32).toHex(), openssl(password, salt, 600000, 32).toHex());
    }

    void refusesInvalidInput_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<uint32_t>("iterations");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("status");
        for (Backend b : {Backend::OpenSsl, Backend::ShaNi, Backend::Auto}) {
            const char* name = b == Backend::OpenSsl ? "openssl" : b == Backend::ShaNi ? "sha-ni" : "auto";
            // Each refused case breaks one argument and keeps the other valid, so the status can
            // only come from the one named in the row.
            QTest::addRow("%s: zero iterations", name) << int(b) << 0u << 32 << kPbkdf2BadIterations;
            QTest::addRow("%s: no output", name) << int(b) << 1u << 0 << kPbkdf2BadOutputLength;
        }
    }
    void refusesInvalidInput()
    {
        QFETCH(int, backend);
        QFETCH(uint32_t, iterations);
        QFETCH(int, length);
        QFETCH(int, status);
        const Backend b = backendOrSkip(backend);
        int actual = -1;
        ours(b, "password", "salt", iterations, length, &actual);
        QCOMPARE(actual, status);
    }

    void refusesNullBuffers()
    {
        uint8_t out[32];
        const auto* pw = reinterpret_cast<const uint8_t*>("pw");
        // A null pointer is refused when its length is nonzero: here 3 for the password, then 1
        // for the salt. A null output is refused too.
        QCOMPARE(pbkdf2HmacSha256(nullptr, 3, pw, 2, 1, out, sizeof out), kPbkdf2BadArgument);
        QCOMPARE(pbkdf2HmacSha256(pw, 2, nullptr, 1, 1, out, sizeof out), kPbkdf2BadArgument);
        QCOMPARE(pbkdf2HmacSha256(pw, 2, pw, 2, 1, nullptr, 32), kPbkdf2BadArgument);
        // Empty inputs may come without a buffer.
        QCOMPARE(pbkdf2HmacSha256(nullptr, 0, nullptr, 0, 1, out, sizeof out), kPbkdf2Ok);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(out), 32).toHex(), openssl({}, {}, 1, 32).toHex());
    }

    // The counterpart to the tests that need SHA-NI: on a processor without it, asking for that
    // backend by name must report kPbkdf2Unsupported and not quietly use OpenSSL.
    void unavailableBackendIsReported()
    {
        if (Pbkdf2Internal::cpuHasShaNi())
            QSKIP("this CPU has the SHA extensions");
        int status = 0;
        ours(Backend::ShaNi, "password", "salt", 1, 32, &status);
        QCOMPARE(status, kPbkdf2Unsupported);
    }

    // The benchmark's floor loop must be real SHA-256 compressions.
    void compressChainIsSha256()
    {
        // SHA-256("abc") is one compression of the padded block.
        uint8_t block[64] = {'a', 'b', 'c', 0x80};
        // The message is 3 bytes, or 24 bits. SHA-256 stores the bit length big-endian in the last
        // 8 bytes of the block, so a value this small needs only the final byte.
        block[63] = 24;
        // The standard initial state of SHA-256. compressChain updates it in place, so afterwards
        // it holds the digest.
        uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        if (!Pbkdf2Internal::compressChain(state, block, 1)) {
            // A refusal is accepted only where the extensions are absent; on a capable processor
            // this check fails before the skip is reached.
            QVERIFY(!Pbkdf2Internal::cpuHasShaNi());
            QSKIP("this CPU has no SHA extensions");
        }
        QString hex;
        // Each word is padded to 8 digits, since a dropped leading zero would shift the rest of
        // the digest.
        for (uint32_t word : state)
            hex += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
        QCOMPARE(hex, QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

        uint32_t chained[8], stepped[8];
        std::memcpy(chained, state, sizeof state);
        std::memcpy(stepped, state, sizeof state);
        // One call with count 5 must equal five calls with count 1, which shows that the count is
        // honoured and each step starts from the previous state.
        QVERIFY(Pbkdf2Internal::compressChain(chained, block, 5));
        for (int i = 0; i < 5; ++i)
            QVERIFY(Pbkdf2Internal::compressChain(stepped, block, 1));
        QVERIFY(std::memcmp(chained, stepped, sizeof chained) == 0);

        // Five compressions of one block B from the initial state are SHA-256 of
        // B B B B and B's first 55 bytes, when B ends as that message's padding does.
        uint8_t padded[64] = {};
        for (int i = 0; i < 55; ++i)
            padded[i] = uint8_t(i * 37 + 11);
        padded[55] = 0x80;
        // The whole message is 4 * 64 + 55 = 311 bytes, or 2488 bits, which is 0x09B8: 0x09 goes
        // into byte 62 and 0xB8 into byte 63.
        padded[62] = uint8_t((311 * 8) >> 8);
        padded[63] = uint8_t(311 * 8);
        uint32_t five[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        QVERIFY(Pbkdf2Internal::compressChain(five, padded, 5));
        QByteArray message;
        for (int i = 0; i < 4; ++i)
            message += QByteArray(reinterpret_cast<const char*>(padded), 64);
        // Only 55 bytes of the last copy belong to the message. EVP_Digest adds 0x80, zeros and
        // the bit length itself, which rebuilds exactly the fifth block.
        message += QByteArray(reinterpret_cast<const char*>(padded), 55);
        unsigned char digest[32];
        unsigned int digestLength = 0;
        QVERIFY(EVP_Digest(message.constData(), size_t(message.size()), digest, &digestLength, EVP_sha256(), nullptr) == 1);
        // This local string hides the helper function ours for the rest of the scope.
        QString ours;
        for (uint32_t word : five)
            ours += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
        QCOMPARE(ours, QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 32).toHex()));
    }
};

QTEST_GUILESS_MAIN(TestPbkdf2)
#include "test_core_pbkdf2.moc"
