// Unlock by password and the making of a new vault, what an unlock refuses, and locks
// before, during and after an unlock, end to end against a loopback gist provider.
#include "UnlockFixture.h"

#include <QSignalSpy>

// Drives a VaultViewModel through its password fields and its unlock calls, then checks the view
// model's own properties, the session behind it and what the provider ended up storing. The order
// of setup matters: settings are saved and an envelope is seeded before h.start(), because the
// view model already knows after start whether the vault is new and which envelope it holds. Tests
// that wait on unlockTask() look at the finished result. Those that call unlock() get control back
// while it is still busy, which lets them place a second unlock or a lock in the middle.
class TestViewModelUnlock : public UnlockFixture {
    Q_OBJECT

private slots:
    // ---- unlock failures ----

    void unlockRefusals_data()
    {
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("seeded");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("message");
        QTest::newRow("incomplete settings") << false << false << kPw << kPw << "请先配置存储";
        // Both refusals apply to this row, since the password is empty and also differs from "x".
        // The message expected here fixes the order: emptiness is reported before a mismatch.
        QTest::newRow("empty password, new vault") << true << false << "" << "x" << "请输入主密码";
        QTest::newRow("empty password, existing") << true << true << "" << "" << "请输入主密码";
        QTest::newRow("confirmation differs") << true << false << kPw << "other" << "两次输入不一致";
        // The comparison must respect case. It is not a plain comparison of code points either, as
        // the composed and decomposed row of createVault shows.
        QTest::newRow("confirmation differs in case") << true << false << "abc" << "ABC" << "两次输入不一致";
    }

    void unlockRefusals()
    {
        QFETCH(bool, configured);
        QFETCH(bool, seeded);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, message);
        if (configured)
            saveProviderConfig();
        if (seeded)
            seedEnvelope(*server, seededText);
        auto& vm = h.start();
        // Start with the settings closed, so that the check below proves the refusal itself opened
        // them for the unconfigured row and left them closed for the others.
        vm.setShowingSettings(false);
        vm.setPassword(password);
        vm.setConfirm(confirm);
        // Counted after start, so that the difference belongs to the unlock alone.
        const int writesBefore = writeRequests(*server);

        QCoro::waitFor(vm.unlockTask());
        QCOMPARE(vm.errorMessage(), message);
        QVERIFY(vm.locked());
        // A refusal leaves both fields as typed, so the user can correct them instead of starting
        // over.
        QCOMPARE(vm.password(), password);
        QCOMPARE(vm.confirm(), confirm);
        QCOMPARE(vm.showingSettings(), !configured);
        QCOMPARE(writeRequests(*server), writesBefore);
        QVERIFY(!vm.busy());
    }

    void unlockWrongPasswordOrDamagedEnvelope_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("password");
        QTest::newRow("wrong password") << seededText << "wrong";
        // Valid JSON without the parts of an envelope, so it gets past a parser and has to fail
        // later than the "garbage" row.
        QTest::newRow("not an envelope") << "{\"v\":1}" << kPw;
        QTest::newRow("not JSON") << "garbage" << kPw;
    }

    void unlockWrongPasswordOrDamagedEnvelope()
    {
        QFETCH(QString, stored);
        QFETCH(QString, password);
        saveProviderConfig();
        seedEnvelope(*server, stored);
        // The expected text comes from opening the same envelope directly, so the view model has
        // to pass on the core's own message and the test does not depend on its wording.
        QString expected;
        try {
            openText(stored, password);
        } catch (const KrError& e) {
            expected = e.description();
        }
        // If openText did not throw, expected would stay empty and would match a view model that
        // reports no error at all.
        QVERIFY(!expected.isEmpty());

        auto& vm = h.start();
        // Loading keeps even a damaged envelope unchanged. The failure checked below therefore
        // comes from the unlock and not from the read.
        QCOMPARE(vm.envelope(), stored);
        vm.setPassword(password);
        QCoro::waitFor(vm.unlockTask());
        QCOMPARE(vm.errorMessage(), expected);
        QVERIFY(vm.locked());
        QVERIFY(vm.recordList().isEmpty());
        QCOMPARE(vm.password(), password);
        QVERIFY(!VaultViewModelProbe::hasSessionPassword(vm));
    }

    void createVault_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::newRow("plain") << kPw << kPw;
        // A single blank counts as a password, so the input must not be trimmed before the check
        // for emptiness.
        QTest::newRow("one blank") << " " << " ";
        // The same word in two encodings: "é" as one code point, or "e" followed by a combining
        // accent, which makes four code points against five. They match only if both are
        // normalized before they are compared.
        QTest::newRow("composed vs decomposed") << QStringLiteral("caf\u00e9") << QStringLiteral("cafe\u0301");
    }

    void createVault()
    {
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        saveProviderConfig();
        auto& vm = h.start();
        QVERIFY(vm.isNew());
        vm.setPassword(password);
        vm.setConfirm(confirm);
        QCoro::waitFor(vm.unlockTask());

        QVERIFY2(vm.errorMessage().isEmpty(), qPrintable(vm.errorMessage()));
        QVERIFY(!vm.locked());
        QVERIFY(!vm.isNew());
        QVERIFY(vm.password().isEmpty());
        QVERIFY(vm.confirm().isEmpty());
        QCOMPARE(vm.status(), QStringLiteral("已同步"));
        const auto stored = storedEnvelope(*server);
        QVERIFY(stored);
        QCOMPARE(vm.envelope(), *stored);
        // Opens what the server holds with the password alone, which proves that the upload is
        // usable and that a new vault starts with no records.
        QVERIFY(openText(*stored, password).isEmpty());
        // Compact JSON with sorted keys.
        QVERIFY(stored->startsWith(QStringLiteral("{\"cipher\":\"AES-256-GCM\",\"data\":")));
        QVERIFY(!stored->contains(u'\n'));
    }

    void createVaultWriteFails()
    {
        saveProviderConfig();
        auto& vm = h.start();
        // The first write of a new vault creates a gist with a POST, so this makes the creation
        // itself fail.
        server->injectStatus("POST", QStringLiteral("/gists"), 500, 1);
        vm.setPassword(kPw);
        vm.setConfirm(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.errorMessage().isEmpty());
        QVERIFY(vm.status().startsWith(QStringLiteral("同步失败：")));
        QVERIFY(vm.status().endsWith(vm.errorMessage()));
        // Nothing was stored, so the view model must not act as if a vault existed. It stays
        // locked and new without an envelope, and it keeps the password for another try.
        QVERIFY(vm.locked());
        QVERIFY(vm.isNew());
        QVERIFY(vm.recordList().isEmpty());
        QVERIFY(server->gists().isEmpty());
        QVERIFY(!vm.hasEnvelope());
        QCOMPARE(vm.password(), kPw);
    }

    void unlockExistingThenLock()
    {
        saveProviderConfig();
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(vm.errorMessage().isEmpty());
        QVERIFY(!vm.locked());
        QCOMPARE(vm.recordList(), seededRecords);
        QCOMPARE(vm.records().size(), 2);
        QVERIFY(vm.status().isEmpty()); // the password unlock of an existing vault writes nothing
        QCOMPARE(writeRequests(*server), 0);

        // Gives the lock something to clear: a revealed secret and a search text, both of which
        // tell something about the records.
        vm.toggleReveal(QStringLiteral("A1"));
        vm.setSearch(QStringLiteral("bank"));
        vm.lock();
        QVERIFY(vm.locked());
        QVERIFY(vm.recordList().isEmpty());
        QVERIFY(vm.revealed().isEmpty());
        QVERIFY(!VaultViewModelProbe::hasSessionPassword(vm));
        QCOMPARE(vm.status(), QStringLiteral("已锁定"));
        // The encrypted envelope outlives the lock, unlike the records and the password. That is
        // why the vault is not taken for a new one afterwards.
        QCOMPARE(vm.envelope(), seededText);
        QVERIFY(!vm.isNew());
        // The search goes with the records it searched.
        QCOMPARE(vm.search(), QString());

        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.locked());
        // "已锁定" no longer describes the vault.
        QCOMPARE(vm.status(), QString());
    }

    void lockDropsTheEditedRecordAndTheEditor()
    {
        saveProviderConfig();
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.locked());
        vm.editRecord(QVariant(QStringLiteral("A1")));
        QVERIFY(vm.hasEditingRecord());
        QVERIFY(!vm.editingIsNew());
        // This secret exists only in the editor's copy, so emptying the record list would not
        // remove it. The lock has to drop the edited record as well.
        vm.setEditingField(QStringLiteral("secret"), QStringLiteral("typed but not saved"));
        // Attached after the editing began, so the single signal counted below is the one from the
        // lock.
        QSignalSpy editing(&vm, &VaultViewModel::editingRecordChanged);
        vm.lock();
        QVERIFY(!vm.hasEditingRecord());
        QVERIFY(vm.editingRecordMap().isEmpty());
        QVERIFY(!vm.showingEditor());
        QCOMPARE(editing.count(), 1);
        QCOMPARE(vm.password(), QString());
        // A record from "新增" is new until saved.
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        vm.newRecord();
        QVERIFY(vm.editingIsNew());
    }

    void typingAnswersThePasswordRequest()
    {
        saveProviderConfig();
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        QCoro::waitFor(vm.unlockTask());
        QCOMPARE(vm.errorMessage(), QStringLiteral("请输入主密码"));
        vm.setPassword(QStringLiteral("p"));
        QCOMPARE(vm.errorMessage(), QString());
        // Other messages stay while the user types.
        vm.setErrorMessage(QStringLiteral("密码错误或数据已损坏"));
        vm.setPassword(QStringLiteral("pw2"));
        QCOMPARE(vm.errorMessage(), QStringLiteral("密码错误或数据已损坏"));
    }

    void typingAgainDropsTheStaleRefusal_data()
    {
        QTest::addColumn<bool>("isNew");
        QTest::addColumn<QString>("typedInto");
        QTest::newRow("mismatch, password typed") << true << "password";
        QTest::newRow("mismatch, confirmation typed") << true << "confirm";
        QTest::newRow("wrong password, password typed") << false << "password";
    }

    void typingAgainDropsTheStaleRefusal()
    {
        QFETCH(bool, isNew);
        QFETCH(QString, typedInto);
        saveProviderConfig();
        if (!isNew)
            seedEnvelope(*server, seededText);
        auto& vm = h.start();
        QCOMPARE(vm.isNew(), isNew);
        // One pair of inputs serves both cases. A new vault refuses it because "one" and "two"
        // differ; an existing vault ignores the confirmation and fails to decrypt with "one".
        vm.setPassword(QStringLiteral("one"));
        vm.setConfirm(QStringLiteral("two"));
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(vm.locked());
        if (isNew)
            QCOMPARE(vm.errorMessage(), QStringLiteral("两次输入不一致"));
        else
            QVERIFY2(vm.errorMessage().startsWith(QStringLiteral("解密失败")), qPrintable(vm.errorMessage()));
        QVERIFY(!vm.errorIsNotice());
        // "one2" still differs from "two", so it is the typing that clears the message and not the
        // fields coming to agree.
        if (typedInto == u"password")
            vm.setPassword(QStringLiteral("one2"));
        else
            vm.setConfirm(QStringLiteral("one"));
        QCOMPARE(vm.errorMessage(), QString());
    }

    void secondUnlockWhileBusyIsIgnored()
    {
        saveProviderConfig();
        auto& vm = h.start();
        // Attached after start, so that only the changes of busy caused by the unlock are counted.
        QSignalSpy busy(&vm, &VaultViewModel::busyChanged);
        vm.setPassword(kPw);
        vm.setConfirm(kPw);
        vm.unlock();
        QVERIFY(vm.busy());
        vm.unlock();
        vm.unlockWithTouchID();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.busy(), 30000);
        QVERIFY(!vm.locked());
        // One change to busy and one back. A second unlock that was let in, or one queued for
        // later, would add another pair.
        QCOMPARE(busy.count(), 2);
        QCOMPARE(h.bio->evaluations, 0);
        // One vault created, one write.
        QCOMPARE(writeRequests(*server), 1);
        QCOMPARE(server->gists().size(), 1);
    }

    // A lock that comes while an unlock runs (the screen locks, the machine sleeps) wins,
    // however far the unlock had come: the vault stays locked, holds nothing, makes
    // nothing, and the next unlock opens it as usual.
    void lockDuringUnlock_data()
    {
        QTest::addColumn<bool>("isNew");
        QTest::addColumn<QString>("when");
        QTest::newRow("while the provider is read") << false << "read";
        QTest::newRow("as soon as it starts") << false << "start";
        QTest::newRow("while the list is prepared") << false << "list";
        QTest::newRow("while its rows are laid out") << false << "rows";
        QTest::newRow("new vault, while the provider is read again") << true << "read";
    }

    // Each row puts the lock at a different stage of the same unlock, and all of them must end in
    // the same state. The closing unlock then shows that the interrupted one left nothing behind
    // that blocks the next.
    void lockDuringUnlock()
    {
        QFETCH(bool, isNew);
        QFETCH(QString, when);
        saveProviderConfig();
        if (!isNew)
            seedEnvelope(*server, seededText);
        auto& vm = h.start();
        QCOMPARE(vm.isNew(), isNew);
        VaultSession* session = VaultViewModelProbe::session(vm);
        QVERIFY(session);
        if (when == u"read") {
            if (!isNew) {
                // Opened and locked once: the next unlock reads the provider again.
                vm.setPassword(kPw);
                QCoro::waitFor(vm.unlockTask());
                QVERIFY(!vm.locked());
                vm.lock();
            }
            // Installed only now, so that the reads done by start() and by the first unlock go
            // through. The next GET waits at the server until releaseHeld().
            server->injectHold("GET", QString());
        }
        // Created after the preparatory unlock and lock, whose own signals would otherwise spoil
        // the count of zero expected below.
        QSignalSpy opened(&vm, &VaultViewModel::lockedChanged);
        // The session open, the list not yet shown: the lock runs on the next turn of the loop.
        const auto atOpen = connect(session, &VaultSession::lockedChanged, &vm, [&] {
            if (when == u"list" && session->isUnlocked())
                QMetaObject::invokeMethod(&vm, "lock", Qt::QueuedConnection);
        });
        // The rows in the model, the main screen not yet shown.
        const auto atRows = connect(vm.shownRecords(), &QAbstractItemModel::modelReset, &vm, [&] {
            // The model may also be reset when it is emptied; only a reset that brings rows is the
            // moment wanted here.
            if (when == u"rows" && vm.shownRecords()->count() > 0)
                QMetaObject::invokeMethod(&vm, "lock", Qt::QueuedConnection);
        });
        const int writesBefore = writeRequests(*server);
        vm.setPassword(kPw);
        vm.setConfirm(kPw);
        vm.unlock();
        QVERIFY(vm.busy());
        QVERIFY(vm.unlocking());
        if (when == u"read") {
            // Waits until the request has really reached the server. Locking earlier would only
            // repeat the "start" row.
            QTRY_COMPARE_WITH_TIMEOUT(server->heldCount(), 1, 10000);
            vm.lock();
            // Released after the lock, so the answer arrives at a view model that is already
            // locked and must not open it.
            server->releaseHeld();
        } else if (when == u"start") {
            vm.lock();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!vm.busy(), 30000);
        // Both handlers would fire again during the unlock at the end and lock the vault once
        // more.
        disconnect(atOpen);
        disconnect(atRows);
        QVERIFY(!vm.unlocking());
        QVERIFY(vm.locked());
        QCOMPARE(opened.count(), 0); // never shown open, not even for a moment
        QVERIFY(!session->isUnlocked());
        QVERIFY(session->records().isEmpty());
        QVERIFY(vm.recordList().isEmpty());
        QCOMPARE(vm.shownRecords()->count(), 0);
        QVERIFY(!VaultViewModelProbe::hasSessionPassword(vm));
        QVERIFY(session->keys().password().isEmpty());
        QCOMPARE(vm.status(), QStringLiteral("已锁定"));
        QCOMPARE(vm.errorMessage(), QString());
        QCOMPARE(vm.password(), QString());
        // For the new vault this shows that the abandoned unlock did not create one on the
        // provider.
        QCOMPARE(writeRequests(*server), writesBefore);

        // The lock emptied the password, so it has to be entered again.
        vm.setPassword(kPw);
        vm.setConfirm(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY2(!vm.locked(), qPrintable(vm.errorMessage()));
        QCOMPARE(vm.recordList(), isNew ? QList<VaultRecord>() : seededRecords);
        QCOMPARE(vm.shownRecords()->count(), isNew ? 0 : 2);
    }

    // The session's records change while the list is prepared (a merge of the provider's
    // newer copy): the list shown is the session's as it stands then, not the one prepared.
    void mergeDuringUnlockIsShown()
    {
        saveProviderConfig();
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        VaultSession* session = VaultViewModelProbe::session(vm);
        QVERIFY(session);
        const VaultRecord later = rec(QStringLiteral("C3"), QStringLiteral("later"), QStringLiteral("2024-03-01T00:00:00Z"));
        // Saved as soon as the session opens, before the view model's list is ready.
        const auto atOpen = connect(session, &VaultSession::lockedChanged, &vm, [&] {
            // The size check limits this to the session as it opens with the two seeded records.
            // The save is queued, so it runs from the event loop after the signal has been
            // handled, not inside it.
            if (session->isUnlocked() && session->records().size() == 2)
                QMetaObject::invokeMethod(&vm, [&] { session->saveRecord(later); }, Qt::QueuedConnection);
        });
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        disconnect(atOpen);
        QVERIFY(!vm.locked());
        // Compared with the session and not with a fixed list: a view model that showed the list
        // it had prepared would have two records here, not three.
        QCOMPARE(vm.recordList(), session->records());
        QCOMPARE(vm.recordList().size(), 3);
        QCOMPARE(vm.shownRecords()->count(), 3);
        QCOMPARE(vm.shownRecords()->at(0).id, QStringLiteral("C3")); // newest first
    }
};

KR_VIEWMODEL_TEST_MAIN(TestViewModelUnlock)
#include "test_viewmodel_unlock.moc"
#include "moc_UnlockFixture.cpp"
