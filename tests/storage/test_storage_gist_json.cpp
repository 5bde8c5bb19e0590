// Gist answers read through RecordsJson's tree held against the same bodies read
// through QJsonDocument: the same values, the same gists, the same refusals and the
// same messages.

#include "Errors.h"
#include "RecordsJson.h"
#include "GistStorage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// The tree as a QJsonValue, so QJsonValue's own equality judges it; an object is
// built in text order, so a repeated name keeps its last value, as QJsonDocument does.
QJsonValue toQt(const RecordsJson::Value& v)
{
    using Type = RecordsJson::Value::Type;
    // No default label, so the compiler can warn when a new Type has no case here. The return
    // after the switch serves only to end the function.
    switch (v.type()) {
    case Type::Undefined:
        return QJsonValue(QJsonValue::Undefined);
    case Type::Null:
        return QJsonValue(QJsonValue::Null);
    case Type::Bool:
        return v.toBool();
    case Type::Double:
        // The number comes from its source text, so a literal such as -1.5e3 is compared as the
        // double -1500, the form QJsonValue holds.
        return v.literal().toDouble();
    case Type::String:
        return v.toString();
    case Type::Array: {
        QJsonArray array;
        for (const RecordsJson::Value& element : v)
            array.append(toQt(element));
        return array;
    }
    case Type::Object: {
        QJsonObject object;
        // Inserting under a name already present replaces the value: {"a":1,"a":"last"} ends with
        // a as "last".
        for (const RecordsJson::Value::Member& member : v.members())
            object.insert(member.name, toQt(member.value));
        return object;
    }
    }
    return {};
}

QString text(const std::optional<QString>& s)
{
    return s ? u'"' + *s + u'"' : QStringLiteral("<none>");
}

// Every part of a gist, in one comparable text.
QString describe(const Gist& g)
{
    // A field left out here is a field the gist tests can't see differ. A new member of Gist that
    // decoding fills belongs in this list too.
    QStringList parts {g.id, text(g.description), g.historyVersion, g.history.join(u','), g.updatedAt};
    if (!g.files) {
        parts << QStringLiteral("<no files>");
    } else {
        // An empty files map adds nothing, while absent files add a marker, so the two give
        // different text. The arg call below takes all four strings at once, so a %1 inside a
        // file's content isn't taken for a placeholder.
        for (auto it = g.files->constBegin(); it != g.files->constEnd(); ++it)
            parts << QStringLiteral("%1=%2 truncated=%3 raw=%4")
                         .arg(it.key(), text(it->content), it->truncated ? "1" : "0", it->rawUrl);
    }
    return parts.join(u'|');
}

QString describe(const QList<Gist>& gists)
{
    // One gist to a line in list order, so a changed order shows as a difference as well.
    QStringList parts;
    for (const Gist& g : gists)
        parts << describe(g);
    return parts.join(u'\n');
}

// "ok: <gist>" or "error: <message>".
template <typename F>
QString outcome(F&& decode)
{
    // Folding result and refusal into one string lets a single QCOMPARE cover both. The describe
    // overload follows from what decode returns, a Gist or a list. Only DecodingError becomes
    // text; an exception of an unrelated type passes through instead of looking like a refusal.
    try {
        return QStringLiteral("ok: ") + describe(decode());
    } catch (const DecodingError& e) {
        return QStringLiteral("error: ") + e.description();
    }
}

QString typeName(const QJsonValue& v)
{
    // The words end up in qtGistList's message and so must match the decoder's letter for letter.
    // For [{"id":"1"},3] the element 3 gives 数字.
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("布尔值");
    case QJsonValue::Double: return QStringLiteral("数字");
    case QJsonValue::String: return QStringLiteral("字符串");
    case QJsonValue::Array: return QStringLiteral("数组");
    case QJsonValue::Object: return QStringLiteral("对象");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("缺失");
}

// The decoding as it was, all through QJsonDocument.
QJsonDocument qtDocument(const QByteArray& body, const QString& what)
{
    // The parser's error text and byte offset both go into the message, so singleGist and gistList
    // also hold the decoder to the same offset on broken JSON.
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("%1不是有效的 JSON：%2（位置 %3）").arg(what, err.errorString()).arg(err.offset));
    return doc;
}

Gist qtGist(const QByteArray& body)
{
    const QJsonDocument doc = qtDocument(body, QStringLiteral("Gist"));
    // The top level is checked first, because object() on an array document would give an empty
    // object and the complaint would then be about its fields.
    if (!doc.isObject())
        throw DecodingError(QStringLiteral("Gist 格式无效：应为对象"));
    // Field checks stay in Gist::fromJson, so this reference differs from the decoder in how the
    // JSON is read, not in what a gist requires.
    return Gist::fromJson(doc.object());
}

QList<Gist> qtGistList(const QByteArray& body)
{
    const QJsonDocument doc = qtDocument(body, QStringLiteral("Gist 列表"));
    if (!doc.isArray())
        throw DecodingError(QStringLiteral("Gist 列表格式无效：应为数组"));
    QList<Gist> gists;
    // The first bad element throws and the gists gathered so far are dropped: a list is decoded
    // whole or refused whole.
    for (const QJsonValue& v : doc.array()) {
        if (!v.isObject())
            throw DecodingError(QStringLiteral("Gist 列表格式无效：元素应为对象，实际为%1").arg(typeName(v)));
        gists.append(Gist::fromJson(v.toObject()));
    }
    return gists;
}

// Names the large file in largeContent, both when the body is built and when the content is looked
// up again.
const QByteArray kVaultFile = "kestrune-default.enc.json";

} // namespace

// QtTest runs each slot once per row of the slot of the same name ending in _data. tree compares
// bare JSON values, singleGist and gistList compare decoded gists and messages with the qt helpers
// above, and largeContent makes its own body.
class TestStorageGistJson : public QObject {
    Q_OBJECT
private slots:
    void tree_data();
    void tree();
    void singleGist_data();
    void singleGist();
    void gistList_data();
    void gistList();
    void largeContent();
};

// The "refused:" prefix is a label only: tree() takes the expected verdict from QJsonDocument. Raw
// literals hand backslashes to the JSON reader untouched, while plain literals are used where
// exact bytes matter.
void TestStorageGistJson::tree_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("empty array") << QByteArray(" [ ] ");
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{\"a\":1}");
    QTest::newRow("every kind") << QByteArray(R"({"s":"x","n":-1.5e3,"z":-0,"t":true,"f":false,"0":null,"a":[1,[],{}],"o":{"p":{}}})");
    QTest::newRow("escapes") << QByteArray(R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u4e2D","a\u0000b"])");
    // One character, U+1F600, spelled in lower-case escapes, in raw UTF-8 and in upper-case
    // escapes: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    QTest::newRow("surrogate pair") << QByteArray(R"(["\ud83d\ude00","😀","\uD83D\uDE00x"])");
    // The second element has a low half before a high one, which must not be joined into a pair.
    QTest::newRow("lone surrogates") << QByteArray(R"(["\ud800","\udc00\ud800","x\udfff"])");
    // Sequences of two, three and four bytes in one string.
    QTest::newRow("raw UTF-8") << QByteArray("[\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"]");
    QTest::newRow("escaped names") << QByteArray(R"({"c\u006fntent":"x","\u4e2d":1,"a\"b":2})");
    // Names repeat at two levels; a ends as "last" and the inner c as [2].
    QTest::newRow("repeated names") << QByteArray(R"({"a":1,"b":{"c":1,"c":[2]},"a":"last"})");
    QTest::newRow("whitespace") << QByteArray("\t{\r\n \"a\" : [ 1 , 2 ] ,\n\"b\":{ } }\n");
    // 500 levels lie inside QJsonDocument's nesting limit of 1024; the 1100 of the refused row lie
    // beyond it.
    QTest::newRow("deep") << QByteArray(500, '[') + QByteArray(500, ']');
    // Escapes and multibyte characters at every place around the eight-byte steps.
    QByteArray shifted = "[";
    for (int k = 0; k < 20; ++k) {
        const QByteArray run(k, 'a' + k % 26);
        shifted += "\"" + run + "\\\"" + run + "\xC3\xA9" + run + "\\u00e9" + QByteArray(17, 'z') + "\\\\" + run
                   + "\",\"" + run + "\",";
    }
    // Every round leaves a trailing comma, so a last element is needed to keep the array valid.
    shifted += "\"\\/\"]";
    QTest::newRow("escapes at every offset") << shifted;
    // The JSON grammar wants a digit after the point, so "1." checks that both readers are equally
    // lenient. The 24-digit integer doesn't fit in 64 bits and can only be compared as a double.
    QTest::newRow("loose numbers") << QByteArray(R"([1.,0.5e+2,-0.0,1E2,123456789012345678901234])");

    QTest::newRow("refused: empty") << QByteArray("");
    QTest::newRow("refused: scalar") << QByteArray(R"("x")");
    QTest::newRow("refused: unterminated") << QByteArray(R"({"a":[1,2)");
    QTest::newRow("refused: trailing comma") << QByteArray(R"({"a":1,})");
    QTest::newRow("refused: missing colon") << QByteArray(R"({"a" 1})");
    QTest::newRow("refused: garbage") << QByteArray(R"({} x)");
    QTest::newRow("refused: bad escape") << QByteArray(R"(["\u12G4"])");
    // C0 AF is a two-byte spelling of the slash, which UTF-8 forbids because one byte is enough.
    QTest::newRow("refused: overlong UTF-8") << QByteArray("[\"\xC0\xAF\"]");
    QTest::newRow("refused: encoded surrogate") << QByteArray("[\"\xED\xA0\x80\"]");
    // E4 announces a three-byte character, but the closing quote stands where its third byte
    // should be.
    QTest::newRow("refused: cut UTF-8") << QByteArray("[\"\xE4\xB8\"]");
    QTest::newRow("refused: bad literal") << QByteArray("[nul]");
    QTest::newRow("refused: too deep") << QByteArray(1100, '[') + QByteArray(1100, ']');
    QTest::newRow("refused: unterminated string") << QByteArray(R"({"a":"x)");
}

void TestStorageGistJson::tree()
{
    QFETCH(QByteArray, body);
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    // Stays empty when readValue throws, and so doubles as the verdict compared below.
    std::optional<RecordsJson::Value> ours;
    QString ourError;
    try {
        ours = RecordsJson::readValue(body.constData(), body.size(), QStringLiteral("答复"));
    } catch (const DecodingError& e) {
        ourError = e.description();
    }
    // Both readers must agree on accepting before any value is compared, so a body that one of
    // them alone accepts fails here.
    QCOMPARE(bool(ours), err.error == QJsonParseError::NoError);
    if (!ours) {
        // The reader's own account of the place; users see QJsonDocument's (singleGist).
        QVERIFY2(ourError.startsWith(QStringLiteral("答复不是有效的 JSON（位置 ")), qPrintable(ourError));
        return;
    }
    // A parsed document is either an array or an object; isArray() picks the accessor, as the
    // other one would give an empty container.
    const QJsonValue theirs = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    QCOMPARE(toQt(*ours), theirs);
}

void TestStorageGistJson::singleGist_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    // Whether the tree alone reads it: it takes a repeated file name's entries in text
    // order, so an earlier bad one leaves the body to QJsonDocument.
    QTest::addColumn<bool>("byTree");

    // Carries members that describe() doesn't print, such as owner and forks, and a truncated at
    // the top level that must not be mistaken for the file's own.
    QTest::newRow("published shape") << QByteArray(R"({"url":"http://h/gists/1","id":"1","description":"KR-933b5bde",
        "owner":{"login":"u","id":3,"site_admin":false},"public":false,"comments":0,"forks":[],
        "files":{"kestrune-default.enc.json":{"filename":"kestrune-default.enc.json","type":"application/json",
            "size":12,"truncated":false,"raw_url":"http://h/raw/1","content":"{\"v\":1}"}},
        "history":[{"version":"b2","committed_at":"2024-01-02T00:00:00Z","change_status":{"total":1}},{"version":"a1"}],
        "created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z","truncated":false})") << true << true;
    // Decoys: content and files occur again deeper down, and b.json's text looks like a gist
    // itself. Only the content directly under a file entry counts.
    QTest::newRow("other files with nested objects first") << QByteArray(R"({"id":"2","files":{
        "a.txt":{"content":"not the vault","meta":{"content":"deeper","files":{"x":[{"content":1}]}}},
        "b.json":{"content":"{\"files\":{\"kestrune-default.enc.json\":{}}}"},
        "kestrune-default.enc.json":{"content":"vault"}}})") << true << true;
    QTest::newRow("escapes and unicode in content") << QByteArray(
        R"({"id":"3","description":"\u5e93 \"q\" \\","files":{"kestrune-default.enc.json":{"content":"{\"t\":\"\u00e9\ud83d\ude00\ud800\/\b\f\n\r\t\u0000\"}"}}})")
                                                << true << true;
    QTest::newRow("raw UTF-8 names and content") << QByteArray("{\"id\":\"4\",\"files\":{\"\xE5\xBA\x93.enc.json\":{\"content\":\"\xE5\xAF\x86 \xF0\x9F\x94\x91\"}}}") << true << true;
    QTest::newRow("content null") << QByteArray(R"({"id":"5","files":{"kestrune-default.enc.json":{"content":null,"raw_url":"http://h/r"}}})") << true << true;
    // A null entry is accepted, whereas the string entry in "file a string" below is refused.
    QTest::newRow("file entry null") << QByteArray(R"({"id":"6","files":{"a":null,"kestrune-default.enc.json":{"content":"x"}}})") << true << true;
    QTest::newRow("truncated with raw_url") << QByteArray(R"({"id":"7","files":{"kestrune-default.enc.json":{"content":"{\"ab","truncated":true,"raw_url":"http://h/raw/7"}}})") << true << true;
    // Wrong types are tolerated in truncated, raw_url, history and updated_at, but not in id,
    // description, files or content, as the refused rows show.
    QTest::newRow("lenient extras") << QByteArray(R"({"id":"8","files":{"f":{"truncated":"yes","raw_url":5}},"history":[5,{"version":7},["x"],{"version":"v"}],"updated_at":12})") << true << true;
    QTest::newRow("history not an array") << QByteArray(R"({"id":"9","history":{"version":"x"},"updated_at":"2024"})") << true << true;
    QTest::newRow("no files, null description") << QByteArray(R"({"id":"10","description":null,"files":null})") << true << true;
    QTest::newRow("Base64 content") << QByteArray(R"({"id":"11","files":{"e":{"content":"5bqTIHg=","encoding":"base64"}}})") << true << true;
    QTest::newRow("escaped member names") << QByteArray(R"({"\u0069d":"12","files":{"f":{"c\u006fntent":"x","tr\u0075ncated":true}}})") << true << true;
    // Expected are id 13 and content "2" for f; g ends as null and h as a real entry. files_ must
    // not be taken for files.
    QTest::newRow("repeated names: the last counts") << QByteArray(R"({"id":"a","id":"13","files":{"f":{"content":"1","content":"2"},
        "g":{"content":"x"},"g":null,"h":null,"h":{"content":"y"}},"files_":1})") << true << true;
    // The one row that is valid but not read by the tree: the tree stumbles over the earlier 5 for
    // f, while QJsonDocument has kept just the last values and yields a gist.
    QTest::newRow("an earlier bad value replaced") << QByteArray(R"({"id":1,"id":"14","files":{"f":5,"f":{"content":"ok"}},"description":2,"description":"d"})") << true << false;
    QTest::newRow("byte order mark and whitespace") << QByteArray("\xEF\xBB\xBF \n{ \"id\" : \"15\" ,\"files\" : { } }\t") << true << true;

    // From here on both flags are false: decodeGist must repeat the reference message exactly,
    // while the tree need only end in some error.
    QTest::newRow("id missing") << QByteArray(R"({"description":"KR-1"})") << false << false;
    QTest::newRow("id a number") << QByteArray(R"({"id":7})") << false << false;
    QTest::newRow("description a number") << QByteArray(R"({"id":"1","description":5})") << false << false;
    QTest::newRow("files an array") << QByteArray(R"({"id":"1","files":[]})") << false << false;
    QTest::newRow("file a string") << QByteArray(R"({"id":"1","files":{"a":"x"}})") << false << false;
    QTest::newRow("content an object") << QByteArray(R"({"id":"1","files":{"a":{"content":{}}}})") << false << false;
    QTest::newRow("bad Base64") << QByteArray(R"({"id":"1","files":{"e":{"content":"*","encoding":"base64"}}})") << false << false;
    // The reverse of the replaced bad value above: a good first id doesn't rescue a bad last one.
    QTest::newRow("a repeated name's last value bad") << QByteArray(R"({"id":"1","id":true})") << false << false;
    QTest::newRow("an array") << QByteArray(R"([{"id":"1"}])") << false << false;
    QTest::newRow("HTML") << QByteArray("<html>busy</html>") << false << false;
    QTest::newRow("cut short") << QByteArray(R"({"id":"1","files":{"a":{"content":"x)") << false << false;
    QTest::newRow("bad UTF-8 in content") << QByteArray("{\"id\":\"1\",\"files\":{\"a\":{\"content\":\"\xFF\"}}}") << false << false;
    QTest::newRow("garbage after") << QByteArray(R"({"id":"1"}{})") << false << false;
}

void TestStorageGistJson::singleGist()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(bool, byTree);
    const QString theirs = outcome([&] { return qtGist(body); });
    // Pins the reference itself to the row's flag; otherwise a row meant to be valid would pass
    // when both sides refuse it alike.
    QCOMPARE(theirs.startsWith(u"ok: "), valid);
    // What users get: the same gist or the same message.
    QCOMPARE(outcome([&] { return VaultStorage::decodeGist(body); }), theirs);
    // A valid body is read by the tree itself, not by falling back to QJsonDocument.
    const QString tree = outcome([&] {
        // Goes straight to the reader and Gist::fromJson, around decodeGist, so a fallback can't
        // hide a tree that fails.
        return Gist::fromJson(RecordsJson::readValue(body.constData(), body.size(), QStringLiteral("Gist")));
    });
    if (byTree)
        QCOMPARE(tree, theirs);
    else
        QVERIFY(tree.startsWith(u"error: "));
}

void TestStorageGistJson::gistList_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::newRow("empty") << QByteArray("[]") << true;
    // A file entry without content is valid in a list, and so is one with no raw_url either, like
    // a.txt.
    QTest::newRow("GitHub: no content") << QByteArray(R"([{"id":"1","description":"x","files":{"a.txt":{"filename":"a.txt","size":3}},"updated_at":"2024"},
        {"id":"2","description":"KR-933b5bde","files":{"kestrune-default.enc.json":{"raw_url":"http://h/r","size":9}}}])") << true;
    QTest::newRow("Gitee: content, escapes") << QByteArray(R"([{"id":"g1","description":"\u4e2d","files":{"kestrune-default.enc.json":{"content":"{\"v\":\"\u00e9\"}"}}},
        {"id":"g2","description":null,"files":{"n":null}}])") << true;
    QTest::newRow("element not an object") << QByteArray(R"([{"id":"1"},3])") << false;
    // One element without an id refuses the whole list, even though the element before it is good.
    QTest::newRow("element without id") << QByteArray(R"([{"id":"1"},{"description":"KR-933b5bde","files":{}}])") << false;
    QTest::newRow("an object") << QByteArray(R"({"id":"1"})") << false;
    QTest::newRow("cut short") << QByteArray(R"([{"id":"1"},)") << false;
}

void TestStorageGistJson::gistList()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    const QString theirs = outcome([&] { return qtGistList(body); });
    const QString ours = outcome([&] { return VaultStorage::decodeGistList(body); });
    // The flag is checked on the decoder's side here; the equality below then holds the reference
    // to it too.
    QCOMPARE(ours.startsWith(u"ok: "), valid);
    QCOMPARE(ours, theirs);
}

// A vault-sized answer: megabytes of content with the escapes an envelope has, read whole.
void TestStorageGistJson::largeContent()
{
    QString content = QStringLiteral("{\"ciphertext\":\"");
    // 200000 pieces of 36 characters make 7.2 million characters.
    for (int i = 0; i < 200000; ++i)
        content += QStringLiteral("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=");
    content += QStringLiteral("\",\"note\":\"\u5e93\\n\"}");
    QJsonObject file {{QStringLiteral("content"), content}};
    QJsonObject files {{QStringLiteral("a.txt"), QJsonObject {{QStringLiteral("content"), QStringLiteral("x")}}},
                       {QString::fromLatin1(kVaultFile), file}};
    // toJson escapes each quote and backslash of content again, so the reader has to undo one
    // layer and leave the inner one standing.
    const QByteArray body = QJsonDocument(QJsonObject {{QStringLiteral("id"), QStringLiteral("big")},
                                                       {QStringLiteral("files"), files}})
                                .toJson(QJsonDocument::Compact);
    const Gist g = VaultStorage::decodeGist(body);
    // Compared with the string put in, not just with the other reader, so a mistake common to both
    // would still show.
    QCOMPARE(g.files->value(QString::fromLatin1(kVaultFile)).content.value_or(QString()), content);
    QCOMPARE(describe(g), describe(qtGist(body)));
}

// Runs the slots under a QCoreApplication, with no display needed. The .moc include has to follow
// the class because Q_OBJECT is used in a .cpp file.
QTEST_GUILESS_MAIN(TestStorageGistJson)
#include "test_storage_gist_json.moc"
