/*
 * Runs VaultHistory's listVersions and fetchVersion against in-process Gist and Gitea servers and
 * checks both the results and the requests that arrived. A typical test starts a server, gives it
 * a token, seeds revisions directly in it, then awaits listVersions and feeds the returned version
 * ids to fetchVersion. Each test builds its own servers, so request logs and revisions don't carry
 * over between tests. Failures that must reach the user are caught as AppError and compared by
 * their full message, while a gone gist or an unknown revision must come back as an empty result.
 */
#include "Await.h"
#include "Errors.h"
#include "GistServer.h"
#include "GiteaServer.h"
#include "VaultHistory.h"
#include "VaultStorage.h"

#include <QtTest>
#include <memory>

using testing::await;
using testing::errorOf;

// The versions the storage keeps: a gist's revisions ("List gist commits", "Get a gist
// revision") and the commits of the Gitea repository file, paged, newest first.
class TestStorageHistory : public QObject {
    Q_OBJECT
private slots:
    void gistRevisionsPagedNewestFirst();
    void gistRevisionFetchedAsItWas();
    void gistGoneListsNothing();
    void giteaCommitsOfTheFileOnly_data();
    void giteaCommitsOfTheFileOnly();
    void giteaFileAtACommit();
    void refusals_data();
    void refusals();
    void providersWithoutHistory();
    void thousandsOfRevisionsCostOnePage();

private:
    // The address comes from the server, so the tests call start() before building a config. The
    // token has to equal the one given to setToken().
    static StorageConfig github(const GistServer& s)
    {
        StorageConfig c;
        c.provider = QStringLiteral("github");
        c.github.api = s.baseUrl();
        c.github.token = QStringLiteral("ghp");
        return c;
    }
    static StorageConfig gitea(const GiteaServer& s)
    {
        StorageConfig c;
        c.provider = QStringLiteral("gitea");
        c.gitea.api = s.baseUrl();
        c.gitea.token = QStringLiteral("gt0k");
        return c;
    }
    // The gist tests use this name only to seed the server and pass VaultHistory the bare gist id.
    // For Gitea it is the last part of the location, as in ana/kestrune-vault/ plus this name.
    const QString kFile = QStringLiteral("kestrune-default.enc.json");
};

void TestStorageHistory::gistRevisionsPagedNewestFirst()
{
    GistServer server;
    QVERIFY(server.start());
    server.setToken(QStringLiteral("ghp"));
    const QString id = server.addGist(QStringLiteral("KR-933b5bde"), {{kFile, QStringLiteral("v1")}});
    for (int i = 2; i <= 7; ++i)
        server.editFile(id, kFile, QStringLiteral("v%1").arg(i));
    // Taken after the last edit, so its version() is the newest revision and must equal the first
    // id listed.
    const auto gist = *server.gist(id);

    QStringList seen;
    QDateTime previous;
    int page = 1;
    // Seven revisions at three a page come as 3, 3 and 1. The loop follows hasMore alone, so page
    // ends at 3 only if the flag turns false exactly on the short page.
    for (;; ++page) {
        const auto got = await(VaultHistory::listVersions(github(server), id, page, 3));
        for (const auto& v : got.versions) {
            seen << v.id;
            QVERIFY(v.when.isValid());
            // previous is kept across pages, so the order is also checked where one page meets the
            // next. The comparison is strict: two revisions with equal times would fail.
            if (previous.isValid())
                QVERIFY2(v.when < previous, "newest first");
            previous = v.when;
            QCOMPARE(v.author, GistServer::kOwner);
        }
        if (!got.hasMore)
            break;
        // Checked after the break, because only a page that has a successor must be full.
        QCOMPARE(got.versions.size(), 3);
    }
    QCOMPARE(page, 3);
    QCOMPARE(seen.size(), 7);
    QCOMPARE(seen.first(), gist.version());
    // As a set the ids still number seven, so no revision was listed twice at a page boundary.
    QCOMPARE(QSet<QString>(seen.begin(), seen.end()).size(), 7);
    // One request a page, to the commits list with the page asked for.
    const auto requests = server.requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests.at(1).path, QStringLiteral("/gists/") + id + QStringLiteral("/commits"));
    QCOMPARE(requests.at(1).queryItems().queryItemValue(QStringLiteral("page")), QStringLiteral("2"));
    QCOMPARE(requests.at(1).header("Authorization").value_or(QByteArray()), QByteArray("token ghp"));
}

void TestStorageHistory::gistRevisionFetchedAsItWas()
{
    GistServer server;
    QVERIFY(server.start());
    // Both texts below are longer than 4 characters, so neither fits under the limit.
    server.setToken(QStringLiteral("ghp"));
    // A large old revision comes truncated: its whole text is read from raw_url.
    server.setTruncateAbove(4);
    const QString id = server.addGist(QStringLiteral("KR-933b5bde"), {{kFile, QStringLiteral("first text")}});
    server.editFile(id, kFile, QStringLiteral("second"));
    const auto page = await(VaultHistory::listVersions(github(server), id, 1, 10));
    QCOMPARE(page.versions.size(), 2);
    // Newest first puts the original text at index 1 and the edit at index 0.
    QCOMPARE(await(VaultHistory::fetchVersion(github(server), id, page.versions.at(1).id)), QStringLiteral("first text"));
    QCOMPARE(await(VaultHistory::fetchVersion(github(server), id, page.versions.at(0).id)), QStringLiteral("second"));
    // A revision the gist never had, and a location naming another file.
    QCOMPARE(await(VaultHistory::fetchVersion(github(server), id, QString(40, u'0'))), std::nullopt);
    // The revision id is a real one here, so only the file name after the slash can make the
    // result empty.
    QCOMPARE(await(VaultHistory::fetchVersion(github(server), id + QStringLiteral("/other.enc.json"), page.versions.at(0).id)),
             std::nullopt);
}

void TestStorageHistory::gistGoneListsNothing()
{
    GistServer server;
    QVERIFY(server.start());
    server.setToken(QStringLiteral("ghp"));
    // No gist was added. An exception from await would fail the test, so the unknown id has to
    // give an empty page.
    const auto page = await(VaultHistory::listVersions(github(server), QStringLiteral("nosuchgist"), 1, 10));
    QVERIFY(page.versions.isEmpty());
    QVERIFY(!page.hasMore);
}

void TestStorageHistory::giteaCommitsOfTheFileOnly_data()
{
    // Each row runs the whole test once. With false, the end of the list has to be worked out
    // without X-HasMore.
    QTest::addColumn<bool>("hasMoreHeader");
    QTest::newRow("X-HasMore") << true;
    QTest::newRow("Link and X-Total-Count only") << false;
}

void TestStorageHistory::giteaCommitsOfTheFileOnly()
{
    QFETCH(bool, hasMoreHeader);
    GiteaServer server;
    QVERIFY(server.start());
    server.setToken(QStringLiteral("gt0k"), QStringLiteral("ana"));
    server.setSendsHasMore(hasMoreHeader);
    GiteaServer::Repo repo;
    repo.owner = QStringLiteral("ana");
    repo.name = QStringLiteral("kestrune-vault");
    repo.files.insert(QStringLiteral("README.md"), "readme");
    server.addRepo(repo);
    // Every round commits to both files, so the vault's five commits alternate with five of the
    // README. A listing without the path filter would return the wrong count.
    for (int i = 1; i <= 5; ++i) {
        server.putFile(QStringLiteral("ana"), QStringLiteral("kestrune-vault"), kFile, QByteArray::number(i));
        server.putFile(QStringLiteral("ana"), QStringLiteral("kestrune-vault"), QStringLiteral("README.md"), "other");
    }
    const QString location = QStringLiteral("ana/kestrune-vault/") + kFile;
    QStringList shas;
    for (int page = 1; page <= 3; ++page) {
        const auto got = await(VaultHistory::listVersions(gitea(server), location, page, 2));
        for (const auto& v : got.versions) {
            shas << v.id;
            QVERIFY(v.when.isValid());
            QCOMPARE(v.author, QStringLiteral("ana"));
        }
        // Five commits at two a page give 2, 2 and 1, so hasMore is true, true, false.
        QCOMPARE(got.hasMore, page < 3);
    }
    QCOMPARE(shas.size(), 5);
    // Newest first, and each one the file's own: the README's commits are not among them.
    QCOMPARE(await(VaultHistory::fetchVersion(gitea(server), location, shas.first())), QStringLiteral("5"));
    // Round i stored the text i, so the oldest listed commit must read back as 1.
    QCOMPARE(await(VaultHistory::fetchVersion(gitea(server), location, shas.last())), QStringLiteral("1"));
    const HttpRequest first = server.requests().first();
    QCOMPARE(first.path, QStringLiteral("/api/v1/repos/ana/kestrune-vault/commits"));
    QCOMPARE(first.queryItems().queryItemValue(QStringLiteral("path")), kFile);
    QCOMPARE(first.queryItems().queryItemValue(QStringLiteral("limit")), QStringLiteral("2"));
}

void TestStorageHistory::giteaFileAtACommit()
{
    GiteaServer server;
    QVERIFY(server.start());
    server.setToken(QStringLiteral("gt0k"), QStringLiteral("ana"));
    GiteaServer::Repo repo;
    repo.owner = QStringLiteral("ana");
    repo.name = QStringLiteral("kestrune-vault");
    server.addRepo(repo);
    const QString location = QStringLiteral("ana/kestrune-vault/") + kFile;
    // A repository without commits yet answers 409: no versions, not an error.
    QVERIFY(await(VaultHistory::listVersions(gitea(server), location, 1, 10)).versions.isEmpty());
    server.putFile(QStringLiteral("ana"), QStringLiteral("kestrune-vault"), kFile, "库 one");
    server.putFile(QStringLiteral("ana"), QStringLiteral("kestrune-vault"), kFile, "two");
    const auto page = await(VaultHistory::listVersions(gitea(server), location, 1, 10));
    QCOMPARE(page.versions.size(), 2);
    QVERIFY(!page.hasMore);
    // The non-ASCII character shows that the stored bytes are decoded as UTF-8.
    QCOMPARE(await(VaultHistory::fetchVersion(gitea(server), location, page.versions.at(1).id)), QStringLiteral("库 one"));
    QCOMPARE(await(VaultHistory::fetchVersion(gitea(server), location, QString(40, u'a'))), std::nullopt);
}

void TestStorageHistory::refusals_data()
{
    QTest::addColumn<bool>("isGitea");
    QTest::addColumn<int>("status");
    // Extra response headers, one "Name: value" per line; empty means none.
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("message");
    // A 403 counts as a rate limit here because of its headers, and Retry-After supplies the 30
    // seconds in the message. The 429 row needs no header and says "later" instead, while a 403
    // without headers is reported as a lacking permission.
    QTest::newRow("GitHub rate limit") << false << 403 << QByteArray("X-RateLimit-Remaining: 0\nRetry-After: 30")
                                       << QStringLiteral("请求过于频繁，服务器暂时限制了访问，请在30 秒后重试（HTTP 403）");
    QTest::newRow("GitHub secondary limit") << false << 429 << QByteArray()
                                            << QStringLiteral("请求过于频繁，服务器暂时限制了访问，请在稍后重试（HTTP 429）");
    QTest::newRow("GitHub token without gist") << false << 403 << QByteArray()
                                               << QStringLiteral("Token 无权读取 Gist 的历史版本（需要 gist 权限，HTTP 403）");
    QTest::newRow("Gitea token without repository") << true << 403 << QByteArray()
                                                    << QStringLiteral("Gitea 令牌无权读取仓库的提交历史（需要仓库读取权限，HTTP 403）");
    QTest::newRow("GitHub server error") << false << 502 << QByteArray()
                                         << QStringLiteral("读取 Gist 历史版本列表失败：HTTP 502");
}

void TestStorageHistory::refusals()
{
    QFETCH(bool, isGitea);
    QFETCH(int, status);
    QFETCH(QByteArray, headers);
    QFETCH(QString, message);
    QList<QPair<QByteArray, QByteArray>> extra;
    // Splitting an empty array still yields one empty line, which is skipped. "Retry-After: 30"
    // becomes the pair Retry-After and 30, with the blank trimmed.
    for (const QByteArray& line : headers.split('\n'))
        if (!line.isEmpty())
            extra.append({line.left(line.indexOf(':')), line.mid(line.indexOf(':') + 1).trimmed()});
    // This branch doesn't pass the extra headers on, so a Gitea row that fills that column would
    // have no effect.
    if (isGitea) {
        GiteaServer server;
        QVERIFY(server.start());
        server.setToken(QStringLiteral("gt0k"), QStringLiteral("ana"));
        server.inject("GET", QStringLiteral("/commits"), status);
        const StorageConfig c = gitea(server);
        const QString location = QStringLiteral("ana/kestrune-vault/") + kFile;
        QCOMPARE(errorOf<AppError>([&] { await(VaultHistory::listVersions(c, location, 1, 10)); }), message);
    } else {
        GistServer server;
        QVERIFY(server.start());
        server.setToken(QStringLiteral("ghp"));
        const QString id = server.addGist(QStringLiteral("KR-933b5bde"), {{kFile, QStringLiteral("v1")}});
        // Every GitHub row gets this same body, even the permission and 502 rows, so the message
        // must follow from status and headers and not from the body's wording.
        server.injectResponse("GET", QStringLiteral("/gists/") + id + QStringLiteral("/commits"), status,
                              "{\"message\":\"API rate limit exceeded\"}", 1, extra);
        const StorageConfig c = github(server);
        QCOMPARE(errorOf<AppError>([&] { await(VaultHistory::listVersions(c, id, 1, 10)); }), message);
    }
}

void TestStorageHistory::providersWithoutHistory()
{
    StorageConfig gitee;
    gitee.provider = QStringLiteral("gitee");
    StorageConfig http;
    http.provider = QStringLiteral("http");
    StorageConfig hub;
    hub.provider = QStringLiteral("github");
    // An empty reason means the provider has a history.
    QVERIFY(!VaultHistory::unsupportedReason(gitee).isEmpty());
    QVERIFY(!VaultHistory::unsupportedReason(http).isEmpty());
    QVERIFY(VaultHistory::unsupportedReason(hub).isEmpty());
    // Nothing is asked of a store without history.
    QVERIFY(await(VaultHistory::listVersions(http, QString(), 1, 10)).versions.isEmpty());
}

void TestStorageHistory::thousandsOfRevisionsCostOnePage()
{
    GistServer server;
    QVERIFY(server.start());
    server.setToken(QStringLiteral("ghp"));
    const QString id = server.addGist(QStringLiteral("KR-933b5bde"), {{kFile, QStringLiteral("0")}});
    for (int i = 1; i < 3000; ++i)
        server.editFile(id, kFile, QString::number(i));
    // Drops whatever was logged during seeding, so the count below covers the listing alone.
    server.clearRequests();
    const auto page = await(VaultHistory::listVersions(github(server), id, 1, 20));
    QCOMPARE(page.versions.size(), 20);
    QVERIFY(page.hasMore);
    QCOMPARE(server.requests().size(), 1);
    // The budget is 20480 bytes for 20 entries, about 1 KiB each.
    QVERIFY2(server.bodyBytesSent() < 20 * 1024, "one page of entries, no revision's text");
}

// Supplies a main() with a QCoreApplication, so no display is needed. The .moc include below it is
// required because the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(TestStorageHistory)
#include "test_storage_history.moc"
