// VaultEnvelope's JSON writer and strict reader, and the strict Base64 codec.

#include "Errors.h"
#include "VaultCrypto.h"
#include "VaultEnvelope.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// JSON written with single quotes, for readable fixtures.
QByteArray j(const char* text) { return QByteArray(text).replace('\'', '"'); }

// These values appear again as literal text in withMember and in the writer and reader tests
// below, so a changed value has to be changed there as well.
VaultEnvelope sample()
{
    VaultEnvelope e;
    e.v = 1;
    e.kdf = QStringLiteral("PBKDF2-HMAC-SHA256");
    e.iterations = 600000;
    e.salt = QStringLiteral("AAECAwQFBgcICQoLDA0ODw==");
    e.iv = QStringLiteral("AAECAwQFBgcICQoL");
    e.cipher = QStringLiteral("AES-256-GCM");
    e.data = QStringLiteral("3q2+7w==");
    return e;
}

// The sample's members in declaration order, with one member replaced or dropped.
QByteArray withMember(const char* key, const char* value)
{
    const std::pair<const char*, const char*> members[] = {
        {"v", "1"},
        {"kdf", "'PBKDF2-HMAC-SHA256'"},
        {"iterations", "600000"},
        {"salt", "'AAECAwQFBgcICQoLDA0ODw=='"},
        {"iv", "'AAECAwQFBgcICQoL'"},
        {"cipher", "'AES-256-GCM'"},
        {"data", "'3q2+7w=='"},
    };
    QByteArray out = "{";
    for (const auto& [k, v] : members) {
        // A null value drops the member. The names are compared by content, as two equal literals
        // need not share an address.
        const char* text = qstrcmp(k, key) == 0 ? value : v;
        if (!text)
            continue;
        // The size is still 1 while only the brace is written, so commas fall between members even
        // when the first one, v, is dropped.
        if (out.size() > 1)
            out += ',';
        out += '\'' + QByteArray(k) + "':" + text;
    }
    // j also converts the quotes inside the caller's value, so a replacement is written like the
    // table above and cannot hold a literal apostrophe.
    return j(out + '}');
}

// Gives a null string when f finishes without a DecodingError, so callers test isNull and not
// isEmpty. An exception of another type is not caught here and fails the test that raised it.
template <typename F>
QString decodingError(F&& f)
{
    try {
        f();
    } catch (const DecodingError& e) {
        return e.description();
    }
    return {};
}

} // namespace

// Qt Test runs each private slot as a test of its own. A slot ending in _data fills the table for
// the slot it is named after, which then runs once per row.
class TestEnvelope : public QObject {
    Q_OBJECT

private slots:
    void writesDeclarationOrderByDefault()
    {
        QCOMPARE(sample().toJson(),
                 j("{'v':1,'kdf':'PBKDF2-HMAC-SHA256','iterations':600000,'salt':'AAECAwQFBgcICQoLDA0ODw==',"
                   "'iv':'AAECAwQFBgcICQoL','cipher':'AES-256-GCM','data':'3q2+7w=='}"));
    }

    void writesSortedKeysOnRequest()
    {
        QCOMPARE(sample().toJson(true),
                 j("{'cipher':'AES-256-GCM','data':'3q2+7w==','iterations':600000,'iv':'AAECAwQFBgcICQoL',"
                   "'kdf':'PBKDF2-HMAC-SHA256','salt':'AAECAwQFBgcICQoLDA0ODw==','v':1}"));
    }

    void writerEscapesTexts()
    {
        VaultEnvelope e = sample();
        e.kdf = QStringLiteral("a\"b\\c\nd 密");
        e.iterations = std::numeric_limits<qint64>::max();
        e.v = std::numeric_limits<qint64>::min();
        const QByteArray json = e.toJson();
        // After j has swapped the quotes, this expects a backslash before the quote, a doubled
        // backslash, a two-character escape for the line feed, and the non-ASCII character left as
        // UTF-8.
        QVERIFY(json.contains(j("'kdf':'a\\'b\\\\c\\nd 密'")));
        // A detour through double would round this value up to 2^63, one more than qint64 can
        // hold.
        QVERIFY(json.contains("9223372036854775807"));
        QCOMPARE(VaultEnvelope::fromJson(json), e);
        QCOMPARE(VaultEnvelope::fromJson(e.toJson(true)), e);
    }

    void readsAnyOrderWhitespaceAndUnknownMembers()
    {
        // The late V has a text value: a reader that ignored case would take it as the last v and
        // refuse its type. The nested member has to be skipped as a whole.
        const QByteArray text = j("\n { 'data' : '3q2+7w==' ,\t'extra': {'nested': [1, null]},\r\n"
                                  "  'iv':'AAECAwQFBgcICQoL', 'cipher':'AES-256-GCM', 'salt':'AAECAwQFBgcICQoLDA0ODw==',"
                                  "  'iterations' : 600000, 'kdf':'PBKDF2-HMAC-SHA256', 'v':1, 'V': 'x' }\n\n");
        QCOMPARE(VaultEnvelope::fromJson(text), sample());
    }

    void acceptsIntegralNumbers_data()
    {
        QTest::addColumn<QByteArray>("literal");
        QTest::addColumn<qint64>("value");
        QTest::newRow("zero") << QByteArray("0") << qint64(0);
        QTest::newRow("negative") << QByteArray("-1") << qint64(-1);
        QTest::newRow("above 32 bits") << QByteArray("4294967296") << qint64(4294967296);
        QTest::newRow("int64 max") << QByteArray("9223372036854775807") << std::numeric_limits<qint64>::max();
        QTest::newRow("int64 min") << QByteArray("-9223372036854775808") << std::numeric_limits<qint64>::min();
        QTest::newRow("whole with fraction") << QByteArray("600000.0") << qint64(600000);
        QTest::newRow("exponent") << QByteArray("6e5") << qint64(600000);
        QTest::newRow("2^53 as exponent") << QByteArray("9.007199254740992e15") << (qint64(1) << 53);
        // This is 2^53 + 1, which no double can hold; read as one it would come out as
        // 9007199254740992. The value has to come from the digits themselves.
        QTest::newRow("past 2^53 with fraction") << QByteArray("9007199254740993.0") << qint64(9007199254740993);
        QTest::newRow("int64 max with fraction") << QByteArray("9223372036854775807.000") << std::numeric_limits<qint64>::max();
        // Eighteen digits follow the point and the exponent moves it by eighteen, which gives
        // -9223372036854775808 with no fraction left over.
        QTest::newRow("int64 min as exponent") << QByteArray("-9.223372036854775808E+18") << std::numeric_limits<qint64>::min();
        QTest::newRow("negative zero") << QByteArray("-0.0e-5") << qint64(0);
        QTest::newRow("negative exponent form") << QByteArray("-1.5e1") << qint64(-15);
    }
    void acceptsIntegralNumbers()
    {
        QFETCH(QByteArray, literal);
        QFETCH(qint64, value);
        QCOMPARE(VaultEnvelope::fromJson(withMember("iterations", literal.constData())).iterations, value);
        QCOMPARE(VaultEnvelope::fromJson(withMember("v", literal.constData())).v, value);
    }

    // A repeated member counts by its last occurrence, whatever its spelling.
    void repeatedMembersUseTheLast()
    {
        const QByteArray base = withMember("v", "1");
        QByteArray laterFraction = base;
        // Inserting at size - 1 puts the second v just before the closing brace. The valid 1 comes
        // first, but the 2.5 after it decides, so the text is refused.
        laterFraction.insert(base.size() - 1, ",\"v\":2.5");
        QVERIFY(!decodingError([&] { VaultEnvelope::fromJson(laterFraction); }).isNull());
        // Now the bad value comes first, and an escaped name that spells v follows with 7. The
        // reader may not refuse 2.5 on sight; only the last occurrence is judged.
        QByteArray escapedKey = withMember("v", "2.5");
        escapedKey.insert(escapedKey.size() - 1, ",\"\\u0076\":7");
        QCOMPARE(VaultEnvelope::fromJson(escapedKey).v, qint64(7));
        // A UTF-8 byte order mark before the object is skipped, and 12e1 reads as 120.
        QByteArray withBom = "\xEF\xBB\xBF" + withMember("iterations", "12e1");
        QCOMPARE(VaultEnvelope::fromJson(withBom).iterations, qint64(120));
    }

    void refusesWrongShapes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("mentions"); // a text the error must name
        for (const char* key : {"v", "kdf", "iterations", "salt", "iv", "cipher", "data"}) {
            QTest::addRow("%s missing", key) << withMember(key, nullptr) << QString::fromLatin1(key);
            QTest::addRow("%s null", key) << withMember(key, "null") << QString::fromLatin1(key);
        }
        for (const char* key : {"kdf", "salt", "iv", "cipher", "data"}) {
            QTest::addRow("%s number", key) << withMember(key, "1") << QString::fromLatin1(key);
            QTest::addRow("%s array", key) << withMember(key, "['x']") << QString::fromLatin1(key);
        }
        // Rounding to double would hide some of these: 1.0000000000000001 becomes exactly 1. The
        // refusal has to rest on the digits as written.
        const char* badNumbers[][2] = {
            {"text", "'1'"},
            {"bool", "true"},
            {"fraction", "1.5"},
            {"small fraction", "600000.25"},
            {"huge", "1e30"},
            {"2^63", "9223372036854775808"},
            {"below int64", "-9223372036854775809"},
            {"2^63 as exponent", "9.223372036854775808e18"},
            {"fraction past 2^63", "9223372036854775807.5"},
            {"fraction a double rounds away", "1.0000000000000001"},
            {"small", "1e-5"},
            {"object", "{}"},
        };
        for (const char* key : {"v", "iterations"})
            for (const auto& [name, literal] : badNumbers)
                QTest::addRow("%s %s", key, name) << withMember(key, literal) << QString::fromLatin1(key);
        // V is an unknown member here, so v counts as missing and must be the one named.
        QTest::newRow("key in other case") << j("{'V':1,'kdf':'','iterations':1,'salt':'','iv':'','cipher':'','data':''}")
                                           << QStringLiteral("v");
        QTest::newRow("array") << QByteArray("[]") << QString();
        QTest::newRow("empty text") << QByteArray() << QString();
        QTest::newRow("not json") << QByteArray("{v:1}") << QString();
        QTest::newRow("truncated") << withMember("data", "'3q2+7w=='").chopped(1) << QString();
        QTest::newRow("number out of double range") << withMember("iterations", "1e400") << QString();
        QTest::newRow("two documents") << withMember("v", "1") + withMember("v", "1") << QString();
    }
    void refusesWrongShapes()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, mentions);
        const QString error = decodingError([&] { VaultEnvelope::fromJson(json); });
        QVERIFY2(!error.isNull(), json.constData());
        // The name is looked for together with its quotes, as a bare v would also be found inside
        // iv.
        if (!mentions.isEmpty())
            QVERIFY2(error.contains(u'"' + mentions + u'"'), qPrintable(error));
    }

    void base64Accepts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QString() << QByteArray();
        QTest::newRow("one byte") << QStringLiteral("Zg==") << QByteArray("f");
        QTest::newRow("two bytes") << QStringLiteral("Zm8=") << QByteArray("fo");
        QTest::newRow("three bytes") << QStringLiteral("Zm9v") << QByteArray("foo");
        // Plus and slash are the indexes 62 and 63, so the bits 111110 111111 111110 111111
        // regroup into fb ff bf.
        QTest::newRow("plus and slash") << QStringLiteral("+/+/") << QByteArray::fromHex("fbffbf");
        QTest::newRow("all ones") << QStringLiteral("////") << QByteArray::fromHex("ffffff");
    }
    void base64Accepts()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        const auto decoded = base64DecodeStrict(text);
        QVERIFY(decoded.has_value());
        QCOMPARE(*decoded, bytes);
        QCOMPARE(base64Encode(bytes), text);
    }

    void base64Refuses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("missing padding") << QStringLiteral("Zg");
        QTest::newRow("short padding") << QStringLiteral("Zg=");
        QTest::newRow("three pads") << QStringLiteral("Z===");
        QTest::newRow("only pads") << QStringLiteral("====");
        QTest::newRow("padding inside") << QStringLiteral("Zg==Zm9v");
        QTest::newRow("pad then data") << QStringLiteral("Zm=v");
        QTest::newRow("line break") << QStringLiteral("Zm9v\nZm9v");
        QTest::newRow("trailing line break") << QStringLiteral("Zm9vZm9v\n");
        QTest::newRow("CRLF") << QStringLiteral("Zm9v\r\n");
        QTest::newRow("leading blank") << QStringLiteral(" Zm9v");
        QTest::newRow("inner blank") << QStringLiteral("Zm 9v");
        QTest::newRow("url-safe minus") << QStringLiteral("Zm-v");
        QTest::newRow("url-safe underscore") << QStringLiteral("Zm_v");
        QTest::newRow("non-ascii") << QStringLiteral("Zm9é");
        // The zero character brings the length to a full four, so the length cannot give it away,
        // and it must not be taken as the end of the text.
        QTest::newRow("nul") << QString(QStringLiteral("Zm9") + QChar(0));
        // With one pad the last character has two spare bits. 9 is index 61, or 111101, so they
        // are 01 and not 00; the accepted spelling of these bytes is Zm8=.
        QTest::newRow("non-zero bits, one pad") << QStringLiteral("Zm9=");
        // With two pads four bits are spare. h is index 33, or 100001, which leaves 0001, so only
        // Zg== is accepted for this byte.
        QTest::newRow("non-zero bits, two pads") << QStringLiteral("Zh==");
    }
    void base64Refuses()
    {
        QFETCH(QString, text);
        QVERIFY(!base64DecodeStrict(text).has_value());
    }

    void base64RoundTripsRandomBytes()
    {
        QRandomGenerator rng(7);
        // Lengths 0 to 199 pass through each remainder of three, so texts with no pad, one pad and
        // two pads are met.
        for (int length = 0; length < 200; ++length) {
            QByteArray bytes(length, '\0');
            for (char& c : bytes)
                c = char(rng.bounded(256));
            const QString text = base64Encode(bytes);
            QCOMPARE(text, QString::fromLatin1(bytes.toBase64()));
            const auto back = base64DecodeStrict(text);
            QVERIFY(back.has_value());
            QCOMPARE(*back, bytes);
        }
    }
};

// Supplies main with a QCoreApplication and no GUI. The moc output is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestEnvelope)
#include "test_core_envelope.moc"
