// Saves that outlive what stops them: a lock while a write runs, a program stopped with
// its write in flight (the change log), and two programs sharing one data folder.
#include "SessionKit.h"

#include "LocalCopy.h"

#include <QtTest>

using testing::await;

namespace {

VaultRecord titled(const VaultSession& s, const QString& title)
{
    for (const auto& r : s.records())
        if (r.title == title)
            return r;
    return {};
}

QString changeLogPath(const QString& data, const StorageConfig& cfg)
{
    return LocalCopy(data, cfg).folder() + QStringLiteral("/changes.log");
}

} // namespace

class TestSessionSaves : public QObject, protected GistFixture {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void lockDuringAWriteKeepsEveryChange();
    void lockWhileTheUploadRunsKeepsTheChangeBehindIt();
    void loggedSavesSurviveAStopMidWrite();
    void aChangeLogLeftBehindIsNotReplayed();
    void twoProgramsShareOneLocalCopy_data();
    void twoProgramsShareOneLocalCopy();
    void aRemovalOfAnotherProgramsUnsentRecordHolds_data();
    void aRemovalOfAnotherProgramsUnsentRecordHolds();
    void anEditOnAStaleViewKeepsAnotherProgramsChange();
};

void TestSessionSaves::init()
{
    startServer();
}

void TestSessionSaves::cleanup()
{
    stopServer();
}

void TestSessionSaves::lockDuringAWriteKeepsEveryChange()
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

void TestSessionSaves::lockWhileTheUploadRunsKeepsTheChangeBehindIt()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    // The upload's answer trickles in: the write is past its read when the next change comes.
    m_server->clearRequests();
    m_server->injectTrickle("PATCH", {}, 1);
    a->saveRecord(makeRecord(QStringLiteral("two")));
    auto uploading = [&] {
        for (const auto& r : m_server->requests())
            if (r.method == "PATCH")
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(uploading(), 10000);
    QVERIFY(a->isBusy());
    a->saveRecord(makeRecord(QStringLiteral("three")));
    a->lock();
    // Unlocked again while the upload still runs, then one more change.
    a.unlock();
    QVERIFY(a->isBusy());
    QCOMPARE(titles(a->records()), (QStringList {"one", "three", "two"}));
    a->saveRecord(makeRecord(QStringLiteral("four")));
    QVERIFY(await(a->flush(20000)));
    a.sync();
    QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"four", "one", "three", "two"}));
    a->lock();
    a.unlock();
    QCOMPARE(titles(a->records()), (QStringList {"four", "one", "three", "two"}));
}

void TestSessionSaves::loggedSavesSurviveAStopMidWrite()
{
    Machine a;
    seedWith(a, {QStringLiteral("one"), QStringLiteral("two")});
    const QString id = m_server->gists().first().id;
    LocalCopy copy(a.data.path(), cfg());
    // The first save's write waits on the wire; every save, that one too, is one entry
    // in the change log: the whole envelope is not written again.
    m_server->injectHold("PATCH", "/gists/" + id);
    a->saveRecord(makeRecord(QStringLiteral("three")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    VaultRecord one = titled(*a.session, QStringLiteral("one"));
    one.secret = QStringLiteral("changed-secret");
    a->saveRecord(one);
    QVERIFY(a->deleteRecord(titled(*a.session, QStringLiteral("two")).id));
    a->saveRecord(makeRecord(QStringLiteral("four")));
    QVERIFY(!copy.pendingStamp());
    QCOMPARE(copy.changeLog()->entries.size(), 4);
    QFile log(changeLogPath(a.data.path(), cfg()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    QVERIFY(!logged.contains("changed-secret") && !logged.contains("four"));

    // The program stops with its write in flight; the next start replays the log.
    a.session.reset();
    m_server->releaseHeld();
    a.start(cfg());
    a.unlock();
    const QStringList expected {"four", "one", "three"};
    QCOMPARE(titles(a->records()), expected);
    QCOMPARE(titled(*a.session, QStringLiteral("one")).secret, QStringLiteral("changed-secret"));
    a.sync();
    QCOMPARE(titles(remoteRecords(*m_server)), expected);
    for (const auto& r : remoteRecords(*m_server))
        if (r.title == u"one")
            QCOMPARE(r.secret, QStringLiteral("changed-secret"));
    QVERIFY(!a->hasPending());
    QVERIFY(!copy.changeLog());
}

void TestSessionSaves::aChangeLogLeftBehindIsNotReplayed()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    const QString id = m_server->gists().first().id;
    m_server->injectHold("PATCH", "/gists/" + id);
    VaultRecord one = titled(*a.session, QStringLiteral("one"));
    one.secret = QStringLiteral("first");
    a->saveRecord(one);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    QFile log(changeLogPath(a.data.path(), cfg()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray oldLog = log.readAll();
    log.close();
    QVERIFY(!oldLog.isEmpty());
    // Locking folds the log into the pending envelope, and so does every later write of it.
    a->lock();
    LocalCopy copy(a.data.path(), cfg());
    QVERIFY(!copy.changeLog() && copy.pending());
    a.unlock();
    QCOMPARE(titled(*a.session, QStringLiteral("one")).secret, QStringLiteral("first"));
    one.secret = QStringLiteral("second");
    a->saveRecord(one);
    a->lock();
    // A stop between writing an envelope and removing the log it took in leaves that
    // log behind: it names the envelope it was made on, which is gone.
    QVERIFY(log.open(QIODevice::WriteOnly));
    log.write(oldLog);
    log.close();
    a.session.reset();
    m_server->releaseHeld();
    a.start(cfg());
    a.unlock();
    QCOMPARE(titled(*a.session, QStringLiteral("one")).secret, QStringLiteral("second"));
    a.sync();
    QCOMPARE(remoteRecords(*m_server).value(0).secret, QStringLiteral("second"));
    QVERIFY(!a->hasPending());
}

void TestSessionSaves::twoProgramsShareOneLocalCopy_data()
{
    QTest::addColumn<int>("syncer");
    QTest::newRow("the first program syncs") << 0;
    QTest::newRow("the second program syncs") << 1;
}

void TestSessionSaves::twoProgramsShareOneLocalCopy()
{
    QFETCH(int, syncer);
    Machine a;
    seedWith(a, {QStringLiteral("one"), QStringLiteral("two")});
    a.session.reset();
    // Two programs on one machine: one data folder, two sessions.
    std::unique_ptr<VaultSession> p[2];
    for (auto& s : p) {
        s = std::make_unique<VaultSession>(cfg(), a.data.path());
        await(s->load());
        await(s->unlock(kPass));
        QCOMPARE(titles(s->records()), (QStringList {"one", "two"}));
    }
    auto idOf = [](const VaultSession& s, const QString& title) {
        for (const auto& r : s.records())
            if (r.title == title)
                return r.id;
        return QString();
    };
    // The remote is down: every change stays pending in the shared copy.
    m_server->injectStatus({}, {}, 503, 10000);
    p[0]->saveRecord(makeRecord(QStringLiteral("first")));
    QVERIFY(await(p[0]->flush(20000)));
    QVERIFY(p[0]->hasPending());
    // The second neither saw the first's change nor replaces it; its deletion holds.
    p[1]->saveRecord(makeRecord(QStringLiteral("second")));
    QVERIFY(p[1]->deleteRecord(idOf(*p[1], QStringLiteral("two"))));
    QVERIFY(await(p[1]->flush(20000)));
    QCOMPARE(titles(p[1]->records()), (QStringList {"first", "one", "second"}));
    // And the first takes the second's in with its next change.
    p[0]->saveRecord(makeRecord(QStringLiteral("third")));
    QVERIFY(await(p[0]->flush(20000)));
    const QStringList all {"first", "one", "second", "third"};
    QCOMPARE(titles(p[0]->records()), all);
    QCOMPARE(titles(VaultSession::checkEnvelope(*p[1]->localCopy().pending(), kPass)), all);
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"one", "two"}));

    // The remote is back: one sync from either program stores both programs' changes.
    m_server->clearInjections();
    await(p[syncer]->sync());
    QCOMPARE(p[syncer]->syncState(), VaultSession::SyncState::Synced);
    QCOMPARE(titles(remoteRecords(*m_server)), all);
    QVERIFY(!p[syncer]->hasPending());
    await(p[1 - syncer]->sync());
    QCOMPARE(p[1 - syncer]->syncState(), VaultSession::SyncState::Synced);
    QCOMPARE(titles(p[1 - syncer]->records()), all);
    QCOMPARE(titles(remoteRecords(*m_server)), all);
}

void TestSessionSaves::aRemovalOfAnotherProgramsUnsentRecordHolds_data()
{
    QTest::addColumn<bool>("sent");
    QTest::newRow("the remover sends it") << true;
    QTest::newRow("the remover is offline too") << false;
}

void TestSessionSaves::aRemovalOfAnotherProgramsUnsentRecordHolds()
{
    // The panel adds a record while offline; a command on the same machine opens the
    // shared copy, removes it, and syncs or stays offline. The panel must not revive it.
    QFETCH(bool, sent);
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    a.session.reset();
    std::unique_ptr<VaultSession> panel = std::make_unique<VaultSession>(cfg(), a.data.path());
    await(panel->load());
    await(panel->unlock(kPass));
    m_server->injectStatus({}, {}, 503, 10000);
    const VaultRecord added = makeRecord(QStringLiteral("added offline"));
    panel->saveRecord(added);
    QVERIFY(await(panel->flush(20000)));
    QVERIFY(panel->hasPending());

    if (sent)
        m_server->clearInjections();
    std::unique_ptr<VaultSession> command = std::make_unique<VaultSession>(cfg(), a.data.path());
    await(command->load());
    await(command->unlock(kPass));
    QCOMPARE(titles(command->records()), (QStringList {"added offline", "one"}));
    QVERIFY(command->deleteRecord(added.id));
    QVERIFY(await(command->flush(20000)));
    if (sent) {
        QCOMPARE(command->syncState(), VaultSession::SyncState::Synced);
        QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"one"}));
    }
    command.reset();

    m_server->clearInjections();
    await(panel->sync());
    QCOMPARE(panel->syncState(), VaultSession::SyncState::Synced);
    QCOMPARE(titles(panel->records()), (QStringList {"one"}));
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"one"}));
}

void TestSessionSaves::anEditOnAStaleViewKeepsAnotherProgramsChange()
{
    // A command edits a record while offline; the panel, not having looked since, edits
    // the same record: neither edit saw the other, so both values stay.
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    a.session.reset();
    auto panel = std::make_unique<VaultSession>(cfg(), a.data.path());
    await(panel->load());
    await(panel->unlock(kPass));
    m_server->injectStatus({}, {}, 503, 10000);
    auto command = std::make_unique<VaultSession>(cfg(), a.data.path());
    await(command->load());
    await(command->unlock(kPass));
    VaultRecord byCommand = command->records().first();
    byCommand.secret = QStringLiteral("from the command");
    command->saveRecord(byCommand);
    QVERIFY(await(command->flush(20000)));
    command.reset();

    VaultRecord byPanel = panel->records().first();
    byPanel.secret = QStringLiteral("from the panel");
    panel->saveRecord(byPanel);
    QStringList secrets;
    for (const VaultRecord& r : panel->records())
        secrets << r.secret;
    secrets.sort();
    QCOMPARE(secrets, (QStringList {"from the command", "from the panel"}));
    // Both on disk before the save returned.
    QCOMPARE(VaultSession::checkEnvelope(*panel->localCopy().pending(), kPass).size(), 2);
}

QTEST_GUILESS_MAIN(TestSessionSaves)
#include "test_session_saves.moc"
