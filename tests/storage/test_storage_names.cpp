/*
 * Pins down the pure, offline part of the storage client: how a StorageConfig becomes a root
 * address, request URL, file name, tag and headers, how response statuses become error messages,
 * and how gist JSON is decoded. Most tests are table-driven: a data slot fills rows with an input
 * and its expected result, and the slot of the same name fetches one row and compares it with a
 * VaultStorage call. Decoding, user agent and request settings are checked directly instead.
 * Nothing here sends a request, so the tests share no state and can run in any order.
 */
#include "Errors.h"
#include "HttpClient.h"
#include "GistStorage.h"

#include <QJsonDocument>
#include <QtTest>

using Headers = HeaderMap;
// Lets a QTest column hold an optional gist, which the gistFileName table needs for its row
// without a gist.
Q_DECLARE_METATYPE(std::optional<Gist>)

class TestStorageNames : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds these slots by name: a slot ending in _data runs once to build the table, then
    // its partner runs once for each row. Rename both together, or the test loses its rows.
    void apiBase_data();
    void apiBase();
    void makeURL_data();
    void makeURL();
    void makeURLRefusesWhatIsNoHttpAddress_data();
    void makeURLRefusesWhatIsNoHttpAddress();
    void fileName_data();
    void fileName();
    void vaultTag_data();
    void vaultTag();
    void gistFileName_data();
    void gistFileName();
    void authHeaders_data();
    void authHeaders();
    void parseHeaders_data();
    void parseHeaders();
    void check_data();
    void check();
    // The slots from here on have no _data partner, so each runs exactly once.
    void gistDecoding();
    void userAgent();
    void requestSettings();
};

namespace {

// Sets only the provider; the roots and tokens keep the defaults of StorageConfig, so a test that
// depends on one must set it.
StorageConfig withProvider(const QString& provider)
{
    StorageConfig c;
    c.provider = provider;
    return c;
}

// The files member is set even for an empty list of names, unlike in a default Gist. The map sorts
// the names and merges duplicates, so the order of the argument does not matter.
Gist gistWithFiles(const QStringList& names)
{
    Gist g;
    g.id = QStringLiteral("1");
    QMap<QString, GistFile> files;
    for (const QString& n : names)
        files.insert(n, GistFile {QStringLiteral("x"), false, {}});
    g.files = files;
    return g;
}

} // namespace

void TestStorageNames::apiBase_data()
{
    QTest::addColumn<StorageConfig>("cfg");
    QTest::addColumn<QString>("expected");

    // Each row copies the config when it is streamed in, so one variable can be changed and reused
    // for the next row.
    StorageConfig c = withProvider("gitea");
    c.gitea.api = "https://tea.example/api/v1///";
    QTest::newRow("gitea, three trailing slashes") << c << "https://tea.example/api/v1";
    c.gitea.api = "/";
    QTest::newRow("gitea, a single slash") << c << "";
    c.gitea.api = " https://tea.example/ ";
    // The root is not trimmed of blanks. The last character is a blank, not a slash, so the slash
    // before it stays as well.
    QTest::newRow("blanks stay") << c << " https://tea.example/ ";
    c = withProvider("gitee");
    c.gitee.api = "https://gitee.example/api/v5/";
    QTest::newRow("gitee uses its own root") << c << "https://gitee.example/api/v5";
    c = withProvider("http");
    c.github.api = "//https://gh.example//";
    QTest::newRow("http falls back to github's root") << c << "https://gh.example";
    // Provider names are case-sensitive: "Gitee" is not "gitee", so it takes the same fallback as
    // "http".
    c.provider = "Gitee";
    QTest::newRow("unknown provider uses github's root") << c << "https://gh.example";
}

void TestStorageNames::apiBase()
{
    QFETCH(StorageConfig, cfg);
    QFETCH(QString, expected);
    QCOMPARE(VaultStorage::apiBase(cfg), expected);
}

void TestStorageNames::makeURL_data()
{
    QTest::addColumn<StorageConfig>("cfg");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("extra"); // "-" for none
    QTest::addColumn<QString>("expected");

    StorageConfig gh = withProvider("github");
    gh.github.api = "https://api.github.example/";
    gh.github.token = "ghp_secret";
    // The root ends in a slash and the path begins with one; the expected address has a single
    // slash between them, because the root is trimmed first.
    QTest::newRow("github list") << gh << "/gists" << "per_page=100" << "https://api.github.example/gists?per_page=100";
    QTest::newRow("github gist, token never in the address") << gh << "/gists/abc" << "-" << "https://api.github.example/gists/abc";

    StorageConfig ge = withProvider("gitee");
    ge.gitee.api = "https://gitee.example/api/v5";
    ge.gitee.token = "tok";
    // Gitee takes its token as a query parameter, placed before the extra one. The authHeaders
    // rows show the other half: no Authorization header for Gitee.
    QTest::newRow("gitee list") << ge << "/gists" << "per_page=100"
                                << "https://gitee.example/api/v5/gists?access_token=tok&per_page=100";
    QTest::newRow("gitee gist") << ge << "/gists/abc" << "-" << "https://gitee.example/api/v5/gists/abc?access_token=tok";
    // Qt normalises %2D to "-", an equivalent unreserved character.
    ge.gitee.token = "a b+c-d";
    // A bare "+" in a query is often read as a blank, so it must go out as %2B and the blank
    // itself as %20.
    QTest::newRow("gitee token encoded") << ge << "/gists" << "-" << "https://gitee.example/api/v5/gists?access_token=a%20b%2Bc-d";
    ge.gitee.token = "a/b=c&d";
    // Left unescaped, the "&" would end the parameter and the server would see the token "a/b=c"
    // and a second parameter "d".
    QTest::newRow("gitee token reserved characters") << ge << "/gists" << "-"
                                                     << "https://gitee.example/api/v5/gists?access_token=a%2Fb%3Dc%26d";
    ge.gitee.token = "密钥9";
    // The letters are escaped as UTF-8 bytes, three for each: E5 AF 86 and E9 92 A5. The 9 after
    // %A5 is the plain digit of the token.
    QTest::newRow("gitee token non-Latin letters") << ge << "/gists" << "-"
                                                   << "https://gitee.example/api/v5/gists?access_token=%E5%AF%86%E9%92%A59";
    ge.gitee.token = "";
    QTest::newRow("gitee empty token") << ge << "/gists" << "per_page=100"
                                       << "https://gitee.example/api/v5/gists?access_token=&per_page=100";
    ge.gitee.api = "https://gitee.example/api/v5?lang=zh";
    ge.gitee.token = "t";
    // Path and parameters are appended as text. The root already holds a "?", so "/gists" lands
    // after "lang=zh" and the token is joined with "&" rather than a second "?".
    QTest::newRow("gitee root with a query") << ge << "/gists" << "per_page=100"
                                             << "https://gitee.example/api/v5?lang=zh/gists&access_token=t&per_page=100";

    StorageConfig ga = withProvider("gitea");
    ga.gitea.api = "http://127.0.0.1:3000/api/v1///";
    ga.gitea.token = "t";
    QTest::newRow("gitea list") << ga << "/gists" << "per_page=100" << "http://127.0.0.1:3000/api/v1/gists?per_page=100";
}

void TestStorageNames::makeURL()
{
    QFETCH(StorageConfig, cfg);
    QFETCH(QString, path);
    QFETCH(QString, extra);
    QFETCH(QString, expected);
    // The table cannot leave a cell out, so "-" stands for no extra query and is turned into
    // nullopt here.
    const QUrl url = VaultStorage::makeURL(cfg, path, extra == "-" ? std::nullopt : std::optional<QString>(extra));
    // The encoded form is compared because QUrl's readable form may decode escapes and hide the
    // differences these rows are about.
    QCOMPARE(QString::fromLatin1(url.toEncoded()), expected);
}

void TestStorageNames::makeURLRefusesWhatIsNoHttpAddress_data()
{
    QTest::addColumn<QString>("api");
    QTest::newRow("blank in host") << "https://exa mple.com";
    QTest::newRow("blank in path") << "https://example.com/api v5";
    QTest::newRow("no scheme") << "example.com";
    QTest::newRow("other scheme") << "ftp://example.com";
    QTest::newRow("no host") << "https:///";
    QTest::newRow("empty") << "";
}

void TestStorageNames::makeURLRefusesWhatIsNoHttpAddress()
{
    QFETCH(QString, api);
    for (const char* provider : {"github", "gitee", "gitea"}) {
        StorageConfig c = withProvider(provider);
        // All three roots get the bad address, so whichever one the provider selects is the one
        // under test.
        c.github.api = c.gitee.api = c.gitea.api = api;
        // Stays empty if makeURL does not throw, which then fails the prefix check below; the
        // provider is printed to tell which pass of the loop failed.
        QString message;
        try {
            VaultStorage::makeURL(c, "/gists", QStringLiteral("per_page=100"));
        } catch (const AppError& e) {
            message = e.message();
        }
        QVERIFY2(message.startsWith(QStringLiteral("Gist API 地址无效")), provider);
    }
}

void TestStorageNames::fileName_data()
{
    QTest::addColumn<QString>("vault");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default") << "default" << "kestrune-default.enc.json";
    // When filtering leaves nothing, the name falls back to "default", just as for an empty vault
    // name.
    QTest::newRow("only punctuation") << "!?.,/ " << "kestrune-default.enc.json";
    QTest::newRow("empty") << "" << "kestrune-default.enc.json";
    QTest::newRow("blanks and punctuation dropped") << "my vault!2" << "kestrune-myvault2.enc.json";
    QTest::newRow("hyphen and underscore kept") << "a-b_c.d" << "kestrune-a-b_cd.enc.json";
    QTest::newRow("Chinese letters stay") << "工作 库" << "kestrune-工作库.enc.json";
    // U+1D7D8 is a digit stored as two UTF-16 units. A filter looking at single units would see
    // two surrogates, neither a digit, and drop it; whole code points must be tested.
    QTest::newRow("symbols dropped, other digits kept") << QString::fromUtf8("x🔒\U0001D7D8") << QString::fromUtf8("kestrune-x\U0001D7D8.enc.json");
    QTest::newRow("at most 32") << QString(40, u'a') << "kestrune-" + QString(32, u'a') + ".enc.json";
    // "e" with a combining accent is one character: 33 of them keep 32, accents included.
    QString accented;
    // Builds 33 characters of two UTF-16 units each, 66 in all. Keeping 32 of them means keeping
    // 64 units, hence left(64) below; cutting at 32 units would keep only 16.
    for (int i = 0; i < 33; ++i)
        accented += QStringLiteral("e\u0301");
    QTest::newRow("32 user-perceived characters") << accented << "kestrune-" + accented.left(64) + ".enc.json";
}

void TestStorageNames::fileName()
{
    QFETCH(QString, vault);
    QFETCH(QString, expected);
    QCOMPARE(VaultStorage::fileName(vault), expected);
}

void TestStorageNames::vaultTag_data()
{
    QTest::addColumn<QString>("vault");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default") << "default" << "KR-933b5bde";
    QTest::newRow("empty") << "" << "KR-811c9dc5";
    QTest::newRow("a") << "a" << "KR-e40c292c";
    // Works out 32-bit FNV-1a independently: XOR each byte, then multiply, with quint32 wrapping
    // at 2^32. The bytes are the UTF-8 form of the letter, so hashing UTF-16 units would fail this
    // row. The hex digits are padded to eight, since a small hash would otherwise give a shorter
    // tag.
    QTest::newRow("UTF-8 bytes") << "库" << "KR-" + QString::number([] {
        quint32 h = 2166136261u;
        for (unsigned char b : QByteArray("\xe5\xba\x93")) {
            h ^= b;
            h *= 16777619u;
        }
        return h;
    }(), 16).rightJustified(8, u'0');
}

void TestStorageNames::vaultTag()
{
    QFETCH(QString, vault);
    QFETCH(QString, expected);
    QCOMPARE(VaultStorage::vaultTag(vault), expected);
}

void TestStorageNames::gistFileName_data()
{
    QTest::addColumn<std::optional<Gist>>("gist");
    QTest::addColumn<QString>("expected");
    const QString def = "kestrune-default.enc.json";
    // The explicit std::optional<Gist> is needed in each row: Qt Test checks that a streamed value
    // has exactly the type of its column.
    QTest::newRow("no gist") << std::optional<Gist>() << def;
    Gist bare;
    bare.id = "1";
    QTest::newRow("gist without files") << std::optional<Gist>(bare) << def;
    QTest::newRow("only another kind of file") << std::optional<Gist>(gistWithFiles({"notes.txt"})) << def;
    // "notes.txt" sorts first in the map but lacks the .enc.json ending, so it is passed over.
    QTest::newRow("another envelope file") << std::optional<Gist>(gistWithFiles({"notes.txt", "vault.enc.json"})) << "vault.enc.json";
    // "a.enc.json" sorts before the default name, so simply taking the first envelope file would
    // return the wrong one. The exact name has to be looked for first.
    QTest::newRow("exact name wins") << std::optional<Gist>(gistWithFiles({"a.enc.json", def})) << def;
}

void TestStorageNames::gistFileName()
{
    QFETCH(std::optional<Gist>, gist);
    QFETCH(QString, expected);
    QCOMPARE(VaultStorage::gistFileName(gist, "default"), expected);
}

void TestStorageNames::authHeaders_data()
{
    QTest::addColumn<StorageConfig>("cfg");
    QTest::addColumn<Headers>("expected");
    const Headers githubStyle {{"Authorization", "token t 1"}, {"Accept", "application/vnd.github+json"}};

    StorageConfig c = withProvider("gitee");
    // Both tokens are set to show that neither of them leaks into the headers when the provider is
    // Gitee.
    c.gitee.token = c.github.token = "x";
    QTest::newRow("gitee: Accept only, token or not") << c << Headers {{"Accept", "application/json"}};
    c = withProvider("github");
    // Without a token the whole map is empty: Accept is left out along with Authorization.
    QTest::newRow("github without token") << c << Headers {};
    c.github.token = "t 1";
    QTest::newRow("github with token") << c << githubStyle;
    c.provider = "http";
    QTest::newRow("any other value like github") << c << githubStyle;
    // The GitHub token is still "t 1" here, so an empty result proves that it is not borrowed for
    // Gitea. The next row reverses this, with only the Gitea token set.
    c.provider = "gitea";
    QTest::newRow("gitea uses its own token") << c << Headers {};
    c.gitea.token = "t 1";
    c.github.token.clear();
    QTest::newRow("gitea with token") << c << githubStyle;
}

void TestStorageNames::authHeaders()
{
    QFETCH(StorageConfig, cfg);
    QFETCH(Headers, expected);
    QCOMPARE(VaultStorage::authHeaders(cfg), expected);
}

void TestStorageNames::parseHeaders_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Headers>("expected");
    QTest::newRow("string and number") << R"({"X-Key":"abc","X-Count":42})"
                                       << Headers {{"X-Count", "42"}, {"X-Key", "abc"}};
    // Values become text: true and false turn into "1" and "0", null into an empty value, and
    // arrays and objects into compact JSON.
    QTest::newRow("booleans, fraction, null, nesting")
        << R"({"a":true,"b":false,"c":1.5,"d":null,"e":[1,"x"],"f":{"g":1}})"
        << Headers {{"a", "1"}, {"b", "0"}, {"c", "1.5"}, {"d", ""}, {"e", "[1,\"x\"]"}, {"f", "{\"g\":1}"}};
    QTest::newRow("names unchanged") << R"({"content-type":"text/plain"})" << Headers {{"content-type", "text/plain"}};
    // Anything but a JSON object at the top level gives no headers and raises no error.
    QTest::newRow("array") << R"([{"X":"1"}])" << Headers {};
    QTest::newRow("not JSON") << "X-Key: abc" << Headers {};
    QTest::newRow("empty") << "" << Headers {};
    QTest::newRow("empty object") << "{}" << Headers {};
    // Numbers beyond any integer type are written, never cast (found with UBSan).
    QTest::newRow("huge numbers") << R"({"X":1e300,"Y":-1e300,"Z":9007199254740993,"W":-42})"
                                  << Headers {{"W", "-42"}, {"X", "1e+300"}, {"Y", "-1e+300"}, {"Z", "9007199254740992"}};
}

void TestStorageNames::parseHeaders()
{
    QFETCH(QString, text);
    QFETCH(Headers, expected);
    QCOMPARE(VaultStorage::parseHeaders(text), expected);
}

void TestStorageNames::check_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("expected"); // empty: passes
    // The rows 199, 200, 299 and 300 mark both edges of the range that passes.
    QTest::newRow("200") << "github" << 200 << "x" << "";
    QTest::newRow("204") << "http" << 204 << "x" << "";
    QTest::newRow("299") << "gitee" << 299 << "x" << "";
    QTest::newRow("199") << "github" << 199 << "写入" << "写入失败：HTTP 199";
    QTest::newRow("300") << "github" << 300 << "写入" << "写入失败：HTTP 300";
    QTest::newRow("404 on the list") << "github" << 404 << "读取 Gist 列表" << "读取 Gist 列表失败：HTTP 404";
    QTest::newRow("500 on the list") << "gitee" << 500 << "读取 Gist 列表" << "读取 Gist 列表失败：HTTP 500";
    // The custom store's credentials are the user's own headers, not a gist token.
    QTest::newRow("401 http") << "http" << 401 << "读取" << "HTTP 存储拒绝访问：请检查自定义请求头中的凭据（HTTP 401）";
    QTest::newRow("403 http") << "http" << 403 << "写入" << "HTTP 存储拒绝访问：请检查自定义请求头中的凭据（HTTP 403）";
    QTest::newRow("401 gitea") << "gitea" << 401 << "读取 Gitea 文件" << "Gitea 令牌无效或缺少仓库权限（HTTP 401）";
    // Only 401 and 403 get the text specific to the provider; a 404 keeps the general form of
    // action, failure and status.
    QTest::newRow("404 gitea") << "gitea" << 404 << "读取 Gitea 用户" << "读取 Gitea 用户失败：HTTP 404";
    QTest::newRow("403 github") << "github" << 403 << "写入 Gist" << "Token无效或缺少gist 写入权限（HTTP 403）";
    QTest::newRow("403 gitee") << "gitee" << 403 << "写入 Gist" << "Gitee 私人令牌无效或缺少gists 和 user_info 权限（HTTP 403）";
    // Capitalised, the name matches no known provider and gets the GitHub wording.
    QTest::newRow("401 unknown provider") << "Gitee" << 401 << "x" << "Token无效或缺少gist 写入权限（HTTP 401）";
}

void TestStorageNames::check()
{
    QFETCH(QString, provider);
    QFETCH(int, status);
    QFETCH(QString, action);
    QFETCH(QString, expected);
    // An optional keeps "did not throw" apart from "threw with an empty message"; a plain string
    // would confuse the two.
    std::optional<QString> message;
    try {
        VaultStorage::check(status, withProvider(provider), action);
    } catch (const AppError& e) {
        message = e.message();
    }
    if (expected.isEmpty())
        QVERIFY(!message);
    else
        QCOMPARE(message.value_or("<passed>"), expected);
}

void TestStorageNames::gistDecoding()
{
    // Text that does not parse gives an empty object, which has no id and so would throw as well.
    // Keep these literals well-formed, or the checks below pass for the wrong reason.
    auto obj = [](const char* text) { return QJsonDocument::fromJson(text).object(); };
    QVERIFY_THROWS_EXCEPTION(DecodingError, Gist::fromJson(obj(R"({"description":"KR-1"})")));
    QVERIFY_THROWS_EXCEPTION(DecodingError, Gist::fromJson(obj(R"({"id":7})")));
    QVERIFY_THROWS_EXCEPTION(DecodingError, Gist::fromJson(obj(R"({"id":null})")));
    QVERIFY_THROWS_EXCEPTION(DecodingError, Gist::fromJson(obj(R"({"id":"1","description":5})")));
    QVERIFY_THROWS_EXCEPTION(DecodingError, Gist::fromJson(obj(R"({"id":"1","files":{"a":{"content":1}}})")));

    // A null description or file list counts as absent, and unknown members are ignored; only a
    // wrong type or a missing id is an error.
    const Gist bare = Gist::fromJson(obj(R"({"id":"1","description":null,"files":null,"extra":true})"));
    QCOMPARE(bare.id, "1");
    QVERIFY(!bare.description);
    QVERIFY(!bare.files);

    const Gist g = Gist::fromJson(obj(R"({"id":"2","description":"d","files":{
        "a":{"content":""},"b":{"size":3,"raw_url":"http://h/raw"},"c":{"content":"xy","truncated":true,"raw_url":"http://h/c"}}})"));
    QCOMPARE(g.description.value_or("?"), "d");
    QCOMPARE(g.files->size(), 3);
    QCOMPARE(g.files->value("a").content.value_or("<none>"), ""); // empty string is present
    QVERIFY(!g.files->value("b").content);
    QCOMPARE(g.files->value("b").rawUrl, "http://h/raw");
    QVERIFY(g.files->value("c").truncated);
    // Content sent as Base64 is decoded; null file entries are no files.
    const Gist encoded = Gist::fromJson(obj(R"({"id":"3","files":{"e":{"content":"5bqTIHg=","encoding":"base64"},"n":null}})"));
    QCOMPARE(encoded.files->keys(), QStringList {"e"});
    // "5bqTIHg=" decodes to the bytes E5 BA 93 20 78, which read as UTF-8 are the letter, a blank
    // and "x".
    QCOMPARE(encoded.files->value("e").content.value_or("<none>"), QStringLiteral("库 x"));
    // Bad Base64 must throw rather than decode to empty content, which would look like an empty
    // file.
    QVERIFY_THROWS_EXCEPTION(DecodingError, Gist::fromJson(obj(R"({"id":"4","files":{"e":{"content":"*","encoding":"base64"}}})")));
    QVERIFY(!g.files->value("a").truncated);
}

void TestStorageNames::userAgent()
{
    QCOMPARE(VaultStorage::userAgent(), QStringLiteral("Kestrune/" KR_VERSION));
    // The expected string above is built from the same macro, so this is the only check on the
    // form of the version itself.
    QVERIFY(QStringLiteral(KR_VERSION).contains(u'.'));
}

void TestStorageNames::requestSettings()
{
    // Two spellings of one header are passed on purpose. Header names ignore case, so they must
    // end up as one entry, with the JSON value and not text/plain.
    const QNetworkRequest request = HttpClient::makeRequest(
        QUrl("http://127.0.0.1:1/x"),
        {{"content-type", "text/plain"}, {"X-A", "1"}, {"Content-Type", "application/json; charset=utf-8"}});
    // In milliseconds, so one minute.
    QCOMPARE(request.transferTimeout(), 60000);
    QCOMPARE(request.rawHeader("User-Agent"), QByteArray("Kestrune/" KR_VERSION));
    // Compares order as well as names; User-Agent is there although the caller did not pass it.
    QCOMPARE(request.rawHeaderList(), (QList<QByteArray> {"User-Agent", "Content-Type", "X-A"}));
    QCOMPARE(request.rawHeader("content-type"), QByteArray("application/json; charset=utf-8"));
    // Only HTTP tokens may name a method or header.
    QVERIFY(HttpClient::isToken("PATCH"));
    QVERIFY(HttpClient::isToken("X-Custom_1"));
    // These fall outside the token grammar: on the wire a colon ends a header name, a blank
    // separates the parts of the request line, and CR LF ends the line.
    QVERIFY(!HttpClient::isToken(""));
    QVERIFY(!HttpClient::isToken("GET /"));
    QVERIFY(!HttpClient::isToken("X:Y"));
    QVERIFY(!HttpClient::isToken("A\r\nB"));
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc include must follow
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStorageNames)
#include "test_storage_names.moc"
