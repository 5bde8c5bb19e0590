// The gist client against a loopback GitHub and Gitee: reads and writes, the headers and
// bodies it sends, and the search for the vault's gist among others over the list's pages.
#include "Errors.h"
#include "GistFixture.h"

#include <QJsonArray>
#include <QtTest>

using testing::await;
using testing::errorOf;

// Each test puts gists into the loopback server, runs a read, a write or the lookup alone, and
// compares the result with the gists the server then holds and the request lines it recorded. The
// inherited init() runs before each test and each data row, so a test begins with a new server in
// GitHub mode that takes the token ghp_1. useGitee() switches mode and token together and has to
// come before the gitee() settings are used. The request list grows until clearRequests(), which
// separates the steps within one test.
class TestStorageGist : public GistFixture {
    Q_OBJECT
private slots:
    void githubCreateThenUpdate();
    void githubListNeedsTheToken();
    void githubTruncatedFileReadFromRawUrl();
    void githubSingleGistFailure();
    void giteeListWithContent();
    void giteeListWithoutContent();
    void giteeWrite();
    void giteeTokenTravelsEncoded();
    void lookup_data();
    void lookup();
    void lookupReadsAFullPage();
    void emptyContentIsAnEnvelope();
    void otherEnvelopeFileName();
    void writeBodyIsCompactJson();
    void listPages_data();
    void listPages();
    void failedPageIsNeverNone();
    void prefixMatchNeedsAnEnvelope_data();
    void prefixMatchNeedsAnEnvelope();
    void nullFileEntriesAreSkipped();

private:
    static std::optional<Gist> find(const StorageConfig& cfg) { return await(VaultStorage::findGist(cfg)); }
    // Headers the client chose, leaving out those the transport adds on its own.
    static QStringList chosenHeaders(const GistServer::Request& r)
    {
        // Names are in lower case because the loop compares them with the lower-cased header name.
        // The user agent is left out here and has its own check in verifyUserAgentEverywhere().
        static const QList<QByteArray> transport {"host", "content-length", "connection", "accept-encoding",
                                                  "accept-language", "user-agent"};
        QStringList out;
        for (const auto& [name, value] : r.headers) {
            if (!transport.contains(name.toLower()))
                out << QString::fromLatin1(name.toLower()) + u'=' + QString::fromUtf8(value);
        }
        out.sort();
        return out;
    }
    void verifyUserAgentEverywhere() const
    {
        // Without this the loop would pass on an empty request list and prove nothing.
        QVERIFY(!m_server->requests().isEmpty());
        // The header's values are compared with a list of one, so a second User-Agent on the same
        // request fails as well as a missing one.
        for (const auto& r : m_server->requests())
            QCOMPARE(r.headerValues("User-Agent"), QList<QByteArray> {"Kestrune/" KR_VERSION});
    }

    // A text the strict envelope reader accepts.
    const QString kSealed = QStringLiteral(
        R"({"v":1,"kdf":"PBKDF2-SHA256","iterations":600000,"salt":"AAAAAAAAAAAAAAAAAAAAAA==","iv":"AAAAAAAAAAAAAAAA","cipher":"AES-256-GCM","data":"AAAAAAAAAAAAAAAAAAAAAA=="})");
};

// Follows one vault through its life: the first write finds no gist and posts one, the second
// finds that gist and patches it, and the read asks for the list and then the gist.
void TestStorageGist::githubCreateThenUpdate()
{
    const StorageConfig cfg = github();
    write(cfg, kEnvelope);
    QCOMPARE(lines(), (QStringList {"GET /gists?per_page=100", "POST /gists"}));
    const auto list = m_server->requests().at(0);
    QCOMPARE(chosenHeaders(list), (QStringList {"accept=application/vnd.github+json", "authorization=token ghp_1",
                                                "x-github-api-version=2022-11-28"}));
    const auto post = m_server->requests().at(1);
    QCOMPARE(chosenHeaders(post), (QStringList {"accept=application/vnd.github+json", "authorization=token ghp_1",
                                                "content-type=application/json", "x-github-api-version=2022-11-28"}));
    QJsonObject body = post.json();
    QCOMPARE(body.keys(), (QStringList {"description", "files", "public"}));
    QCOMPARE(body.value("description").toString(), kTag);
    // Compared as a QJsonValue because toBool() would give false for a missing member too, and a
    // gist created without the member must not pass.
    QCOMPARE(body.value("public"), QJsonValue(false));
    QCOMPARE(body.value("files").toObject().keys(), QStringList {kFile});
    QCOMPARE(body.value("files").toObject().value(kFile).toObject(), (QJsonObject {{"content", kEnvelope}}));

    QCOMPARE(m_server->gists().size(), 1);
    const auto created = m_server->gists().first();
    QVERIFY(!created.isPublic);
    QCOMPARE(created.files.value(kFile), kEnvelope);

    m_server->clearRequests();
    const QString second = kEnvelope + QStringLiteral(" ");
    write(cfg, second);
    QCOMPARE(lines(), (QStringList {"GET /gists?per_page=100", "PATCH /gists/" + created.id}));
    body = m_server->requests().at(1).json();
    QCOMPARE(body.keys(), (QStringList {"description", "files"})); // no "public" on an update
    QCOMPARE(body.value("description").toString(), kTag);
    QCOMPARE(m_server->gists().size(), 1);
    QCOMPARE(m_server->gists().first().files.value(kFile), second);

    // The list carries no content: the gist itself is asked for, with the token.
    m_server->clearRequests();
    QCOMPARE(read(cfg).value_or("<none>"), second);
    QCOMPARE(lines(), (QStringList {"GET /gists?per_page=100", "GET /gists/" + created.id}));
    for (const auto& r : m_server->requests())
        QCOMPARE(r.header("Authorization").value_or(""), QByteArray("token ghp_1"));
    verifyUserAgentEverywhere();
}

// The same tag and file name exist twice, once in a stranger's public gist and once in the owner's
// private one, so the token alone decides which text is read.
void TestStorageGist::githubListNeedsTheToken()
{
    m_server->addGist(kTag, {{kFile, QStringLiteral("stranger's")}}, GistServer::kOtherOwner, true);
    m_server->addGist(QStringLiteral("notes"), {{"a.txt", "x"}}, GistServer::kOwner, false);
    m_server->addGist(kTag, {{kFile, kEnvelope}}, GistServer::kOwner, false);
    // Without the token the list is everybody's public gists: someone else's vault would be found.
    QCOMPARE(read(github(QString())).value_or("<none>"), QStringLiteral("stranger's"));
    QCOMPARE(read(github()).value_or("<none>"), kEnvelope);
}

// Reads a file that the gist's answer cuts short, which takes a third request, to the raw address:
// first on GitHub, then on Gitee, and last a short file that needs no such request.
void TestStorageGist::githubTruncatedFileReadFromRawUrl()
{
    // kEnvelope has 48 characters, so twenty copies make 960, far beyond this limit, while the
    // text "short" further down has 5 and stays under it.
    m_server->setTruncateAbove(16);
    const QString big = kEnvelope.repeated(20);
    const QString id = m_server->addGist(kTag, {{kFile, big}});
    QCOMPARE(read(github()).value_or("<none>"), big);
    QCOMPARE(lines(), (QStringList {"GET /gists?per_page=100", "GET /gists/" + id, "GET /raw/" + id + "/" + kFile}));
    QCOMPARE(m_server->requests().at(2).header("Authorization").value_or(""), QByteArray("token ghp_1"));

    // Gitee's token goes into the raw address the same way as into every other.
    useGitee();
    // With the text left out of the list, the client has to go on to the gist and from there to
    // the raw address.
    m_server->setListIncludesContent(false);
    m_server->clearGists();
    m_server->clearRequests();
    const QString giteeId = m_server->addGist(kTag, {{kFile, big}});
    QCOMPARE(read(gitee()).value_or("<none>"), big);
    QCOMPARE(lines().value(2), "GET /raw/" + giteeId + "/" + kFile + "?access_token=gt_1");
    m_server->setMode(GistServer::Mode::GitHub);
    m_server->setToken(QStringLiteral("ghp_1"));

    // Short files come whole from the gist itself.
    m_server->clearGists();
    m_server->clearRequests();
    m_server->addGist(kTag, {{kFile, QStringLiteral("short")}});
    QCOMPARE(read(github()).value_or("<none>"), QStringLiteral("short"));
    QCOMPARE(m_server->requests().size(), 2);
}

// The list still names the gist, and the request for the gist itself fails. That must surface as
// an error, since taking it for a missing vault would let a write create a second one.
void TestStorageGist::githubSingleGistFailure()
{
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    m_server->injectStatus("GET", "/gists/" + id, 404);
    QCOMPARE(errorOf<AppError>([&] { read(github()); }), QStringLiteral("读取 Gist失败：HTTP 404"));
}

void TestStorageGist::giteeListWithContent()
{
    useGitee();
    m_server->addGist(kTag, {{kFile, kEnvelope}});
    QCOMPARE(read(gitee()).value_or("<none>"), kEnvelope);
    QCOMPARE(lines(), (QStringList {"GET /api/v5/gists?access_token=gt_1&per_page=100"}));
    QCOMPARE(chosenHeaders(m_server->requests().first()), QStringList {}); // the token is in the address
    verifyUserAgentEverywhere();
}

void TestStorageGist::giteeListWithoutContent()
{
    useGitee();
    m_server->setListIncludesContent(false);
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    QCOMPARE(read(gitee()).value_or("<none>"), kEnvelope);
    QCOMPARE(lines(), (QStringList {"GET /api/v5/gists?access_token=gt_1&per_page=100",
                                    "GET /api/v5/gists/" + id + "?access_token=gt_1"}));
    QCOMPARE(chosenHeaders(m_server->requests().at(1)), QStringList {});

    m_server->clearRequests();
    m_server->injectStatus("GET", "/gists/" + id, 404);
    QCOMPARE(errorOf<AppError>([&] { read(gitee()); }), QStringLiteral("读取 Gitee Gist失败：HTTP 404"));
    QCOMPARE(m_server->requests().size(), 2);
}

void TestStorageGist::giteeWrite()
{
    useGitee();
    write(gitee(), kEnvelope);
    QCOMPARE(lines(), (QStringList {"GET /api/v5/gists?access_token=gt_1&per_page=100", "POST /api/v5/gists?access_token=gt_1"}));
    const auto post = m_server->requests().at(1);
    QCOMPARE(post.json().value("public"), QJsonValue(false));
    QCOMPARE(chosenHeaders(post), (QStringList {"accept=application/json", "content-type=application/json"}));
    const QString id = m_server->gists().first().id;

    m_server->clearRequests();
    write(gitee(), QStringLiteral("second"));
    QCOMPARE(lines().value(1), "PATCH /api/v5/gists/" + id + "?access_token=gt_1");
    const auto patch = m_server->requests().at(1);
    QCOMPARE(patch.json().keys(), (QStringList {"description", "files"})); // no "public" on a Gitee update
    QCOMPARE(chosenHeaders(patch), (QStringList {"accept=application/json", "content-type=application/json"}));
    QCOMPARE(m_server->gists().first().files.value(kFile), QStringLiteral("second"));
    verifyUserAgentEverywhere();
}

void TestStorageGist::giteeTokenTravelsEncoded()
{
    useGitee();
    // Characters that need care in a query: a bare plus, for one, is read as a space by form
    // decoding. The space becomes %20, the plus %2B, the slash %2F and the last character its
    // three UTF-8 bytes, %E5%AF%86.
    const QString token = QStringLiteral("a b+c-d/密");
    m_server->setToken(token);
    m_server->addGist(kTag, {{kFile, kEnvelope}});
    QCOMPARE(read(gitee(token)).value_or("<none>"), kEnvelope); // the server decoded the same token
    // Qt writes the unreserved "-" as itself; %2D and "-" mean the same to every server.
    QCOMPARE(m_server->requests().first().query, QStringLiteral("access_token=a%20b%2Bc-d%2F%E5%AF%86&per_page=100"));
}

// The rows fix the order of choice. A description that contains the vault's tag or its marker wins
// over an earlier one with the bare prefix; failing that, the first one that starts with KR- is
// taken. KR-1234abcd has the form of kTag, KR- and eight hex digits, and is passed over, while
// KR-zzz has not and is taken.
void TestStorageGist::lookup_data()
{
    QTest::addColumn<QStringList>("descriptions"); // list order; "<null>" for a null description
    QTest::addColumn<int>("expected");             // index, -1 for none

    QTest::newRow("empty list") << QStringList {} << -1;
    QTest::newRow("tag beats an earlier KR- prefix") << QStringList {"KR-other", "my KR-933b5bde vault"} << 1;
    QTest::newRow("marker beats an earlier KR- prefix") << QStringList {"KR-other", "Kestrune:default"} << 1;
    QTest::newRow("marker inside") << QStringList {"notes", "old Kestrune:default copy"} << 1;
    QTest::newRow("first of two tagged") << QStringList {"KR-933b5bde", "KR-933b5bde"} << 0;
    QTest::newRow("no description never") << QStringList {"<null>", ""} << -1;
    QTest::newRow("prefix pass, first one") << QStringList {"notes", "KR-old", "KR-zzz"} << 1;
    QTest::newRow("prefix only at the start") << QStringList {"old KR-x", "x Kestrune:work"} << -1;
    // Another vault's tag or marker names that vault: never taken for this one.
    QTest::newRow("another vault's tag") << QStringList {"KR-1234abcd", "KR-zzz"} << 1;
    QTest::newRow("another vault's marker") << QStringList {"Kestrune:work"} << -1;
    QTest::newRow("case matters") << QStringList {"kr-933b5bde", "kestrune:default"} << -1;
}

void TestStorageGist::lookup()
{
    QFETCH(QStringList, descriptions);
    QFETCH(int, expected);
    QStringList ids;
    // With the row {KR-other, Kestrune:default} index 1 is stored first and index 0 second, so the
    // server lists them as 0, 1. Prepending each id keeps ids in the row's order, and the found
    // gist gives index 1.
    for (qsizetype i = descriptions.size() - 1; i >= 0; --i) { // newest is listed first
        const bool null = descriptions[i] == u"<null>";
        // Every gist holds a well-formed envelope, so a candidate found by prefix is not turned
        // down for its content and the description alone decides.
        const QString id = m_server->addGist(null ? QString() : descriptions[i], {{"f.enc.json", kSealed}});
        if (null)
            m_server->setDescriptionNull(id);
        ids.prepend(id);
    }
    const std::optional<Gist> found = find(github());
    QCOMPARE(found ? ids.indexOf(found->id) : -1, expected);
    QCOMPARE(lines().first(), QStringLiteral("GET /gists?per_page=100"));
}

void TestStorageGist::lookupReadsAFullPage()
{
    // The server's default page holds 30: the vault's gist at place 40 needs per_page=100.
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    for (int i = 0; i < 39; ++i)
        m_server->addGist(QStringLiteral("note %1").arg(i), {{"n.txt", "x"}});
    QCOMPARE(find(github()).value_or(Gist {}).id, id);
}

// An empty file is an answer and a missing one is not: the read has to return an empty text and
// not nullopt, or the caller would believe there is no vault yet.
void TestStorageGist::emptyContentIsAnEnvelope()
{
    useGitee();
    m_server->addGist(kTag, {{kFile, QString()}});
    const auto text = read(gitee());
    QVERIFY(text.has_value());
    QVERIFY(text->isEmpty());
    QCOMPARE(m_server->requests().size(), 1);

    m_server->setMode(GistServer::Mode::GitHub);
    m_server->setToken(QStringLiteral("ghp_1"));
    m_server->clearRequests();
    const auto fromGist = read(github());
    QCOMPARE(fromGist.value_or("<none>"), QString()); // also when taken from the single gist
    QCOMPARE(m_server->requests().size(), 2);
}

// The gist is recognised by its description, and its envelope by the .enc.json ending, here under
// a name other than the default. Writes keep that name, or the gist would end up with two
// envelopes.
void TestStorageGist::otherEnvelopeFileName()
{
    const QString id = m_server->addGist(QStringLiteral("Kestrune:default"), {{"notes.txt", "n"}, {"vault.enc.json", kEnvelope}});
    QCOMPARE(read(github()).value_or("<none>"), kEnvelope);
    m_server->clearRequests();
    write(github(), QStringLiteral("new"));
    const auto patch = m_server->requests().at(1);
    QCOMPARE(lines().at(1), "PATCH /gists/" + id);
    // Only the envelope is named in the update; files the body does not mention, such as
    // notes.txt, are left alone.
    QCOMPARE(patch.json().value("files").toObject().keys(), QStringList {"vault.enc.json"});
    QCOMPARE(patch.json().value("description").toString(), kTag); // rewritten to the tag
    QCOMPARE(m_server->gist(id)->files.value("vault.enc.json"), QStringLiteral("new"));
    // The name travels in the location: an update straight to the gist keeps it.
    const RemoteRead r = await(VaultStorage::readVersioned(github()));
    QCOMPARE(r.location, id + "/vault.enc.json");
    m_server->clearRequests();
    // Version and location come from the read just made. With them no list request is needed, and
    // the update goes to the gist directly.
    await(VaultStorage::writeVersioned(github(), QStringLiteral("newer"), r.version, r.location));
    QCOMPARE(lines(), QStringList {"PATCH /gists/" + id});
    QCOMPARE(m_server->requests().first().json().value("files").toObject().keys(), QStringList {"vault.enc.json"});
    QCOMPARE(m_server->gist(id)->files.value("vault.enc.json"), QStringLiteral("newer"));
    QVERIFY(!m_server->gist(id)->files.contains(kFile));

    // A gist without any envelope file has none to read.
    m_server->clearGists();
    m_server->addGist(kTag, {{"notes.txt", "n"}});
    QVERIFY(!read(github()).has_value());
}

// The request body is the compact JSON QJsonDocument would write, members in key
// order, whatever characters the content and an existing file's name hold; the
// text reads back unchanged.
void TestStorageGist::writeBodyIsCompactJson()
{
    QString content = QStringLiteral("{\"data\":\"a\\b/\u0001\t\n\u007f é 密 😀 ");
    content += QChar(0xD800); // a lone surrogate
    content += QString(70000, u'Z') + u'"';
    const auto expected = [&](const QString& file, bool withPublic) {
        QJsonObject body {{"description", kTag}, {"files", QJsonObject {{file, QJsonObject {{"content", content}}}}}};
        if (withPublic)
            body.insert("public", false);
        return QJsonDocument(body).toJson(QJsonDocument::Compact);
    };

    write(github(), content);
    QCOMPARE(m_server->requests().at(1).body, expected(kFile, true));
    QCOMPARE(read(github()).value_or("<none>"), content);

    useGitee();
    m_server->clearGists();
    // The name becomes a member key in the body, so it needs the same escaping as the text. Its
    // .enc.json ending is what makes it the envelope to update.
    const QString oddName = QStringLiteral("a\"b\\c\u0002 名.enc.json");
    m_server->addGist(kTag, {{oddName, QStringLiteral("old")}});
    m_server->clearRequests();
    write(gitee(), content);
    QCOMPARE(lines().size(), 2);
    QCOMPARE(m_server->requests().at(1).body, expected(oddName, false));
    // Gitee's list carries the content itself.
    m_server->clearRequests();
    QCOMPARE(read(gitee()).value_or("<none>"), content);
    QCOMPARE(lines().size(), 1);
}

// ---- paging, lookup, null files ----

void TestStorageGist::listPages_data()
{
    QTest::addColumn<bool>("gitee");
    QTest::addColumn<int>("others"); // gists newer than the vault's, listed before it
    QTest::addColumn<int>("pages");  // list requests until it is found
    // 99 newer gists put the vault at place 100, the last one on the first page.
    QTest::newRow("github, first page") << false << 99 << 1;
    QTest::newRow("github, third page") << false << 230 << 3;
    // 100 newer gists put it at place 101, the first one on the second page.
    QTest::newRow("gitee, second page") << true << 100 << 2;
    QTest::newRow("gitee, third page") << true << 250 << 3;
}

void TestStorageGist::listPages()
{
    QFETCH(bool, gitee);
    QFETCH(int, others);
    QFETCH(int, pages);
    if (gitee)
        useGitee();
    // The fetched bool hides the fixture's gitee(), hence the explicit this.
    const StorageConfig cfg = gitee ? this->gitee() : github();
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    for (int i = 0; i < others; ++i)
        m_server->addGist(QStringLiteral("note %1").arg(i), {{"n.txt", "x"}});
    QCOMPARE(find(cfg).value_or(Gist {}).id, id);
    QStringList listed = lines();
    QCOMPARE(listed.size(), pages);
    for (int page = 2; page <= pages; ++page)
        QVERIFY2(listed.at(page - 1).endsWith(QStringLiteral("per_page=100&page=%1").arg(page)), qPrintable(listed.at(page - 1)));

    // A write after a complete listing without the vault creates it; it never takes
    // "none" from the first page alone.
    m_server->clearGists();
    for (int i = 0; i < others; ++i)
        m_server->addGist(QStringLiteral("note %1").arg(i), {{"n.txt", "x"}});
    m_server->clearRequests();
    write(cfg, kEnvelope);
    // Rounds up to whole pages: 100 others give 199 / 100 = 1 and 230 give 329 / 100 = 3. An
    // exactly full page is therefore expected to be known as the last, without a request for an
    // empty one after it.
    const int fullPages = qMax(1, (others + 99) / 100);
    QCOMPARE(lines().size(), fullPages + 1);
    QVERIFY(lines().last().startsWith(QStringLiteral("POST ")));
}

// With 150 newer notes the vault is at place 151, on the second page, and that page fails. Taking
// the first page alone for the answer would create a second vault.
void TestStorageGist::failedPageIsNeverNone()
{
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    for (int i = 0; i < 150; ++i)
        m_server->addGist(QStringLiteral("note %1").arg(i), {{"n.txt", "x"}});
    m_server->injectStatus("GET", "/gists?per_page=100&page=2", 502);
    QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }), QStringLiteral("读取 Gist 列表失败：HTTP 502"));
    QCOMPARE(lines().size(), 2);                     // no write after the failed page
    QCOMPARE(m_server->gists().size(), 151);         // no second vault
    // The injected failure served one request, so the same list now reads to its end and the vault
    // is found.
    QCOMPARE(read(github()).value_or("<none>"), kEnvelope);
    Q_UNUSED(id);

    // A next page on another host would carry the token away: refused.
    m_server->clearRequests();
    // The page is a valid empty list, so a client that ignored the link would report no vault
    // instead of an error.
    m_server->injectResponse("GET", "/gists", 200, "[]", 1,
                             {{"Link", "<http://127.0.0.2:9/gists?page=2>; rel=\"next\""}});
    QVERIFY(errorOf<AppError>([&] { read(github()); }).contains(QStringLiteral("下一页")));
    QCOMPARE(lines().size(), 1);
}

void TestStorageGist::prefixMatchNeedsAnEnvelope_data()
{
    QTest::addColumn<QString>("content"); // of the "KR-…" gist's only file
    QTest::addColumn<bool>("taken");
    const QString envelope = QStringLiteral(
        R"({"v":1,"kdf":"PBKDF2-SHA256","iterations":600000,"salt":"AAAAAAAAAAAAAAAAAAAAAA==","iv":"AAAAAAAAAAAAAAAA","cipher":"AES-256-GCM","data":"AAAAAAAAAAAAAAAAAAAAAA=="})");
    QTest::newRow("tax scans") << QStringLiteral("scan-001.pdf base64…") << false;
    QTest::newRow("JSON, not an envelope") << QStringLiteral(R"({"v":1,"kdf":"x"})") << false;
    QTest::newRow("an envelope") << envelope << true;
}

// A description that merely begins with KR- may belong to something else, so the content decides.
// If it is an envelope, the write goes into that gist as a new kFile beside scans.json; if not, a
// second gist is created and this one stays as it was.
void TestStorageGist::prefixMatchNeedsAnEnvelope()
{
    QFETCH(QString, content);
    QFETCH(bool, taken);
    const QString id = m_server->addGist(QStringLiteral("KR-2023 tax scans"), {{"scans.json", content}});
    write(github(), QStringLiteral("new"));
    QCOMPARE(m_server->gist(id)->files.value("scans.json"), content); // never overwritten
    QCOMPARE(m_server->gist(id)->files.value(kFile, "<absent>"), taken ? QStringLiteral("new") : QStringLiteral("<absent>"));
    QCOMPARE(m_server->gists().size(), taken ? 1 : 2);
    // GitHub's list has no content: the candidate was read once to look at it.
    QVERIFY(lines().contains("GET /gists/" + id));
}

// A file entry may be null in place of an object. The read has to pass over it and still find the
// envelope, and fromJson() has to leave it out of the files it returns.
void TestStorageGist::nullFileEntriesAreSkipped()
{
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    m_server->addNullFile(id, QStringLiteral("gone.txt"));
    QCOMPARE(read(github()).value_or("<none>"), kEnvelope);
    const Gist g = Gist::fromJson(QJsonDocument::fromJson(R"({"id":"1","files":{"a":null,"b":{"content":"x"}}})").object());
    QCOMPARE(g.files->keys(), QStringList {"b"});
}

QTEST_GUILESS_MAIN(TestStorageGist)
#include "test_storage_gist.moc"
#include "moc_GistFixture.cpp"
