// The master password kept in the keychain behind the system's authentication gate, and
// the fingerprint unlock, end to end against a loopback gist provider and a private
// Secret Service.
#include "UnlockFixture.h"

#include <QSignalSpy>

using Outcome = FakeBiometricState::Outcome;

// h.bio plays the system's check: available and outcome set its answer, evaluations and lastReason
// record how it was asked. What is remembered lies in two places, the password in the keychain and
// a QuickUnlockMark in the harness's data folder, and the tests watch that both follow the gate.
class TestViewModelQuickUnlock : public UnlockFixture {
    Q_OBJECT

private slots:
    // ---- keychain and fingerprint ----

    void passwordUnlockStoresPasswordWhenTouchIDOn()
    {
        saveProviderConfig(true);
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.locked());
        QCOMPARE(keychainText(), std::optional<QString>(kPw));
    }

    void passwordUnlockStoresNothingWithoutTheGate()
    {
        // The switch is on in the file, but the system offers no check to guard the password.
        saveProviderConfig(true);
        seedEnvelope(*server, seededText);
        h.bio->available = false;
        auto& vm = h.start();
        // The setting itself stays on without the gate, so the empty keychain below is due to the
        // missing check and not to a switch turned off.
        QVERIFY(vm.settings()->useTouchID());
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.locked());
        QCOMPARE(keychainText(), std::nullopt);
    }

    // The switch alone (a copied settings file) stores nothing: the gate is asked at the
    // first password unlock on this installation, and only its yes stores the password.
    void passwordUnlockAsksTheGateOnce_data()
    {
        // Carried as an int and cast back after QFETCH, so the enum needs no metatype of its own.
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("notice"); // "" when the password is stored
        QTest::newRow("passes") << int(Outcome::Pass) << "";
        QTest::newRow("not passed") << int(Outcome::Fail) << "主密码未记住，快速解锁不可用：系统身份验证未通过";
        QTest::newRow("prompt error") << int(Outcome::Throw) << "主密码未记住，快速解锁不可用：用户取消了验证";
    }

    void passwordUnlockAsksTheGateOnce()
    {
        QFETCH(int, outcome);
        QFETCH(QString, notice);
        saveProviderConfig(true);
        seedEnvelope(*server, seededText);
        h.bio->outcome = Outcome(outcome);
        auto& vm = h.start();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        // The vault opens in all three rows: a refused or failing check costs the user only the
        // quick unlock, not the password unlock.
        QVERIFY(!vm.locked());
        QCOMPARE(h.bio->evaluations, 1);
        QCOMPARE(vm.notice(), notice);
        // An empty notice marks the row where the gate passes; there the password and the mark are
        // both kept, and in the others neither is.
        QCOMPARE(keychainText(), notice.isEmpty() ? std::optional<QString>(kPw) : std::nullopt);
        QCOMPARE(QuickUnlockMark::isSet(h.data->path()), notice.isEmpty());
        // Once passed, later password unlocks store without asking; otherwise it asks again.
        vm.lock();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.locked());
        // In the passing row the mark from the first unlock spares a second check, so the count
        // stays 1. The other rows left no mark and are asked again, which makes 2.
        QCOMPARE(h.bio->evaluations, notice.isEmpty() ? 1 : 2);
    }

    // A password remembered while the gate stood goes when the gate is gone.
    void goneGateDropsTheRememberedPassword()
    {
        saveProviderConfig(true);
        seedEnvelope(*server, seededText);
        // Lays down by hand what an earlier passed check leaves behind, password and mark, before
        // the gate is taken away.
        QCoro::waitFor(KeychainStore::set(kPw, kMasterService));
        QuickUnlockMark::set(h.data->path());
        h.bio->available = false;
        auto& vm = h.start();
        QVERIFY(!vm.biometryAvailable());
        QCOMPARE(vm.quickUnlockUnavailable(), QStringLiteral("此设备不支持系统身份验证"));
        // The removal may still be running when start() returns, so the keychain is polled; the
        // mark has to be gone as well, or a returning gate would not be asked again.
        QTRY_COMPARE_WITH_TIMEOUT(keychainText(), std::nullopt, 20000);
        QVERIFY(!QuickUnlockMark::isSet(h.data->path()));
    }

    void passwordUnlockLeavesKeychainWhenTouchIDOff()
    {
        saveProviderConfig(false);
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.locked());
        QCOMPARE(keychainText(), std::nullopt);
    }

    void quickUnlockOffered()
    {
        saveProviderConfig(true);
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        QVERIFY(vm.biometryAvailable());
        QVERIFY(vm.quickUnlockOffered());
        // The spy is attached after the first check, so it counts only the signal caused by
        // turning the switch off.
        QSignalSpy offered(&vm, &VaultViewModel::quickUnlockOfferedChanged);
        vm.settings()->setUseTouchID(false);
        QVERIFY(!vm.quickUnlockOffered());
        QCOMPARE(offered.count(), 1);

        // A second harness on the same provider and settings, so the missing gate is the only
        // difference from the view model above.
        VmHarness other;
        other.bio->available = false;
        auto& noBio = other.start();
        QVERIFY(!noBio.biometryAvailable());
        QVERIFY(!noBio.quickUnlockOffered());

        // Without a gist the view model starts a new vault, and there is nothing yet that a
        // fingerprint could open.
        server->clearGists();
        VmHarness fresh;
        auto& newVault = fresh.start();
        QVERIFY(newVault.isNew());
        QVERIFY(!newVault.quickUnlockOffered());
    }

    void touchIDUnlockFailures_data()
    {
        QTest::addColumn<bool>("available");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("held"); // "<none>": no keychain item
        QTest::addColumn<bool>("seeded");
        QTest::addColumn<QString>("message");
        const int pass = int(Outcome::Pass), fail = int(Outcome::Fail), thr = int(Outcome::Throw);
        QTest::newRow("not available") << false << pass << kPw << true << "此设备不支持系统身份验证";
        QTest::newRow("not passed") << true << fail << kPw << true << "系统身份验证未通过";
        QTest::newRow("prompt error") << true << thr << kPw << true << "用户取消了验证";
        QTest::newRow("no keychain item") << true << pass << "<none>" << true << "尚未用系统身份验证记住主密码";
        // An item that exists but is empty is treated like no item at all, with the same message.
        QTest::newRow("empty keychain item") << true << pass << "" << true << "尚未用系统身份验证记住主密码";
        QTest::newRow("no envelope") << true << pass << kPw << false << "没有可解密的密文";
        // A remembered password that no longer opens the vault is dropped, and the user asked.
        QTest::newRow("held password wrong") << true << pass << "stale" << true << "记住的主密码已无法打开密文，已删除；请输入主密码";
    }

    void touchIDUnlockFailures()
    {
        QFETCH(bool, available);
        QFETCH(int, outcome);
        QFETCH(QString, held);
        QFETCH(bool, seeded);
        QFETCH(QString, message);
        saveProviderConfig(true);
        if (seeded)
            seedEnvelope(*server, seededText);
        if (held != u"<none>")
            QCoro::waitFor(KeychainStore::set(held, kMasterService));
        h.bio->available = available;
        h.bio->outcome = Outcome(outcome);
        auto& vm = h.start();
        // A half-typed password must survive a failed fingerprint unlock, so that the user can go
        // on typing; it is compared again at the end.
        vm.setPassword(QStringLiteral("typed"));
        QCoro::waitFor(vm.unlockWithTouchIDTask());
        QCOMPARE(vm.errorMessage(), message);
        QVERIFY(vm.locked());
        QVERIFY(vm.recordList().isEmpty());
        QCOMPARE(vm.password(), QStringLiteral("typed"));
        // Without the gate no prompt is expected, so there is no reason text to compare.
        if (available)
            QCOMPARE(h.bio->lastReason, QStringLiteral("解锁芸笥"));
        if (held == u"stale")
            QCOMPARE(QCoro::waitFor(KeychainStore::get(kMasterService)), std::optional<QString>());
    }

    void touchIDUnlockSucceeds()
    {
        saveProviderConfig(true);
        seedEnvelope(*server, seededText);
        QCoro::waitFor(KeychainStore::set(kPw, kMasterService));
        auto& vm = h.start();
        // Fills the fields beforehand to show what success touches: the typed password and the old
        // error are cleared, while the confirmation stays.
        vm.setPassword(QStringLiteral("half typed"));
        vm.setConfirm(QStringLiteral("kept"));
        vm.setErrorMessage(QStringLiteral("old"));
        QCoro::waitFor(vm.unlockWithTouchIDTask());
        QVERIFY(vm.errorMessage().isEmpty());
        QVERIFY(!vm.locked());
        QCOMPARE(vm.recordList(), seededRecords);
        QVERIFY(vm.password().isEmpty());
        QCOMPARE(vm.confirm(), QStringLiteral("kept"));
        QCOMPARE(h.bio->evaluations, 1);
        QCOMPARE(h.bio->lastReason, QStringLiteral("解锁芸笥"));
        // Nobody typed the right password here, so the session has to take it from the keychain;
        // the save that follows needs it for sealing.
        QVERIFY(VaultViewModelProbe::hasSessionPassword(vm));
        // Later changes are sealed with the password from the keychain.
        vm.saveRecord(rec(QStringLiteral("C3"), QStringLiteral("new"), QStringLiteral("2024-03-01T00:00:00Z")));
        QTRY_COMPARE_WITH_TIMEOUT(vm.status(), QStringLiteral("已同步"), 30000);
        // The two seeded records and C3 make three, and the stored envelope still opens with kPw.
        QCOMPARE(openText(*storedEnvelope(*server), kPw).size(), 3);
    }
};

KR_VIEWMODEL_TEST_MAIN(TestViewModelQuickUnlock)
#include "test_viewmodel_quick_unlock.moc"
#include "moc_UnlockFixture.cpp"
