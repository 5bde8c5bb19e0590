#include "SessionKit.h"

#include "Errors.h"
#include "VaultEnvelope.h"

#include <QCoreApplication>
#include <QtTest>

using testing::await;

class TestSessionSync : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void createOnlyAfterAReadThatFoundNone();
    void failedReadIsNeverEmpty();
    void wrongPasswordWritesNothing();
    void twoMachinesKeepEachOthersRecords();
    void deletionAndConflictAcrossMachines();
    void unlockAfterLockReadsAgain();
    void offlineUnlockFromTheLocalCopy();
    void failedWriteStaysPendingAndRecovers_data();
    void failedWriteStaysPendingAndRecovers();
    void foreignRemoteIsNeverOverwritten();
    void lockDuringAWriteKeepsEveryChange();
    void replacedEnvelopesGoToTheHistory();
    void importChecksAndKeepsTheReplacedVault();
    void exportSealsTheCurrentRecords();
    void newTargetWhileUnlockedMerges();
    void changesSealUnderAFreshSaltOfTheirOwn_data();
    void changesSealUnderAFreshSaltOfTheirOwn();

private:
    std::unique_ptr<GistServer> m_server;
    StorageConfig cfg() const { return gistConfig(*m_server); }
    // Machine A creates the vault with `titles` and pushes it.
    void seedWith(Machine& a, const QStringList& names)
    {
        a.start(cfg());
        QCOMPARE(a->readOutcome(), VaultSession::ReadOutcome::None);
        await(a->create(kPass));
        for (const QString& t : names)
            a->saveRecord(makeRecord(t));
        a.sync();
        QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    }
};

void TestSessionSync::init()
{
    m_server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
    m_server->setToken(QStringLiteral("tok-test"));
    QVERIFY(m_server->start());
}

void TestSessionSync::cleanup()
{
    VaultStorage::network()->clearConnectionCache();
    QTest::qWait(50);
    m_server.reset();
}

void TestSessionSync::createOnlyAfterAReadThatFoundNone()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    b.start(cfg());
    QCOMPARE(b->readOutcome(), VaultSession::ReadOutcome::Found);
    QVERIFY(b->canUnlock());
    bool refused = false;
    try {
        await(b->create(QStringLiteral("other")));
    } catch (const AppError&) {
        refused = true;
    }
    QVERIFY(refused);
    QCOMPARE(titles(remoteRecords(*m_server)), QStringList {"one"});
}

void TestSessionSync::failedReadIsNeverEmpty()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    // The second machine's first read fails: unknown, not empty.
    for (int status : {500, 404, 401}) {
        m_server->injectStatus("GET", {}, status, 1);
        b.start(cfg());
        QCOMPARE(b->readOutcome(), VaultSession::ReadOutcome::Failed);
        QVERIFY(!b->readError().isEmpty());
        QVERIFY(!b->hasLocalCopy());
        QVERIFY(!b->canUnlock());
        bool refused = false;
        try {
            await(b->create(kPass));
        } catch (const AppError&) {
            refused = true;
        }
        QVERIFY2(refused, qPrintable(QString::number(status)));
    }
    // Unlock after a failed read reads again.
    b.unlock();
    QCOMPARE(b->readOutcome(), VaultSession::ReadOutcome::Found);
    QCOMPARE(titles(b->records()), QStringList {"one"});
    QCOMPARE(titles(remoteRecords(*m_server)), QStringList {"one"});
}

void TestSessionSync::wrongPasswordWritesNothing()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    const QString before = *remoteText(*m_server);
    b.start(cfg());
    m_server->clearRequests();
    bool cipher = false;
    try {
        b.unlock(QStringLiteral("wrong"));
    } catch (const CipherError&) {
        cipher = true;
    }
    QVERIFY(cipher);
    QVERIFY(!b->isUnlocked());
    QVERIFY(!b->hasLocalCopy());
    for (const auto& r : m_server->requests())
        QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(*remoteText(*m_server), before);
}

void TestSessionSync::twoMachinesKeepEachOthersRecords()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    b.start(cfg());
    b.unlock();
    // Both unlocked at once, each adds one.
    a->saveRecord(makeRecord(QStringLiteral("from-a")));
    b->saveRecord(makeRecord(QStringLiteral("from-b")));
    a.sync();
    b.sync();
    a.sync();
    const QStringList all {"from-a", "from-b", "one"};
    QCOMPARE(titles(a->records()), all);
    QCOMPARE(titles(b->records()), all);
    QCOMPARE(titles(remoteRecords(*m_server)), all);
    QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
    // B's merge took A's record in and says so.
    QCOMPARE(b->lastMerge().added, 1);
    QVERIFY(!a->hasPending());
    QVERIFY(!b->hasPending());
}

void TestSessionSync::deletionAndConflictAcrossMachines()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("keep"), QStringLiteral("gone"), QStringLiteral("both")});
    b.start(cfg());
    b.unlock();
    auto find = [](const QList<VaultRecord>& list, const QString& title) {
        for (const auto& r : list)
            if (r.title == title)
                return r;
        return VaultRecord {};
    };
    QVERIFY(a->deleteRecord(find(a->records(), "gone").id));
    VaultRecord mine = find(a->records(), "both");
    mine.secret = QStringLiteral("a-secret");
    mine.updated = QStringLiteral("2030-01-01T00:00:00Z");
    a->saveRecord(mine);
    a.sync();
    VaultRecord theirs = find(b->records(), "both");
    theirs.secret = QStringLiteral("b-secret");
    theirs.updated = QStringLiteral("2031-01-01T00:00:00Z");
    b->saveRecord(theirs);
    b.sync();
    a.sync();
    const QStringList expected {"both", QStringLiteral("both") + kConflictCopySuffix, "keep"};
    QCOMPARE(titles(a->records()), expected);
    QCOMPARE(titles(b->records()), expected);
    QCOMPARE(find(b->records(), "both").secret, QStringLiteral("b-secret"));
    QCOMPARE(find(b->records(), QStringLiteral("both") + kConflictCopySuffix).secret, QStringLiteral("a-secret"));
    QCOMPARE(b->lastMerge().deleted, 1);
    QCOMPARE(b->lastMerge().conflicts, 1);
    QVERIFY(b->syncMessage().contains(QStringLiteral("删除 1")));
}

void TestSessionSync::unlockAfterLockReadsAgain()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    b.start(cfg());
    b.unlock();
    b->lock();
    QVERIFY(b->records().isEmpty());
    a->saveRecord(makeRecord(QStringLiteral("later")));
    a.sync();
    b.unlock();
    QCOMPARE(titles(b->records()), (QStringList {"later", "one"}));
    QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
}

void TestSessionSync::offlineUnlockFromTheLocalCopy()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    a->saveRecord(makeRecord(QStringLiteral("two")));
    a.sync();
    // The remote is unreachable at the next start: the local copy opens.
    const StorageConfig reachable = cfg();
    m_server.reset();
    a.restart(reachable);
    QCOMPARE(a->readOutcome(), VaultSession::ReadOutcome::Failed);
    QVERIFY(a->hasLocalCopy());
    QVERIFY(a->canUnlock());
    a.unlock();
    QCOMPARE(titles(a->records()), (QStringList {"one", "two"}));
    QCOMPARE(a->syncState(), VaultSession::SyncState::Offline);
    QVERIFY(!a->syncMessage().isEmpty());
    // A change offline stays in the local copy, even across a restart.
    a->saveRecord(makeRecord(QStringLiteral("offline")));
    QVERIFY(a->hasPending());
    a.restart(reachable);
    a.unlock();
    QCOMPARE(titles(a->records()), (QStringList {"offline", "one", "two"}));
    QVERIFY(a->hasPending());
}

void TestSessionSync::failedWriteStaysPendingAndRecovers_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("times");
    QTest::newRow("write 500") << QByteArray("PATCH") << 500 << 1;
    QTest::newRow("write 401") << QByteArray("PATCH") << 401 << 1;
    QTest::newRow("write 502 twice") << QByteArray("PATCH") << 502 << 2;
    QTest::newRow("read before write 503") << QByteArray("GET") << 503 << 1;
}

void TestSessionSync::failedWriteStaysPendingAndRecovers()
{
    QFETCH(QByteArray, method);
    QFETCH(int, status);
    QFETCH(int, times);
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    m_server->injectStatus(method, {}, status, times);
    a->saveRecord(makeRecord(QStringLiteral("two")));
    QVERIFY(await(a->flush(20000)));
    QCOMPARE(a->syncState(), VaultSession::SyncState::Failed);
    QVERIFY(a->syncMessage().startsWith(QStringLiteral("同步失败：")));
    QVERIFY(a->hasPending());
    // A later change does not wipe the failure from sight until a write succeeds.
    for (int i = 1; i < times; ++i) {
        a.sync();
        QCOMPARE(a->syncState(), VaultSession::SyncState::Failed);
    }
    // The change survives a restart before the retry.
    a.restart(cfg());
    a.unlock();
    QVERIFY(await(a->flush(20000)));
    QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    QVERIFY(!a->hasPending());
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"one", "two"}));
}

void TestSessionSync::foreignRemoteIsNeverOverwritten()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    // Someone replaces the remote with a vault under another password.
    const QString foreign = sealed({makeRecord(QStringLiteral("theirs"))}, QStringLiteral("other"));
    m_server->clearGists();
    m_server->addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                      {{VaultStorage::fileName(QStringLiteral("default")), foreign}});
    a->saveRecord(makeRecord(QStringLiteral("mine")));
    a.sync();
    QCOMPARE(a->syncState(), VaultSession::SyncState::Failed);
    QVERIFY(a->syncMessage().contains(QStringLiteral("未覆盖")));
    QCOMPARE(*remoteText(*m_server), foreign);
    QVERIFY(a->hasPending());
    QCOMPARE(titles(a->records()), (QStringList {"mine", "one"}));
}

void TestSessionSync::lockDuringAWriteKeepsEveryChange()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    a->saveRecord(makeRecord(QStringLiteral("two")));
    a->saveRecord(makeRecord(QStringLiteral("three")));
    QVERIFY(a->isBusy());
    a->lock();
    // A restart at once: the running write may or may not have landed.
    await(a->flush(20000));
    a.unlock();
    QCOMPARE(titles(a->records()), (QStringList {"one", "three", "two"}));
    a.sync();
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"one", "three", "two"}));
    // Locked again while writing, then unlocked while the write still runs.
    a->saveRecord(makeRecord(QStringLiteral("four")));
    a->lock();
    a.unlock();
    a->saveRecord(makeRecord(QStringLiteral("five")));
    a.sync();
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"five", "four", "one", "three", "two"}));
}

void TestSessionSync::replacedEnvelopesGoToTheHistory()
{
    Machine a;
    seedWith(a, {});
    QStringList remotes;
    for (int i = 0; i < LocalCopy::kHistoryLimit + 3; ++i) {
        remotes.prepend(*remoteText(*m_server));
        a->saveRecord(makeRecord(QStringLiteral("r%1").arg(i)));
        a.sync();
    }
    const QList<QString> history = a->localCopy().history();
    QCOMPARE(history.size(), LocalCopy::kHistoryLimit);
    // Newest first, exactly the envelopes the writes replaced.
    QCOMPARE(QStringList(history), remotes.mid(0, LocalCopy::kHistoryLimit));
}

void TestSessionSync::importChecksAndKeepsTheReplacedVault()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    const QString before = *remoteText(*m_server);
    const QString backup = sealed({makeRecord(QStringLiteral("restored"))}, QStringLiteral("old pass"));
    // Not an envelope, or the wrong password: nothing changes.
    for (const auto& [text, pass] : QList<QPair<QString, QString>> {{QStringLiteral("{\"v\":1}"), QStringLiteral("old pass")},
                                                                    {QStringLiteral("not json"), QStringLiteral("old pass")},
                                                                    {backup, QStringLiteral("wrong")}}) {
        bool threw = false;
        try {
            await(a->importEnvelope(text, pass));
        } catch (const KrError&) {
            threw = true;
        }
        QVERIFY(threw);
        QCOMPARE(*remoteText(*m_server), before);
        QVERIFY(a->isUnlocked());
    }
    // A failed upload is reported and leaves the vault as it was.
    m_server->injectStatus("PATCH", {}, 500, 1);
    bool failed = false;
    try {
        await(a->importEnvelope(backup, QStringLiteral("old pass")));
    } catch (const KrError&) {
        failed = true;
    }
    QVERIFY(failed);
    QCOMPARE(*remoteText(*m_server), before);
    // Success: the replaced vault is in the history and the session is locked.
    await(a->importEnvelope(backup, QStringLiteral("old pass")));
    QCOMPARE(*remoteText(*m_server), backup);
    QVERIFY(!a->isUnlocked());
    QVERIFY(a->localCopy().history().contains(before));
    a.unlock(QStringLiteral("old pass"));
    QCOMPARE(titles(a->records()), QStringList {"restored"});
}

void TestSessionSync::exportSealsTheCurrentRecords()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    m_server->injectStatus("PATCH", {}, 500, 1);
    a->saveRecord(makeRecord(QStringLiteral("unsent")));
    a.sync();
    QVERIFY(a->hasPending());
    const QString text = a->exportEnvelope();
    QCOMPARE(titles(VaultSession::checkEnvelope(text, kPass)), (QStringList {"one", "unsent"}));
}

void TestSessionSync::newTargetWhileUnlockedMerges()
{
    // Another vault already lives at the second target.
    GistServer other(GistServer::Mode::GitHub);
    other.setToken(QStringLiteral("tok-test"));
    QVERIFY(other.start());
    other.addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                  {{VaultStorage::fileName(QStringLiteral("default")), sealed({makeRecord("there")}, kPass)}});
    Machine a;
    seedWith(a, {QStringLiteral("here")});
    await(a->setConfig(gistConfig(other)));
    a->saveRecord(makeRecord(QStringLiteral("after")));
    a.sync();
    QCOMPARE(titles(remoteRecords(other)), (QStringList {"after", "here", "there"}));
    QCOMPARE(titles(a->records()), (QStringList {"after", "here", "there"}));
    VaultStorage::network()->clearConnectionCache();
    QTest::qWait(50);
}

void TestSessionSync::changesSealUnderAFreshSaltOfTheirOwn_data()
{
    QTest::addColumn<bool>("ahead");
    QTest::newRow("key derived ahead, as the panel does") << true;
    QTest::newRow("key derived at the first change, as a command does") << false;
}

void TestSessionSync::changesSealUnderAFreshSaltOfTheirOwn()
{
    QFETCH(bool, ahead);
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    auto saltOf = [](const QString& text) { return VaultEnvelope::fromJson(text.toUtf8()).salt; };
    const QString remoteSalt = saltOf(*remoteText(*m_server));
    b.start(cfg());
    b->setSealKeyAhead(ahead);
    QStringList salts {remoteSalt};
    for (int round = 0; round < 2; ++round) {
        b.unlock();
        QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
        // An export before any change seals too.
        const QString exported = b->exportEnvelope();
        QCOMPARE(titles(VaultSession::checkEnvelope(exported, kPass)).size(), round + 1);
        b->saveRecord(makeRecord(QStringLiteral("b%1").arg(round)));
        const QString pending = *b->localCopy().pending();
        QCOMPARE(saltOf(pending), saltOf(exported));
        QVERIFY2(!salts.contains(saltOf(pending)), "each unlock seals under a salt of its own");
        salts << saltOf(pending);
        QCOMPARE(titles(VaultSession::checkEnvelope(pending, kPass)).size(), round + 2);
        b.sync();
        QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
        QCOMPARE(saltOf(*remoteText(*m_server)), saltOf(pending));
        b->lock();
    }
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"b0", "b1", "one"}));
}

QTEST_GUILESS_MAIN(TestSessionSync)
#include "test_session_sync.moc"
