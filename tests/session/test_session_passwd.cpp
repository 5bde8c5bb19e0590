// A change of the master password on one machine, what a stop at each of its steps
// leaves, and the other machine that still holds the former password.

#include "SessionKit.h"

#include "Errors.h"
#include "HttpClient.h"
#include "LocalCopy.h"
#include "SessionTexts.h"

#include <QtTest>

using testing::await;

namespace {

const QString kNew = QStringLiteral("new horse ⚡ staple");

bool opensWith(const QString& text, const QString& password)
{
    try {
        VaultSession::checkEnvelope(text, password);
        return true;
    } catch (const KrError&) {
        return false;
    }
}

// The message a task ended with; empty when it ended well.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const KrError& e) {
        return e.description();
    }
    return {};
}

// A change left running in the background (a free function: its arguments live in its frame).
// It may outlive the test's frame (a stopped program's request ends later).
struct Outcome {
    bool done = false;
    std::exception_ptr error;
};

QCoro::Task<> changeInBackground(VaultSession* s, QString current, QString next, std::shared_ptr<Outcome> out)
{
    try {
        co_await s->changePassword(current, next);
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

QString baseEnvelope(const QString& data, const StorageConfig& cfg)
{
    const auto base = LocalCopy(data, cfg).base();
    return base ? base->envelope : QString();
}

} // namespace

class TestSessionPasswd : public QObject, protected GistFixture {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void changeSwitchesRemoteLocalAndHistory();
    void changeRefusesWhatItCannotDo();
    void saveDuringTheChangeIsSealedWithTheNewPassword();
    void aSaveDuringAStoppedChangeIsKept();
    void stoppedChange_data();
    void stoppedChange();
    void otherMachineOnline();
    void otherMachineLocked_data();
    void otherMachineLocked();
    void formerPasswordUnknownKeepsTheChanges();
    void foreignPendingDoesNotBlockTheUnlock();

private:
    // B's save stays on B: its write is refused.
    void saveOffline(Machine& b, const QString& title)
    {
        m_server->injectStatus("PATCH", {}, 503);
        b->saveRecord(makeRecord(title));
        QVERIFY(await(b->flush(20000)));
        QCOMPARE(b->syncState(), VaultSession::SyncState::Failed);
        QVERIFY(b->hasPending());
        m_server->clearInjections();
    }
};

void TestSessionPasswd::init()
{
    startServer();
}

void TestSessionPasswd::cleanup()
{
    stopServer();
}

void TestSessionPasswd::changeSwitchesRemoteLocalAndHistory()
{
    Machine a;
    seedWith(a, {QStringLiteral("one"), QStringLiteral("two")});
    const QString before = *remoteText(*m_server);
    await(a->changePassword(kPass, kNew));
    QCOMPARE(a->syncMessage(), SessionText::kPasswordChanged);
    const QString after = *remoteText(*m_server);
    QVERIFY(opensWith(after, kNew));
    QVERIFY(!opensWith(after, kPass));
    QCOMPARE(titles(remoteRecords(*m_server, kNew)), (QStringList {"one", "two"}));
    // The local copy switched with it; the replaced envelope is kept and opens as before.
    QCOMPARE(baseEnvelope(a.data.path(), cfg()), after);
    QVERIFY(!a->hasPending());
    QVERIFY(a->localCopy().history().contains(before));
    QVERIFY(opensWith(before, kPass));
    QVERIFY(!a->localCopy().passwordChange());
    // Same members and iteration count, a new salt.
    const VaultEnvelope o = VaultEnvelope::fromJson(before.toUtf8()), n = VaultEnvelope::fromJson(after.toUtf8());
    QCOMPARE(n.iterations, o.iterations);
    QVERIFY(n.salt != o.salt);
    // Saves from now on are sealed with the new password.
    a->saveRecord(makeRecord(QStringLiteral("three")));
    a.sync();
    QCOMPARE(titles(remoteRecords(*m_server, kNew)), (QStringList {"one", "three", "two"}));
    a.restart(cfg());
    QVERIFY(a->passwordNotice().isEmpty());
    QVERIFY(!failureOf(a->unlock(kPass)).isEmpty());
    a.unlock(kNew);
    QCOMPARE(titles(a->records()), (QStringList {"one", "three", "two"}));
}

void TestSessionPasswd::changeRefusesWhatItCannotDo()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    const QString before = *remoteText(*m_server);
    QCOMPARE(failureOf(a->changePassword(QStringLiteral("not it"), kNew)), SessionText::kWrongCurrent);
    QCOMPARE(failureOf(a->changePassword(kPass, kPass)), SessionText::kSamePassword);
    QCOMPARE(failureOf(a->changePassword(kPass, QString())), QStringLiteral("请输入主密码"));
    // Offline: nothing unsent may be left out of the new vault, so nothing changes.
    HttpClient::setDeadlineMs(700);
    m_server->injectFault("GET", {}, HttpReply::Fault::Silent, 20);
    a->saveRecord(makeRecord(QStringLiteral("unsent")));
    QVERIFY(failureOf(a->changePassword(kPass, kNew)).startsWith(SessionText::kSyncBeforeChange));
    QCOMPARE(*remoteText(*m_server), before);
    QVERIFY(a->isUnlocked());
    m_server->clearInjections();
    // Back online: the unsent save goes out first, then the vault is sealed anew with it.
    HttpClient::setDeadlineMs(HttpClient::kDeadlineMs);
    VaultStorage::network()->clearConnectionCache();
    await(a->changePassword(kPass, kNew));
    QCOMPARE(titles(remoteRecords(*m_server, kNew)), (QStringList {"one", "unsent"}));
    QVERIFY(!a->hasPending());
}

void TestSessionPasswd::saveDuringTheChangeIsSealedWithTheNewPassword()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    const QString id = m_server->gists().first().id;
    m_server->injectHold("PATCH", "/gists/" + id);
    const auto outcome = std::make_shared<Outcome>();
    auto running = changeInBackground(a.session.get(), kPass, kNew, outcome);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    // Saved while the new vault is on the wire: on disk at once, sent after the switch.
    a->saveRecord(makeRecord(QStringLiteral("meanwhile")));
    m_server->releaseHeld();
    QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 20000);
    QVERIFY(!outcome->error);
    a.sync();
    QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    QCOMPARE(titles(remoteRecords(*m_server, kNew)), (QStringList {"meanwhile", "one"}));
    QVERIFY(!a->hasPending());
    a.restart(cfg());
    a.unlock(kNew);
    QCOMPARE(titles(a->records()), (QStringList {"meanwhile", "one"}));
}

// The program stops while the new vault is on the wire, with a save logged under the
// old password meanwhile; the write lands after the stop.
void TestSessionPasswd::aSaveDuringAStoppedChangeIsKept()
{
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    const QString id = m_server->gists().first().id;
    m_server->injectHold("PATCH", "/gists/" + id);
    auto running = changeInBackground(a.session.get(), kPass, kNew, std::make_shared<Outcome>());
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    a->saveRecord(makeRecord(QStringLiteral("meanwhile")));
    QVERIFY(a->localCopy().changeLog().has_value());
    a.session.reset();
    m_server->releaseHeld();
    QTRY_VERIFY_WITH_TIMEOUT(opensWith(*remoteText(*m_server), kNew), 10000);

    a.start(cfg());
    QCOMPARE(a->passwordNotice(), SessionText::kChangeLanded);
    a.unlock(kNew);
    // The logged save named the old base: it waits for the old password, never replayed blind.
    QVERIFY(a->hasUnmerged());
    await(a->mergeUnmerged(kPass));
    QCOMPARE(titles(a->records()), (QStringList {"meanwhile", "one"}));
    a.sync();
    QCOMPARE(titles(remoteRecords(*m_server, kNew)), (QStringList {"meanwhile", "one"}));
}

// A stop at each step of the change: the remote and the local copy hold the old vault
// or the new one, whole, and the next start says which password opens it.
void TestSessionPasswd::stoppedChange_data()
{
    using Fault = HttpReply::Fault;
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("status");
    QTest::addColumn<Fault>("fault");
    // The program stops while the request is on the wire, instead of seeing its answer.
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("landed");
    QTest::addColumn<QString>("notice");
    QTest::newRow("read before the write fails") << QByteArray("GET") << 503 << Fault::None << false << false << QString();
    QTest::newRow("write refused") << QByteArray("PATCH") << 500 << Fault::None << false << false << QString();
    QTest::newRow("write times out, never lands") << QByteArray("PATCH") << 0 << Fault::Silent << false << false << QString();
    QTest::newRow("write lands, its answer is cut") << QByteArray("PATCH") << 0 << Fault::Reset << false << true << QString();
    QTest::newRow("stop during the write, it lands")
        << QByteArray("PATCH") << 0 << Fault::Held << true << true << SessionText::kChangeLanded;
    QTest::newRow("stop during the write, it never lands")
        << QByteArray("PATCH") << 0 << Fault::Silent << true << false << SessionText::kChangeNotLanded;
}

void TestSessionPasswd::stoppedChange()
{
    QFETCH(QByteArray, method);
    QFETCH(int, status);
    QFETCH(HttpReply::Fault, fault);
    QFETCH(bool, stopped);
    QFETCH(bool, landed);
    QFETCH(QString, notice);
    Machine a;
    seedWith(a, {QStringLiteral("one")});
    const QString before = *remoteText(*m_server);
    const QString id = m_server->gists().first().id;
    HttpClient::setDeadlineMs(stopped ? 60000 : 700);
    if (fault == HttpReply::Fault::Held)
        m_server->injectHold(method, "/gists/" + id);
    else if (fault != HttpReply::Fault::None)
        m_server->injectFault(method, "/gists/" + id, fault);
    else
        m_server->injectStatus(method, "/gists/" + id, status);

    if (stopped) {
        m_server->clearRequests();
        auto running = changeInBackground(a.session.get(), kPass, kNew, std::make_shared<Outcome>());
        // The new vault is on its way (on disk first); the program stops there.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->heldCount() == 1
                                     || std::any_of(m_server->requests().cbegin(), m_server->requests().cend(),
                                                    [](const auto& r) { return r.method == "PATCH"; }),
                                 10000);
        QVERIFY(a->localCopy().passwordChange().has_value());
        a.session.reset();
        m_server->releaseHeld();
        HttpClient::setDeadlineMs(HttpClient::kDeadlineMs);
        VaultStorage::network()->clearConnectionCache();
    } else {
        const QString failure = failureOf(a->changePassword(kPass, kNew));
        QCOMPARE(failure.isEmpty(), landed);
        // Still open, with the password that opens the vault.
        QVERIFY(a->isUnlocked());
        HttpClient::setDeadlineMs(HttpClient::kDeadlineMs);
        VaultStorage::network()->clearConnectionCache();
        a->saveRecord(makeRecord(QStringLiteral("after")));
        a.sync();
        QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    }
    const QString opens = landed ? kNew : kPass, refused = landed ? kPass : kNew;
    // The remote: one vault, whole, under one password.
    const QString remote = *remoteText(*m_server);
    QVERIFY(opensWith(remote, opens));
    QVERIFY(!opensWith(remote, refused));
    if (!landed && stopped)
        QCOMPARE(remote, before);

    a.restart(cfg());
    QCOMPARE(a->passwordNotice(), notice);
    QVERIFY(!a->localCopy().passwordChange());
    QVERIFY(!failureOf(a->unlock(refused)).isEmpty());
    a.unlock(opens);
    a.sync();
    QCOMPARE(a->syncState(), VaultSession::SyncState::Synced);
    const QStringList expected = stopped ? QStringList {"one"} : QStringList {"after", "one"};
    QCOMPARE(titles(a->records()), expected);
    QCOMPARE(titles(remoteRecords(*m_server, opens)), expected);
    QVERIFY(opensWith(baseEnvelope(a.data.path(), cfg()), opens));
    if (landed)
        QVERIFY(a->localCopy().history().contains(before));
}

// B edits offline, A changes the password, B comes back while still unlocked.
void TestSessionPasswd::otherMachineOnline()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one"), QStringLiteral("two")});
    b.start(cfg());
    b.unlock();
    // Offline: an edit and a deletion stay on B.
    m_server->injectStatus("PATCH", {}, 503, 10);
    VaultRecord two;
    for (const auto& r : b->records())
        if (r.title == u"two")
            two = r;
    QVERIFY(b->deleteRecord(two.id));
    b->saveRecord(makeRecord(QStringLiteral("from-b")));
    QVERIFY(await(b->flush(20000)));
    QVERIFY(b->hasPending());
    m_server->clearInjections();

    await(a->changePassword(kPass, kNew));
    const QString changed = *remoteText(*m_server);

    // B's round finds a vault its password does not open: it says so and writes nothing.
    b.sync();
    QCOMPARE(b->syncState(), VaultSession::SyncState::Failed);
    QCOMPARE(b->syncMessage(), SessionText::kChangedElsewhere);
    QVERIFY(b->passwordChangedElsewhere());
    QCOMPARE(*remoteText(*m_server), changed);
    QVERIFY(b->hasPending());
    QCOMPARE(titles(b->records()), (QStringList {"from-b", "one"}));

    // A wrong new password changes nothing.
    QVERIFY(!failureOf(b->adoptPassword(QStringLiteral("guess"))).isEmpty());
    QVERIFY(b->passwordChangedElsewhere());
    QCOMPARE(*remoteText(*m_server), changed);

    await(b->adoptPassword(kNew));
    QVERIFY(!b->passwordChangedElsewhere());
    b.sync();
    QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
    QVERIFY(!b->hasPending());
    QCOMPARE(titles(remoteRecords(*m_server, kNew)), (QStringList {"from-b", "one"}));
    QVERIFY(opensWith(baseEnvelope(b.data.path(), cfg()), kNew));
    a.sync();
    QCOMPARE(titles(a->records()), (QStringList {"from-b", "one"}));
    // B's later saves are sealed with the new password.
    b->saveRecord(makeRecord(QStringLiteral("later")));
    b.sync();
    QCOMPARE(titles(remoteRecords(*m_server, kNew)), (QStringList {"from-b", "later", "one"}));
}

// B edits offline and stops; A changes the password; B starts again.
void TestSessionPasswd::otherMachineLocked_data()
{
    QTest::addColumn<bool>("logged");       // B's saves are in the change log, not a pending envelope
    QTest::addColumn<bool>("triesFormer");  // B first types the password it knew
    QTest::newRow("pending envelope, former password first") << false << true;
    QTest::newRow("pending envelope, new password at once") << false << false;
    QTest::newRow("change log, former password first") << true << true;
    QTest::newRow("change log, new password at once") << true << false;
}

void TestSessionPasswd::otherMachineLocked()
{
    QFETCH(bool, logged);
    QFETCH(bool, triesFormer);
    Machine a, b;
    seedWith(a, {QStringLiteral("one"), QStringLiteral("two")});
    b.start(cfg());
    b.unlock();
    if (logged) {
        // The program stops while its write hangs: the saves are in the change log only.
        HttpClient::setDeadlineMs(60000);
        m_server->injectFault("PATCH", {}, HttpReply::Fault::Silent);
        b->saveRecord(makeRecord(QStringLiteral("from-b")));
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(m_server->requests().cbegin(), m_server->requests().cend(),
                                             [](const auto& r) { return r.method == "PATCH"; }),
                                 10000);
        QVERIFY(b->localCopy().changeLog().has_value());
        QVERIFY(!b->localCopy().pending().has_value());
        b.session.reset();
        HttpClient::setDeadlineMs(HttpClient::kDeadlineMs);
        VaultStorage::network()->clearConnectionCache();
        m_server->clearInjections();
    } else {
        saveOffline(b, QStringLiteral("from-b"));
        b->lock();
    }

    await(a->changePassword(kPass, kNew));
    const QString changed = *remoteText(*m_server);

    b.restart(cfg());
    if (triesFormer) {
        // Its password opens what it holds, not the remote: said, nothing written.
        QCOMPARE(failureOf(b->unlock(kPass)), SessionText::kChangedElsewhere);
        QVERIFY(!b->isUnlocked());
        QCOMPARE(*remoteText(*m_server), changed);
    }
    b.unlock(kNew);
    if (!triesFormer) {
        // The unsent changes wait aside for the former password; the vault opens without them.
        QVERIFY(b->hasUnmerged());
        QCOMPARE(titles(b->records()), (QStringList {"one", "two"}));
        QVERIFY(!failureOf(b->mergeUnmerged(QStringLiteral("guess"))).isEmpty());
        QVERIFY(b->hasUnmerged());
        await(b->mergeUnmerged(kPass));
    }
    QVERIFY(!b->hasUnmerged());
    QCOMPARE(titles(b->records()), (QStringList {"from-b", "one", "two"}));
    b.sync();
    QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
    QVERIFY(!b->hasPending());
    QCOMPARE(titles(remoteRecords(*m_server, kNew)), (QStringList {"from-b", "one", "two"}));
    a.sync();
    QCOMPARE(titles(a->records()), (QStringList {"from-b", "one", "two"}));
    // What was set aside is kept in the history, not dropped.
    bool kept = false;
    for (const QString& text : b->localCopy().history())
        kept = kept || opensWith(text, kPass);
    QVERIFY(kept);
    b.restart(cfg());
    b.unlock(kNew);
    QVERIFY(!b->hasUnmerged());
    QCOMPARE(titles(b->records()), (QStringList {"from-b", "one", "two"}));
}

void TestSessionPasswd::formerPasswordUnknownKeepsTheChanges()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    b.start(cfg());
    b.unlock();
    saveOffline(b, QStringLiteral("from-b"));
    b->lock();
    await(a->changePassword(kPass, kNew));
    b.restart(cfg());
    b.unlock(kNew);
    QVERIFY(b->hasUnmerged());
    // Saves on top go on; the set-aside changes are never written over.
    b->saveRecord(makeRecord(QStringLiteral("new-on-b")));
    b.sync();
    QCOMPARE(titles(remoteRecords(*m_server, kNew)), (QStringList {"new-on-b", "one"}));
    b.restart(cfg());
    b.unlock(kNew);
    QVERIFY(b->hasUnmerged());
    const auto sets = b->localCopy().unmerged();
    QCOMPARE(sets.size(), 1);
    QVERIFY(sets.first().pending && opensWith(*sets.first().pending, kPass));
    await(b->mergeUnmerged(kPass));
    b.sync();
    QCOMPARE(titles(remoteRecords(*m_server, kNew)), (QStringList {"from-b", "new-on-b", "one"}));
}

// A pending envelope left by another program of this machine under the former password.
void TestSessionPasswd::foreignPendingDoesNotBlockTheUnlock()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    b.start(cfg());
    b.unlock();
    b->lock();
    await(a->changePassword(kPass, kNew));
    LocalCopy(b.data.path(), cfg()).setPending(sealed({makeRecord(QStringLiteral("one-elsewhere"))}, kPass));
    b.restart(cfg());
    b.unlock(kNew);
    QVERIFY(b->hasUnmerged());
    QCOMPARE(titles(b->records()), (QStringList {"one"}));
}

QTEST_GUILESS_MAIN(TestSessionPasswd)
#include "test_session_passwd.moc"
