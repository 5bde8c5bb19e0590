/*
 * Runs the history model of a started view model against a loopback gist whose vault has two
 * versions: one with two records, and a later one that lacks the bank record. init() builds that
 * state anew for each test, and a test then starts the harness, unlocks, and awaits the load it
 * needs before reading entries or trash. Restoring and undeleting change the view model's own
 * record list, so the tests check that list as well as the history model.
 */
#include "VmFixture.h"

#include <QtTest>

namespace {

const QString kPw = QStringLiteral("correct horse");

// Sorted, so that comparisons do not depend on the list's order. Expected lists must be in the
// same code unit order: 邮箱 (U+90AE) comes before 银行 (U+94F6).
QStringList titlesOf(const QList<VaultRecord>& records)
{
    QStringList out;
    for (const VaultRecord& r : records)
        out << r.title;
    out.sort();
    return out;
}

} // namespace

// The history screen's model on a running view model: a restore waits for its yes, is
// taken back with "撤销", a deleted record comes back from "最近删除", a lock forgets it all.
class TestViewModelHistory : public QObject {
    Q_OBJECT

    std::unique_ptr<GistServer> server;
    // Declared after the server and so destroyed before it, which means a view model still alive
    // at the end goes before the provider it talks to.
    VmHarness h;
    VaultRecord bank, mail;

private slots:
    void init()
    {
        QVERIFY(restartProvider(server));
        server->advanceClock(int(QDateTime::currentSecsSinceEpoch() - 1700000000 - 3600));
        // The settings are made from the server just started, so they have to be saved after the
        // restart and before a test calls start().
        ConfigStore::save(providerConfig(*server));
        bank = rec(newRecordId(), QStringLiteral("银行"), QStringLiteral("2026-01-01T00:00:00Z"), {}, QStringLiteral("s1"));
        mail = rec(newRecordId(), QStringLiteral("邮箱"), QStringLiteral("2026-01-01T00:00:00Z"), {}, QStringLiteral("s2"));
        seedEnvelope(*server, sealText({bank, mail}, kPw));
        // Another machine deleted the bank record.
        const auto gist = server->gists().first();
        // Overwrites the same file in the same gist, which adds a second version instead of a
        // second vault.
        server->editFile(gist.id, gist.files.firstKey(), sealText({mail}, kPw));
        // A new harness brings fresh fakes and an empty data folder, so no local copy from the
        // previous test adds to the history.
        h = VmHarness {};
    }

    void cleanup()
    {
        h.vm.reset();
        releaseConnections();
    }

    void restoreAsksFirstAndUndoes()
    {
        VaultViewModel& vm = h.start();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        HistoryModel* history = vm.history();
        history->setShowing(true);
        QCoro::waitFor(history->loadMoreTask());
        // Entries run from newest to oldest: 0 is the version without the bank record, 1 the one
        // with both. The summary compares an entry with the version before it, here two records
        // against one, hence one deletion.
        QCOMPARE(history->entries().size(), 2);
        const QVariantMap newest = history->entries().at(0).toMap();
        QCOMPARE(newest.value(QStringLiteral("summary")).toString(), QStringLiteral("新增 0，修改 0，删除 1"));
        history->showDetails(0);
        QCOMPARE(history->entries().at(0).toMap().value(QStringLiteral("details")).toString(), QStringLiteral("删除：银行"));

        // Asking only raises the question; the record list must stay as it is both while it waits
        // and after a cancel.
        history->askRestore(1, false);
        QVERIFY(history->restorePending());
        QVERIFY(history->restoreQuestion().contains(QStringLiteral("之后新增的记录会保留")));
        QCOMPARE(titlesOf(vm.recordList()), QStringList {QStringLiteral("邮箱")});
        history->cancelRestore();
        QVERIFY(!history->restorePending());
        QCOMPARE(titlesOf(vm.recordList()), QStringList {QStringLiteral("邮箱")});

        history->askRestore(1, false);
        history->confirmRestore();
        QCOMPARE(titlesOf(vm.recordList()), (QStringList {QStringLiteral("邮箱"), QStringLiteral("银行")}));
        QVERIFY(history->canUndo());
        QCOMPARE(history->message(), QStringLiteral("已恢复：新增 1，修改 0，删除 0"));
        history->undoRestore();
        QVERIFY(!history->canUndo());
        QCOMPARE(titlesOf(vm.recordList()), QStringList {QStringLiteral("邮箱")});
    }

    void trashPutsBack()
    {
        VaultViewModel& vm = h.start();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        HistoryModel* history = vm.history();
        QCoro::waitFor(history->loadTrashTask());
        QCOMPARE(history->trash().size(), 1);
        const QVariantMap item = history->trash().first().toMap();
        QCOMPARE(item.value(QStringLiteral("title")).toString(), QStringLiteral("银行"));
        history->undelete(item.value(QStringLiteral("id")).toString());
        QVERIFY(history->trash().isEmpty());
        QCOMPARE(titlesOf(vm.recordList()), (QStringList {QStringLiteral("邮箱"), QStringLiteral("银行")}));
        // The title alone would not show that the record came back under its old id with its
        // secret.
        for (const VaultRecord& r : vm.recordList())
            if (r.id == bank.id)
                QCOMPARE(r.secret, QStringLiteral("s1"));
    }

    void lockForgetsTheHistory()
    {
        VaultViewModel& vm = h.start();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        HistoryModel* history = vm.history();
        history->setShowing(true);
        QCoro::waitFor(history->loadMoreTask());
        QVERIFY(!history->entries().isEmpty());
        // Locking hides the history screen and empties its entries, as these describe the contents
        // of the vault.
        vm.lock();
        QVERIFY(!history->showing());
        QVERIFY(history->entries().isEmpty());
        // Nothing can be restored while locked.
        history->askRestore(1, false);
        QVERIFY(!history->restorePending());
    }
};

KR_VIEWMODEL_TEST_MAIN(TestViewModelHistory)
#include "test_viewmodel_history.moc"
