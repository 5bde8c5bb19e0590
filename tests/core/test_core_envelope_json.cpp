// VaultEnvelope's hand-written JSON writer and reader held against the same
// operations done through QJsonDocument, on generated and mutated texts.

#include "Errors.h"
#include "QtJsonEnvelope.h"
#include "VaultEnvelope.h"

#include <QRandomGenerator>
#include <QTest>

#include <limits>

namespace {

// Both readers must begin a syntax refusal with exactly this text. If one of them changed it,
// agrees would compare the full messages, positions included, and report a difference.
const QString kSyntaxPrefix = QStringLiteral("密文信封不是有效的 JSON");

// The envelope means something only when ok is true, and the error only when it is false; the
// other one stays at its default.
struct Outcome {
    bool ok = false;
    VaultEnvelope envelope;
    QString error;
};

// Only DecodingError counts as a refusal. Any other exception passes through and fails the running
// test.
template <typename F>
Outcome outcome(F&& decode)
{
    try {
        return {true, decode(), {}};
    } catch (const DecodingError& e) {
        return {false, {}, e.description()};
    }
}

// Same decision, same envelope, and the same message unless both refuse the
// syntax (the position and wording of a syntax error are each reader's own).
bool agrees(const QByteArray& json, QString* why)
{
    const Outcome ours = outcome([&] { return VaultEnvelope::fromJson(json); });
    const Outcome theirs = outcome([&] { return QtJsonEnvelope::read(json); });
    const QString hex = QString::fromLatin1(json.left(300).toHex(' '));
    if (ours.ok != theirs.ok) {
        *why = QStringLiteral("ours %1 (%2), QJsonDocument %3 (%4) for %5")
                   .arg(ours.ok ? "accepts" : "refuses", ours.error, theirs.ok ? "accepts" : "refuses", theirs.error,
                        hex);
        return false;
    }
    if (ours.ok && !(ours.envelope == theirs.envelope)) {
        *why = QStringLiteral("different envelopes for ") + hex;
        return false;
    }
    // Both sides have the same ok by now. Two refusals with different messages pass only if both
    // are about syntax; a syntax refusal against one for another reason is still a difference.
    if (!ours.ok && ours.error != theirs.error
        && !(ours.error.startsWith(kSyntaxPrefix) && theirs.error.startsWith(kSyntaxPrefix))) {
        *why = QStringLiteral("ours \"%1\", QJsonDocument \"%2\" for %3").arg(ours.error, theirs.error, hex);
        return false;
    }
    return true;
}

// The draws come from one seeded generator, so a run repeats exactly, and adding or moving a
// single draw shifts the numbers that later draws get.
class Gen {
public:
    explicit Gen(quint32 seed) : m_rng(seed) {}

    // n must be above zero. The result runs from 0 to n - 1, so chance(30) is true for 0 to 29.
    int pick(int n) { return int(m_rng.bounded(n)); }
    bool chance(int percent) { return pick(100) < percent; }

    // UTF-16 text with the characters a writer must escape or encode.
    QString text()
    {
        QString s;
        const int n = pick(12);
        for (int i = 0; i < n; ++i) {
            switch (pick(8)) {
            case 0: s += QChar(char16_t(pick(0x20))); break;
            case 1: s += QChar(u"\"\\/\x7f"[pick(4)]); break;
            case 2: s += QChar(char16_t(0x80 + pick(0x780))); break;
            case 3: s += QChar(char16_t(0x800 + pick(0xD000))); break;
            case 4: s += QChar(char16_t(0xD800 + pick(0x800))); break; // a lone surrogate
            case 5: s += QStringLiteral("😀"); break;
            default: s += QChar(char16_t(0x20 + pick(0x5F))); break;
            }
        }
        return s;
    }

    qint64 integer()
    {
        // Two of the four cases stay within two steps of the ends of the range, where an overflow
        // or a rounding to double would show.
        switch (pick(4)) {
        case 0: return std::numeric_limits<qint64>::min() + pick(3);
        case 1: return std::numeric_limits<qint64>::max() - pick(3);
        case 2: return qint64(m_rng.generate64());
        default: return pick(2000000) - 1000000;
        }
    }

    QByteArray space()
    {
        // The vertical tab and form feed are blanks in C but not in JSON, so they make the text
        // invalid. With the two empty entries, about 85 in 100 calls add nothing.
        static const char* const blanks[] = {"", "", " ", "\n", "\t", "\r\n ", "\v", "\f"};
        return chance(80) ? QByteArray() : QByteArray(blanks[pick(8)]);
    }

    QByteArray numberLiteral()
    {
        // Forms that JSON forbids, such as 1., .5, 01 and +1, stand beside valid ones that are
        // harder to judge: 12e-1 is 1.2 and not whole, while 120e-1 is exactly 12.
        static const char* const numbers[] = {
            "0", "-0", "1", "600000", "6e5", "6E+5", "600000.0", "600000.5", "1e-5", "1.", ".5", "01", "-",
            "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
            "9.223372036854775807e18", "1e400", "-1e-400", "0.0000e10", "12e-1", "120e-1", "+1", "1e", "0x10",
        };
        return numbers[pick(int(std::size(numbers)))];
    }

    QByteArray stringLiteral()
    {
        // Valid escapes stand beside broken ones, a raw tab, and bytes that are not valid UTF-8:
        // an overlong form, an encoded surrogate and a code point above U+10FFFF.
        static const char* const strings[] = {
            "\"AES-256-GCM\"", "\"\"", "\"a\\u0041\\n\\\"\"", "\"\\ud83d\\ude00\"", "\"\\udc00\"", "\"\xe5\xaf\x86\"",
            "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\\x\"", "\"\\u12\"", "\"tab\there\"", "\"\xf4\x90\x80\x80\"",
        };
        return strings[pick(int(std::size(strings)))];
    }

    QByteArray value()
    {
        switch (pick(10)) {
        case 0: return "null";
        case 1: return chance(50) ? "true" : "false";
        // The inner v and kdf belong to the nested object and must not reach the envelope.
        case 2: return "[1, {\"v\": \"x\"}, []]";
        case 3: return "{\"v\": 1, \"kdf\": [null]}";
        case 4:
        case 5:
        case 6: return numberLiteral();
        default: return stringLiteral();
        }
    }

    QByteArray key()
    {
        // Two entries spell v and kdf with an escape and count as those members; V and the name
        // with a trailing blank do not.
        static const char* const keys[] = {"v", "kdf", "iterations", "salt", "iv", "cipher", "data",
                                           "\\u0076", "V", "extra", "k\\u0064f", "data "};
        return '"' + QByteArray(keys[pick(int(std::size(keys)))]) + '"';
    }

    // An object close to an envelope: usually every member, sometimes one
    // missing, repeated, mistyped or spelled with escapes.
    QByteArray envelopeText()
    {
        VaultEnvelope e;
        e.v = chance(70) ? 1 : integer();
        e.kdf = text();
        e.iterations = integer();
        e.salt = text();
        e.iv = text();
        e.cipher = text();
        e.data = text();
        // The starting text comes from the Qt side's writer, so these reader checks do not depend
        // on VaultEnvelope's own writer.
        QByteArray json = QtJsonEnvelope::write(e, chance(50));
        if (chance(30))
            return json;
        // Rebuild with extra members and blanks.
        QByteArray out = space() + '{';
        const int extra = pick(4);
        // These members come before the real ones, so one that repeats a real name is overruled by
        // it. The optional member added further down comes last and wins instead.
        for (int i = 0; i < extra; ++i)
            out += space() + key() + space() + ':' + space() + value() + space() + ',';
        out += json.mid(1, json.size() - 2);
        if (chance(50))
            out += ',' + space() + key() + ':' + value();
        out += space() + '}' + space();
        if (chance(5))
            out = "\xEF\xBB\xBF" + out;
        return out;
    }

    QByteArray mutate(QByteArray json)
    {
        // The array ends in a zero byte that is not meant as an edit; the - 1 at both uses keeps
        // it out.
        static const char alphabet[] = "{}[],:\"\\ 0123456789.eE+-tnfux\x80\xff";
        const int edits = 1 + pick(2);
        // An edit can leave the text empty, and pick(0) has no valid result, so the loop stops
        // there.
        for (int i = 0; i < edits && !json.isEmpty(); ++i) {
            const int at = pick(int(json.size()));
            switch (pick(4)) {
            case 0: json.remove(at, 1 + pick(3)); break;
            case 1: json.insert(at, alphabet[pick(int(sizeof alphabet - 1))]); break;
            case 2: json[at] = alphabet[pick(int(sizeof alphabet - 1))]; break;
            default: json.truncate(at); break;
            }
        }
        return json;
    }

private:
    QRandomGenerator m_rng;
};

} // namespace

class TestEnvelopeJson : public QObject {
    Q_OBJECT

private slots:
    void writerMatchesQJsonDocument()
    {
        Gen gen(11);
        for (int i = 0; i < 3000; ++i) {
            VaultEnvelope e;
            e.v = gen.integer();
            e.kdf = gen.text();
            e.iterations = gen.integer();
            e.salt = gen.text();
            e.iv = gen.text();
            e.cipher = gen.text();
            e.data = gen.text();
            for (bool sorted : {false, true})
                QCOMPARE(e.toJson(sorted), QtJsonEnvelope::write(e, sorted));
        }
    }

    void writerMatchesOnLargeData()
    {
        VaultEnvelope e;
        e.kdf = QStringLiteral("PBKDF2-HMAC-SHA256");
        e.iterations = 600000;
        QString data(1 << 20, u'A');
        // The nine characters take turns every 997 places: index 0 gets the plus, 997 the slash,
        // and 8973 the plus again. The 9 must match the literal's length, or its terminating zero
        // would be used too.
        for (qsizetype i = 0; i < data.size(); i += 997)
            data[i] = u"+/=\"\\\n\x01é\xd800"[(i / 997) % 9];
        e.data = data;
        QCOMPARE(e.toJson(true), QtJsonEnvelope::write(e, true));
        QCOMPARE(VaultEnvelope::fromJson(e.toJson(true)).data.size(), data.size());
    }

    void readerAgreesOnGeneratedAndMutatedTexts()
    {
        Gen gen(23);
        QString why;
        for (int i = 0; i < 20000; ++i) {
            QByteArray json = gen.envelopeText();
            if (gen.chance(50))
                json = gen.mutate(json);
            QVERIFY2(agrees(json, &why), qPrintable(why));
        }
    }

    void readerAgreesOnEdgeCases_data()
    {
        QTest::addColumn<QByteArray>("json");
        // Rows below edit copies of this text by position: 1 is just after the brace, 5 just after
        // the first colon, and size - 1 just before the closing brace.
        const QByteArray full = "{\"v\":1,\"kdf\":\"k\",\"iterations\":2,\"salt\":\"s\",\"iv\":\"i\",\"cipher\":\"c\",\"data\":\"d\"}";
        QTest::newRow("valid") << full;
        QTest::newRow("blank only") << QByteArray(" \n\t");
        QTest::newRow("vertical tab before") << "\v" + full;
        QTest::newRow("bom only") << QByteArray("\xEF\xBB\xBF");
        QTest::newRow("bom then array") << QByteArray("\xEF\xBB\xBF[]");
        QTest::newRow("string document") << QByteArray("\"v\"");
        QTest::newRow("number document") << QByteArray("1");
        QTest::newRow("array with garbage") << QByteArray("[1] x");
        QTest::newRow("trailing comma") << QByteArray(full).insert(full.size() - 1, ",");
        QTest::newRow("nul inside") << QByteArray(full).insert(5, '\0');
        // Qt's JSON parser stops at 1024 nested levels, so 1100 brackets go past it although the
        // member itself is unknown to the envelope.
        QTest::newRow("deep unknown member")
            << QByteArray(full).insert(1, "\"x\":" + QByteArray(1100, '[') + QByteArray(1100, ']') + ",");
        QTest::newRow("number then string for v") << QByteArray(full).insert(full.size() - 1, ",\"v\":\"1\"");
        QTest::newRow("string then number for kdf") << QByteArray(full).insert(full.size() - 1, ",\"kdf\":3");
        QTest::newRow("escaped key wins") << QByteArray(full).insert(full.size() - 1, ",\"\\u0069v\":\"j\"");
        QTest::newRow("null iterations") << QByteArray(full).replace("\"iterations\":2", "\"iterations\":null");
        // The text stops right after a digit, so the scan of the number runs into the end of the
        // buffer.
        QTest::newRow("number at the very end") << QByteArray("{\"v\":1");
    }
    void readerAgreesOnEdgeCases()
    {
        QFETCH(QByteArray, json);
        QString why;
        QVERIFY2(agrees(json, &why), qPrintable(why));
    }
};

QTEST_GUILESS_MAIN(TestEnvelopeJson)
#include "test_core_envelope_json.moc"
