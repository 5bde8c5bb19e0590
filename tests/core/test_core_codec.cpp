// The hand-written records JSON writer and reader and the Base64 codec, held
// against QJsonDocument and QByteArray on generated and mutated inputs; sealing
// and opening with a given key.

#include "Errors.h"
#include "QtJsonRecords.h"
#include "RecordsJson.h"
#include "RecordsText.h"
#include "VaultCrypto.h"
#include "VaultRecord.h"

#include <QRandomGenerator>
#include <QTest>

#include <openssl/evp.h>

#include <iterator>
#include <memory>
#include <optional>

namespace {

// The common start of both readers' messages for broken syntax. It separates those refusals from
// the ones about a missing or mistyped member, whose messages must match in full.
const QString kSyntaxPrefix = QStringLiteral("记录列表不是有效的 JSON");

// The result of one decoding as a value: with ok set the records count and the error is empty,
// otherwise the reverse. Two readers can then be compared without nested try blocks.
struct Outcome {
    bool ok = false;
    QList<VaultRecord> records;
    QString error;
};

// Turns DecodingError alone into a value. An exception of another type passes through and fails
// the test, since neither reader may refuse a text that way.
template <typename F>
Outcome outcome(F&& decode)
{
    try {
        return {true, decode(), {}};
    } catch (const DecodingError& e) {
        return {false, {}, e.description()};
    }
}

// Shows the bytes and not the text, as mutated inputs hold control characters and broken UTF-8. It
// stops after 400 bytes to keep the message readable.
QString hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.left(400).toHex(' ')); }

// Same decision as QJsonDocument plus the member checks; the same records, unit
// for unit; the same message unless both refuse the syntax (where the position
// and wording are each reader's own).
bool agrees(const QByteArray& json, QString* why)
{
    Outcome ours = outcome([&] { return decodeRecords(json); });
    const Outcome theirs = outcome([&] { return QtJsonRecords::decode(json); });
    // Unknown members are kept as written; QJsonDocument's object sorts and folds them.
    for (VaultRecord& r : ours.records)
        r.unknown = QtJsonRecords::normalUnknown(r.unknown);
    // The decision is compared first: if one reader accepts and the other refuses, there are no
    // two lists or two messages to compare.
    if (ours.ok != theirs.ok) {
        *why = QStringLiteral("ours %1 (%2), QJsonDocument %3 (%4) for %5")
                   .arg(ours.ok ? "accepts" : "refuses", ours.error, theirs.ok ? "accepts" : "refuses", theirs.error,
                        hex(json));
        return false;
    }
    if (ours.ok && ours.records != theirs.records) {
        *why = QStringLiteral("different records for ") + hex(json);
        return false;
    }
    // Two syntax messages may differ after the prefix. A syntax refusal against one about a member
    // still fails, as then only one of them starts with the prefix, and so do two different
    // messages about members.
    if (!ours.ok && ours.error != theirs.error
        && !(ours.error.startsWith(kSyntaxPrefix) && theirs.error.startsWith(kSyntaxPrefix))) {
        *why = QStringLiteral("ours \"%1\", QJsonDocument \"%2\" for %3").arg(ours.error, theirs.error, hex(json));
        return false;
    }
    return true;
}

// The member names of a record. key() draws from them with a written-out 9, so that number has to
// follow if the list changes.
const char* const kNames[] = {"id", "title", "category", "username", "secret", "url", "notes", "updated", "otp"};

// Random JSON texts close to a records list, with the awkward corners of the syntax.
class JsonGen {
public:
    // The seed alone decides the sequence of texts, so a text that fails comes up again on the
    // next run.
    explicit JsonGen(quint32 seed) : m_rng(seed) {}

    // Gives 0 to n - 1, so n has to be positive; chance(3) below is true for 0, 1 and 2 out of
    // 100.
    int pick(int n) { return int(m_rng.bounded(n)); }
    bool chance(int percent) { return pick(100) < percent; }

    template <size_t N>
    QByteArray oneOf(const char* const (&items)[N])
    {
        // Builds the result from a C string, which ends at the first zero byte, so an entry cannot
        // carry one. The edge case table covers zero bytes instead.
        return QByteArray(items[pick(int(N))]);
    }

    QByteArray ws()
    {
        // The empty entry stands three times to make it more likely: three draws out of eight add
        // no blank.
        static const char* const spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  ", "  "};
        return oneOf(spaces);
    }

    QByteArray stringBody()
    {
        // Mixes valid escapes, surrogate escapes whole and alone, letters that are no JSON
        // escapes, raw control characters and UTF-8. The last piece puts brackets and an escaped
        // quote inside a string, where they must not end it.
        static const char* const pieces[] = {
            "plain", "GitHub", " ", "a", "0123456789abcdef", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r",
            "\\t", "\\u00e9", "\\u6C49", "\\uD83D\\uDD11", "\\udc00", "\\uD800x", "\\q", "\\'", "\xe6\xb1\x89\xe5\xad\x97",
            "\xf0\x9f\x94\x91", "\xc3\xa9", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\x01", "\n", "\x7f", "}]\\\",:{["};
        QByteArray out;
        const int n = pick(6);
        for (int i = 0; i < n; ++i)
            out += oneOf(pieces);
        return out;
    }

    QByteArray string() { return '"' + stringBody() + '"'; }

    QByteArray number()
    {
        // Includes forms outside the JSON grammar, such as "1." and ".5", and 1e999, which is
        // beyond a double. What counts is that both readers decide alike.
        static const char* const numbers[] = {"0", "-1", "1.5", "1e3", "1E-2", "1.", ".5", "-0", "-.5", "12345678901234567890123",
                                              "1e999", "0.000", "3.25e+2"};
        return oneOf(numbers);
    }

    QByteArray key()
    {
        if (chance(80))
            return '"' + QByteArray(kNames[pick(9)]) + '"';
        static const char* const others[] = {"\"\\u0069d\"", "\"ti\\u0074le\"", "\"Title\"", "\"extra\"", "\"\"",
                                             "\"notes \"", "\"\\u0075rl\"", "\"\xe5\xa4\x87\xe6\xb3\xa8\"", "\"id\\u0000\""};
        return oneOf(others);
    }

    QByteArray value(int depth)
    {
        // Below the third level only strings, numbers and literals are drawn, which ends the
        // recursion: value(4) picks from 3 kinds, value(3) still from 5.
        switch (depth > 3 ? pick(3) : pick(5)) {
        case 0:
            return string();
        case 1:
            return number();
        case 2: {
            static const char* const literals[] = {"true", "false", "null"};
            return oneOf(literals);
        }
        case 3: {
            QByteArray out = "[" + ws();
            const int n = pick(3);
            // The comma goes before each element but the first, so a generated list has no
            // trailing comma; mutate() and the fixed cases bring those in.
            for (int i = 0; i < n; ++i)
                out += (i ? "," + ws() : QByteArray()) + value(depth + 1) + ws();
            return out + "]";
        }
        default:
            return object(depth + 1);
        }
    }

    QByteArray member(const QByteArray& name, int depth)
    {
        // Mostly a string, the type that the known members need. With more other values, few
        // records would be accepted and the success path would hardly be tested.
        return name + ws() + ":" + ws() + (chance(92) ? string() : value(depth)) + ws();
    }

    QByteArray object(int depth)
    {
        QByteArray out = "{" + ws();
        const int n = pick(4);
        for (int i = 0; i < n; ++i)
            out += (i ? "," + ws() : QByteArray()) + member(key(), depth);
        return out + "}";
    }

    // Usually all eight members as strings, in any order, sometimes with
    // repeats, strangers, gaps and other types.
    QByteArray record()
    {
        QList<QByteArray> members;
        for (const char* name : kNames) {
            // Each name is left out 3 times in 100, so about three records in four (0.97 to the
            // ninth power is 0.76) hold the nine of them.
            if (chance(97))
                members.append(member('"' + QByteArray(name) + '"', 1));
        }
        // In 30 of 100 records one to three more members follow; key() may repeat a known name,
        // possibly with another type.
        const int extra = chance(30) ? pick(3) + 1 : 0;
        for (int i = 0; i < extra; ++i)
            members.append(member(key(), 1));
        // A Fisher-Yates shuffle: each place from the end swaps with itself or an earlier one. It
        // also moves repeats before or after the regular member, so either of the two can come
        // last.
        for (qsizetype i = members.size() - 1; i > 0; --i)
            members.swapItemsAt(i, pick(int(i + 1)));
        QByteArray out = "{" + ws();
        for (qsizetype i = 0; i < members.size(); ++i)
            out += (i ? "," + ws() : QByteArray()) + members[i];
        return out + "}";
    }

    QByteArray list()
    {
        // Rarely a lone object in place of the list, which is valid JSON of the wrong shape.
        if (chance(3))
            return ws() + object(0) + ws();
        QByteArray out = (chance(3) ? QByteArray("\xef\xbb\xbf") : QByteArray()) + ws() + "[" + ws();
        const int n = pick(4);
        // One element in twenty is an arbitrary value, so a list can turn out wrong after good
        // records were already read.
        for (int i = 0; i < n; ++i)
            out += (i ? "," + ws() : QByteArray()) + (chance(95) ? record() : value(1)) + ws();
        return out + "]" + ws();
    }

    // One random change: a byte replaced, a token inserted, a range cut, the end cut.
    QByteArray mutate(QByteArray text)
    {
        static const char* const tokens[] = {
            "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "u", "0", "-", ".", "e", "n", "\\u", "\\uD83D", "\x80",
            "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5", "\xe6\xb1", "\xff",
            "null", "1e999", "\xef\xbb\xbf", "\x0b", "//", "[[", "{}"};
        // An empty text has no position to change, and an earlier truncation can have left one, so
        // this becomes a lone token.
        if (text.isEmpty())
            return oneOf(tokens);
        const int at = pick(int(text.size()));
        switch (pick(4)) {
        case 0:
            // Half of the replacements are a random byte and half the first byte of a token, which
            // hits JSON punctuation far more often than chance would.
            text[at] = char(pick(2) ? pick(256) : QByteArray(oneOf(tokens)).at(0));
            break;
        case 1:
            text.insert(at, QByteArray(oneOf(tokens)));
            break;
        case 2:
            // Removes one to four bytes, fewer at the end of the text, and so can split an escape
            // or a UTF-8 sequence.
            text.remove(at, 1 + pick(4));
            break;
        default:
            text.truncate(at);
            break;
        }
        return text;
    }

private:
    // Every choice draws from this one generator, so one more draw anywhere changes the texts that
    // follow it.
    QRandomGenerator m_rng;
};

// Texts with every kind of character the writer treats differently.
QString randomText(QRandomGenerator& rng)
{
    // Holds quotes and backslash, control characters with and without a short escape, the last
    // unit of one UTF-8 length next to the first of the following (0x7FF and 0x800), and halves of
    // surrogate pairs.
    static const char16_t units[] = {u'a', u'Z', u' ', u'~', 0x7F, u'"', u'\\', u'/', 0x00, 0x01, 0x08, 0x09, 0x0A,
                                     0x0B, 0x0C, 0x0D, 0x1F, 0x20, 0xE9, 0x7FF, 0x800, 0x6C49, 0xFFFE, 0xFFFF,
                                     0xD800, 0xDBFF, 0xDC00, 0xDFFF};
    QString out;
    const int length = int(rng.bounded(40));
    for (int i = 0; i < length; ++i) {
        // Of 100 draws, 0 to 54 give a letter, 55 to 61 a whole surrogate pair and the other 38 a
        // unit from the table. A pair adds two units, so the text can be longer than the drawn
        // length.
        const int r = int(rng.bounded(100));
        if (r < 55) {
            out += QChar(char16_t(u'a' + rng.bounded(26))); // plain runs, at every alignment
        } else if (r < 62) {
            out += QChar(0xD83D);
            out += QChar(0xDD11);
        } else {
            out += QChar(units[rng.bounded(int(std::size(units)))]);
        }
    }
    return out;
}

// New records with random titles and notes.
QList<VaultRecord> randomRecords(QRandomGenerator& rng, int n)
{
    QList<VaultRecord> list;
    for (int i = 0; i < n; ++i) {
        VaultRecord r = VaultRecord::make();
        r.title = randomText(rng);
        r.notes = randomText(rng);
        list.append(r);
    }
    return list;
}

// Accepted exactly when the text is the canonical padded encoding of some bytes.
std::optional<QByteArray> canonicalBase64(const QString& text)
{
    const auto result =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the bytes again and comparing settles what a lenient decoder lets through: "QR=="
    // has spare bits set and stands for the same byte as "QQ==", so it does not come back as
    // itself. The comparison also catches characters changed by the conversion to Latin-1.
    if (!result || text.size() % 4 != 0 || QString::fromLatin1(result.decoded.toBase64()) != text)
        return std::nullopt;
    return result.decoded;
}

QByteArray randomBytes(QRandomGenerator& rng, int length)
{
    QByteArray bytes(length, '\0');
    for (char& c : bytes)
        c = char(rng.bounded(256));
    return bytes;
}

// AES-256-GCM opening with OpenSSL directly: the ciphertext sealWithKey wrote.
QByteArray opensslOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The last 16 bytes are the authentication tag, so 18 sealed bytes hold 2 bytes of text. The
    // input must be at least as long as the tag.
    const int length = int(sealed.size()) - 16;
    QByteArray plain(length, '\0');
    QByteArray tag = sealed.right(16);
    int written = 0;
    int finalWritten = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.constData());
    // No nonce length is set, so OpenSSL uses its default of 12 bytes for GCM, and callers have to
    // pass one of that length. The tag must be set before the final call, as that is the one which
    // checks it.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) != 1
        || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                             reinterpret_cast<const unsigned char*>(sealed.constData()), length)
            != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &finalWritten)
            != 1)
        return QByteArray("(refused)");
    // A refusal returns a text in parentheses instead, which cannot equal an encoded list and
    // reads well in a failed comparison.
    return plain;
}

using Records = QList<VaultRecord>;

} // namespace

// Tests that draw their inputs seed a generator of their own with a fixed number, so they share no
// state and may run alone or in another order.
class TestCodec : public QObject {
    Q_OBJECT

private slots:
    void writerMatchesQJsonDocument()
    {
        QRandomGenerator rng(7);
        for (int round = 0; round < 400; ++round) {
            QList<VaultRecord> list;
            const int n = int(rng.bounded(4));
            for (int i = 0; i < n; ++i) {
                VaultRecord r;
                // Walks over the text members by pointer, so each gets random content in its turn.
                // One draw in ten leaves it null or makes it empty, half the time each.
                for (QString VaultRecord::*field : {&VaultRecord::id, &VaultRecord::title, &VaultRecord::category,
                                                    &VaultRecord::username, &VaultRecord::secret, &VaultRecord::url,
                                                    &VaultRecord::notes, &VaultRecord::updated, &VaultRecord::otp}) {
                    // Null and empty texts both write "".
                    if (rng.bounded(10) != 0)
                        r.*field = randomText(rng);
                    else if (rng.bounded(2))
                        r.*field = QStringLiteral("");
                }
                list.append(r);
            }
            const QByteArray ours = encodeRecords(list);
            // Compared byte for byte, so the order of the members, the choice of escapes and the
            // absence of blanks are all fixed by the reference.
            QCOMPARE(ours, QtJsonRecords::encode(list));
            // Lone surrogates come back as the same units through their \u escapes.
            QCOMPARE(decodeRecords(ours), list);
            // The reference reads the text as well, so a mistake that our writer and reader shared
            // could not cancel itself out.
            QCOMPARE(QtJsonRecords::decode(ours), list);
        }
    }

    // Texts of escapes take up to six bytes a unit, twice what the writer first makes
    // room for: the text is still exact, with the spare bytes zeroed behind it.
    void writerMakesRoomForEscapes()
    {
        // Each of these units is written as a six-byte escape: 300 of them take 1800 bytes where
        // plain letters would take 300.
        const QString controls(300, QChar(0x01));
        const QString lone(300, QChar(0xDC00));
        VaultRecord plain = VaultRecord::make();
        for (const Records& list : {Records {}, Records {plain}, Records {plain, plain, plain}}) {
            for (const QString& heavy : {controls, lone, controls + lone}) {
                VaultRecord escaped = plain;
                escaped.notes = heavy;
                escaped.title = heavy.left(7);
                // Puts the heavy record last, first, and at both ends, so the room runs out at
                // different points: after plain text was written, or before any of it.
                for (const Records& withHeavy : {list + Records {escaped}, Records {escaped} + list,
                                                 Records {escaped, escaped} + list + Records {escaped}}) {
                    const QByteArray expected = QtJsonRecords::encode(withHeavy);
                    // The second argument asks for 16 bytes behind the text. They are part of the
                    // returned size, so they are cut off before the comparison and then checked to
                    // be zero.
                    const QByteArray text = RecordsJson::write(withHeavy, 16);
                    QCOMPARE(text.left(text.size() - 16), expected);
                    QCOMPARE(text.right(16), QByteArray(16, '\0'));
                    QCOMPARE(encodeRecords(withHeavy), expected);
                }
            }
        }
    }

    // Heavy escapes anywhere in a long list outgrow the writer's first buffer: the
    // text is the same.
    void longListsWriteAsOne()
    {
        QRandomGenerator rng(29);
        const Records list = randomRecords(rng, 3000);
        const QByteArray expected = QtJsonRecords::encode(list);
        // Guards the test itself: if the records became shorter, the list might no longer be long
        // enough to count as a long one.
        QVERIFY(expected.size() > 128 * 1024);
        QCOMPARE(RecordsJson::write(list, 16), expected + QByteArray(16, '\0'));
        VaultRecord heavy = VaultRecord::make();
        heavy.notes = QString(300000, QChar(0x01)); // more than either half has room for
        // The front, just before and after the middle, and the end: for 3000 records these are 0,
        // 1499, 1501 and 3000. insert() accepts the size itself as a position and then appends.
        for (const qsizetype at : {qsizetype(0), list.size() / 2 - 1, list.size() / 2 + 1, list.size()}) {
            Records withHeavy = list;
            withHeavy.insert(at, heavy);
            QCOMPARE(RecordsJson::write(withHeavy, 16), QtJsonRecords::encode(withHeavy) + QByteArray(16, '\0'));
            QCOMPARE(decodeRecords(encodeRecords(withHeavy)), withHeavy);
        }
    }

    void readerAgreesOnEdgeCases_data()
    {
        QTest::addColumn<QByteArray>("json");
        // Members with valid strings and short, distinct values, so the rows below can replace one
        // of them by its exact text, such as "t" for the title.
        const QByteArray full = "\"id\":\"1\",\"title\":\"t\",\"category\":\"c\",\"username\":\"u\",\"secret\":\"s\","
                                "\"url\":\"w\",\"notes\":\"n\",\"updated\":\"d\"";
        // The extra text goes behind the last member, inside the object, so an added member has to
        // bring its own comma.
        auto rec = [&](const QByteArray& extra) { return "[{" + full + extra + "}]"; };
        QTest::newRow("plain") << rec("");
        QTest::newRow("byte order mark") << "\xef\xbb\xbf" + rec("");
        QTest::newRow("byte order mark after blank") << " \xef\xbb\xbf" + rec("");
        QTest::newRow("lone byte order mark") << QByteArray("\xef\xbb\xbf");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("blank") << QByteArray(" \n");
        QTest::newRow("empty list") << QByteArray(" [ ] ");
        QTest::newRow("top-level object") << QByteArray("{\"id\":\"x\"}");
        QTest::newRow("top-level string") << QByteArray("\"x\"");
        QTest::newRow("vertical tab blank") << QByteArray("[\v]");
        QTest::newRow("trailing comma") << QByteArray("[{" + full + "},]");
        QTest::newRow("trailing comma in object") << rec(",");
        // The two rows on repeats differ in which value comes last, the string or the number. That
        // shows which of them decides about the type as well as the content.
        QTest::newRow("repeat, last string") << rec(",\"url\":1,\"url\":\"x\"");
        QTest::newRow("repeat, last number") << rec(",\"url\":\"x\",\"url\":1");
        QTest::newRow("escaped key") << "[{" + QByteArray(full).replace("\"title\"", "\"\\u0074itle\"") + "}]";
        QTest::newRow("escaped key wrong case") << "[{" + QByteArray(full).replace("\"title\"", "\"\\u0054itle\"") + "}]";
        QTest::newRow("unknown nested") << rec(",\"x\":{\"a\":[1,2.5,-3e2,true,false,null,{\"b\":[]}]}");
        QTest::newRow("unknown loose numbers") << rec(",\"x\":[1.,.5,-.5,-0,12345678901234567890]");
        QTest::newRow("unknown bad numbers") << rec(",\"x\":[1e999]");
        QTest::newRow("unknown plus number") << rec(",\"x\":+1");
        QTest::newRow("unknown leading zero") << rec(",\"x\":01");
        QTest::newRow("unknown bare minus") << rec(",\"x\":-");
        QTest::newRow("unknown short literal") << rec(",\"x\":nul");
        QTest::newRow("unknown literal glued") << rec(",\"x\":truex");
        // Puts raw control characters in a member that is skipped and in one that is kept, as a
        // reader may take different paths for the two.
        QTest::newRow("raw control characters") << rec(",\"x\":\"\x01\x1f\n\t\"").replace("\"t\"", "\"a\x01\n\"");
        QTest::newRow("lenient escape") << QByteArray(rec("")).replace("\"t\"", "\"\\q\\'\\\xc3\"");
        QTest::newRow("escaped byte then continuation") << QByteArray(rec("")).replace("\"t\"", "\"\\\xc3\xa9\"");
        QTest::newRow("surrogate pair escape") << QByteArray(rec("")).replace("\"t\"", "\"\\uD83D\\uDD11\"");
        QTest::newRow("lone surrogate escape") << QByteArray(rec("")).replace("\"t\"", "\"\\uDC00\\ud800\"");
        QTest::newRow("short unicode escape") << QByteArray(rec("")).replace("\"t\"", "\"\\u12\"");
        QTest::newRow("bad hex escape") << QByteArray(rec("")).replace("\"t\"", "\"\\u12g4\"");
        QTest::newRow("escape at end") << QByteArray("[{\"id\":\"\\");
        // The length is given because the literal contains a zero byte, at which the plain
        // constructor would stop: two quotes, a, zero and b make 5.
        QTest::newRow("nul in string") << QByteArray(rec("")).replace("\"t\"", QByteArray("\"a\0b\"", 5));
        QTest::newRow("nul outside") << QByteArray("[\0]", 3);
        QTest::newRow("unterminated string") << QByteArray("[{\"id\":\"abc");
        QTest::newRow("unterminated list") << QByteArray("[{" + full + "}");
        QTest::newRow("garbage at end") << rec("") + "x";
        QTest::newRow("missing colon") << QByteArray(rec("")).replace("\"url\":", "\"url\" ");
        QTest::newRow("missing comma") << QByteArray(rec("")).replace(",\"url\"", " \"url\"");
        QTest::newRow("second element not object") << QByteArray("[{" + full + "},\"x\"]");
        // Two faults in one text. The messages about members have to match, so both readers must
        // also report the same one first.
        QTest::newRow("missing member then bad element")
            << QByteArray("[{" + QByteArray(full).replace("\"notes\":\"n\",", "") + "},7]");
        // The wrong element comes before the broken syntax. QJsonDocument parses the whole text
        // before the elements are looked at, so the syntax error wins, and our reader must not
        // stop at the 7.
        QTest::newRow("bad element then syntax error") << QByteArray("[7,{" + full + "},}");
        QTest::newRow("null member") << QByteArray(rec("")).replace("\"w\"", "null");
        // UTF-8 in values, keys and skipped members.
        const char* const utf8[] = {"\xc3\xa9", "\xe6\xb1\x89", "\xf0\x9f\x94\x91", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
                                    "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\xed\xa0\x80",
                                    "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\x80", "\xbf",
                                    "\xe6\xb1", "\xf0\x9f\x94", "\xc3"};
        // Each sequence, valid or not, is tried in a kept value, in a key, in a skipped value and
        // right behind an escape, since broken UTF-8 has to be found in each of these places.
        for (const char* bytes : utf8) {
            const QByteArray b(bytes);
            QTest::addRow("value %s", b.toHex().constData()) << QByteArray(rec("")).replace("\"t\"", "\"a" + b + "\"");
            QTest::addRow("key %s", b.toHex().constData()) << rec(",\"k" + b + "\":1");
            QTest::addRow("skipped %s", b.toHex().constData()) << rec(",\"k\":[\"" + b + "\"]");
            QTest::addRow("after escape %s", b.toHex().constData())
                << QByteArray(rec("")).replace("\"t\"", "\"\\n" + b + "\"");
        }
        // QJsonDocument refuses more than 1024 levels of arrays and objects.
        for (int depth : {1023, 1024, 1025}) {
            // The list and the record already take two levels, so a depth of 1024 needs 1022 more
            // brackets. The three depths lie just below, at and just above the limit.
            QTest::addRow("arrays %d deep", depth)
                << rec(",\"x\":" + QByteArray(depth - 2, '[') + QByteArray(depth - 2, ']'));
            QByteArray objects;
            for (int i = 0; i < depth - 2; ++i)
                objects += "{\"a\":";
            // The innermost object needs a value, hence the 1 before the closing braces.
            objects += "1" + QByteArray(depth - 2, '}');
            QTest::addRow("objects %d deep", depth) << rec(",\"x\":" + objects);
        }
    }
    void readerAgreesOnEdgeCases()
    {
        QFETCH(QByteArray, json);
        QString why;
        QVERIFY2(agrees(json, &why), qPrintable(why));
    }

    void readerAgreesOnGeneratedAndMutatedTexts()
    {
        JsonGen gen(20240501);
        int accepted = 0;
        int refusedSyntax = 0;
        int refusedShape = 0;
        for (int round = 0; round < 20000; ++round) {
            QByteArray json = gen.list();
            // Half of the texts stay as generated; the others get one to three changes, which can
            // build on one another.
            for (int k = gen.chance(50) ? 0 : 1 + gen.pick(3); k > 0; --k)
                json = gen.mutate(json);
            QString why;
            QVERIFY2(agrees(json, &why), qPrintable(why));
            // Decodes once more just to sort the text into one of three counts; agrees() does not
            // hand out its result.
            const Outcome ours = outcome([&] { return decodeRecords(json); });
            if (ours.ok)
                ++accepted;
            else if (ours.error.startsWith(kSyntaxPrefix))
                ++refusedSyntax;
            else
                ++refusedShape;
        }
        // The generator must reach all three outcomes in good numbers to be worth anything.
        QVERIFY2(accepted > 2000 && refusedSyntax > 2000 && refusedShape > 500,
                 qPrintable(QStringLiteral("%1 accepted, %2 syntax, %3 shape").arg(accepted).arg(refusedSyntax).arg(refusedShape)));
    }

    void syntaxErrorsSayWhere()
    {
        // The comma between the two members is missing. The message has to name a position, but
        // which one is left open.
        const QString error = outcome([] { return decodeRecords("[{\"id\":\"x\" \"title\":\"y\"}]"); }).error;
        QVERIFY2(error.startsWith(kSyntaxPrefix) && error.contains(QStringLiteral("位置 ")), qPrintable(error));
        const QString utf8 = outcome([] { return decodeRecords("[\"\xc0\xaf\"]"); }).error;
        // Positions count bytes from zero: the bracket is 0, the quote 1 and the first bad byte 2.
        QVERIFY2(utf8.contains(QStringLiteral("位置 2")), qPrintable(utf8));
    }

    void base64MatchesQByteArray()
    {
        QRandomGenerator rng(11);
        QList<int> lengths;
        // The lengths 0 to 69 run through each remainder by three many times, and so through no,
        // one and two padding characters.
        for (int n = 0; n < 70; ++n)
            lengths.append(n);
        // Longer inputs with different remainders as well: 4095 divides by three, 4096 leaves 1
        // and 65537 leaves 2.
        lengths << 1000 << 4095 << 4096 << 65537;
        for (int length : lengths) {
            const QByteArray bytes = randomBytes(rng, length);
            const QString text = base64Encode(bytes);
            QCOMPARE(text, QString::fromLatin1(bytes.toBase64()));
            const auto back = base64DecodeStrict(text);
            QVERIFY(back.has_value());
            QCOMPARE(*back, bytes);
        }
    }

    void base64RefusesWhatIsNotCanonical()
    {
        // Characters whose low byte is in the alphabet must not pass as it.
        static const char16_t strange[] = {u'=', u' ', u'\n', u'\r', u'-', u'_', u'.', u'*', 0x00, 0x80, 0xC1,
                                           0x0141, 0x012B, 0x013D, 0x4E2F, 0xFF41, 0xD800, u'A', u'g', u'+', u'/'};
        QRandomGenerator rng(13);
        int refused = 0;
        for (int round = 0; round < 20000; ++round) {
            // Short texts of 0 to 23 bytes, so a random change often hits the last group, where
            // the padding and the spare bits are.
            QString text = base64Encode(randomBytes(rng, int(rng.bounded(24))));
            const int changes = int(rng.bounded(3));
            // Removals can empty the text, and then there is no position left to draw.
            for (int k = 0; k < changes && !text.isEmpty(); ++k) {
                const int at = int(rng.bounded(int(text.size())));
                switch (rng.bounded(3)) {
                case 0:
                    // The table also holds ordinary Base64 characters, so some changed texts
                    // remain valid and others fail by their spare bits alone. U+0141 has the low
                    // byte of A and shows a decoder that cuts units down to bytes.
                    text[at] = QChar(strange[rng.bounded(int(std::size(strange)))]);
                    break;
                case 1:
                    text.insert(at, QChar(strange[rng.bounded(int(std::size(strange)))]));
                    break;
                default:
                    text.remove(at, 1);
                    break;
                }
            }
            const auto ours = base64DecodeStrict(text);
            const auto reference = canonicalBase64(text);
            // No fixed expectation is written here: a change may leave a valid text, so the
            // reference decides for each one.
            QVERIFY2(ours.has_value() == reference.has_value(), qPrintable(text));
            if (ours)
                QCOMPARE(*ours, *reference);
            else
                ++refused;
        }
        // Makes sure the changes really led to refusals in number; with hardly any, the comparison
        // would say little.
        QVERIFY(refused > 5000);
    }

    // One strange character at any place of a longer text, at every alignment, is
    // refused as the reference refuses it.
    void base64RefusesStrangeCharactersAnywhere()
    {
        // Takes the direct neighbours of the alphabet's ranges, such as @ before A, [ after Z, `
        // before a, { after z and : after 9, where a range check that is off by one would fail.
        static const char16_t strange[] = {u'=', u' ', u'\n', u'-', u'_', u'.', u'@', u'[', u'`', u'{', u':',
                                           0x00, 0x7F, 0x80, 0xC1, 0xFF, 0x0141, 0x012B, 0x4E2F, 0xD800, 0xFFFF,
                                           u'A', u'/', u'+', u'9', u'z'};
        QRandomGenerator rng(19);
        int refused = 0;
        // 72 and 96 bytes need no padding, 73 and 100 need two characters and 74 needs one. The
        // encoded texts are 96 to 136 characters long.
        for (int length : {72, 73, 74, 96, 100}) {
            const QString text = base64Encode(randomBytes(rng, length));
            for (qsizetype at = 0; at < text.size(); ++at) {
                for (char16_t c : strange) {
                    QString changed = text;
                    changed[at] = QChar(c);
                    const auto ours = base64DecodeStrict(changed);
                    const auto reference = canonicalBase64(changed);
                    QVERIFY2(ours.has_value() == reference.has_value(),
                             qPrintable(QStringLiteral("%1 at %2 of %3").arg(int(c)).arg(at).arg(changed)));
                    if (ours)
                        QCOMPARE(*ours, *reference);
                    else
                        ++refused;
                }
            }
        }
        // The five texts have 560 places together, and 21 of the 26 characters are no Base64
        // digits. That makes 11760 tries, nearly all refused, as = is still right where padding
        // stands.
        QVERIFY(refused > 10000);
    }

    // A fault anywhere in a long text, the middle and both ends included, is refused.
    void base64RefusesFaultsInLongTexts()
    {
        QRandomGenerator rng(37);
        const QByteArray bytes = randomBytes(rng, 100001);
        const QString text = base64Encode(bytes);
        // The unchanged text must decode first, otherwise the refusals below would prove nothing.
        QCOMPARE(*base64DecodeStrict(text), bytes);
        // Rounded down to the start of a group of four: the text has 133336 characters, which
        // gives 66664. The places on either side of it are tried too.
        const qsizetype middle = (text.size() - 4) / 8 * 4;
        for (const qsizetype at : {qsizetype(0), qsizetype(1), middle - 1, middle, middle + 1, text.size() / 3,
                                   text.size() * 3 / 4, text.size() - 5, text.size() - 4}) {
            // None of these can be right at the chosen places, not even =, because the last place
            // is the first character of the final group. So a refusal is expected without asking
            // the reference.
            for (char16_t c : {u'=', u'-', char16_t(0x141), char16_t(0xD800)}) {
                QString changed = text;
                changed[at] = QChar(c);
                QVERIFY2(!base64DecodeStrict(changed).has_value(), qPrintable(QStringLiteral("%1 at %2").arg(int(c)).arg(at)));
            }
        }
    }

    void sealWithKeyIsTheCipherOfTheList()
    {
        QRandomGenerator rng(17);
        const QByteArray key = randomBytes(rng, 32);
        const QByteArray salt = randomBytes(rng, 16);
        const QByteArray nonce = randomBytes(rng, 12);
        for (int n : {0, 1, 300}) {
            const QList<VaultRecord> list = randomRecords(rng, n);
            const VaultEnvelope e = VaultCrypto::sealWithKey(list, key, salt, nonce);
            QCOMPARE(e.v, VaultEnvelope::kVersion);
            QCOMPARE(e.iterations, qint64(VaultCrypto::kIterations));
            QCOMPARE(e.cipher, QStringLiteral("AES-256-GCM"));
            QCOMPARE(e.kdf, QStringLiteral("PBKDF2-HMAC-SHA256"));
            QCOMPARE(*base64DecodeStrict(e.salt), salt);
            QCOMPARE(*base64DecodeStrict(e.iv), nonce);
            // Opened without VaultCrypto, which shows that the data is plain AES-256-GCM over the
            // encoded list with the tag at the end, and nothing added to the text.
            QCOMPARE(opensslOpen(key, nonce, *base64DecodeStrict(e.data)), encodeRecords(list));
            QCOMPARE(VaultCrypto::openWithKey(e, key), list);

            QByteArray otherKey = key;
            // One flipped bit in the key is enough: the tag no longer matches, and the error has
            // to say so by its kind and not return damaged records.
            otherKey[0] = char(otherKey[0] ^ 1);
            try {
                VaultCrypto::openWithKey(e, otherKey);
                QFAIL("opened with the wrong key");
            } catch (const CipherError& error) {
                QCOMPARE(error.kind(), CipherError::Kind::AuthenticationFailure);
            }
        }
    }

    // Written straight to text, the envelope is the one sealWithKey gives, whatever
    // the lengths (every Base64 padding) and contents.
    void sealedTextIsTheEnvelopesText()
    {
        QRandomGenerator rng(23);
        const QByteArray key = randomBytes(rng, 32);
        for (int n : {0, 1, 2, 3, 50, 301}) {
            const QList<VaultRecord> list = randomRecords(rng, n);
            // These lengths leave the remainders 1, 1, 2 and 0 by three, so the salt is encoded
            // with two, one and no padding characters.
            for (int saltLength : {16, 1, 2, 3}) {
                const QByteArray salt = randomBytes(rng, saltLength);
                // Varies the nonce's padding as well: salts of 16, 1, 2 and 3 bytes go with nonces
                // of 13, 13, 14 and 12 bytes.
                const QByteArray nonce = randomBytes(rng, 12 + saltLength % 3);
                const QByteArray text = VaultCrypto::sealWithKeyToJson(list, key, salt, nonce);
                QCOMPARE(text, VaultCrypto::sealWithKey(list, key, salt, nonce).toJson(true));
                // Also goes back through the parser, so the text is not just equal to the other
                // path's output but can be opened.
                QCOMPARE(VaultCrypto::openWithKey(VaultEnvelope::fromJson(text), key), list);
            }
        }
    }

    void openWithKeyKeepsTheFormatChecks_data()
    {
        // Names the one field to overwrite, its new value as text, and the exact message expected.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("version") << "v" << "2" << QStringLiteral("不支持的密文版本");
        QTest::newRow("cipher") << "cipher" << "aes-256-gcm" << QStringLiteral("不支持的加密算法");
        // The key is given, so the salt is not needed to derive one, but a malformed salt is
        // refused all the same. The line break after a valid group is what makes it malformed.
        QTest::newRow("salt") << "salt" << "AAAA\n" << QStringLiteral("密文格式不完整");
        QTest::newRow("iv") << "iv" << "AA=A" << QStringLiteral("密文格式不完整");
        // Valid Base64, but fewer bytes than the 16 of the tag, so the length is refused before
        // any decryption can be tried.
        QTest::newRow("data") << "data" << "AAAAAAAAAAAAAAAAAAAA" << QStringLiteral("密文长度异常");
        QTest::newRow("iterations") << "iterations" << "-1" << QStringLiteral("密文迭代次数无效");
    }
    void openWithKeyKeepsTheFormatChecks()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, message);
        const QByteArray key(32, '\x42');
        // Starts from an envelope that this key opens, so the overwritten field is the sole reason
        // for a refusal.
        VaultEnvelope e = VaultCrypto::sealWithKey({VaultRecord::make()}, key, QByteArray(16, 's'),
                                                              QByteArray(12, 'n'));
        // The version and the iteration count are numbers in the envelope, so their text from the
        // table is converted first.
        if (field == u"v")
            e.v = value.toLongLong();
        else if (field == u"iterations")
            e.iterations = value.toLongLong();
        else if (field == u"cipher")
            e.cipher = value;
        else if (field == u"salt")
            e.salt = value;
        else if (field == u"iv")
            e.iv = value;
        else
            e.data = value;
        try {
            // Reaching the next line means that the field was not checked, and QFAIL ends the row
            // there.
            VaultCrypto::openWithKey(e, key);
            QFAIL("opened");
        } catch (const AppError& error) {
            QCOMPARE(error.message(), message);
        }
    }

    void publicSealOpensWithTheDerivedKey()
    {
        const QList<VaultRecord> list{VaultRecord::make(), VaultRecord::make()};
        const QString password = QStringLiteral("correct horse 电池");
        const VaultEnvelope e = VaultCrypto::seal(list, password);
        // Takes the salt and the iteration count from the envelope, as someone opening it later
        // would have to. The password includes a space and non-ASCII characters, so its encoding
        // has to be the same on both sides.
        const QByteArray key =
            VaultCrypto::deriveKey(password, *base64DecodeStrict(e.salt), quint32(e.iterations));
        QCOMPARE(VaultCrypto::openWithKey(e, key), list);
        const VaultEnvelope mine =
            VaultCrypto::sealWithKey(list, key, *base64DecodeStrict(e.salt), *base64DecodeStrict(e.iv));
        QCOMPARE(mine, e); // same key, salt and nonce: the same envelope
        // Closes the circle: what was sealed with the derived key opens with the password alone.
        QCOMPARE(VaultCrypto::open(mine, password), list);
    }
};

QTEST_GUILESS_MAIN(TestCodec)
#include "test_core_codec.moc"
