/*
 * Runs the gist-backed vault storage against a local HTTP server and checks both ends of an
 * exchange: the text, version or error that the caller gets, and the requests that the server
 * logged. A test usually seeds gists or injects an answer, calls VaultStorage through a blocking
 * helper, then compares the log and the stored gists. The server starts in GitHub mode with a
 * matching token before a test, and useGitee() switches that same server over. The configurations
 * take their address from the running server, so they can only be built once it has started.
 * Clearing the request log leaves the gists in place, which is why request indexes count from the
 * last clear.
 */
#include "Await.h"
#include "Errors.h"
#include "GistServer.h"
#include "HttpClient.h"
#include "LoopbackHttp.h"
#include "GistStorage.h"

#include <QJsonArray>
#include <QtTest>
#include <memory>

using testing::await;
using testing::errorOf;

// Qt Test runs the private slots as test cases, except that init() and cleanup() run around each
// one, and again around each row of a data-driven one. A slot whose name ends in _data supplies
// the rows for the slot of the same name without that ending.
class TestStorageGist : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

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
    void badToken();
    void failuresStopTheWrite();
    void undecodableAnswers();
    void missingOrInvalidApiSendsNothing();
    void transportError();
    void writeBodyIsCompactJson();
    void listPages_data();
    void listPages();
    void failedPageIsNeverNone();
    void prefixMatchNeedsAnEnvelope_data();
    void prefixMatchNeedsAnEnvelope();
    void nullFileEntriesAreSkipped();
    void rateLimits_data();
    void rateLimits();
    void writeRefusedWith404LacksTheScope();
    void writeMustBeConfirmed_data();
    void writeMustBeConfirmed();
    void tricklingAnswerMeetsTheDeadline();
    void credentialsStayOnTheOrigin();
    void giteeWriteIsConfirmed_data();
    void giteeWriteIsConfirmed();
    void giteeVersionFollowsTheContent();
    void versionedGistRoundTrips();
    void updateOfAGoneGist();
    void staleLocationFallsBackToTheSearch();

private:
    // The trailing slash is deliberate: the tests expect plain "/gists" paths, so the storage must
    // join root and path without doubling the slash. gitee() passes its root without one.
    StorageConfig github(const QString& token = QStringLiteral("ghp_1")) const
    {
        StorageConfig c;
        c.provider = QStringLiteral("github");
        c.github.api = m_server->baseUrl() + u'/';
        c.github.token = token;
        return c;
    }
    // The provider is left at its default here, unlike in github(), so the Gitee tests also depend
    // on that default choosing Gitee.
    StorageConfig gitee(const QString& token = QStringLiteral("gt_1")) const
    {
        StorageConfig c;
        c.gitee.api = m_server->baseUrl();
        c.gitee.token = token;
        return c;
    }
    // Mode and token change together, since the server would otherwise refuse the token that
    // gitee() sends by default. A test that goes back to GitHub has to restore both as well.
    void useGitee()
    {
        m_server->setMode(GistServer::Mode::Gitee);
        m_server->setToken(QStringLiteral("gt_1"));
    }
    // These helpers block until the asynchronous call is done and let its exception through, which
    // is what errorOf() catches in the failure tests.
    static std::optional<QString> read(const StorageConfig& cfg) { return await(VaultStorage::readEnvelope(cfg)); }
    static void write(const StorageConfig& cfg, const QString& text) { await(VaultStorage::writeEnvelope(cfg, text)); }
    static std::optional<Gist> find(const StorageConfig& cfg) { return await(VaultStorage::findGist(cfg)); }

    // "METHOD /path?query" of each request, in order.
    QStringList lines() const
    {
        QStringList out;
        // Path and query stay as they were sent, so percent-encoding and parameter order are part
        // of what the tests compare.
        for (const auto& r : m_server->requests())
            out << QString::fromLatin1(r.method) + u' ' + r.path + (r.query.isEmpty() ? QString() : u'?' + r.query);
        return out;
    }
    // Headers the client chose, leaving out those the transport adds on its own.
    static QStringList chosenHeaders(const GistServer::Request& r)
    {
        // Names here must be lower case, because the header name is lowered before the lookup.
        static const QList<QByteArray> transport {"host", "content-length", "connection", "accept-encoding",
                                                  "accept-language", "user-agent"};
        QStringList out;
        for (const auto& [name, value] : r.headers) {
            if (!transport.contains(name.toLower()))
                out << QString::fromLatin1(name.toLower()) + u'=' + QString::fromUtf8(value);
        }
        // Sorting makes the result independent of the order of sending, so expected lists are
        // written alphabetically.
        out.sort();
        return out;
    }
    // A failed check returns from this helper only and the calling test goes on, so the tests call
    // it as their last step.
    void verifyUserAgentEverywhere() const
    {
        QVERIFY(!m_server->requests().isEmpty());
        // The whole list of values is compared, so a request with a second User-Agent header fails
        // as well as one with none.
        for (const auto& r : m_server->requests())
            QCOMPARE(r.headerValues("User-Agent"), QList<QByteArray> {"Kestrune/" KR_VERSION});
    }

    std::unique_ptr<GistServer> m_server;
    // The default name of the envelope file. writeMustBeConfirmed_data() spells it out inside a
    // raw JSON literal, so both have to change together.
    const QString kFile = QStringLiteral("kestrune-default.enc.json");
    // The description that a write gives the vault's gist. The rows of lookup_data() and one
    // answer in undecodableAnswers() repeat it literally.
    const QString kTag = QStringLiteral("KR-933b5bde");
    // The escaped quote, the backslash and the non-ASCII character make a plain round trip
    // exercise JSON escaping and UTF-8. A gist found by its tag may hold any text, so this need
    // not pass the strict reader.
    const QString kEnvelope = QStringLiteral("{\"v\":1,\"kdf\":\"PBKDF2-SHA256\",\"data\":\"a\\\"b\\\\c 库\"}");
    // A text the strict envelope reader accepts.
    const QString kSealed = QStringLiteral(
        R"({"v":1,"kdf":"PBKDF2-SHA256","iterations":600000,"salt":"AAAAAAAAAAAAAAAAAAAAAA==","iv":"AAAAAAAAAAAAAAAA","cipher":"AES-256-GCM","data":"AAAAAAAAAAAAAAAAAAAAAA=="})");
};

void TestStorageGist::init()
{
    // A new server for each test or row means that no gist, injected answer or log entry carries
    // over.
    m_server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
    QVERIFY(m_server->start());
    m_server->setToken(QStringLiteral("ghp_1"));
}

void TestStorageGist::cleanup()
{
    m_server.reset();
}

void TestStorageGist::githubCreateThenUpdate()
{
    const StorageConfig cfg = github();
    write(cfg, kEnvelope);
    // The list has to come first: whether it holds the vault decides between POST and PATCH.
    QCOMPARE(lines(), (QStringList {"GET /gists?per_page=100", "POST /gists"}));
    const auto list = m_server->requests().at(0);
    QCOMPARE(chosenHeaders(list), (QStringList {"accept=application/vnd.github+json", "authorization=token ghp_1",
                                                "x-github-api-version=2022-11-28"}));
    const auto post = m_server->requests().at(1);
    QCOMPARE(chosenHeaders(post), (QStringList {"accept=application/vnd.github+json", "authorization=token ghp_1",
                                                "content-type=application/json", "x-github-api-version=2022-11-28"}));
    QJsonObject body = post.json();
    // QJsonObject returns its keys sorted, so this checks which members there are, not their order
    // on the wire.
    QCOMPARE(body.keys(), (QStringList {"description", "files", "public"}));
    QCOMPARE(body.value("description").toString(), kTag);
    QCOMPARE(body.value("public"), QJsonValue(false));
    QCOMPARE(body.value("files").toObject().keys(), QStringList {kFile});
    // Comparing the whole object also proves that the file entry has no member besides its
    // content.
    QCOMPARE(body.value("files").toObject().value(kFile).toObject(), (QJsonObject {{"content", kEnvelope}}));

    QCOMPARE(m_server->gists().size(), 1);
    const auto created = m_server->gists().first();
    QVERIFY(!created.isPublic);
    QCOMPARE(created.files.value(kFile), kEnvelope);

    m_server->clearRequests();
    // One added space is enough to tell the second text from the first, so the stored value shows
    // that the update took effect.
    const QString second = kEnvelope + QStringLiteral(" ");
    write(cfg, second);
    QCOMPARE(lines(), (QStringList {"GET /gists?per_page=100", "PATCH /gists/" + created.id}));
    body = m_server->requests().at(1).json();
    QCOMPARE(body.keys(), (QStringList {"description", "files"})); // no "public" on an update
    QCOMPARE(body.value("description").toString(), kTag);
    // The count must stay at one: a write that missed the existing gist would have created a
    // second vault.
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

void TestStorageGist::githubListNeedsTheToken()
{
    // Both this gist and the user's own carry the tag, so the description cannot tell them apart.
    // Only the owner's list, which needs the token, leaves the stranger's out.
    m_server->addGist(kTag, {{kFile, QStringLiteral("stranger's")}}, GistServer::kOtherOwner, true);
    m_server->addGist(QStringLiteral("notes"), {{"a.txt", "x"}}, GistServer::kOwner, false);
    m_server->addGist(kTag, {{kFile, kEnvelope}}, GistServer::kOwner, false);
    // Without the token the list is everybody's public gists: someone else's vault would be found.
    QCOMPARE(read(github(QString())).value_or("<none>"), QStringLiteral("stranger's"));
    QCOMPARE(read(github()).value_or("<none>"), kEnvelope);
}

void TestStorageGist::githubTruncatedFileReadFromRawUrl()
{
    // The limit of 16 lies between the two texts used below: twenty envelopes are far longer and
    // get cut, while "short" with its 5 characters comes whole.
    m_server->setTruncateAbove(16);
    const QString big = kEnvelope.repeated(20);
    const QString id = m_server->addGist(kTag, {{kFile, big}});
    QCOMPARE(read(github()).value_or("<none>"), big);
    // Three steps are needed: the list has no content, the gist has only the cut text, and the raw
    // address has all of it.
    QCOMPARE(lines(), (QStringList {"GET /gists?per_page=100", "GET /gists/" + id, "GET /raw/" + id + "/" + kFile}));
    QCOMPARE(m_server->requests().at(2).header("Authorization").value_or(""), QByteArray("token ghp_1"));

    // Gitee's token goes into the raw address the same way as into every other.
    useGitee();
    // Without content in the list Gitee also needs list, gist and raw address, which puts the raw
    // request at index 2 again.
    m_server->setListIncludesContent(false);
    m_server->clearGists();
    m_server->clearRequests();
    const QString giteeId = m_server->addGist(kTag, {{kFile, big}});
    QCOMPARE(read(gitee()).value_or("<none>"), big);
    // value(2) yields an empty string when there are fewer requests, so a missing one fails the
    // comparison instead of hitting an out-of-range assertion.
    QCOMPARE(lines().value(2), "GET /raw/" + giteeId + "/" + kFile + "?access_token=gt_1");
    m_server->setMode(GistServer::Mode::GitHub);
    m_server->setToken(QStringLiteral("ghp_1"));

    // Short files come whole from the gist itself.
    m_server->clearGists();
    m_server->clearRequests();
    m_server->addGist(kTag, {{kFile, QStringLiteral("short")}});
    QCOMPARE(read(github()).value_or("<none>"), QStringLiteral("short"));
    // List and gist only: a file that is not truncated must not cost a third request.
    QCOMPARE(m_server->requests().size(), 2);
}

void TestStorageGist::githubSingleGistFailure()
{
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    m_server->injectStatus("GET", "/gists/" + id, 404);
    // On a read, a 404 is reported as a plain failure with its status. A refused write turns the
    // same status into a message about the token's permission, see
    // writeRefusedWith404LacksTheScope().
    QCOMPARE(errorOf<AppError>([&] { read(github()); }), QStringLiteral("读取 Gist失败：HTTP 404"));
}

void TestStorageGist::giteeListWithContent()
{
    useGitee();
    m_server->addGist(kTag, {{kFile, kEnvelope}});
    QCOMPARE(read(gitee()).value_or("<none>"), kEnvelope);
    // A single request is enough, because the list entry already holds the file's text.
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
    // The path is given without the "/api/v5" prefix although Gitee requests carry it, so one form
    // of path serves both modes.
    m_server->injectStatus("GET", "/gists/" + id, 404);
    QCOMPARE(errorOf<AppError>([&] { read(gitee()); }), QStringLiteral("读取 Gitee Gist失败：HTTP 404"));
    // The list and the one failed read: the 404 is neither retried nor answered by another search.
    QCOMPARE(m_server->requests().size(), 2);
}

void TestStorageGist::giteeWrite()
{
    useGitee();
    write(gitee(), kEnvelope);
    // The token goes into the address of the POST too, so the chosen headers below contain no
    // authorization.
    QCOMPARE(lines(), (QStringList {"GET /api/v5/gists?access_token=gt_1&per_page=100", "POST /api/v5/gists?access_token=gt_1"}));
    const auto post = m_server->requests().at(1);
    QCOMPARE(post.json().value("public"), QJsonValue(false));
    QCOMPARE(chosenHeaders(post), (QStringList {"accept=application/json", "content-type=application/json"}));
    // Taken before the second write, so that the PATCH can be checked against the gist that the
    // first write created.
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
    // Each character tests one encoding rule. The space becomes %20, the plus %2B because a bare
    // plus may be read as a space, the slash %2F, and the last character its three UTF-8 bytes
    // %E5%AF%86.
    const QString token = QStringLiteral("a b+c-d/密");
    m_server->setToken(token);
    m_server->addGist(kTag, {{kFile, kEnvelope}});
    QCOMPARE(read(gitee(token)).value_or("<none>"), kEnvelope); // the server decoded the same token
    // Qt writes the unreserved "-" as itself; %2D and "-" mean the same to every server.
    QCOMPARE(m_server->requests().first().query, QStringLiteral("access_token=a%20b%2Bc-d%2F%E5%AF%86&per_page=100"));
}

void TestStorageGist::lookup_data()
{
    // The rows pin a search in two passes. The tag or the marker wins anywhere in a description,
    // and only if no gist has either does the first description starting with "KR-" count. So
    // "KR-other" at index 0 loses to "my KR-933b5bde vault" at index 1.
    QTest::addColumn<QStringList>("descriptions"); // list order; "<null>" for a null description
    QTest::addColumn<int>("expected");             // index, -1 for none

    QTest::newRow("empty list") << QStringList {} << -1;
    QTest::newRow("tag beats an earlier KR- prefix") << QStringList {"KR-other", "my KR-933b5bde vault"} << 1;
    QTest::newRow("marker beats an earlier KR- prefix") << QStringList {"KR-other", "Kestrune:default"} << 1;
    QTest::newRow("marker inside") << QStringList {"notes", "old Kestrune:default copy"} << 1;
    QTest::newRow("first of two tagged") << QStringList {"KR-933b5bde", "KR-933b5bde"} << 0;
    // A null and an empty description are separate cases in JSON, and neither may match in either
    // pass.
    QTest::newRow("no description never") << QStringList {"<null>", ""} << -1;
    QTest::newRow("prefix pass, first one") << QStringList {"notes", "KR-old", "KR-zzz"} << 1;
    QTest::newRow("prefix only at the start") << QStringList {"old KR-x", "x Kestrune:work"} << -1;
    // Another vault's tag or marker names that vault: never taken for this one.
    QTest::newRow("another vault's tag") << QStringList {"KR-1234abcd", "KR-zzz"} << 1;
    // This is the only gist in the row, so -1 shows that a marker with another name does not even
    // serve as a last resort.
    QTest::newRow("another vault's marker") << QStringList {"Kestrune:work"} << -1;
    QTest::newRow("case matters") << QStringList {"kr-933b5bde", "kestrune:default"} << -1;
}

void TestStorageGist::lookup()
{
    QFETCH(QStringList, descriptions);
    QFETCH(int, expected);
    QStringList ids;
    // Adding from the back makes descriptions[0] the newest gist and so the first one listed.
    // Prepending the ids keeps both lists aligned: with two rows, index 1 is added first and index
    // 0 last, and ids ends up in the same order.
    for (qsizetype i = descriptions.size() - 1; i >= 0; --i) { // newest is listed first
        const bool null = descriptions[i] == u"<null>";
        // The content is a full envelope because a match by prefix alone is taken only if the file
        // holds one. With other text the prefix rows would find nothing.
        const QString id = m_server->addGist(null ? QString() : descriptions[i], {{"f.enc.json", kSealed}});
        if (null)
            m_server->setDescriptionNull(id);
        ids.prepend(id);
    }
    const std::optional<Gist> found = find(github());
    // The id is turned back into a position in the list, so a failure shows which description was
    // chosen.
    QCOMPARE(found ? ids.indexOf(found->id) : -1, expected);
    QCOMPARE(lines().first(), QStringLiteral("GET /gists?per_page=100"));
}

void TestStorageGist::lookupReadsAFullPage()
{
    // The server's default page holds 30: the vault's gist at place 40 needs per_page=100.
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    // Later gists are listed first, so these 39 push the vault from place 1 to place 40.
    for (int i = 0; i < 39; ++i)
        m_server->addGist(QStringLiteral("note %1").arg(i), {{"n.txt", "x"}});
    // The empty Gist turns a miss into a failed comparison of ids instead of an access to an empty
    // optional.
    QCOMPARE(find(github()).value_or(Gist {}).id, id);
}

void TestStorageGist::emptyContentIsAnEnvelope()
{
    useGitee();
    m_server->addGist(kTag, {{kFile, QString()}});
    const auto text = read(gitee());
    // An empty file is a vault with empty text, which differs from no vault at all. If the two
    // were mixed up, a caller would believe that nothing is stored.
    QVERIFY(text.has_value());
    QVERIFY(text->isEmpty());
    // Empty content in the list counts as content that is present, so the gist is not fetched a
    // second time to look for it.
    QCOMPARE(m_server->requests().size(), 1);

    // The gist stays on the server through the change of mode, so the same empty file is now read
    // by the other route.
    m_server->setMode(GistServer::Mode::GitHub);
    m_server->setToken(QStringLiteral("ghp_1"));
    m_server->clearRequests();
    const auto fromGist = read(github());
    QCOMPARE(fromGist.value_or("<none>"), QString()); // also when taken from the single gist
    QCOMPARE(m_server->requests().size(), 2);
}

void TestStorageGist::otherEnvelopeFileName()
{
    // The gist lacks the default file name, so the envelope has to be picked by its ".enc.json"
    // ending, past a text file that comes first.
    const QString id = m_server->addGist(QStringLiteral("Kestrune:default"), {{"notes.txt", "n"}, {"vault.enc.json", kEnvelope}});
    QCOMPARE(read(github()).value_or("<none>"), kEnvelope);
    m_server->clearRequests();
    write(github(), QStringLiteral("new"));
    const auto patch = m_server->requests().at(1);
    QCOMPARE(lines().at(1), "PATCH /gists/" + id);
    // The update goes to the name found in the gist. Writing to the default name would leave two
    // envelope files side by side, an old and a new one.
    QCOMPARE(patch.json().value("files").toObject().keys(), QStringList {"vault.enc.json"});
    QCOMPARE(patch.json().value("description").toString(), kTag); // rewritten to the tag
    QCOMPARE(m_server->gist(id)->files.value("vault.enc.json"), QStringLiteral("new"));
    // The name travels in the location: an update straight to the gist keeps it.
    const RemoteRead r = await(VaultStorage::readVersioned(github()));
    // The location is the gist id, a slash and the file name when the name is not the default. For
    // the default name it is the bare id, as versionedGistRoundTrips() checks.
    QCOMPARE(r.location, id + "/vault.enc.json");
    m_server->clearRequests();
    await(VaultStorage::writeVersioned(github(), QStringLiteral("newer"), r.version, r.location));
    QCOMPARE(lines(), QStringList {"PATCH /gists/" + id});
    QCOMPARE(m_server->requests().first().json().value("files").toObject().keys(), QStringList {"vault.enc.json"});
    QCOMPARE(m_server->gist(id)->files.value("vault.enc.json"), QStringLiteral("newer"));
    QVERIFY(!m_server->gist(id)->files.contains(kFile));

    // A gist without any envelope file has none to read.
    m_server->clearGists();
    m_server->addGist(kTag, {{"notes.txt", "n"}});
    // The tag matches, yet the result is "none" and not an error or the text of notes.txt.
    QVERIFY(!read(github()).has_value());
}

void TestStorageGist::badToken()
{
    m_server->addGist(kTag, {{kFile, kEnvelope}});
    const QString githubMessage = QStringLiteral("Token无效或缺少gist 写入权限（HTTP 401）");
    QCOMPARE(errorOf<AppError>([&] { read(github("wrong")); }), githubMessage);
    m_server->clearRequests();
    QCOMPARE(errorOf<AppError>([&] { write(github("wrong"), kEnvelope); }), githubMessage);
    // The write fails at the list, so the envelope is not sent with a token that was refused.
    QCOMPARE(lines(), QStringList {"GET /gists?per_page=100"});

    useGitee();
    QCOMPARE(errorOf<AppError>([&] { read(gitee("wrong")); }),
             QStringLiteral("Gitee 私人令牌无效或缺少gists 和 user_info 权限（HTTP 401）"));
    // An empty Gitee token is refused like a wrong one, while GitHub answers a request without a
    // token with the public list, see githubListNeedsTheToken().
    QCOMPARE(errorOf<AppError>([&] { read(gitee(QString())); }),
             QStringLiteral("Gitee 私人令牌无效或缺少gists 和 user_info 权限（HTTP 401）"));
}

void TestStorageGist::failuresStopTheWrite()
{
    // A failed list must not pass for an empty one, or the write would create a second vault next
    // to one it could not see.
    m_server->injectStatus("GET", "/gists", 500);
    QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }), QStringLiteral("读取 Gist 列表失败：HTTP 500"));
    QCOMPARE(lines(), QStringList {"GET /gists?per_page=100"});
    QVERIFY(m_server->gists().isEmpty());

    // The 500 above was used up by one request, so the list succeeds here with no gists and the
    // write gets as far as its POST.
    m_server->injectStatus("POST", "/gists", 422);
    QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }), QStringLiteral("写入 Gist失败：HTTP 422"));
    m_server->injectStatus("GET", "/gists", 404);
    QCOMPARE(errorOf<AppError>([&] { read(github()); }), QStringLiteral("读取 Gist 列表失败：HTTP 404"));
}

void TestStorageGist::undecodableAnswers()
{
    // The last argument lets the injected answer serve two requests, the list of the read and the
    // list of the write below.
    m_server->injectResponse("GET", "/gists", 200, "<html>busy</html>", 2);
    QVERIFY(errorOf<DecodingError>([&] { read(github()); }).contains(u"JSON"));
    // errorOf() returns "<no error>" if nothing was thrown. Comparing against it asserts that
    // decoding failed without fixing the wording.
    QVERIFY(errorOf<DecodingError>([&] { write(github(), kEnvelope); }) != QStringLiteral("<no error>"));
    QCOMPARE(m_server->requests().size(), 2); // the write stopped after the list

    // The description matches but the entry has no id, without which the gist could be neither
    // read nor updated. The error has to name the missing member.
    m_server->injectResponse("GET", "/gists", 200, R"([{"description":"KR-933b5bde","files":{}}])");
    QVERIFY(errorOf<DecodingError>([&] { read(github()); }).contains(u"id"));
    // This is valid JSON of the wrong shape: an object where the list must be an array.
    m_server->injectResponse("GET", "/gists", 200, R"({"id":"1"})");
    QVERIFY(errorOf<DecodingError>([&] { read(github()); }) != QStringLiteral("<no error>"));

    // From here on the list is good and the answer for the single gist is cut off, so the error
    // comes from the second request.
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    m_server->injectResponse("GET", "/gists/" + id, 200, "{");
    QVERIFY(errorOf<DecodingError>([&] { read(github()); }) != QStringLiteral("<no error>"));
}

void TestStorageGist::missingOrInvalidApiSendsNothing()
{
    // A root made only of slashes counts as empty, so it gets the request to configure an address
    // and not the message about an invalid one.
    for (const QString& api : {QString(), QStringLiteral("///")}) {
        StorageConfig cfg = github();
        cfg.github.api = api;
        QCOMPARE(errorOf<AppError>([&] { read(cfg); }), QStringLiteral("请先配置 Gist API 地址"));
        QCOMPARE(errorOf<AppError>([&] { write(cfg, kEnvelope); }), QStringLiteral("请先配置 Gist API 地址"));
        StorageConfig g = gitee();
        g.gitee.api = api;
        QCOMPARE(errorOf<AppError>([&] { read(g); }), QStringLiteral("请先配置 Gist API 地址"));
    }
    // A root on the live server that cannot form an address: refused before sending.
    StorageConfig cfg = github();
    // The space makes the root invalid. Only the start of the message is compared below, since
    // more text may follow it.
    cfg.github.api = m_server->baseUrl() + QStringLiteral("/api v3");
    QVERIFY(errorOf<AppError>([&] { read(cfg); }).startsWith(QStringLiteral("Gist API 地址无效")));
    QVERIFY(errorOf<AppError>([&] { write(cfg, kEnvelope); }).startsWith(QStringLiteral("Gist API 地址无效")));
    QVERIFY(m_server->requests().isEmpty());
}

void TestStorageGist::transportError()
{
    QString api;
    {
        // Starting a server and letting it go out of scope yields an address that was real a
        // moment ago and has no listener now. The string is copied out first because it must
        // outlive the server.
        GistServer gone;
        QVERIFY(gone.start());
        api = gone.baseUrl();
    }
    StorageConfig cfg = github();
    cfg.github.api = api;
    QVERIFY(errorOf<TransportError>([&] { read(cfg); }).startsWith(QStringLiteral("无法连接服务器")));
    QVERIFY(errorOf<TransportError>([&] { write(cfg, kEnvelope); }).startsWith(QStringLiteral("无法连接服务器")));
}


// The request body is the compact JSON QJsonDocument would write, members in key
// order, whatever characters the content and an existing file's name hold; the
// text reads back unchanged.
void TestStorageGist::writeBodyIsCompactJson()
{
    // The mix covers what a JSON writer treats differently: quote, backslash, slash, control
    // characters with and without a short escape, DEL, and characters of two, three and four UTF-8
    // bytes.
    QString content = QStringLiteral("{\"data\":\"a\\b/\u0001\t\n\u007f é 密 😀 ");
    content += QChar(0xD800); // a lone surrogate
    // The run of 70000 plain characters is longer than 65536, and the quote after it checks that
    // escaping still works behind such a run.
    content += QString(70000, u'Z') + u'"';
    // QJsonObject sorts its members, so the expected bytes hold description, files and public in
    // that order. The flag is set for a creation only, because an update leaves "public" out.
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
    // The name needs escaping as an object key, yet it still ends in ".enc.json", so it is
    // recognised as the envelope file and kept by the update.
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
    // The vault is the oldest gist and comes last, so its page follows from the count. With 99
    // others it is entry 100 and still on page 1, with 100 it is entry 101 on page 2, and with 230
    // it is entry 231 on page 3.
    QTest::addColumn<bool>("gitee");
    QTest::addColumn<int>("others"); // gists newer than the vault's, listed before it
    QTest::addColumn<int>("pages");  // list requests until it is found
    QTest::newRow("github, first page") << false << 99 << 1;
    QTest::newRow("github, third page") << false << 230 << 3;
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
    // The fetched bool named gitee hides the member function, so the call needs this->.
    const StorageConfig cfg = gitee ? this->gitee() : github();
    // Added before the others, so that it is the oldest and ends up behind all of them in the
    // list.
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    for (int i = 0; i < others; ++i)
        m_server->addGist(QStringLiteral("note %1").arg(i), {{"n.txt", "x"}});
    QCOMPARE(find(cfg).value_or(Gist {}).id, id);
    QStringList listed = lines();
    QCOMPARE(listed.size(), pages);
    // Pages count from 1 and the list from 0, so page 2 is at index 1. The first request has no
    // page parameter and is left out of this check.
    for (int page = 2; page <= pages; ++page)
        QVERIFY2(listed.at(page - 1).endsWith(QStringLiteral("per_page=100&page=%1").arg(page)), qPrintable(listed.at(page - 1)));

    // A write after a complete listing without the vault creates it; it never takes
    // "none" from the first page alone.
    m_server->clearGists();
    for (int i = 0; i < others; ++i)
        m_server->addGist(QStringLiteral("note %1").arg(i), {{"n.txt", "x"}});
    m_server->clearRequests();
    write(cfg, kEnvelope);
    // Rounds up to whole pages: 230 others give 329 / 100 = 3, and 100 give 199 / 100 = 1. An
    // exactly full last page must therefore not cause a request for an empty one. The added 1
    // below is the POST.
    const int fullPages = qMax(1, (others + 99) / 100);
    QCOMPARE(lines().size(), fullPages + 1);
    QVERIFY(lines().last().startsWith(QStringLiteral("POST ")));
}

void TestStorageGist::failedPageIsNeverNone()
{
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    // With 150 newer gists the vault is entry 151, on page 2, the page that fails.
    for (int i = 0; i < 150; ++i)
        m_server->addGist(QStringLiteral("note %1").arg(i), {{"n.txt", "x"}});
    // The query is part of the injected path, so page 1 still succeeds and the failure comes in
    // the middle of the listing.
    m_server->injectStatus("GET", "/gists?per_page=100&page=2", 502);
    QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }), QStringLiteral("读取 Gist 列表失败：HTTP 502"));
    QCOMPARE(lines().size(), 2);                     // no write after the failed page
    QCOMPARE(m_server->gists().size(), 151);         // no second vault
    // The injected 502 has been used up, so the same search now reaches page 2 and finds the vault
    // that was there all along.
    QCOMPARE(read(github()).value_or("<none>"), kEnvelope);
    Q_UNUSED(id);

    // A next page on another host would carry the token away: refused.
    m_server->clearRequests();
    // The next page comes from the server's Link header, so its host has to be checked before the
    // token goes there. The empty first page leaves that link as the only way on.
    m_server->injectResponse("GET", "/gists", 200, "[]", 1,
                             {{"Link", "<http://127.0.0.2:9/gists?page=2>; rel=\"next\""}});
    QVERIFY(errorOf<AppError>([&] { read(github()); }).contains(QStringLiteral("下一页")));
    // Only the first page was requested: the read ends with an error and does not settle for
    // "none".
    QCOMPARE(lines().size(), 1);
}

void TestStorageGist::prefixMatchNeedsAnEnvelope_data()
{
    QTest::addColumn<QString>("content"); // of the "KR-…" gist's only file
    QTest::addColumn<bool>("taken");
    const QString envelope = QStringLiteral(
        R"({"v":1,"kdf":"PBKDF2-SHA256","iterations":600000,"salt":"AAAAAAAAAAAAAAAAAAAAAA==","iv":"AAAAAAAAAAAAAAAA","cipher":"AES-256-GCM","data":"AAAAAAAAAAAAAAAAAAAAAA=="})");
    QTest::newRow("tax scans") << QStringLiteral("scan-001.pdf base64…") << false;
    // Valid JSON with some of the right members is still not enough: an envelope must be complete
    // to make a gist with a mere "KR-" prefix the vault.
    QTest::newRow("JSON, not an envelope") << QStringLiteral(R"({"v":1,"kdf":"x"})") << false;
    QTest::newRow("an envelope") << envelope << true;
}

void TestStorageGist::prefixMatchNeedsAnEnvelope()
{
    QFETCH(QString, content);
    QFETCH(bool, taken);
    // The description starts with "KR-" but has neither tag nor marker, so only the second pass
    // can match, and the content decides.
    const QString id = m_server->addGist(QStringLiteral("KR-2023 tax scans"), {{"scans.json", content}});
    write(github(), QStringLiteral("new"));
    QCOMPARE(m_server->gist(id)->files.value("scans.json"), content); // never overwritten
    // If the gist is taken, the new text goes into it as a file of its own beside scans.json, and
    // one gist remains. If not, it stays as it was and the write creates a second one.
    QCOMPARE(m_server->gist(id)->files.value(kFile, "<absent>"), taken ? QStringLiteral("new") : QStringLiteral("<absent>"));
    QCOMPARE(m_server->gists().size(), taken ? 1 : 2);
    // GitHub's list has no content: the candidate was read once to look at it.
    QVERIFY(lines().contains("GET /gists/" + id));
}

void TestStorageGist::nullFileEntriesAreSkipped()
{
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    // A null entry has no content to parse. It must neither fail the whole gist nor hide the
    // envelope file beside it.
    m_server->addNullFile(id, QStringLiteral("gone.txt"));
    QCOMPARE(read(github()).value_or("<none>"), kEnvelope);
    // The same rule at the level of the parser: of one null and one real entry, only the real one
    // is kept.
    const Gist g = Gist::fromJson(QJsonDocument::fromJson(R"({"id":"1","files":{"a":null,"b":{"content":"x"}}})").object());
    QCOMPARE(g.files->keys(), QStringList {"b"});
}

// ---- honest errors ----

void TestStorageGist::rateLimits_data()
{
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    QTest::addColumn<int>("status");
    // The alias is needed because the comma inside the pair type would split it into two macro
    // arguments.
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<QString>("expected");
    // The reset header holds an absolute time in seconds, so it is built from the current clock.
    // 600 seconds ahead must be reported as 10 minutes.
    const QByteArray soon = QByteArray::number(QDateTime::currentSecsSinceEpoch() + 600);
    QTest::newRow("403, none remaining") << 403 << Headers {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", soon}}
                                         << QStringLiteral("请求过于频繁，服务器暂时限制了访问，请在10 分钟后重试（HTTP 403）");
    // Retry-after is a span and not a point in time, so its 60 is reported directly as 60 seconds.
    QTest::newRow("403, retry-after") << 403 << Headers {{"retry-after", "60"}}
                                      << QStringLiteral("请求过于频繁，服务器暂时限制了访问，请在60 秒后重试（HTTP 403）");
    // A 429 means a limit even without headers. A 403 needs one of them as evidence, and otherwise
    // the token is blamed, as in the last row.
    QTest::newRow("429 without a time") << 429 << Headers {}
                                        << QStringLiteral("请求过于频繁，服务器暂时限制了访问，请在稍后重试（HTTP 429）");
    QTest::newRow("403 with quota left is the token") << 403 << Headers {{"x-ratelimit-remaining", "4999"}}
                                                      << QStringLiteral("Token无效或缺少gist 写入权限（HTTP 403）");
}

void TestStorageGist::rateLimits()
{
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    QFETCH(int, status);
    QFETCH(Headers, headers);
    QFETCH(QString, expected);
    m_server->injectResponse("GET", "/gists", status, R"({"message":"API rate limit exceeded"})", 1, headers);
    QString message = errorOf<AppError>([&] { read(github()); });
    // The reset time is computed against the clock: a second may pass.
    message.replace(QStringLiteral("在9 分钟后"), QStringLiteral("在10 分钟后"));
    QCOMPARE(message, expected);
}

void TestStorageGist::writeRefusedWith404LacksTheScope()
{
    // The list has just succeeded with this token, so a 404 on the POST cannot mean a wrong
    // address. It is reported as a missing permission to write.
    m_server->injectStatus("POST", "/gists", 404);
    QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }),
             QStringLiteral("令牌没有创建或修改 Gist 的权限（需要 gist 权限，HTTP 404）"));
}

void TestStorageGist::writeMustBeConfirmed_data()
{
    const QString unconfirmed = QStringLiteral("写入 Gist 未得到确认：服务器的回答中没有刚写入的文件");
    QTest::addColumn<QByteArray>("answer");
    // Applies only to the update that names the version it read. The creation and the unversioned
    // update give the "not confirmed" message in every row.
    QTest::addColumn<QString>("updateError");
    QTest::newRow("empty object") << QByteArray("{}") << unconfirmed;
    QTest::newRow("not JSON") << QByteArray("<html>ok</html>") << unconfirmed;
    QTest::newRow("gist without our file") << QByteArray(R"({"id":"x1","files":{"other.txt":{"content":"a"}}})")
                                           << unconfirmed;
    // A conditional update answered with another text: a writer right after us. Read and merge again.
    QTest::newRow("our file, other content")
        << QByteArray(R"({"id":"x1","files":{"kestrune-default.enc.json":{"content":"stale"}}})")
        << QStringLiteral("远端密文已被其他设备修改");
}

void TestStorageGist::writeMustBeConfirmed()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, updateError);
    const QString unconfirmed = QStringLiteral("写入 Gist 未得到确认：服务器的回答中没有刚写入的文件");
    // The status says created, yet the write must still fail: only an answer that shows the file
    // with our text counts as proof.
    m_server->injectResponse("POST", "/gists", 201, answer);
    QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }), unconfirmed);
    // The same for an update of an existing gist (the answer names it "x1").
    m_server->clearGists();
    const QString id = m_server->addGist(kTag, {{kFile, "old"}});
    // The real id replaces "x1", so that the answer names the right gist and the file alone
    // decides. Rows without "x1" pass through unchanged.
    m_server->injectResponse("PATCH", "/gists/" + id, 200, QByteArray(answer).replace("x1", id.toUtf8()));
    QCOMPARE(errorOf<AppError>([&] { write(github(), kEnvelope); }), unconfirmed);
    // An update of the version read: another text in the answer is a writer right after us.
    const RemoteRead r = await(VaultStorage::readVersioned(github()));
    m_server->injectResponse("PATCH", "/gists/" + id, 200, QByteArray(answer).replace("x1", id.toUtf8()));
    QCOMPARE(errorOf<AppError>([&] { await(VaultStorage::writeVersioned(github(), kEnvelope, r.version, r.location)); }),
             updateError);
}

// Gitee's answers carry no history and the write has no condition: only the text
// in the answer, or a read-back when the answer leaves it out, shows that ours is stored.
void TestStorageGist::giteeWriteIsConfirmed_data()
{
    QTest::addColumn<QString>("answerContent"); // "<absent>": the answer leaves it out
    QTest::addColumn<bool>("storedOurs");       // what the gist holds when the answer comes
    QTest::addColumn<QStringList>("requests");  // after the PATCH
    QTest::addColumn<bool>("confirmed");
    // Text in the answer settles the matter alone, whether it is ours or not. Only when it is left
    // out does one extra GET look at what is stored.
    QTest::newRow("answer shows ours") << "mine" << true << QStringList {} << true;
    QTest::newRow("answer shows another text") << "theirs" << false << QStringList {} << false;
    QTest::newRow("answer without the text, ours stored") << "<absent>" << true << QStringList {"GET"} << true;
    QTest::newRow("answer without the text, not stored") << "<absent>" << false << QStringList {"GET"} << false;
}

void TestStorageGist::giteeWriteIsConfirmed()
{
    QFETCH(QString, answerContent);
    QFETCH(bool, storedOurs);
    QFETCH(QStringList, requests);
    QFETCH(bool, confirmed);
    useGitee();
    const QString id = m_server->addGist(kTag, {{kFile, "old"}});
    // Passing the id reads the gist directly, and the version returned belongs to "old", the state
    // before the simulated write.
    const RemoteRead r = await(VaultStorage::readVersioned(gitee(), QString(), id));
    // The injected answer stands for the PATCH; the store holds what the row says.
    if (storedOurs)
        m_server->editFile(id, kFile, "mine");
    // The entry for the file is present in every row. For "<absent>" it lacks only the content,
    // which is neither ours nor a foreign text.
    QJsonObject file {{"filename", kFile}};
    if (answerContent != u"<absent>")
        file.insert("content", answerContent);
    const QJsonObject answer {{"id", id}, {"description", kTag}, {"files", QJsonObject {{kFile, file}}}};
    m_server->injectResponse("PATCH", "/gists/" + id, 200, QJsonDocument(answer).toJson());
    m_server->clearRequests();
    // Holds the new version on success and the error text on failure, so one comparison covers
    // both outcomes.
    QString outcome;
    try {
        outcome = await(VaultStorage::writeVersioned(gitee(), "mine", r.version, r.location)).version;
    } catch (const KrError& e) {
        outcome = e.description();
    }
    QCOMPARE(outcome, confirmed ? VaultStorage::contentVersion("mine") : QStringLiteral("远端密文已被其他设备修改"));
    QStringList methods;
    for (const auto& request : m_server->requests())
        methods << QString::fromLatin1(request.method);
    // Comparing the full sequence also catches a needless read-back in the rows where the answer
    // was already clear.
    QCOMPARE(methods, QStringList {"PATCH"} + requests);
}

// Gitee's updated_at counts whole seconds: two writes in one second share it. The
// version is the content's, so a change within that second is never "unchanged".
void TestStorageGist::giteeVersionFollowsTheContent()
{
    useGitee();
    // With the clock stopped all writes below share one timestamp, so a version built from
    // updated_at could not tell them apart.
    m_server->setClockFrozen(true);
    const StorageConfig cfg = gitee();
    // The empty version means that no vault is expected yet, so this creates the gist.
    const RemoteWrite mine = await(VaultStorage::writeVersioned(cfg, "A1", QString()));
    const QString id = m_server->gists().first().id;
    QCOMPARE(mine.location, id);

    // Another panel writes within the same second.
    const qint64 stamp = m_server->gist(id)->updatedAt;
    m_server->editFile(id, kFile, "B1");
    // Makes sure the precondition holds: the text has changed and the timestamp has not. Without
    // it the checks below would prove nothing.
    QCOMPARE(m_server->gist(id)->updatedAt, stamp);
    m_server->clearRequests();
    const RemoteRead theirs = await(VaultStorage::readVersioned(cfg, mine.version, mine.location));
    QCOMPARE(lines(), QStringList {"GET /api/v5/gists/" + id + "?access_token=gt_1"});
    // Gitee is read in full and compared by content, so no validator is sent.
    QVERIFY(!m_server->requests().first().header("If-None-Match"));
    QVERIFY(!theirs.unchanged);
    QCOMPARE(theirs.text.value_or("<none>"), QStringLiteral("B1"));
    QCOMPARE(theirs.version, VaultStorage::contentVersion("B1"));
    QCOMPARE(mine.version, VaultStorage::contentVersion("A1"));

    // An update of what was just read: the PATCH alone, whose answer shows ours.
    m_server->clearRequests();
    const RemoteWrite next = await(VaultStorage::writeVersioned(cfg, "A2", theirs.version, theirs.location));
    QCOMPARE(lines(), QStringList {"PATCH /api/v5/gists/" + id + "?access_token=gt_1"});
    QCOMPARE(next.version, VaultStorage::contentVersion("A2"));
    QCOMPARE(m_server->gist(id)->updatedAt, stamp);
    const RemoteRead same = await(VaultStorage::readVersioned(cfg, next.version, next.location));
    // The content matches the known version, so the read says "unchanged" and still returns the
    // text it had to fetch. GitHub's 304 in versionedGistRoundTrips() brings no text.
    QVERIFY(same.unchanged);
    QCOMPARE(same.text.value_or("<none>"), QStringLiteral("A2"));
}

void TestStorageGist::tricklingAnswerMeetsTheDeadline()
{
    // The deadline is shared by all HTTP requests in the process, not tied to one server or test.
    HttpClient::setDeadlineMs(1500);
    m_server->addGist(kTag, {{kFile, kEnvelope}});
    m_server->injectTrickle("GET", "/gists", 200); // a byte every 0.2 s: never 60 s of silence
    QElapsedTimer timer;
    timer.start();
    const QString message = errorOf<TransportError>([&] { read(github()); });
    // Restored before the checks, because a failing QCOMPARE returns at once and would leave the
    // short deadline to the tests that follow.
    HttpClient::setDeadlineMs(HttpClient::kDeadlineMs);
    // The message counts whole seconds, so 1500 ms appears as 1.
    QCOMPARE(message, QStringLiteral("网络请求超时：1 秒内没有完成"));
    QVERIFY(timer.elapsed() < 10000);
}

void TestStorageGist::credentialsStayOnTheOrigin()
{
    // The other server runs on the same machine but on its own port, which already makes it a
    // different origin. It would answer normally, so only the client's refusal keeps its log
    // empty.
    LoopbackHttp elsewhere([](const HttpRequest&) { return HttpReply {200, "[]"}; });
    QVERIFY(elsewhere.start());
    for (const QByteArray& method : {QByteArray("GET"), QByteArray("POST")}) {
        // The POST gets a 307 because that status keeps method and body: following it would send
        // the envelope on, not just the token.
        m_server->injectResponse(method, "/gists", method == "GET" ? 302 : 307, "", 1,
                                 {{"Location", (elsewhere.origin() + "/gists").toUtf8()}});
        if (method == "GET")
            QVERIFY(errorOf<TransportError>([&] { read(github()); }).startsWith(QStringLiteral("服务器把请求转到了其他地址")));
        else
            QVERIFY(errorOf<TransportError>([&] { write(github(), kEnvelope); }).startsWith(QStringLiteral("服务器把请求转到了其他地址")));
    }
    QVERIFY(elsewhere.requests().isEmpty()); // neither the token nor the envelope left

    // A raw address on a host that is not the provider's is fetched without the token.
    m_server->setTruncateAbove(4);
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    LoopbackHttp raw([&](const HttpRequest&) { return HttpReply {200, kEnvelope.toUtf8(), "text/plain"}; });
    QVERIFY(raw.start());
    // The entry holds only the start of the text and is marked as truncated, so the reader has to
    // follow raw_url, which points to the second server.
    QJsonObject file {{"content", "{\"v\""}, {"truncated", true}, {"raw_url", raw.origin() + "/raw/" + kFile}};
    QJsonObject gist {{"id", id}, {"description", kTag}, {"updated_at", "2024-01-01T00:00:00Z"}};
    gist.insert("files", QJsonObject {{kFile, file}});
    const QByteArray single = QJsonDocument(gist).toJson();
    m_server->injectResponse("GET", "/gists/" + id, 200, single);
    QCOMPARE(read(github()).value_or("<none>"), kEnvelope);
    QCOMPARE(raw.requests().size(), 1);
    // The file is still read from there, but without the token, unlike the raw address on the
    // provider's own server in githubTruncatedFileReadFromRawUrl().
    QVERIFY(!raw.requests().first().header("Authorization"));
}

// ---- versions and the remembered address ----

void TestStorageGist::versionedGistRoundTrips()
{
    const StorageConfig cfg = github();
    // An empty expected version stands for "no vault yet" and leads to a creation. The same
    // argument is refused further down, once a vault exists.
    const RemoteWrite created = await(VaultStorage::writeVersioned(cfg, kEnvelope, QString()));
    const QString id = m_server->gists().first().id;
    QCOMPARE(created.location, id);
    // The commit, then GitHub's validator of the answer.
    QVERIFY2(created.version.startsWith("h:" + m_server->gists().first().version() + ";etag:W/\""),
             qPrintable(created.version));

    // With the remembered id and version: one conditional request, answered 304.
    m_server->clearRequests();
    RemoteRead r = await(VaultStorage::readVersioned(cfg, created.version, id));
    QCOMPARE(lines(), QStringList {"GET /gists/" + id});
    QVERIFY(m_server->requests().first().header("If-None-Match").has_value());
    QVERIFY(r.unchanged);
    // A 304 has no body, so there is no text to hand out. The caller has to keep what it read
    // earlier.
    QVERIFY(!r.text.has_value());
    QCOMPARE(r.version, created.version);
    QCOMPARE(r.location, id);

    // An update of the version just read: the PATCH alone, nothing read again first.
    m_server->clearRequests();
    const RemoteWrite second = await(VaultStorage::writeVersioned(cfg, "two", r.version, id));
    QCOMPARE(lines(), QStringList {"PATCH /gists/" + id});
    QVERIFY(second.version != created.version);
    // Nothing was written between the read and this update, so no replaced version is reported.
    QVERIFY(second.missed.isEmpty());

    // Another device writes between our read and our update: the update lands on top
    // and names the version it replaced, with that version's text.
    m_server->editFile(id, kFile, "theirs");
    // Kept before our update, because afterwards the gist's current version is ours and this one
    // is only part of its history.
    const QString theirs = m_server->gist(id)->version();
    m_server->clearRequests();
    const RemoteWrite third = await(VaultStorage::writeVersioned(cfg, "mine", second.version, id));
    // The PATCH carries no condition that could stop it. The overwritten version is noticed
    // afterwards and its text fetched by one more request, so that the caller can merge it.
    QCOMPARE(lines(), (QStringList {"PATCH /gists/" + id, "GET /gists/" + id + "/" + theirs}));
    QCOMPARE(third.missed.size(), 1);
    QCOMPARE(third.missed.first().version, "h:" + theirs);
    QCOMPARE(third.missed.first().text.value_or("<none>"), QStringLiteral("theirs"));
    QCOMPARE(m_server->gist(id)->files.value(kFile), QStringLiteral("mine"));

    // "None expected" where a vault is: refused, nothing written.
    m_server->clearRequests();
    QCOMPARE(errorOf<ConflictError>([&] { await(VaultStorage::writeVersioned(cfg, "x", QString(), id)); }),
             QStringLiteral("远端密文已被其他设备修改"));
    // The one GET found a vault where none was expected, and no PATCH followed.
    QCOMPARE(lines(), QStringList {"GET /gists/" + id});

    // An old version of ours: the whole gist comes, not "unchanged".
    r = await(VaultStorage::readVersioned(cfg, second.version, id));
    // The remote has moved on to the third write since this version, so its validator no longer
    // matches and the full text comes.
    QVERIFY(!r.unchanged);
    QCOMPARE(r.text.value_or("<none>"), QStringLiteral("mine"));
    // A version from before validators (no ETag in it): read in full, then conditional again.
    m_server->clearRequests();
    // Only the commit part of a version, without ";etag:" and the validator, so there is nothing
    // to send in If-None-Match.
    const QString bare = "h:" + m_server->gist(id)->version();
    r = await(VaultStorage::readVersioned(cfg, bare, id));
    QVERIFY(!m_server->requests().first().header("If-None-Match").has_value());
    QCOMPARE(r.text.value_or("<none>"), QStringLiteral("mine"));
    // The same commit: unchanged, with a validator to keep for the next read.
    QVERIFY(r.unchanged);
    QVERIFY(r.version.startsWith(bare + ";etag:"));
    // The version returned by the full read now carries the validator, so the next read can be
    // conditional again.
    QVERIFY(await(VaultStorage::readVersioned(cfg, r.version, id)).unchanged);
}

// An update straight to the remembered gist meets a 404: deleted since the read
// (a conflict, the next read finds the vault anew), or a token that cannot write.
void TestStorageGist::updateOfAGoneGist()
{
    const StorageConfig cfg = github();
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    const RemoteRead r = await(VaultStorage::readVersioned(cfg, QString(), id));
    // The gist itself still exists, so the refused update is put down to the token's permission.
    m_server->injectStatus("PATCH", "/gists/" + id, 404);
    QCOMPARE(errorOf<AppError>([&] { await(VaultStorage::writeVersioned(cfg, "mine", r.version, r.location)); }),
             QStringLiteral("令牌没有创建或修改 Gist 的权限（需要 gist 权限，HTTP 404）"));
    // Now the gist is really gone, and the same call has to end as a conflict and not as a
    // complaint about the token.
    m_server->clearGists();
    QCOMPARE(errorOf<ConflictError>([&] { await(VaultStorage::writeVersioned(cfg, "mine", r.version, r.location)); }),
             QStringLiteral("远端密文已被其他设备修改"));
    QVERIFY(m_server->gists().isEmpty()); // no gist made in its place
}

void TestStorageGist::staleLocationFallsBackToTheSearch()
{
    const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
    // No gist has this id, so the direct read fails and must lead to the search instead of an
    // error.
    const RemoteRead r = await(VaultStorage::readVersioned(github(), QString(), QStringLiteral("deleted0001")));
    QCOMPARE(lines(), (QStringList {"GET /gists/deleted0001", "GET /gists?per_page=100", "GET /gists/" + id}));
    // The result names the gist that was found, so the caller can replace its outdated location.
    QCOMPARE(r.location, id);
    QCOMPARE(r.text.value_or("<none>"), kEnvelope);

    // A remembered id that now names another gist of the user is not taken.
    const QString notes = m_server->addGist(QStringLiteral("notes"), {{"a.txt", "x"}});
    m_server->clearRequests();
    // The notes gist exists and can be read, so existing is not enough: it must also be recognised
    // as the vault, or the search starts over.
    QCOMPARE(await(VaultStorage::readVersioned(github(), QString(), notes)).location, id);
}

// Sets up an application object without a GUI, which Qt's network classes need for their event
// loop. The .moc include below is required because a class with Q_OBJECT is defined in this source
// file.
QTEST_GUILESS_MAIN(TestStorageGist)
#include "test_storage_gist.moc"
