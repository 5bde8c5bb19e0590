// Two machines on one vault through a loopback gist service: the first read and the
// create, merges of concurrent changes, writes that land on top of another, locks while
// opening, the salt each unlock seals under, and a new target or a custom HTTP store.
#include "SessionKit.h"

#include "Errors.h"
#include "GistStorage.h"
#include "LoopbackHttp.h"
#include "NginxDav.h"
#include "VaultEnvelope.h"

#include <QtTest>

using testing::await;

// Checks vault sessions on simulated machines against real HTTP exchanges with a loopback server,
// comparing what each session holds with what the server stores. A test usually seeds the vault
// through one Machine and starts a second on the same target. It then drives save, sync, flush,
// lock and unlock by hand, so the order of the writes is fixed by the test. Faults come from the
// server: a status injected into a read, or a request held on the wire until it is released.
// Expected title lists are written in sorted order, because they say which records exist and not
// how they are stored.
class TestSessionSync : public QObject, protected GistFixture {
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
    void newTargetWhileUnlockedMerges();
    void customHttpCreateKeepsWhatTheWriteAddressHolds_data();
    void customHttpCreateKeepsWhatTheWriteAddressHolds();
    void changesSealUnderAFreshSaltOfTheirOwn_data();
    void changesSealUnderAFreshSaltOfTheirOwn();
};

// Qt Test runs this before each test function and again before each data row, so every row begins
// with its own startServer() call.
void TestSessionSync::init()
{
    startServer();
}

// Runs after a failed check too: a failing QCOMPARE or QVERIFY returns from the test function, and
// the server is still stopped here.
void TestSessionSync::cleanup()
{
    stopServer();
}

void TestSessionSync::createOnlyAfterAReadThatFoundNone()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    b.start(cfg());
    QCOMPARE(b->readOutcome(), VaultSession::ReadOutcome::Found);
    QVERIFY(b->canUnlock());
    // The flag is checked after the try block, so a create that returns normally fails the test
    // just as a wrong kind of error does.
    bool refused = false;
    try {
        await(b->create(QStringLiteral("other")));
    } catch (const AppError&) {
        refused = true;
    }
    QVERIFY(refused);
    // The attempted create used the password "other". The stored vault must still give back A's
    // record after the refusal.
    QCOMPARE(titles(remoteRecords(*m_server)), QStringList {"one"});
}

void TestSessionSync::failedReadIsNeverEmpty()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("one")});
    // The second machine's first read fails: unknown, not empty.
    for (int status : {500, 404, 401}) {
        // The failure is meant for one read, so each pass starts with its own status and the
        // unlock after the loop can succeed. 404 belongs in the list: for a gist it counts as a
        // failed read, whereas a custom HTTP read address answering 404 below counts as no vault.
        m_server->injectStatus("GET", {}, status, 1);
        b.start(cfg());
        QCOMPARE(b->readOutcome(), VaultSession::ReadOutcome::Failed);
        QVERIFY(!b->readError().isEmpty());
        QVERIFY(!b->hasLocalCopy());
        // A failed read leaves nothing to open, yet it must not open the way to a create either.
        // Treating "unknown" as "empty" would let the create below write a new vault beside or
        // over the existing one.
        QVERIFY(!b->canUnlock());
        bool refused = false;
        try {
            await(b->create(kPass));
        } catch (const AppError&) {
            refused = true;
        }
        // The message carries the status, since the three passes share this check.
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
    // Drops the requests made by start, so the loop below judges only what the failed unlock sent.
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
    // Compares the sealed text and not the records. Resealing the same records under a new salt
    // would also count as a write here.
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
    // The order matters. A writes first, B then finds A's version, merges it and writes both, and
    // A needs its second sync to receive "from-b".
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
    // Compares the full lists, order and fields included, which is stricter than the title checks
    // above.
    QCOMPARE(a->records(), b->records());
}

// A deletes "gone" and edits "both" while B still holds the first versions and edits "both" as
// well. B's sync has to apply the deletion and keep both edits: of keep, gone and both, "gone"
// leaves and a conflict copy joins, which again makes three titles.
void TestSessionSync::deletionAndConflictAcrossMachines()
{
    Machine a, b;
    seedWith(a, {QStringLiteral("keep"), QStringLiteral("gone"), QStringLiteral("both")});
    b.start(cfg());
    b.unlock();
    // Returns a copy, so the edits below reach a session only through saveRecord. A missing title
    // gives a default record, whose empty secret then fails the comparisons with "b-secret" and
    // "a-secret".
    auto find = [](const QList<VaultRecord>& list, const QString& title) {
        for (const auto& r : list)
            if (r.title == title)
                return r;
        return VaultRecord {};
    };
    QVERIFY(a->deleteRecord(find(a->records(), "gone").id));
    VaultRecord mine = find(a->records(), "both");
    mine.secret = QStringLiteral("a-secret");
    // Stamps A's edit a year before B's 2031, so the order of the two edits does not hang on how
    // fast the test runs.
    mine.updated = QStringLiteral("2030-01-01T00:00:00Z");
    a->saveRecord(mine);
    a.sync();
    VaultRecord theirs = find(b->records(), "both");
    theirs.secret = QStringLiteral("b-secret");
    theirs.updated = QStringLiteral("2031-01-01T00:00:00Z");
    b->saveRecord(theirs);
    b.sync();
    // A has to read once more to receive B's edit and the conflict copy of its own.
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
    // No sync is called here: the save itself starts the update, which the hold then catches.
    b->saveRecord(makeRecord(QStringLiteral("from-b")));
    // Seeing the PATCH held proves that B is past its version check. Letting A write any earlier
    // could let B notice the new version and merge in the ordinary way, which is not the case
    // under test.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    a->saveRecord(makeRecord(QStringLiteral("from-a")));
    a.sync();
    a.sync();
    QVERIFY(!a->hasPending());
    // Taken before the release, because B's update makes this an older revision. The request for
    // exactly this version is looked for below.
    const QString aVersion = m_server->gist(id)->version();
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"from-a", "one"}));
    // Leaves only requests made after the release, so an earlier read of A's version cannot
    // satisfy the check.
    m_server->clearRequests();
    m_server->releaseHeld();
    b.sync();
    // B read the version it replaced and wrote its records back.
    bool readReplaced = false;
    for (const auto& r : m_server->requests())
        readReplaced = readReplaced || (r.method == "GET" && r.path == "/gists/" + id + "/" + aVersion);
    QVERIFY(readReplaced);
    // The server already holds the merged result. This sync brings "from-b" to A, which last read
    // the version B replaced.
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
        // The second round shows that the removal lasts: whatever A wrote or remembered in the
        // first must not bring x back later.
        if (newProgram) {
            a.restart(cfg());
            a.unlock();
            // Pushes out anything the reopened session still wants to write before B looks, so a
            // revived x would show up in this round.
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

// A writes x and does not read it back, then B writes y on top. When A edits x, the server's x is
// A's own earlier write, so the merge must see one edit and no conflict copy.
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
    // Reuses the record first saved, so the id is the same and this is an edit, not a second
    // record named "x".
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
    // The inner braces are one landed version with no records: the other writer removed "one".
    // With B's unsent record added, only "mine" remains.
    QTest::newRow("deleted") << QList<QStringList> {{}} << pass << -1 << QStringList {"mine"};
    // Each landed version holds the whole vault at that moment, so the second repeats "theirs" and
    // adds "second". Both additions have to survive B's single update.
    QTest::newRow("two in a row") << QList<QStringList> {{"one", "theirs"}, {"one", "theirs", "second"}} << pass << -1
                                  << QStringList {"mine", "one", "second", "theirs"};
    // Same landing and same result as the "added" row. Only the limit differs, so a shortened file
    // in the revision must not change the outcome.
    QTest::newRow("truncated in the revision") << QList<QStringList> {{"one", "theirs"}} << pass << 64
                                               << QStringList {"mine", "one", "theirs"};
    // This version cannot be opened with B's password. Its "theirs" therefore does not appear, and
    // its lack of "one" is not taken as a deletion.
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
    // Starts with the record B already holds, so a landed "one" has the same id as B's and is not
    // a new record with an equal title.
    QHash<QString, VaultRecord> byTitle {{QStringLiteral("one"), b->records().first()}};
    m_server->injectHold("PATCH", "/gists/" + gist.id);
    b->saveRecord(makeRecord(QStringLiteral("mine")));
    // B's update must be waiting before the edits below land, otherwise B could see them in its
    // version check.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    QStringList texts;
    for (const QStringList& names : landed) {
        QList<VaultRecord> records;
        for (const QString& t : names) {
            // A title gets its record on first use and keeps it. In "two in a row" both versions
            // then carry the same "theirs"; new records each time would merge as two.
            if (!byTitle.contains(t))
                byTitle.insert(t, makeRecord(t));
            records << byTitle.value(t);
        }
        texts << sealed(records, password);
        // Edits the file on the server directly, with no session involved, so each pass leaves one
        // more version for B's held update to replace.
        m_server->editFile(gist.id, gist.files.firstKey(), texts.constLast());
    }
    m_server->releaseHeld();
    b.sync();
    QCOMPARE(titles(b->records()), expected);
    QCOMPARE(titles(remoteRecords(*m_server)), expected);
    QVERIFY(!b->hasPending());
    QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
    // Compares two truth values: the message must mention the local history in the other-password
    // row and must not mention it in the rest.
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
    // No sync follows: the unlock alone has to bring in "later", which A wrote while B was locked.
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
    // Kept for two uses below: the provider's text must be the same at the end, and its salt is
    // needed to ask whether a key was kept.
    const QString before = *remoteText(*m_server);
    // Without this branch the unlock follows directly on the read made by start, and the lock
    // comes as soon as the unlock is under way.
    if (holdRead) {
        // Unlocked and locked once: the next unlock reads the provider again.
        b.unlock();
        b->lock();
        m_server->injectHold("GET", QString());
    }
    m_server->clearRequests();
    // Created after the preparatory unlock and lock, whose signals would otherwise be counted.
    QSignalSpy changes(b.session.get(), &VaultSession::lockedChanged);
    // The task is kept and not awaited. A QCoro task runs at once up to its first suspension, so
    // control returns here with the unlock half done.
    QCoro::Task<> opening = b->unlock(kPass);
    if (holdRead)
        QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    // The lock comes before the release, so in the held case the read's answer arrives in a
    // session that is already locked.
    b->lock();
    m_server->releaseHeld();
    // Lets the unlock run to its end before anything is checked. await rethrows, so an unlock that
    // ended in an error would fail the test here.
    await(std::move(opening));
    QVERIFY(!b->isUnlocked());
    QCOMPARE(changes.count(), 1); // the lock's own, and no opening after it
    QVERIFY(b->records().isEmpty());
    QVERIFY(b->keys().password().isEmpty());
    // A key is looked up by salt, so the salt is taken from the stored envelope. An empty answer
    // means that no key derived for this vault stayed behind.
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

void TestSessionSync::newTargetWhileUnlockedMerges()
{
    // Another vault already lives at the second target.
    GistServer other(GistServer::Mode::GitHub);
    other.setToken(QStringLiteral("tok-test"));
    QVERIFY(other.start());
    // Sealed with the same password as A's vault, so the open session can read the second vault
    // without asking again.
    other.addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                  {{VaultStorage::fileName(QStringLiteral("default")), sealed({makeRecord("there")}, kPass)}});
    Machine a;
    seedWith(a, {QStringLiteral("here")});
    // The session stays unlocked across the change. The records from the first target have to be
    // carried over and joined with those already at the second.
    await(a->setConfig(gistConfig(other)));
    a->saveRecord(makeRecord(QStringLiteral("after")));
    a.sync();
    QCOMPARE(titles(remoteRecords(other)), (QStringList {"after", "here", "there"}));
    QCOMPARE(titles(a->records()), (QStringList {"after", "here", "there"}));
    // Closes idle connections to the local server while it is still alive, and the short wait lets
    // the event loop handle the closing. The server is declared before A, so it is also destroyed
    // after it.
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
    // Declared before the endpoint, whose handler refers to it, so it outlives the handler.
    QMap<QString, QByteArray> docs {{vaultPath, theirs}};
    LoopbackHttp endpoint([&docs](const HttpRequest& r) {
        HttpReply reply;
        if (r.method == "GET") {
            // The store refuses reads, while /mirror/ has nothing and answers 404. The session can
            // learn of the existing vault only from the write address.
            reply.status = r.path.startsWith(QStringLiteral("/store/")) ? 405 : 404;
        } else if (r.method != "PUT") {
            reply.status = 405;
        } else if (r.header("If-None-Match") == QByteArray("*") && docs.contains(r.path)) {
            // "If-None-Match: *" asks for a write only if nothing is there, so an existing
            // document answers 412 and stays as it was.
            reply.status = 412;
        } else {
            // The status is chosen before the insert. Afterwards the path would always be present
            // and a first write would answer 204 instead of 201.
            reply.status = docs.contains(r.path) ? 204 : 201;
            docs.insert(r.path, r.body);
        }
        return reply;
    });
    NginxDav dav;
    QString why;
    // Only the server of the current row is started. The reason text is filled by nginx alone and
    // stays empty for the endpoint.
    QVERIFY2(nginx ? dav.start(&why) : endpoint.start(), qPrintable(why));
    const QString origin = nginx ? dav.baseUrl() : endpoint.origin();
    // Reads the stored bytes behind the session's back, from the disk for nginx and from the map
    // otherwise. A missing document is nullopt, which differs from an empty one.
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
    // The 404 at the read address counts as no vault, so the create is allowed to start. What
    // stops it has to be found at the write address.
    QCOMPARE(a->readOutcome(), VaultSession::ReadOutcome::None);
    QString refusal;
    try {
        await(a->create(kPass));
    } catch (const KrError& e) {
        refusal = e.description();
    }
    // The refusal starts out empty, so an empty text here means that create did not throw.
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
    // The new envelope opens with the password and holds no records, as a vault just created
    // should.
    QVERIFY(VaultSession::checkEnvelope(QString::fromUtf8(*created), kPass).isEmpty());
    // Ends the session before the cached connections are dropped, as the servers are local to this
    // function and about to go.
    b.session.reset();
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
    // Reads the salt from an envelope's JSON, so salts can be compared without opening the
    // envelope.
    auto saltOf = [](const QString& text) { return VaultEnvelope::fromJson(text.toUtf8()).salt; };
    const QString remoteSalt = saltOf(*remoteText(*m_server));
    b.start(cfg());
    b->setSealKeyAhead(ahead);
    // Begins with the salt A's vault was sealed under, so B's first unlock may not reuse that one
    // either.
    QStringList salts {remoteSalt};
    // Round 0 exports one record and leaves two on the server; round 1 exports two and leaves
    // three. The second round is what compares one unlock's salt with the one before.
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
        // A change log entry and a pending envelope both carry their salt in the same JSON form.
        // With a log, the last entry is the one this save just added.
        const QString sealedSalt = saltOf(log ? QString::fromUtf8(log->entries.last()) : *pending);
        // Within one unlock the salt is shared: the export made before the change and the save
        // after it must match.
        QCOMPARE(sealedSalt, saltOf(exported));
        QVERIFY2(!salts.contains(sealedSalt), "each unlock seals under a salt of its own");
        salts << sealedSalt;
        b.sync();
        QCOMPARE(b->syncState(), VaultSession::SyncState::Synced);
        // What reaches the provider is sealed under this unlock's salt too, replacing the salt
        // that was there before.
        QCOMPARE(saltOf(*remoteText(*m_server)), sealedSalt);
        QCOMPARE(remoteRecords(*m_server).size(), round + 2);
        // Ends this unlock, so the next round has to open the vault again and seal under another
        // salt.
        b->lock();
    }
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {"b0", "b1", "one"}));
}

// Runs on a QCoreApplication: the network and the tasks need an event loop but no display. The moc
// include after it is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestSessionSync)
#include "test_session_sync.moc"
