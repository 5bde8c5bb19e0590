/*
 * Runs one or two machines against a loopback gist service and checks what HistoryBrowser lists,
 * opens, restores and recovers from the trash. Edits go into a session, and an awaited flush puts
 * them on the service, where they become a version. A browser built on that session then pages
 * through the versions with loadMore and opens single ones with describe. Restores and undeletes
 * change the session's records, so they too need a flush to reach the service and a sync to reach
 * the other machine.
 */
#include "HistoryBrowser.h"
#include "SessionKit.h"

#include <QtTest>

using testing::await;

// The vault's history on a running session: versions the storage keeps and the local
// history folder, what each changed, a restore merged like any save, and the trash.
class TestSessionHistory : public QObject {
    Q_OBJECT
private slots:
    void init();
    void deletedOnOneMachineRestoredOnAnother();
    void summariesNewestFirstAndPaged();
    void versionsThatDoNotOpen();
    void restore_data();
    void restore();
    void undoOfARestore();
    void localVersionsWhereTheStorageKeepsNone();
    void trashKeepsToItsWindow();

private:
    // Entries of the storage's own versions, newest first.
    static QList<int> stored(const HistoryBrowser& history)
    {
        // The result holds positions in entries(), not entries, because local versions sit between
        // the stored ones. For storage, local, storage it is {0, 2}, so stored(history).at(1) is
        // entry 2.
        QList<int> out;
        for (int i = 0; i < history.entries().size(); ++i)
            if (history.entries()[i].source == HistoryEntry::Source::Storage)
                out << i;
        return out;
    }
    StorageConfig cfg() const { return gistConfig(*m_server); }
    QList<VaultRecord> loadAll(HistoryBrowser& history)
    {
        // Goes on until hasMore turns false, so afterwards the entries reach back to the first
        // version. A page that yields 0 does not end the loop while more remain.
        while (history.hasMore())
            if (await(history.loadMore()) == 0 && !history.hasMore())
                break;
        return {};
    }
    // Must be set before cfg() is called, which dereferences it.
    std::unique_ptr<GistServer> m_server;
};

void TestSessionHistory::init()
{
    // Qt Test calls init before each test function and each data row, so every run starts with an
    // empty service and no versions from an earlier one. The token below must equal the one
    // gistConfig puts into the configuration.
    m_server = std::make_unique<GistServer>();
    QVERIFY(m_server->start());
    m_server->setToken(QStringLiteral("tok-test"));
    // The service's clock reads now, so its versions and the local ones interleave as they do.
    m_server->advanceClock(int(QDateTime::currentSecsSinceEpoch() - 1700000000));
}

void TestSessionHistory::deletedOnOneMachineRestoredOnAnother()
{
    Machine a, b;
    a.start(cfg());
    await(a->create(kPass));
    const VaultRecord bank = makeRecord(QStringLiteral("银行"));
    a->saveRecord(bank);
    a->saveRecord(makeRecord(QStringLiteral("邮箱")));
    // This flush must finish before the deletion. It leaves a version on the service that still
    // contains the bank record, and that version is what the trash is later built from.
    QVERIFY(await(a->flush(10000)));
    a->deleteRecord(bank.id);
    QVERIFY(await(a->flush(10000)));
    // The current content no longer has the record, so the other machine can find it only in an
    // older version.
    QCOMPARE(titles(remoteRecords(*m_server)), QStringList {QStringLiteral("邮箱")});

    // Another machine that never held the vault: the trash comes from the storage's versions.
    b.start(cfg());
    b.unlock();
    HistoryBrowser history(*b.session);
    const QList<TrashItem> trash = await(history.trash(30));
    QCOMPARE(trash.size(), 1);
    QCOMPARE(trash.first().record.id, bank.id);
    QCOMPARE(trash.first().record.secret, bank.secret);
    HistoryBrowser::undelete(*b.session, trash.first());
    QVERIFY(await(b->flush(10000)));

    // This machine deleted the record itself, so the sync must accept its return instead of
    // applying the old deletion again. titles() sorts by code unit, which puts 邮 (U+90AE) before 银
    // (U+94F6).
    a.sync();
    QCOMPARE(titles(a->records()), (QStringList {QStringLiteral("邮箱"), QStringLiteral("银行")}));
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {QStringLiteral("邮箱"), QStringLiteral("银行")}));
}

void TestSessionHistory::summariesNewestFirstAndPaged()
{
    Machine a;
    a.start(cfg());
    await(a->create(kPass));
    VaultRecord one = makeRecord(QStringLiteral("one"));
    a->saveRecord(one);
    a->saveRecord(makeRecord(QStringLiteral("two")));
    QVERIFY(await(a->flush(10000)));
    // The edit and the new record share one flush and so one version, which is why its summary
    // later reads one added and one changed.
    one.notes = QStringLiteral("changed");
    a->saveRecord(one);
    a->saveRecord(makeRecord(QStringLiteral("three")));
    QVERIFY(await(a->flush(10000)));
    a->deleteRecord(one.id);
    QVERIFY(await(a->flush(10000)));

    // The second argument is the page size, so the first loadMore brings two stored versions: the
    // deletion and the one before it.
    HistoryBrowser history(*a.session, 2);
    // Cleared so that the request count below covers the listing alone, not the saves.
    m_server->clearRequests();
    await(history.loadMore());
    QCOMPARE(stored(history).size(), 2);
    QVERIFY(history.hasMore());
    // One request for the page; nothing is fetched until a version is described.
    QCOMPARE(m_server->requests().size(), 1);
    const int newest = stored(history).at(0), next = stored(history).at(1);
    await(history.describe(newest));
    QCOMPARE(history.entries().at(newest).summary(), QStringLiteral("新增 0，修改 0，删除 1"));
    QCOMPARE(history.entries().at(newest).removed, QStringList {QStringLiteral("one")});
    // The older neighbour of a page's last entry is on the next page: not known yet.
    await(history.describe(next));
    QVERIFY(!history.entries().at(next).hasDiff);
    // The next page supplies the neighbour that was lacking. Older entries go behind the loaded
    // ones, so the index in next still names the same version and describing it again now gives a
    // diff.
    await(history.loadMore());
    await(history.describe(next));
    QCOMPARE(history.entries().at(next).summary(), QStringLiteral("新增 1，修改 1，删除 0"));
    QCOMPARE(history.entries().at(next).added, QStringList {QStringLiteral("three")});
    QCOMPARE(history.entries().at(next).changed, QStringList {QStringLiteral("one")});
    loadAll(history);
    const auto& entries = history.entries();
    // Equal times are allowed, since two versions can fall within the same second. The check runs
    // over local and stored entries together.
    for (int i = 1; i < entries.size(); ++i)
        QVERIFY2(entries[i - 1].when >= entries[i].when, "newest first");
    // The first version of all: everything in it is new.
    int oldest = -1;
    // The list is newest first, so the last storage entry met is the oldest. The scan needs all
    // pages loaded.
    for (int i = 0; i < entries.size(); ++i)
        if (entries[i].source == HistoryEntry::Source::Storage)
            oldest = i;
    await(history.describe(oldest));
    QVERIFY(history.entries().at(oldest).hasDiff);
    QCOMPARE(history.entries().at(oldest).removed, QStringList {});
}

void TestSessionHistory::versionsThatDoNotOpen()
{
    Machine a;
    a.start(cfg());
    await(a->create(kPass));
    a->saveRecord(makeRecord(QStringLiteral("mine")));
    QVERIFY(await(a->flush(10000)));
    const QString id = m_server->gists().first().id;
    const QString file = m_server->gists().first().files.firstKey();
    // Both edits go straight to the service, past the session. They make the two newest versions:
    // the invalid text at stored position 0, the vault under another password at position 1, and
    // the session's own save behind them.
    m_server->editFile(id, file, sealed({makeRecord(QStringLiteral("theirs"))}, QStringLiteral("another password")));
    m_server->editFile(id, file, QStringLiteral("{\"not\":\"an envelope\"}"));

    HistoryBrowser history(*a.session, 10);
    await(history.loadMore());
    const int junk = stored(history).at(0), other = stored(history).at(1);
    await(history.describe(junk));
    await(history.describe(other));
    // The two failures are kept apart: text that is no envelope is Unreadable whatever the
    // password, while a proper envelope that the session's password does not fit is OtherPassword
    // and can be tried again with a different one.
    QCOMPARE(history.entries().at(junk).state, HistoryEntry::State::Unreadable);
    QCOMPARE(history.entries().at(junk).summary(), QStringLiteral("无法读取：不是密文"));
    QCOMPARE(history.entries().at(other).state, HistoryEntry::State::OtherPassword);
    QCOMPARE(history.entries().at(other).summary(), QStringLiteral("不能用当前主密码打开"));
    // It opens with its own password.
    await(history.describe(other, QStringLiteral("another password")));
    QCOMPARE(history.entries().at(other).state, HistoryEntry::State::Opened);
    QCOMPARE(titles(history.entries().at(other).records), QStringList {QStringLiteral("theirs")});
    // A non-envelope is never opened with any password.
    await(history.describe(junk, QStringLiteral("another password")));
    QCOMPARE(history.entries().at(junk).state, HistoryEntry::State::Unreadable);
}

void TestSessionHistory::restore_data()
{
    QTest::addColumn<bool>("exact");
    QTest::addColumn<QStringList>("expected");
    // When the restore runs, the session holds a, c and d, and the version holds a and b. The
    // inexact restore merges them into a, b, c, d; the exact one drops c and d.
    QTest::newRow("keeps records added since") << false
        << QStringList {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")};
    QTest::newRow("完全回到此版本") << true << QStringList {QStringLiteral("a"), QStringLiteral("b")};
}

void TestSessionHistory::restore()
{
    QFETCH(bool, exact);
    QFETCH(QStringList, expected);
    Machine a, b;
    a.start(cfg());
    await(a->create(kPass));
    VaultRecord ra = makeRecord(QStringLiteral("a"), QStringLiteral("old secret"));
    const VaultRecord rb = makeRecord(QStringLiteral("b"));
    a->saveRecord(ra);
    a->saveRecord(rb);
    QVERIFY(await(a->flush(10000)));
    // Taken before the next edits, so it names the version with a's old secret and with b still
    // present.
    const QString wanted = m_server->gists().first().version();
    ra.secret = QStringLiteral("new secret");
    a->saveRecord(ra);
    a->deleteRecord(rb.id);
    a->saveRecord(makeRecord(QStringLiteral("c")));
    QVERIFY(await(a->flush(10000)));
    // Another machine adds a record the first one has seen.
    b.start(cfg());
    b.unlock();
    b->saveRecord(makeRecord(QStringLiteral("d")));
    QVERIFY(await(b->flush(10000)));
    // Brings d into this session before the restore. Without it the exact row would not show that
    // a record from another machine is dropped as well.
    a.sync();

    HistoryBrowser history(*a.session);
    // The first eight characters of the version are enough to find it; a negative index means no
    // match.
    const int index = await(history.find(wanted.left(8)));
    QVERIFY(index >= 0);
    await(history.describe(index));
    const HistoryEntry entry = history.entries().at(index);
    QCOMPARE(entry.state, HistoryEntry::State::Opened);
    // restoredRecords only works out the wanted list from the present records and the version's;
    // apply then turns it into changes in the session.
    const auto applied = HistoryBrowser::apply(*a.session,
                                               HistoryBrowser::restoredRecords(a->records(), entry.records, exact));
    // One in both rows: of the version's records only b is absent from the session, and a counts
    // as changed, not added.
    QCOMPARE(applied.added, 1);
    QVERIFY(await(a->flush(10000)));
    QCOMPARE(titles(a->records()), expected);
    QCOMPARE(titles(remoteRecords(*m_server)), expected);
    // The other machine created d itself. In the exact row its sync must drop d and not send it
    // back.
    b.sync();
    QCOMPARE(titles(b->records()), expected);
    // Titles alone cannot show that a's content went back, so its secret is compared, with the
    // record found by id.
    for (const VaultRecord& r : remoteRecords(*m_server))
        if (r.id == ra.id)
            QCOMPARE(r.secret, QStringLiteral("old secret"));
}

void TestSessionHistory::undoOfARestore()
{
    Machine a;
    a.start(cfg());
    await(a->create(kPass));
    a->saveRecord(makeRecord(QStringLiteral("first")));
    QVERIFY(await(a->flush(10000)));
    a->saveRecord(makeRecord(QStringLiteral("second")));
    QVERIFY(await(a->flush(10000)));
    HistoryBrowser history(*a.session);
    await(history.loadMore());
    // Position 0 is the version with both records, so position 1 is the one saved when only
    // "first" existed.
    const int first = stored(history).at(1);
    await(history.describe(first));
    const auto applied = HistoryBrowser::apply(*a.session, HistoryBrowser::restoredRecords(a->records(), history.entries().at(first).records, true));
    QCOMPARE(titles(a->records()), QStringList {QStringLiteral("first")});
    // applied.before is the record list from just before the restore. Applying it brings "second"
    // back, and the flush then carries the result to the service.
    HistoryBrowser::apply(*a.session, applied.before);
    QVERIFY(await(a->flush(10000)));
    QCOMPARE(titles(remoteRecords(*m_server)), (QStringList {QStringLiteral("first"), QStringLiteral("second")}));
}

void TestSessionHistory::localVersionsWhereTheStorageKeepsNone()
{
    // Set before the session starts, so that its whole run is against the Gitee behaviour.
    m_server->setMode(GistServer::Mode::Gitee);
    StorageConfig gitee;
    gitee.provider = QStringLiteral("gitee");
    gitee.gitee.api = m_server->baseUrl();
    gitee.gitee.token = QStringLiteral("tok-test");
    Machine a;
    a.start(gitee);
    await(a->create(kPass));
    for (const char* title : {"x", "y", "z"}) {
        a->saveRecord(makeRecord(QString::fromLatin1(title)));
        QVERIFY(await(a->flush(10000)));
    }
    // Cleared so that the emptiness check below shows loadMore itself sends no request to this
    // provider.
    m_server->clearRequests();
    HistoryBrowser history(*a.session);
    await(history.loadMore());
    QCOMPARE(history.storageNote(), QStringLiteral("Gitee 的 Gist 接口不提供历史版本"));
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY(!history.entries().isEmpty());
    // The check above for a non-empty list matters, because this loop would pass with no entries
    // at all.
    for (const HistoryEntry& e : history.entries())
        QCOMPARE(e.sourceName, QStringLiteral("本机"));
    // Position 0 is used directly, since stored() would give an empty list here.
    await(history.describe(0));
    QCOMPARE(history.entries().at(0).state, HistoryEntry::State::Opened);
}

void TestSessionHistory::trashKeepsToItsWindow()
{
    // Every version five days old, read on a machine without a local history.
    m_server->advanceClock(-5 * 86400);
    // The service's clock was moved back first, so the versions saved below carry the older times.
    Machine a, b;
    a.start(cfg());
    await(a->create(kPass));
    const VaultRecord gone = makeRecord(QStringLiteral("gone"));
    a->saveRecord(gone);
    a->saveRecord(makeRecord(QStringLiteral("kept")));
    QVERIFY(await(a->flush(10000)));
    a->deleteRecord(gone.id);
    QVERIFY(await(a->flush(10000)));
    b.start(cfg());
    b.unlock();
    // Each window gets its own browser, so the second answer does not rest on entries loaded for
    // the first. The deletion is five days old: inside 30 days, giving one item, and outside 1
    // day, giving none. The record "kept" is still in the vault and must not be counted.
    HistoryBrowser within(*b.session);
    QCOMPARE(await(within.trash(30)).size(), 1);
    HistoryBrowser outside(*b.session);
    QCOMPARE(await(outside.trash(1)).size(), 0);
}

QTEST_GUILESS_MAIN(TestSessionHistory)
#include "test_session_history.moc"
