#include "SessionKit.h"

#include "Errors.h"
#include "GistStorage.h"
#include "LoopbackHttp.h"
#include "HttpClient.h"
#include "NginxDav.h"
#include "VaultEnvelope.h"

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

using testing::await;

namespace {
// A small filesystem of its own for a machine's data folder, to fill or make read-only.
// Mounting needs root (CI runs as root); elsewhere the tests that need it skip.
struct SmallDisk {
    QTemporaryDir dir;
    bool mounted = false;
    explicit SmallDisk(const char* size)
    {
        mounted = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                              QStringLiteral("-o"), QStringLiteral("size=%1").arg(size),
                                                              QStringLiteral("tmpfs"), dir.path()})
            == 0;
    }
    ~SmallDisk()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), dir.path()});
    }
    QString path() const { return dir.path(); }
    // Full but for `room` bytes: a lock file fits, a vault does not.
    void fill(qint64 room = 8192)
    {
        QFile filler(dir.path() + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        QVERIFY(filler.resize(qMax<qint64>(0, filler.size() - room)));
    }
    bool readOnly()
    {
        return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), dir.path()}) == 0;
    }
};
} // namespace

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
    void aWriteLandingAfterTheCheckIsNotLost();
    void aDeletionElsewhereStaysDeleted_data();
    void aDeletionElsewhereStaysDeleted();
    void anEditAfterAnotherMachinesWriteIsNoConflict();
    void replacedVersionsAreMergedBack_data();
    void replacedVersionsAreMergedBack();
    void unlockAfterLockReadsAgain();
    void lockWhileOpeningEndsLocked_data();
    void lockWhileOpeningEndsLocked();
    void offlineUnlockFromTheLocalCopy();
    void aFullDiskKeepsWhatWasSynced();
    void aReadOnlyFolderEndsTheRound();
    void failedWriteStaysPendingAndRecovers_data();
    void failedWriteStaysPendingAndRecovers();
    void foreignRemoteIsNeverOverwritten();
    void lockDuringAWriteKeepsEveryChange();
    void lockWhileTheUploadRunsKeepsTheChangeBehindIt();
    void loggedSavesSurviveAStopMidWrite();
    void aChangeLogLeftBehindIsNotReplayed();
    void replacedEnvelopesGoToTheHistory();
    void importChecksAndKeepsTheReplacedVault();
    void exportSealsTheCurrentRecords();
    void newTargetWhileUnlockedMerges();
    void customHttpCreateKeepsWhatTheWriteAddressHolds_data();
    void customHttpCreateKeepsWhatTheWriteAddressHolds();
    void twoProgramsShareOneLocalCopy_data();
    void twoProgramsShareOneLocalCopy();
    void aRemovalOfAnotherProgramsUnsentRecordHolds_data();
    void aRemovalOfAnotherProgramsUnsentRecordHolds();
    void anEditOnAStaleViewKeepsAnotherProgramsChange();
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
    HttpClient::setDeadlineMs(HttpClient::kDeadlineMs);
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
    // Holding the same records in another order is nothing to write.
    const int revision = m_server->gists().first().revision;
    a.sync();
    b.sync();
    QCOMPARE(m_server->gists().first().revision, revision);
    QCOMPARE(a->records(), b->records());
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

void TestSessionSync::aWriteLandingAfterTheCheckIsNotLost()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    b.start(cfg());
    b.unlock();
    const QString id = m_server->gists().first().id;
    // B checks the version, then its update waits on the wire while A writes and
    // reads its own write back: B's update lands on top of A's without having seen it.
    m_server->injectHold("PATCH", "/gists/" + id);
    b->saveRecord(makeRecord(QStringLiteral("from-b")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    a->saveRecord(makeRecord(QStringLiteral("from-a")));
    a.sync();
    a.sync();
    QVERIFY(!a->hasPending());
    const QString aVersion = m_server->gist(id)->version();
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"from-a", "one"}));
    m_server->clearRequests();
    m_server->releaseHeld();
    b.sync();
    // B read the version it replaced and wrote its records back.
    bool readReplaced = false;
    for (const auto& r : m_server->requests())
        readReplaced = readReplaced || (r.method == "GET" && r.path == "/gists/" + id + "/" + aVersion);
    QVERIFY(readReplaced);
    a.sync();
    const QStringList all {"from-a", "from-b", "one"};
    QCOMPARE(titles(remoteRecords(*m_server)), all);
    QCOMPARE(titles(a->records()), all);
    QCOMPARE(titles(b->records()), all);
    QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
    QVERIFY(!a->hasPending());
    QVERIFY(!b->hasPending());
}

void TestSessionSync::aDeletionElsewhereStaysDeleted_data()
{
    // A reads again as the panel does (a sync) or as a command does (a new program, unlock).
    QTest::addColumn<bool>("newProgram");
    QTest::newRow("panel") << false;
    QTest::newRow("command") << true;
}

void TestSessionSync::aDeletionElsewhereStaysDeleted()
{
    QFETCH(bool, newProgram);
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    b.start(cfg());
    b.unlock();
    const VaultRecord x = makeRecord(QStringLiteral("x"));
    // One write, as a panel's save or `kestrune add` makes it, and no read after it.
    a->saveRecord(x);
    QVERIFY(await(a->flush(30000)));
    b.sync();
    QVERIFY(titles(b->records()).contains(QStringLiteral("x")));
    QVERIFY(b->deleteRecord(x.id));
    b.sync();
    const QStringList rest {"one"};
    QCOMPARE(titles(remoteRecords(*m_server)), rest);
    // A's own write of x was never read back before B removed it: still B's removal.
    for (int round = 0; round < 2; ++round) {
        if (newProgram) {
            a.restart(cfg());
            a.unlock();
            QVERIFY(await(a->flush(30000)));
        } else {
            a.sync();
        }
        b.sync();
        QCOMPARE(titles(a->records()), rest);
        QCOMPARE(titles(b->records()), rest);
        QCOMPARE(titles(remoteRecords(*m_server)), rest);
    }
    QVERIFY(!a->hasPending());
}

void TestSessionSync::anEditAfterAnotherMachinesWriteIsNoConflict()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    b.start(cfg());
    b.unlock();
    VaultRecord x = makeRecord(QStringLiteral("x"));
    a->saveRecord(x);
    QVERIFY(await(a->flush(30000)));
    b.sync();
    b->saveRecord(makeRecord(QStringLiteral("y")));
    b.sync();
    x.secret = QStringLiteral("edited");
    a->saveRecord(x);
    a.sync();
    b.sync();
    const QStringList all {"one", "x", "y"};
    QCOMPARE(titles(a->records()), all);
    QCOMPARE(titles(b->records()), all);
    QCOMPARE(titles(remoteRecords(*m_server)), all);
    for (const VaultRecord& r : remoteRecords(*m_server))
        if (r.id == x.id)
            QCOMPARE(r.secret, QStringLiteral("edited"));
    QCOMPARE(a->lastMerge().conflicts, 0);
}

void TestSessionSync::replacedVersionsAreMergedBack_data()
{
    // Versions another writer lands while B's update waits, oldest first, as the
    // titles each holds ("one" is the seeded record); a title means one record throughout.
    QTest::addColumn<QList<QStringList>>("landed");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("truncateAbove");
    QTest::addColumn<QStringList>("expected");
    const QString pass = kPass;
    QTest::newRow("added") << QList<QStringList> {{"one", "theirs"}} << pass << -1
                           << QStringList {"mine", "one", "theirs"};
    QTest::newRow("deleted") << QList<QStringList> {{}} << pass << -1 << QStringList {"mine"};
    QTest::newRow("two in a row") << QList<QStringList> {{"one", "theirs"}, {"one", "theirs", "second"}} << pass << -1
                                  << QStringList {"mine", "one", "second", "theirs"};
    QTest::newRow("truncated in the revision") << QList<QStringList> {{"one", "theirs"}} << pass << 64
                                               << QStringList {"mine", "one", "theirs"};
    QTest::newRow("another password") << QList<QStringList> {{"theirs"}} << QStringLiteral("other") << -1
                                      << QStringList {"mine", "one"};
}

void TestSessionSync::replacedVersionsAreMergedBack()
{
    QFETCH(QList<QStringList>, landed);
    QFETCH(QString, password);
    QFETCH(int, truncateAbove);
    QFETCH(QStringList, expected);
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    m_server->setTruncateAbove(truncateAbove);
    b.start(cfg());
    b.unlock();
    const auto gist = m_server->gists().first();
    QHash<QString, VaultRecord> byTitle {{QStringLiteral("one"), b->records().first()}};
    m_server->injectHold("PATCH", "/gists/" + gist.id);
    b->saveRecord(makeRecord(QStringLiteral("mine")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    QStringList texts;
    for (const QStringList& names : landed) {
        QList<VaultRecord> records;
        for (const QString& t : names) {
            if (!byTitle.contains(t))
                byTitle.insert(t, makeRecord(t));
            records << byTitle.value(t);
        }
        texts << sealed(records, password);
        m_server->editFile(gist.id, gist.files.firstKey(), texts.constLast());
    }
    m_server->releaseHeld();
    b.sync();
    QCOMPARE(titles(b->records()), expected);
    QCOMPARE(titles(remoteRecords(*m_server)), expected);
    QVERIFY(!b->hasPending());
    QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
    QCOMPARE(b->syncMessage().contains(QStringLiteral("本地历史")), password != kPass);
    if (password != kPass) {
        // Never merged blind: kept on this machine and said.
        QVERIFY(b->localCopy().history().contains(texts.first()));
    }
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

void TestSessionSync::lockWhileOpeningEndsLocked_data()
{
    QTest::addColumn<bool>("holdRead");
    QTest::newRow("while the provider is read") << true;
    QTest::newRow("as soon as it starts") << false;
}

// A lock while an unlock waits (for the provider, for its worker) ends it locked, at
// whatever step it was: no records, no password, no key kept, nothing written to the
// provider. The next unlock works as usual.
void TestSessionSync::lockWhileOpeningEndsLocked()
{
    QFETCH(bool, holdRead);
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    b.start(cfg());
    const QString before = *remoteText(*m_server);
    if (holdRead) {
        // Unlocked and locked once: the next unlock reads the provider again.
        b.unlock();
        b->lock();
        m_server->injectHold("GET", QString());
    }
    m_server->clearRequests();
    QSignalSpy changes(b.session.get(), &VaultSession::lockedChanged);
    QCoro::Task<> opening = b->unlock(kPass);
    if (holdRead)
        QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    b->lock();
    m_server->releaseHeld();
    await(std::move(opening));
    QVERIFY(!b->isUnlocked());
    QCOMPARE(changes.count(), 1); // the lock's own, and no opening after it
    QVERIFY(b->records().isEmpty());
    QVERIFY(b->keys().password().isEmpty());
    const QByteArray salt = *base64DecodeStrict(VaultEnvelope::fromJson(before.toUtf8()).salt);
    QVERIFY(b->keys().known(salt).isEmpty());
    QVERIFY(!b->hasPending());
    for (const auto& r : m_server->requests())
        QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(*remoteText(*m_server), before);

    b.unlock();
    QVERIFY(b->isUnlocked());
    QCOMPARE(titles(b->records()), QStringList {"one"});
}

void TestSessionSync::aFullDiskKeepsWhatWasSynced()
{
    SmallDisk disk("1m");
    if (!disk.mounted)
        QSKIP("needs root to mount a small filesystem");
    Machine a, b;
    a.sharedFolder = disk.path();
    seedWith(a, {QStringLiteral("one")});
    const QString id = m_server->gists().first().id;
    // A's write lands but its answer is cut: A still holds it as pending.
    m_server->injectFault("PATCH", "/gists/" + id, HttpReply::Fault::Reset);
    VaultRecord two = makeRecord(QStringLiteral("two"));
    two.notes = QString(30000, u'n'); // a vault larger than the room left on the disk
    a->saveRecord(two);
    QVERIFY(await(a->flush(30000)));
    QVERIFY(a->hasPending());
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"one", "two"}));
    disk.fill();
    // The round that finds it there settles, though the disk takes no new base.
    a.sync();
    QCOMPARE(titles(a->records()), (QStringList {"one", "two"}));
    // Another machine writes; A starts again and reads, as `kestrune list` does: the full
    // disk costs nothing but the cache.
    b.start(cfg());
    b.unlock();
    b->saveRecord(makeRecord(QStringLiteral("three")));
    b.sync();
    a.restart(cfg());
    a.unlock();
    QVERIFY(titles(a->records()).contains(QStringLiteral("two")));
    QVERIFY(await(a->flush(30000)));
    // Offline, the record that reached the remote is still on this machine.
    m_server->injectStatus("GET", QString(), 503, 50);
    a.restart(cfg());
    QCOMPARE(a->readOutcome(), VaultSession::ReadOutcome::Failed);
    a.unlock();
    QVERIFY(titles(a->records()).contains(QStringLiteral("two")));
}

void TestSessionSync::aReadOnlyFolderEndsTheRound()
{
    SmallDisk disk("1m");
    if (!disk.mounted)
        QSKIP("needs root to mount a small filesystem");
    Machine a;
    a.sharedFolder = disk.path();
    seedWith(a, {QStringLiteral("one")});
    QVERIFY(disk.readOnly());
    a->sync();
    // The round ends and says so: a flush never waits on a folder it cannot lock.
    QTRY_VERIFY_WITH_TIMEOUT(!a->isBusy(), 10000);
    QCOMPARE(a->syncState(), VaultSession::SyncState::Failed);
    QVERIFY(!a->syncMessage().contains(QStringLiteral("另一个程序")));
    QVERIFY(await(a->flush(1000)));
    QVERIFY_THROWS_EXCEPTION(FileError, a->saveRecord(makeRecord(QStringLiteral("two"))));
    QCOMPARE(titles(a->records()), (QStringList {"one"}));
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
    using Fault = HttpReply::Fault;
    using State = VaultSession::SyncState;
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("status");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("times");
    QTest::addColumn<State>("state");
    QTest::newRow("write 500") << QByteArray("PATCH") << 500 << Fault::None << 1 << State::Failed;
    QTest::newRow("write 401") << QByteArray("PATCH") << 401 << Fault::None << 1 << State::Failed;
    QTest::newRow("write 502 twice") << QByteArray("PATCH") << 502 << Fault::None << 2 << State::Failed;
    QTest::newRow("read before write 503") << QByteArray("GET") << 503 << Fault::None << 1 << State::Failed;
    // The write lands but its answer is cut by a reset: the next round finds it there.
    QTest::newRow("write reset") << QByteArray("PATCH") << 0 << Fault::Reset << 1 << State::Offline;
    QTest::newRow("read reset twice") << QByteArray("GET") << 0 << Fault::Reset << 2 << State::Offline;
    // Accepted, never answered: the client's deadline ends the wait.
    QTest::newRow("write timeout") << QByteArray("PATCH") << 0 << Fault::Silent << 1 << State::Offline;
    QTest::newRow("read timeout") << QByteArray("GET") << 0 << Fault::Silent << 1 << State::Offline;
}

void TestSessionSync::failedWriteStaysPendingAndRecovers()
{
    QFETCH(QByteArray, method);
    QFETCH(int, status);
    QFETCH(HttpReply::Fault, fault);
    QFETCH(int, times);
    QFETCH(VaultSession::SyncState, state);
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    HttpClient::setDeadlineMs(700);
    if (fault == HttpReply::Fault::None)
        m_server->injectStatus(method, {}, status, times);
    else
        m_server->injectFault(method, {}, fault, times);
    a->saveRecord(makeRecord(QStringLiteral("two")));
    QVERIFY(await(a->flush(20000)));
    QCOMPARE(a->syncState(), state);
    QVERIFY(a->syncMessage().startsWith(state == VaultSession::SyncState::Failed ? QStringLiteral("同步失败：")
                                                                                   : QStringLiteral("离线：")));
    QVERIFY(a->hasPending());
    // A later change does not wipe the failure from sight until a write succeeds.
    for (int i = 1; i < times; ++i) {
        a.sync();
        QCOMPARE(a->syncState(), state);
    }
    // The retry in the running program stores the change.
    a.sync();
    QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    QVERIFY(!a->hasPending());
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"one", "two"}));
    // A change that failed and survives a restart before the retry goes out after the next unlock.
    if (fault == HttpReply::Fault::None)
        m_server->injectStatus(method, {}, status, 1);
    else
        m_server->injectFault(method, {}, fault, 1);
    a->saveRecord(makeRecord(QStringLiteral("three")));
    QVERIFY(await(a->flush(20000)));
    QCOMPARE(a->syncState(), state);
    QVERIFY(a->hasPending());
    a.restart(cfg());
    a.unlock();
    QVERIFY(await(a->flush(20000)));
    QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    QVERIFY(!a->hasPending());
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"one", "three", "two"}));
    QCOMPARE(titles(a->records()), (QStringList {"one", "three", "two"}));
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
    // Said as what it most likely is: the password was changed on another machine.
    QCOMPARE(a->syncMessage(), QStringLiteral("主密码已在其他设备上修改，请输入新的主密码"));
    QVERIFY(a->passwordChangedElsewhere());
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

void TestSessionSync::lockWhileTheUploadRunsKeepsTheChangeBehindIt()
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

void TestSessionSync::customHttpCreateKeepsWhatTheWriteAddressHolds_data()
{
    // nginx's WebDAV ignores If-None-Match on PUT and serves GET at the write address;
    // a write-only endpoint refuses GET (405) and answers the precondition with 412.
    QTest::addColumn<bool>("nginx");
    QTest::newRow("nginx WebDAV") << true;
    QTest::newRow("write-only endpoint with preconditions") << false;
}

void TestSessionSync::customHttpCreateKeepsWhatTheWriteAddressHolds()
{
    QFETCH(bool, nginx);
    const QString vaultPath = QStringLiteral("/store/vault.json");
    const QByteArray theirs = sealed({makeRecord(QStringLiteral("theirs"))}, kPass).toUtf8();
    QMap<QString, QByteArray> docs {{vaultPath, theirs}};
    LoopbackHttp endpoint([&docs](const HttpRequest& r) {
        HttpReply reply;
        if (r.method == "GET") {
            reply.status = r.path.startsWith(QStringLiteral("/store/")) ? 405 : 404;
        } else if (r.method != "PUT") {
            reply.status = 405;
        } else if (r.header("If-None-Match") == QByteArray("*") && docs.contains(r.path)) {
            reply.status = 412;
        } else {
            reply.status = docs.contains(r.path) ? 204 : 201;
            docs.insert(r.path, r.body);
        }
        return reply;
    });
    NginxDav dav;
    QString why;
    QVERIFY2(nginx ? dav.start(&why) : endpoint.start(), qPrintable(why));
    const QString origin = nginx ? dav.baseUrl() : endpoint.origin();
    auto stored = [&](const QString& path) -> std::optional<QByteArray> {
        if (!nginx)
            return docs.contains(path) ? std::optional<QByteArray>(docs.value(path)) : std::nullopt;
        QFile f(dav.rootDir() + path);
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll();
    };
    if (nginx) {
        QVERIFY(QDir().mkpath(dav.rootDir() + QStringLiteral("/store")));
        QFile f(dav.rootDir() + vaultPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(theirs);
    }
    // The read address is another one and answers 404.
    StorageConfig c;
    c.provider = QStringLiteral("http");
    c.http.read = origin + QStringLiteral("/mirror/vault.json");
    c.http.write = origin + vaultPath;
    c.http.method = QStringLiteral("PUT");
    Machine a;
    a.start(c);
    QCOMPARE(a->readOutcome(), VaultSession::ReadOutcome::None);
    QString refusal;
    try {
        await(a->create(kPass));
    } catch (const KrError& e) {
        refusal = e.description();
    }
    QVERIFY2(!refusal.isEmpty(), "the create went through");
    QVERIFY(!a->isUnlocked());
    QCOMPARE(stored(vaultPath), std::optional<QByteArray>(theirs));
    // Nothing at the write address: the create goes through.
    c.http.write = origin + QStringLiteral("/store/fresh.json");
    a.session.reset();
    Machine b;
    b.start(c);
    await(b->create(kPass));
    QVERIFY(b->isUnlocked());
    const std::optional<QByteArray> created = stored(QStringLiteral("/store/fresh.json"));
    QVERIFY(created);
    QVERIFY(VaultSession::checkEnvelope(QString::fromUtf8(*created), kPass).isEmpty());
    b.session.reset();
    VaultStorage::network()->clearConnectionCache();
    QTest::qWait(50);
}

void TestSessionSync::twoProgramsShareOneLocalCopy_data()
{
    QTest::addColumn<int>("syncer");
    QTest::newRow("the first program syncs") << 0;
    QTest::newRow("the second program syncs") << 1;
}

void TestSessionSync::twoProgramsShareOneLocalCopy()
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

void TestSessionSync::aRemovalOfAnotherProgramsUnsentRecordHolds_data()
{
    QTest::addColumn<bool>("sent");
    QTest::newRow("the remover sends it") << true;
    QTest::newRow("the remover is offline too") << false;
}

void TestSessionSync::aRemovalOfAnotherProgramsUnsentRecordHolds()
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

void TestSessionSync::anEditOnAStaleViewKeepsAnotherProgramsChange()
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
        // What the save sealed to disk: an entry of the change log, or the pending envelope.
        const auto log = b->localCopy().changeLog();
        const auto pending = b->localCopy().pending();
        QVERIFY(log || pending);
        const QString sealedSalt = saltOf(log ? QString::fromUtf8(log->entries.last()) : *pending);
        QCOMPARE(sealedSalt, saltOf(exported));
        QVERIFY2(!salts.contains(sealedSalt), "each unlock seals under a salt of its own");
        salts << sealedSalt;
        b.sync();
        QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
        QCOMPARE(saltOf(*remoteText(*m_server)), sealedSalt);
        QCOMPARE(remoteRecords(*m_server).size(), round + 2);
        b->lock();
    }
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"b0", "b1", "one"}));
}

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

void TestSessionSync::loggedSavesSurviveAStopMidWrite()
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

void TestSessionSync::aChangeLogLeftBehindIsNotReplayed()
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

QTEST_GUILESS_MAIN(TestSessionSync)
#include "test_session_sync.moc"
