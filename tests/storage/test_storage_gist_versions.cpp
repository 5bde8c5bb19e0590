// The gist client's versions of the vault and the gist it remembers: conditional reads,
// updates of the version read and what they missed, a gist gone or no longer the vault's,
// against a loopback GitHub and Gitee.
#include "Errors.h"
#include "GistFixture.h"

#include <QtTest>

using testing::await;
using testing::errorOf;

class TestStorageGistVersions : public GistFixture {
    Q_OBJECT
private slots:
    // ---- versions and the remembered address ----

    // Gitee's updated_at counts whole seconds: two writes in one second share it. The
    // version is the content's, so a change within that second is never "unchanged".
    void giteeVersionFollowsTheContent()
    {
        useGitee();
        m_server->setClockFrozen(true);
        const StorageConfig cfg = gitee();
        const RemoteWrite mine = await(VaultStorage::writeVersioned(cfg, "A1", QString()));
        const QString id = m_server->gists().first().id;
        QCOMPARE(mine.location, id);

        // Another panel writes within the same second.
        const qint64 stamp = m_server->gist(id)->updatedAt;
        m_server->editFile(id, kFile, "B1");
        QCOMPARE(m_server->gist(id)->updatedAt, stamp);
        m_server->clearRequests();
        const RemoteRead theirs = await(VaultStorage::readVersioned(cfg, mine.version, mine.location));
        QCOMPARE(lines(), QStringList {"GET /api/v5/gists/" + id + "?access_token=gt_1"});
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
        QVERIFY(same.unchanged);
        QCOMPARE(same.text.value_or("<none>"), QStringLiteral("A2"));
    }

    void versionedGistRoundTrips()
    {
        const StorageConfig cfg = github();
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
        QVERIFY(!r.text.has_value());
        QCOMPARE(r.version, created.version);
        QCOMPARE(r.location, id);

        // An update of the version just read: the PATCH alone, nothing read again first.
        m_server->clearRequests();
        const RemoteWrite second = await(VaultStorage::writeVersioned(cfg, "two", r.version, id));
        QCOMPARE(lines(), QStringList {"PATCH /gists/" + id});
        QVERIFY(second.version != created.version);
        QVERIFY(second.missed.isEmpty());

        // Another device writes between our read and our update: the update lands on top
        // and names the version it replaced, with that version's text.
        m_server->editFile(id, kFile, "theirs");
        const QString theirs = m_server->gist(id)->version();
        m_server->clearRequests();
        const RemoteWrite third = await(VaultStorage::writeVersioned(cfg, "mine", second.version, id));
        QCOMPARE(lines(), (QStringList {"PATCH /gists/" + id, "GET /gists/" + id + "/" + theirs}));
        QCOMPARE(third.missed.size(), 1);
        QCOMPARE(third.missed.first().version, "h:" + theirs);
        QCOMPARE(third.missed.first().text.value_or("<none>"), QStringLiteral("theirs"));
        QCOMPARE(m_server->gist(id)->files.value(kFile), QStringLiteral("mine"));

        // "None expected" where a vault is: refused, nothing written.
        m_server->clearRequests();
        QCOMPARE(errorOf<ConflictError>([&] { await(VaultStorage::writeVersioned(cfg, "x", QString(), id)); }),
                 QStringLiteral("远端密文已被其他设备修改"));
        QCOMPARE(lines(), QStringList {"GET /gists/" + id});

        // An old version of ours: the whole gist comes, not "unchanged".
        r = await(VaultStorage::readVersioned(cfg, second.version, id));
        QVERIFY(!r.unchanged);
        QCOMPARE(r.text.value_or("<none>"), QStringLiteral("mine"));
        // A version from before validators (no ETag in it): read in full, then conditional again.
        m_server->clearRequests();
        const QString bare = "h:" + m_server->gist(id)->version();
        r = await(VaultStorage::readVersioned(cfg, bare, id));
        QVERIFY(!m_server->requests().first().header("If-None-Match").has_value());
        QCOMPARE(r.text.value_or("<none>"), QStringLiteral("mine"));
        // The same commit: unchanged, with a validator to keep for the next read.
        QVERIFY(r.unchanged);
        QVERIFY(r.version.startsWith(bare + ";etag:"));
        QVERIFY(await(VaultStorage::readVersioned(cfg, r.version, id)).unchanged);
    }

    // An update straight to the remembered gist meets a 404: deleted since the read
    // (a conflict, the next read finds the vault anew), or a token that cannot write.
    void updateOfAGoneGist()
    {
        const StorageConfig cfg = github();
        const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
        const RemoteRead r = await(VaultStorage::readVersioned(cfg, QString(), id));
        m_server->injectStatus("PATCH", "/gists/" + id, 404);
        QCOMPARE(errorOf<AppError>([&] { await(VaultStorage::writeVersioned(cfg, "mine", r.version, r.location)); }),
                 QStringLiteral("令牌没有创建或修改 Gist 的权限（需要 gist 权限，HTTP 404）"));
        m_server->clearGists();
        QCOMPARE(errorOf<ConflictError>([&] { await(VaultStorage::writeVersioned(cfg, "mine", r.version, r.location)); }),
                 QStringLiteral("远端密文已被其他设备修改"));
        QVERIFY(m_server->gists().isEmpty()); // no gist made in its place
    }

    void staleLocationFallsBackToTheSearch()
    {
        const QString id = m_server->addGist(kTag, {{kFile, kEnvelope}});
        const RemoteRead r = await(VaultStorage::readVersioned(github(), QString(), QStringLiteral("deleted0001")));
        QCOMPARE(lines(), (QStringList {"GET /gists/deleted0001", "GET /gists?per_page=100", "GET /gists/" + id}));
        QCOMPARE(r.location, id);
        QCOMPARE(r.text.value_or("<none>"), kEnvelope);

        // A remembered id that now names another gist of the user is not taken.
        const QString notes = m_server->addGist(QStringLiteral("notes"), {{"a.txt", "x"}});
        m_server->clearRequests();
        QCOMPARE(await(VaultStorage::readVersioned(github(), QString(), notes)).location, id);
    }
};

QTEST_GUILESS_MAIN(TestStorageGistVersions)
#include "test_storage_gist_versions.moc"
#include "moc_GistFixture.cpp"
