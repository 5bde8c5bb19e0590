// One-time codes: the RFC 6238 test vectors, the key forms a user types or a QR code
// carries, what is refused, and codes held against oathtool and pyotp.

#include "Errors.h"
#include "Totp.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

namespace {

// Encodes most significant bits first, five at a time. "A" is 01000001: 01000 gives I, and the
// left-over 001 is filled up to 00100 and gives E, so the result is IE, or IE====== with padding.
QString base32(const QByteArray& bytes, bool pad = false)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    quint32 buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        // The cast keeps a byte from 0x80 up from being sign-extended over the bits still waiting.
        // At most 12 bits wait at once, four left over plus eight new, so what shifts out at the
        // top was already used.
        buffer = (buffer << 8) | quint8(c);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += QLatin1Char(kAlphabet[(buffer >> bits) & 31]);
        }
    }
    // One to four bits can remain, and zero bits on the right make them a full character.
    if (bits > 0)
        out += QLatin1Char(kAlphabet[(buffer << (5 - bits)) & 31]);
    while (pad && out.size() % 8 != 0)
        out += u'=';
    return out;
}

// The same spelling goes into the URI's algorithm parameter and into oathtool's --totp option.
const char* algorithmName(TotpKey::Algorithm a)
{
    return a == TotpKey::Algorithm::Sha1 ? "SHA1" : a == TotpKey::Algorithm::Sha256 ? "SHA256" : "SHA512";
}

// The secret goes in without padding, and the text has no blanks, which the script in
// agreesWithOathtoolAndPyotp() relies on when it splits its input lines.
QString uri(const QByteArray& seed, TotpKey::Algorithm a, int digits, int period)
{
    return QStringLiteral("otpauth://totp/Example:alice@example.org?secret=%1&issuer=Example&algorithm=%2&digits=%3&period=%4")
        .arg(base32(seed), QLatin1String(algorithmName(a)))
        .arg(digits)
        .arg(period);
}

// The AppError message parse() gives, or a null string when it accepts.
QString refusal(const QString& text)
{
    try {
        (void)Totp::parse(text);
    } catch (const AppError& e) {
        return e.message();
    }
    // Each expected message in refusesWithAMessage_data() is non-empty, so an accepted text cannot
    // pass for a refusal.
    return {};
}

QString tool(const char* name)
{
    // Debian's own, not one a version manager put first on PATH.
    QString path = QStandardPaths::findExecutable(QLatin1String(name), {QStringLiteral("/usr/bin")});
    // Falls back to PATH. The result is empty when neither search finds the program, and the
    // caller has to check for that.
    return path.isEmpty() ? QStandardPaths::findExecutable(QLatin1String(name)) : path;
}

// The seed is raw bytes, not Base32; period and time are in seconds, the time counted from the
// Unix epoch.
struct Case {
    QByteArray seed;
    TotpKey::Algorithm algorithm;
    int digits;
    int period;
    qint64 time;
};

} // namespace

class TestTotp : public QObject {
    Q_OBJECT

private slots:
    void rfc6238Vectors_data()
    {
        // The enum travels as 0, 1 or 2 and is cast back in rfc6238Vectors(), so the rows depend
        // on the order Sha1, Sha256, Sha512.
        QTest::addColumn<int>("algorithm");
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QString>("expected");
        // 1111111109 and 1111111111 lie on either side of the step that starts at 1111111110, so
        // their codes differ. The last time does not fit in 32 bits.
        const struct {
            qint64 time;
            const char* sha1;
            const char* sha256;
            const char* sha512;
        } rows[] = {
            {59, "94287082", "46119246", "90693936"},
            {1111111109, "07081804", "68084774", "25091201"},
            {1111111111, "14050471", "67062674", "99943326"},
            {1234567890, "89005924", "91819424", "93441116"},
            {2000000000, "69279037", "90698825", "38618901"},
            {20000000000, "65353130", "77737706", "47863826"},
        };
        for (const auto& row : rows) {
            QTest::addRow("SHA1 %lld", row.time) << 0 << row.time << QString::fromLatin1(row.sha1);
            QTest::addRow("SHA256 %lld", row.time) << 1 << row.time << QString::fromLatin1(row.sha256);
            QTest::addRow("SHA512 %lld", row.time) << 2 << row.time << QString::fromLatin1(row.sha512);
        }
    }

    // Appendix B of RFC 6238: the seeds are the ASCII digits repeated to 20, 32 and 64 bytes.
    void rfc6238Vectors()
    {
        QFETCH(int, algorithm);
        QFETCH(qint64, time);
        QFETCH(QString, expected);
        const auto a = TotpKey::Algorithm(algorithm);
        const int length = a == TotpKey::Algorithm::Sha1 ? 20 : a == TotpKey::Algorithm::Sha256 ? 32 : 64;
        // Ten digits are added at a time and the excess is cut: for 32 bytes, four rounds give 40
        // and the last eight go.
        QByteArray seed;
        while (seed.size() < length)
            seed += "1234567890";
        seed.truncate(length);
        // Going through uri() and parse() tests the Base32 decoding and the parameters along with
        // the code.
        const TotpKey key = Totp::parse(uri(seed, a, 8, 30));
        QCOMPARE(key.secret, seed);
        QCOMPARE(key.algorithm, a);
        QCOMPARE(Totp::code(key, time), expected);
        // Six digits are the last six of the eight.
        const TotpKey six = Totp::parse(uri(seed, a, 6, 30));
        // The same number is taken modulo a smaller power of ten: 94287082 at time 59 becomes
        // 287082.
        QCOMPARE(Totp::code(six, time), expected.right(6));
    }

    void secondsLeftCountsDownToTheStep()
    {
        // Only the secret is set, so the first checks rely on the default period of 30 seconds.
        TotpKey key;
        key.secret = "12345678901234567890";
        // The result runs from the period down to 1 and is never 0: a time on a step boundary
        // already belongs to the new step.
        QCOMPARE(Totp::secondsLeft(key, 0), 30);
        QCOMPARE(Totp::secondsLeft(key, 29), 1);
        QCOMPARE(Totp::secondsLeft(key, 30), 30);
        QCOMPARE(Totp::secondsLeft(key, 1111111109), 1);
        key.period = 60;
        QCOMPARE(Totp::secondsLeft(key, 59), 1);
        QCOMPARE(Totp::secondsLeft(key, 61), 59);
        // A code changes exactly at the step: the same within it, another after it.
        key.period = 30;
        QCOMPARE(Totp::code(key, 30), Totp::code(key, 59));
        // Neighbouring steps can share a code by chance. With this key they are 755224 and 287082,
        // so the check is stable.
        QVERIFY(Totp::code(key, 29) != Totp::code(key, 30));
    }

    // A bare key is SHA1, six digits, 30 seconds; the forms people copy it in all read alike.
    void bareKeyForms_data()
    {
        QTest::addColumn<QString>("text");
        const QByteArray seed = "12345678901234567890";
        const QString key = base32(seed);
        QTest::newRow("plain") << key;
        QTest::newRow("lower case") << key.toLower();
        QTest::newRow("groups of four") << QStringLiteral("GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ");
        QTest::newRow("blanks around") << QStringLiteral("  ") + key + QStringLiteral("\n");
        // The blanks are percent-encoded here, so they appear only once the URI is decoded and
        // have to be dropped after that.
        QTest::newRow("URI with padding and blanks")
            << QStringLiteral("otpauth://totp/x?secret=GEZD%20GNBV%20GY3TQOJQGEZDGNBVGY3TQOJQ");
        QTest::newRow("URI, parameters in other case") << QStringLiteral("OTPAUTH://TOTP/x?SECRET=") + key.toLower();
    }

    void bareKeyForms()
    {
        QFETCH(QString, text);
        const TotpKey key = Totp::parse(text);
        QCOMPARE(key.secret, QByteArray("12345678901234567890"));
        QCOMPARE(key.algorithm, TotpKey::Algorithm::Sha1);
        QCOMPARE(key.digits, 6);
        QCOMPARE(key.period, 30);
        // The last six digits of the RFC's SHA1 code for time 59, which ties the defaults to a
        // published value.
        QCOMPARE(Totp::code(key, 59), QStringLiteral("287082"));
    }

    void base32WithAndWithoutPadding()
    {
        // Five bytes make eight characters. Lengths 1 to 12 cover every remainder at least twice,
        // with 6, 4, 3, 1 or 0 padding characters.
        for (int length = 1; length <= 12; ++length) {
            QByteArray bytes;
            for (int i = 0; i < length; ++i)
                bytes += char(0xA5 ^ (i * 37));
            QCOMPARE(Totp::decodeBase32(base32(bytes)), std::optional<QByteArray>(bytes));
            QCOMPARE(Totp::decodeBase32(base32(bytes, true)), std::optional<QByteArray>(bytes));
        }
        // Digits 1 and 8 are outside the alphabet, and 1, 3 or 6 characters in a last group cannot
        // come from whole bytes. Blank input must give no value rather than an empty key.
        for (const char* bad : {"", "   ", "=", "GEZDGNB1", "GEZDGNB8", "GEZ=DGNB", "G", "GEZ", "GEZDGN",
                                "GEZDGNBVG=", "GE======x", "GEZDGNBV====", "ÄEZDGNBV"}) {
            QVERIFY2(!Totp::decodeBase32(QString::fromUtf8(bad)), bad);
        }
    }

    void refusesWithAMessage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const QString key = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
        // Valid as it stands, so in the rows built on it the added parameter alone is the cause of
        // the refusal.
        const QString base = QStringLiteral("otpauth://totp/x?secret=") + key;
        QTest::newRow("counter based") << QStringLiteral("otpauth://hotp/x?secret=") + key + QStringLiteral("&counter=1")
                                       << QStringLiteral("两步验证只支持基于时间的 TOTP，这是计数器型（HOTP）地址");
        QTest::newRow("other scheme") << QStringLiteral("https://example.org/?secret=") + key
                                      << QStringLiteral("两步验证需要 otpauth://totp/ 地址或 Base32 密钥");
        QTest::newRow("other kind") << QStringLiteral("otpauth://steam/x?secret=") + key
                                    << QStringLiteral("两步验证需要 otpauth://totp/ 地址或 Base32 密钥");
        QTest::newRow("no secret") << QStringLiteral("otpauth://totp/x?issuer=a")
                                   << QStringLiteral("两步验证地址缺少密钥（secret）");
        QTest::newRow("empty secret") << QStringLiteral("otpauth://totp/x?secret=&digits=6")
                                      << QStringLiteral("两步验证地址缺少密钥（secret）");
        QTest::newRow("bad secret in URI") << QStringLiteral("otpauth://totp/x?secret=GEZDGNB1")
                                           << QStringLiteral("两步验证密钥不是有效的 Base32");
        // Without a scheme the text is read as a bare key. Its letters belong to the alphabet, so
        // it is the "!" that fails.
        QTest::newRow("bad bare key") << QStringLiteral("not a key!") << QStringLiteral("两步验证密钥不是有效的 Base32");
        QTest::newRow("algorithm") << base + QStringLiteral("&algorithm=MD5")
                                   << QStringLiteral("两步验证算法只支持 SHA1、SHA256、SHA512");
        QTest::newRow("digits 7") << base + QStringLiteral("&digits=7") << QStringLiteral("两步验证位数只支持 6 或 8");
        QTest::newRow("digits 10") << base + QStringLiteral("&digits=10") << QStringLiteral("两步验证位数只支持 6 或 8");
        QTest::newRow("period 45") << base + QStringLiteral("&period=45") << QStringLiteral("两步验证周期只支持 30 或 60 秒");
        // The time is divided by the period, so 0 has to be stopped at parsing.
        QTest::newRow("period 0") << base + QStringLiteral("&period=0") << QStringLiteral("两步验证周期只支持 30 或 60 秒");
    }

    void refusesWithAMessage()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        QCOMPARE(refusal(text), message);
    }

    // A URI is stored as typed; a bare key becomes a URI that reads back to the same key.
    void normalizeKeepsTheKey()
    {
        const QString typed = QStringLiteral("  otpauth://totp/ACME:bob?secret=GEZDGNBVGY3TQOJQ&period=60  ");
        QCOMPARE(Totp::normalize(typed, QStringLiteral("ignored")), typed.trimmed());
        const QString stored = Totp::normalize(QStringLiteral("gezd gnbv gy3t qojq ===="), QStringLiteral("邮箱 & co"));
        QVERIFY2(stored.startsWith(QStringLiteral("otpauth://totp/")), qPrintable(stored));
        // Nothing may follow the secret, so reading the stored URI back depends on parse() filling
        // in the defaults.
        QVERIFY(stored.endsWith(QStringLiteral("?secret=GEZDGNBVGY3TQOJQ")));
        const TotpKey key = Totp::parse(stored);
        QCOMPARE(key.secret, *Totp::decodeBase32(u"GEZDGNBVGY3TQOJQ"));
        // Section 3 onwards is what follows the third slash, and the part before "?" is the label.
        // Decoding it shows that the blank, the "&" and the Chinese characters were carried over
        // intact.
        QCOMPARE(QUrl::fromPercentEncoding(stored.section(u'/', 3).section(u'?', 0, 0).toUtf8()),
                 QStringLiteral("邮箱 & co"));
    }

    // Random keys, every algorithm, digits and period, at random times and on both sides of
    // step boundaries: our codes are oathtool's and pyotp's.
    void agreesWithOathtoolAndPyotp()
    {
        const QString oathtool = tool("oathtool");
        const QString python = tool("python3");
        // A missing tool fails the test instead of skipping it.
        QVERIFY2(!oathtool.isEmpty(), "oathtool is not installed (scripts/install-deps.sh)");
        QVERIFY2(!python.isEmpty(), "python3 is not installed");
        QRandomGenerator rng(6238);
        QList<Case> cases;
        const TotpKey::Algorithm algorithms[] = {TotpKey::Algorithm::Sha1, TotpKey::Algorithm::Sha256,
                                                 TotpKey::Algorithm::Sha512};
        // Algorithm, digits and period make twelve combinations, each met four times. For i = 7
        // they are SHA256, 6 digits and 60 seconds, with the time left at its random value.
        for (int i = 0; i < 48; ++i) {
            // Seeds are 10 to 40 bytes long, so many do not end on a full Base32 group.
            Case c;
            for (int n = 10 + int(rng.bounded(31)); n > 0; --n)
                c.seed += char(rng.bounded(256));
            c.algorithm = algorithms[i % 3];
            c.digits = (i / 3) % 2 ? 8 : 6;
            c.period = (i / 6) % 2 ? 60 : 30;
            // `step` is a time in seconds, up to about 4.03 billion for a 60-second period. The
            // cast comes before the multiplication, which would overflow 32 bits.
            const qint64 step = qint64(rng.bounded(1u << 30)) * c.period / 16;
            // The first step start after `step`: with 187 and a period of 30 it is (6 + 1) * 30 =
            // 210, and the cases use 209, 210 or 211.
            const qint64 boundary = (step / c.period + 1) * c.period;
            c.time = i % 4 == 0 ? boundary - 1 : i % 4 == 1 ? boundary : i % 4 == 2 ? boundary + 1 : step;
            cases << c;
        }
        cases << Case {"12345678901234567890", TotpKey::Algorithm::Sha1, 6, 30, 0};
        // A time past the signed 32-bit range and an exact multiple of 60, so it is the first
        // second of its step.
        cases << Case {"12345678901234567890", TotpKey::Algorithm::Sha512, 8, 60, 4102444800};

        // One Python process answers all cases, a line of URI and time in and a code out, in the
        // same order as `ours`.
        QByteArray script = "import sys, hashlib, pyotp\n"
                            "for line in sys.stdin:\n"
                            "    uri, t = line.split()\n"
                            "    print(pyotp.parse_uri(uri).at(int(t)))\n";
        QByteArray input;
        QStringList ours;
        for (const Case& c : cases) {
            const QString text = uri(c.seed, c.algorithm, c.digits, c.period);
            const TotpKey key = Totp::parse(text);
            const QString code = Totp::code(key, c.time);
            // Leading zeros count, so a code shorter than its digits is an error.
            QCOMPARE(code.size(), c.digits);
            ours << code;
            input += text.toUtf8() + ' ' + QByteArray::number(c.time) + '\n';

            QProcess oath;
            // oathtool gets the seed in hex and each setting as an option, so its answer does not
            // depend on our Base32 or URI text.
            oath.start(oathtool, {QStringLiteral("--totp=%1").arg(QLatin1String(algorithmName(c.algorithm))),
                                  QStringLiteral("--digits=%1").arg(c.digits),
                                  QStringLiteral("--time-step-size=%1s").arg(c.period),
                                  QStringLiteral("--now=@%1").arg(c.time), QString::fromLatin1(c.seed.toHex())});
            QVERIFY(oath.waitForFinished(10000));
            QCOMPARE(oath.exitCode(), 0);
            QCOMPARE(QString::fromLatin1(oath.readAllStandardOutput()).trimmed(), code);
        }
        QProcess py;
        py.start(python, {QStringLiteral("-c"), QString::fromLatin1(script)});
        QVERIFY(py.waitForStarted());
        py.write(input);
        // The script reads until its input ends. Without this it would keep waiting and the call
        // below would time out.
        py.closeWriteChannel();
        QVERIFY(py.waitForFinished(30000));
        // Passes on Python's own message, such as a failed import of pyotp.
        QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
        QCOMPARE(QString::fromLatin1(py.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts), ours);
    }
};

QTEST_APPLESS_MAIN(TestTotp)
#include "test_core_totp.moc"
