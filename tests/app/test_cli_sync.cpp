// Machines meeting in one vault through the real program: two of them merging over the
// loopback gist server and the WebDAV nginx, a server that refuses writes, the panel's
// session beside the commands, and members a newer version wrote.

#include "../storage/Await.h"
#include "CliFixture.h"
#include "GistStorage.h"
#include "NginxDav.h"
#include "VaultCrypto.h"
#include "VaultSession.h"
#include "VaultStorage.h"

#include <QRegularExpression>

class TestCliSync : public QObject, private CliServer {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void twoMachinesMerge_data();
    void twoMachinesMerge();
    void failingServerKeepsTheChangeForSync();
    void commandBesideAnOpenSessionKeepsBoth();
    void unknownMembersSurviveEditsAndMerges();

private:
    StorageConfig davConfig(const QString& name) const
    {
        StorageConfig cfg;
        cfg.provider = QStringLiteral("http");
        cfg.http.read = m_dav.baseUrl() + QStringLiteral("/") + name;
        cfg.http.write = cfg.http.read;
        cfg.http.method = QStringLiteral("PUT");
        return cfg;
    }

    NginxDav m_dav;
    int m_davVaults = 0;
};

void TestCliSync::initTestCase()
{
    checkProgram();
    QString error;
    QVERIFY2(m_dav.start(&error), qPrintable(error));
}

void TestCliSync::init()
{
    startServer();
}

void TestCliSync::cleanupTestCase()
{
    m_dav.stop();
}

void TestCliSync::twoMachinesMerge_data()
{
    QTest::addColumn<bool>("dav");
    QTest::newRow("gist") << false;
    QTest::newRow("webdav") << true;
}

void TestCliSync::twoMachinesMerge()
{
    QFETCH(bool, dav);
    const StorageConfig cfg = dav ? davConfig(QStringLiteral("merge-%1.json").arg(++m_davVaults)) : githubConfig();
    Machine a, b;
    a.configure(cfg);
    b.configure(cfg);

    // The first add creates the vault; the other machine then adds to it.
    QCOMPARE(RUN_OK(a, {"add", "--title", "Alpha", "--username", "a@x"}).code, 0);
    QCOMPARE(RUN_OK(b, {"add", "--title", "Beta", "--generate"}).code, 0);
    // Both now change from a state the other has already moved past.
    QCOMPARE(RUN_OK(a, {"add", "--title", "Gamma"}).code, 0);
    QCOMPARE(RUN_OK(b, {"add", "--title", "Delta"}).code, 0);
    QCOMPARE(RUN_OK(a, {"edit", "Beta", "--category", "from-a"}).code, 0);

    const QRegularExpression synced(QStringLiteral("^(已同步|已合并其他设备的更改：.+)\n$"));
    for (const Machine* m : {&a, &b}) {
        const Result r = RUN_OK(*m, {"sync"});
        QCOMPARE(r.code, 0);
        QVERIFY2(synced.match(r.outText()).hasMatch(), r.out.constData());
    }
    const QStringList all {"Alpha", "Beta", "Delta", "Gamma"};
    for (const Machine* m : {&a, &b}) {
        const Result listed = RUN_OK(*m, {"list", "--json"});
        QCOMPARE(listed.code, 0);
        QCOMPARE(titlesOf(listed), all);
    }
    QCOMPARE(RUN_OK(b, {"show", "beta", "--field", "category"}).lines(), QStringList{QStringLiteral("from-a")});
    if (!dav)
        QCOMPARE(m_server->gists().size(), 1);
}

void TestCliSync::failingServerKeepsTheChangeForSync()
{
    Machine a, b;
    a.configure(githubConfig());
    b.configure(githubConfig());
    QCOMPARE(RUN_OK(a, {"add", "--title", "Kept"}).code, 0);

    // Every write fails for a while: the change stays on this machine.
    m_server->injectStatus("PATCH", QString(), 500, 1000);
    m_server->injectStatus("POST", QString(), 500, 1000);
    const Result offline = a.run({"add", "--title", "Later"});
    QCOMPARE(offline.code, 0);
    QVERIFY2(offline.errText().contains(QStringLiteral("同步失败")), offline.err.constData());
    QVERIFY(offline.errText().contains(QStringLiteral("kestrune sync")));
    QCOMPARE(titlesOf(RUN_OK(b, {"list", "--json"})), QStringList{"Kept"});
    QCOMPARE(titlesOf(RUN_OK(a, {"list", "--json"})), (QStringList{"Kept", "Later"}));
    const Result failedSync = a.run({"sync"});
    QCOMPARE(failedSync.code, 1);
    QVERIFY(failedSync.errText().contains(QStringLiteral("同步失败")));

    // The server is back: sync sends what waited.
    m_server->clearInjections();
    QCOMPARE(RUN_OK(b, {"add", "--title", "OtherSide"}).code, 0);
    const Result resent = RUN_OK(a, {"sync"});
    QCOMPARE(resent.code, 0);
    QVERIFY2(resent.outText().startsWith(QStringLiteral("已")), resent.out.constData());
    QCOMPARE(titlesOf(RUN_OK(b, {"list", "--json"})), (QStringList{"Kept", "Later", "OtherSide"}));
}

void TestCliSync::commandBesideAnOpenSessionKeepsBoth()
{
    Machine a, b;
    a.configure(githubConfig());
    b.configure(githubConfig());
    QCOMPARE(RUN_OK(a, {"add", "--title", "Kept"}).code, 0);
    // The panel's session on the same machine: the same data folder as the commands.
    VaultSession panel(githubConfig(), QDir(a.dataDir()).filePath(QStringLiteral("Kestrune")));
    testing::await(panel.load());
    testing::await(panel.unlock(QString::fromUtf8(kMaster)));
    QCOMPARE(panel.records().size(), 1);

    // The service refuses every write for a while; both programs change the vault.
    m_server->injectStatus("PATCH", QString(), 500, 1000);
    m_server->injectStatus("POST", QString(), 500, 1000);
    VaultRecord fromPanel = VaultRecord::make();
    fromPanel.title = QStringLiteral("FromPanel");
    panel.saveRecord(fromPanel);
    QVERIFY(testing::await(panel.flush(20000)));
    QVERIFY(panel.hasPending());
    const Result offline = a.run({"add", "--title", "FromCommand"});
    QCOMPARE(offline.code, 0);
    QVERIFY2(offline.errText().contains(QStringLiteral("同步失败")), offline.err.constData());
    // The panel's next change keeps the command's, which it never saw.
    VaultRecord later = VaultRecord::make();
    later.title = QStringLiteral("PanelLater");
    panel.saveRecord(later);
    QVERIFY(testing::await(panel.flush(20000)));
    const QStringList all {"FromCommand", "FromPanel", "Kept", "PanelLater"};
    QStringList seen;
    for (const auto& r : panel.records())
        seen << r.title;
    seen.sort();
    QCOMPARE(seen, all);
    QCOMPARE(titlesOf(RUN_OK(b, {"list", "--json"})), QStringList{"Kept"});

    // The service is back: the command's sync stores both programs' changes.
    m_server->clearInjections();
    QCOMPARE(RUN_OK(a, {"sync"}).code, 0);
    QCOMPARE(titlesOf(RUN_OK(b, {"list", "--json"})), all);
    testing::await(panel.sync());
    QCOMPARE(panel.syncState(), VaultSession::SyncState::Synced);
    QVERIFY(!panel.hasPending());
}

// Records carrying members a newer version wrote: `edit` on two machines, one behind
// the other, keeps every member as it was, and the two changes meet in the merge.
void TestCliSync::unknownMembersSurviveEditsAndMerges()
{
    const QString password = QString::fromUtf8(kMaster);
    QList<VaultRecord> seeded;
    for (const char* title : {"Alpha", "Beta", "Gamma"}) {
        VaultRecord r = VaultRecord::make();
        r.title = QLatin1String(title);
        r.secret = QStringLiteral("s-") + r.title;
        seeded << r;
    }
    seeded[0].unknown = R"("passkey":"cred-1 \u00e9")";
    seeded[0].otp = QStringLiteral("otpauth://totp/Alpha?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA512");
    seeded[1].unknown = R"("ext":{"a":[1, 2.50],"b":null})";
    seeded[2].unknown = R"("tags":["x",{"y":true}],"z":0)";
    m_server->addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                      {{VaultStorage::fileName(QStringLiteral("default")),
                        QString::fromUtf8(VaultCrypto::seal(seeded, password).toJson(true))}});
    Machine a, b;
    a.configure(githubConfig());
    b.configure(githubConfig());
    QCOMPARE(RUN_OK(b, {"list"}).code, 0); // b's local copy: the vault as seeded
    QCOMPARE(RUN_OK(a, {"edit", "Alpha", "--notes", "from a"}).code, 0);
    QCOMPARE(RUN_OK(b, {"edit", "Gamma", "--url", "https://b.example"}).code, 0);
    QCOMPARE(RUN_OK(a, {"sync"}).code, 0);

    const QList<VaultRecord> stored = VaultCrypto::open(VaultEnvelope::fromJson(storedEnvelope().toUtf8()), password);
    QCOMPARE(stored.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(stored[i].id, seeded[i].id);
        QCOMPARE(stored[i].unknown, seeded[i].unknown);
        QCOMPARE(stored[i].otp, seeded[i].otp);
    }
    QCOMPARE(stored[0].notes, QStringLiteral("from a"));
    QCOMPARE(stored[2].url, QStringLiteral("https://b.example"));
    // a's local copy followed the merge: its next edit keeps b's change and every member.
    QCOMPARE(RUN_OK(a, {"edit", "Beta", "--username", "beta-user"}).code, 0);
    const QList<VaultRecord> again = VaultCrypto::open(VaultEnvelope::fromJson(storedEnvelope().toUtf8()), password);
    QCOMPARE(again[1].username, QStringLiteral("beta-user"));
    QCOMPARE(again[2].url, QStringLiteral("https://b.example"));
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(again[i].unknown, seeded[i].unknown);
        QCOMPARE(again[i].otp, seeded[i].otp);
    }
}

QTEST_GUILESS_MAIN(TestCliSync)
#include "test_cli_sync.moc"
