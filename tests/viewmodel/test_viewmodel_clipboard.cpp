// Copies to the clipboard through the view model: a secret marked as one and cleared after
// its countdown, at a lock or when the view model goes; an account copied plain; what the
// user copied since left alone. Against a loopback gist provider.
#include "RecordsFixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>

class TestViewModelClipboard : public RecordsFixture {
    Q_OBJECT

private slots:
    // ---- clipboard ----

    void copyMarksTheSecretAndClearsItLater()
    {
        auto& vm = unlocked(200);
        QClipboard* cb = QGuiApplication::clipboard();
        vm.copySecret(QVariant(vm.records().at(0)));
        // 200 ms left reads as the whole second it falls in.
        QCOMPARE(vm.status(), QStringLiteral("已复制密码，1 秒后清除"));
        QCOMPARE(vm.clipboardSecondsLeft(), 1);
        QCOMPARE(cb->text(), QStringLiteral("s3cret-zebra"));
        QCOMPARE(cb->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));
        QTRY_VERIFY_WITH_TIMEOUT(cb->text().isEmpty(), 5000);
        // The copy message does not outlive the copy.
        QCOMPARE(vm.status(), QStringLiteral("剪贴板已清空"));
        QCOMPARE(vm.clipboardSecondsLeft(), 0);
    }

    void clipboardCountdownCountsDown()
    {
        auto& vm = unlocked(2500);
        QStringList seen;
        connect(&vm, &VaultViewModel::statusChanged, this, [&] { seen << vm.status(); });
        vm.copySecret(QStringLiteral("tick"));
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->text().isEmpty(), 8000);
        QCOMPARE(seen, QStringList({QStringLiteral("已复制密码，3 秒后清除"), QStringLiteral("已复制密码，2 秒后清除"),
                                    QStringLiteral("已复制密码，1 秒后清除"), QStringLiteral("剪贴板已清空")}));
    }

    void copyAccountIsPlainAndEndsTheSecretCountdown()
    {
        auto& vm = unlocked(200);
        QClipboard* cb = QGuiApplication::clipboard();
        vm.copySecret(QStringLiteral("s3cret"));
        QVERIFY(vm.clipboardSecondsLeft() > 0);
        QVariantMap record = vm.records().at(0).toMap();
        vm.copyAccount(QVariant(record));
        QCOMPARE(cb->text(), record.value("username").toString());
        QVERIFY(!cb->mimeData()->hasFormat("x-kde-passwordManagerHint"));
        QCOMPARE(vm.status(), QStringLiteral("已复制账号"));
        QCOMPARE(vm.clipboardSecondsLeft(), 0);
        // No timer clears the account later.
        QTest::qWait(400);
        QCOMPARE(cb->text(), record.value("username").toString());
        QCOMPARE(vm.status(), QStringLiteral("已复制账号"));
    }

    void lockClearsOurSecretFromTheClipboardAtOnce()
    {
        auto& vm = unlocked(60000);
        QClipboard* cb = QGuiApplication::clipboard();
        vm.copySecret(QStringLiteral("must not outlive the lock"));
        vm.lock();
        QVERIFY(cb->text().isEmpty());
        QCOMPARE(vm.clipboardSecondsLeft(), 0);
        QCOMPARE(vm.status(), QStringLiteral("已锁定"));
        // Text the user copied afterwards is theirs and survives the next lock.
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        vm.copySecret(QStringLiteral("ours"));
        cb->setText(QStringLiteral("theirs"));
        vm.lock();
        QCOMPARE(cb->text(), QStringLiteral("theirs"));
    }

    void clipboardTakenOverIsLeftAlone()
    {
        auto& vm = unlocked(200);
        QClipboard* cb = QGuiApplication::clipboard();
        QSignalSpy statusSpy(&vm, &VaultViewModel::statusChanged);
        vm.copySecret(QStringLiteral("s3cret"));
        cb->setText(QStringLiteral("the user's own text"));
        QTest::qWait(400);
        QCOMPARE(cb->text(), QStringLiteral("the user's own text"));
        // Nothing was cleared by us, so nothing says so; nor does the countdown go on.
        QCOMPARE(vm.clipboardSecondsLeft(), 0);
        QVERIFY2(vm.status() != QStringLiteral("剪贴板已清空"), qPrintable(vm.status()));
        QVERIFY2(!vm.status().startsWith(QStringLiteral("已复制密码")), qPrintable(vm.status()));
    }

    void deleteLeavesTheCopyCountdown()
    {
        auto& vm = unlocked(3000);
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        vm.copySecret(QStringLiteral("s3cret"));
        QCOMPARE(vm.status(), QStringLiteral("已复制密码，3 秒后清除"));
        // The delete's write runs and ends while our secret is on the clipboard.
        vm.deleteRecord(QStringLiteral("R2"));
        QTRY_VERIFY_WITH_TIMEOUT(!vm.syncing(), 30000);
        QCOMPARE(vm.syncState(), QStringLiteral("synced"));
        QVERIFY2(vm.status().startsWith(QStringLiteral("已复制密码，")), qPrintable(vm.status()));
        QTRY_COMPARE_WITH_TIMEOUT(vm.status(), QStringLiteral("剪贴板已清空"), 8000);
        QVERIFY(QGuiApplication::clipboard()->text().isEmpty());
        // Afterwards the sync has the line again.
        vm.saveRecord(rec("R9", "new", "2025-01-01T00:00:00Z"));
        QTRY_COMPARE_WITH_TIMEOUT(vm.status(), QStringLiteral("已同步"), 30000);
    }

    void copyEmptySecretStillReports()
    {
        auto& vm = unlocked();
        vm.setErrorMessage(QString());
        vm.copySecret(QStringLiteral(""));
        QVERIFY2(vm.status().startsWith(QStringLiteral("已复制密码，")), qPrintable(vm.status()));
    }

    void destructionClearsOurSecret()
    {
        auto& vm = unlocked();
        QClipboard* cb = QGuiApplication::clipboard();
        vm.copySecret(QStringLiteral("leaves with the program"));
        QCOMPARE(cb->text(), QStringLiteral("leaves with the program"));
        h.vm.reset();
        QVERIFY(cb->text().isEmpty());
    }
};

KR_VIEWMODEL_TEST_MAIN(TestViewModelClipboard)
#include "test_viewmodel_clipboard.moc"
#include "moc_RecordsFixture.cpp"
