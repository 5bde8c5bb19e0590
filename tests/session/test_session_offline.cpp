// A provider or a disk that fails the session: an unlock from the local copy while the
// provider is unreachable, a full or read-only data folder, failed writes kept pending
// until they go out, and a remote under another password left as it is.
#include "SessionKit.h"

#include "Errors.h"
#include "GistStorage.h"
#include "HttpClient.h"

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

class TestSessionOffline : public QObject, protected GistFixture {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void offlineUnlockFromTheLocalCopy();
    void aFullDiskKeepsWhatWasSynced();
    void aReadOnlyFolderEndsTheRound();
    void failedWriteStaysPendingAndRecovers_data();
    void failedWriteStaysPendingAndRecovers();
    void foreignRemoteIsNeverOverwritten();
};

void TestSessionOffline::init()
{
    startServer();
}

void TestSessionOffline::cleanup()
{
    stopServer();
}

void TestSessionOffline::offlineUnlockFromTheLocalCopy()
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

void TestSessionOffline::aFullDiskKeepsWhatWasSynced()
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

void TestSessionOffline::aReadOnlyFolderEndsTheRound()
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

void TestSessionOffline::failedWriteStaysPendingAndRecovers_data()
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

void TestSessionOffline::failedWriteStaysPendingAndRecovers()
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

void TestSessionOffline::foreignRemoteIsNeverOverwritten()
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

QTEST_GUILESS_MAIN(TestSessionOffline)
#include "test_session_offline.moc"
