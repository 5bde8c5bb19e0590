// Start-up, unlock, lock, fingerprint unlock and the settings actions, end to end
// against a loopback gist provider and a private Secret Service.
#include "KeychainStore.h"
#include "QuickUnlockMark.h"
#include "VmFixture.h"

#include <sys/stat.h>

#include <QSignalSpy>

using Outcome = FakeBiometricState::Outcome;

namespace {
// Both the password that seals the seeded vault and the value the keychain tests store, so a
// remembered password can be compared with the one that opens the vault.
const QString kPw = QStringLiteral("correct horse");

// The storage client's message for a read with these settings (empty when it succeeds).
// QCoro::waitFor never returns from a task that throws, so the error is caught inside.
QCoro::Task<QString> readError(StorageConfig cfg)
{
    try {
        // The envelope itself is dropped, since callers want the failure text alone. The settings
        // come in by value because the coroutine may suspend here, and a reference to the caller's
        // object could then outlive it.
        co_await VaultStorage::readEnvelope(cfg);
    } catch (const KrError& e) {
        co_return e.description();
    }
    // An empty string stands for success, so a test that expects a failure first checks that this
    // text is not empty. Otherwise two empty strings would compare equal and prove nothing.
    co_return QString();
}

// Reads the provider directly, without the view model, to learn which message the view model ought
// to show. The read is a real request, so it also uses up one injected failure and adds to the
// server's request log.
QString readErrorOf(const StorageConfig& cfg)
{
    return QCoro::waitFor(readError(cfg));
}

// Reads the real store rather than the view model's idea of it. std::nullopt means no item is
// held, which is a different answer from an item holding an empty string.
std::optional<QString> keychainText()
{
    return QCoro::waitFor(KeychainStore::get(kMasterService));
}
} // namespace

// Each test puts settings, vault and keychain in place first, then calls h.start(), because the
// view model takes them in at start-up. It then drives the view model through its setters and
// tasks and checks three places: the view model, the server's gists and request log, and the
// keychain.
class TestViewModelUnlock : public QObject {
    Q_OBJECT

    std::unique_ptr<GistServer> server;
    // Owns the view model under test and the fake biometric state it asks. A whole new harness is
    // assigned before each test, so changes to h.bio last for one test and must be made before
    // h.start().
    VmHarness h;
    QString seededText; // an envelope of two records sealed with kPw
    // The plain content of seededText, in the order the view model is expected to list it after an
    // unlock. Both are made once and only read by the tests.
    QList<VaultRecord> seededRecords;

    // Must run before h.start(), which reads the file. The fingerprint switch is written
    // explicitly in both cases, so no test depends on its default.
    void saveProviderConfig(bool touchID = false)
    {
        // Built from the current server each time, because init() replaces the server before every
        // test.
        StorageConfig cfg = providerConfig(*server);
        cfg.useTouchID = touchID;
        ConfigStore::save(cfg);
    }

private slots:
    void initTestCase()
    {
        // The first record has a non-ASCII name, so every comparison with these records also
        // covers text outside ASCII passing through sealing and opening. A1 is the older of the
        // two, which matters where the shown order is newest first.
        seededRecords = {rec(QStringLiteral("A1"), QStringLiteral("邮箱"), QStringLiteral("2024-01-01T00:00:00Z")),
                         rec(QStringLiteral("B2"), QStringLiteral("bank"), QStringLiteral("2024-02-01T00:00:00Z"))};
        seededText = sealText(seededRecords, kPw);
    }

    void init()
    {
        // Connections are let go before the server they lead to is destroyed, the same order as in
        // cleanupTestCase().
        releaseConnections();
        server.reset();
        // A new server begins without gists, logged requests or injected failures, so nothing
        // arranged for one test can reach the next.
        server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
        server->setToken(kToken);
        // When a check fails in init(), Qt Test skips the test function itself, so no test runs
        // against a server that did not start.
        QVERIFY(server->start());
        // The settings file, the keychain item and the mark live outside the view model and would
        // outlast it, so each is cleared by hand before the next test.
        ConfigStore::remove();
        QCoro::waitFor(KeychainStore::remove(kMasterService));
        QuickUnlockMark::clear({});
        h = VmHarness {};
    }

    void cleanupTestCase()
    {
        releaseConnections();
        server.reset();
    }

    void cleanup()
    {
        // The view model goes first, so that it is no longer there to use the settings path while
        // that path is being removed.
        h.vm.reset();
        // saveSettingsFailure() leaves a folder at the path of the settings file. This call
        // removes such a folder and does nothing when the path is a plain file or does not exist.
        QDir(ConfigStore::filePath()).removeRecursively();
        ConfigStore::remove();
    }

    // ---- start-up ----

    void startWithoutConfigFile()
    {
        auto& vm = h.start();
        QVERIFY(vm.isNew());
        QVERIFY(vm.showingSettings());
        QCOMPARE(vm.status(), QStringLiteral("请先配置存储"));
        QVERIFY(!vm.hasEnvelope());
        QVERIFY(vm.errorMessage().isEmpty());
        QVERIFY(vm.locked());
        QCOMPARE(vm.config().vault, QStringLiteral("default"));
        // The server is running, but no settings lead to it, so a start without settings must not
        // have made a request.
        QVERIFY(server->requests().isEmpty());
    }

    // A settings file that does not decode is kept aside and the settings screen says so once.
    void startWithUndecodableConfigFile()
    {
        // The folder may not exist yet, because the file is written here directly and not through
        // ConfigStore.
        QDir().mkpath(ConfigStore::directory());
        QFile f(ConfigStore::filePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The text stops after a key and its colon, so it is not valid JSON and no part of it can
        // be taken as settings.
        f.write("{\"provider\": \"gitee\", \"gitee\": ");
        f.close();
        auto& vm = h.start();
        QVERIFY(vm.showingSettings());
        QVERIFY2(vm.errorMessage().startsWith(QStringLiteral("配置文件无法读取")), qPrintable(vm.errorMessage()));
        QVERIFY(QFile::exists(ConfigStore::filePath() + QStringLiteral(".unreadable")));
        // The copy set aside has a name of its own, so it is deleted here to keep it from lying
        // around for later tests.
        QFile::remove(ConfigStore::filePath() + QStringLiteral(".unreadable"));
    }

    // A settings file others could read (an older version's) is closed and read, and
    // the unlock screen says so.
    void startWithAConfigOthersMayRead()
    {
        saveProviderConfig();
        const QByteArray path = QFile::encodeName(ConfigStore::filePath());
        // Done after the save, because the save writes the file with its own permissions, and
        // before the start, which is what has to notice the mode.
        QVERIFY(::chmod(path.constData(), 0644) == 0);
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        QVERIFY(!vm.showingSettings());
        QVERIFY(vm.hasEnvelope());
        QVERIFY2(vm.errorMessage().startsWith(QStringLiteral("配置文件曾可被其他用户读取（权限 0644），已改为仅本人可读写（0600）")),
                 qPrintable(vm.errorMessage()));
        struct stat st {};
        QVERIFY(::stat(path.constData(), &st) == 0);
        // The mask keeps the permission bits and drops the file type that st_mode also carries: a
        // regular file reads as 0100600, and 0100600 & 07777 is 0600.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
    }

    // The word in each row selects the settings, the state of the server and the checks in
    // startStates().
    void startStates_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("provider holds none") << "empty";
        QTest::newRow("provider holds the vault") << "seeded";
        QTest::newRow("list fails") << "fail";
        QTest::newRow("token refused") << "badtoken";
    }

    void startStates()
    {
        QFETCH(QString, situation);
        StorageConfig cfg = providerConfig(*server);
        cfg.vault = QStringLiteral("another"); // the file may name any vault; "default" is used
        if (situation == u"badtoken")
            cfg.github.token = QStringLiteral("wrong");
        ConfigStore::save(cfg);
        if (situation == u"seeded")
            seedEnvelope(*server, seededText);
        QString expectedError;
        if (situation == u"fail") {
            // Two failures are queued because two reads must fail: the direct one in readErrorOf()
            // just below and the one made by h.start(). The unlock further down then gets a real
            // answer from a server without gists.
            server->injectStatus("GET", QStringLiteral("/gists"), 500, 2);
            // The view model replaces "another" with "default" before it reads, so the expected
            // message is taken from a read with that same vault name.
            StorageConfig probe = cfg;
            probe.vault = QStringLiteral("default");
            expectedError = readErrorOf(probe);
        } else if (situation == u"badtoken") {
            StorageConfig probe = cfg;
            probe.vault = QStringLiteral("default");
            expectedError = readErrorOf(probe);
        }

        auto& vm = h.start();
        QCOMPARE(vm.config().vault, QStringLiteral("default"));
        QVERIFY(!vm.showingSettings());
        QVERIFY(vm.locked());
        QVERIFY(vm.status().isEmpty());
        if (situation == u"empty") {
            QVERIFY(vm.isNew());
            QVERIFY(!vm.hasEnvelope());
            QVERIFY(vm.errorMessage().isEmpty());
        } else if (situation == u"seeded") {
            QVERIFY(!vm.isNew());
            QCOMPARE(vm.envelope(), seededText);
            QVERIFY(vm.errorMessage().isEmpty());
        } else {
            // Guards the next comparison: if the direct read had succeeded, an empty message on
            // both sides would pass.
            QVERIFY(!expectedError.isEmpty());
            QCOMPARE(vm.errorMessage(), expectedError);
            // After a failed read the view model must not claim that the vault is new, since
            // offering to create one could put a second vault beside an existing one it could not
            // see.
            QVERIFY(!vm.isNew());
            QVERIFY(!vm.hasEnvelope());
            // Unknown is not empty: "解锁" reads again, and says why it still cannot open.
            const int before = server->requests().size();
            // No confirmation is typed, so even when the read succeeds and finds nothing, the
            // unlock stops at asking for two entries and creates no vault.
            vm.setPassword(kPw);
            QCoro::waitFor(vm.unlockTask());
            // The log must grow, which shows that the unlock asked the provider again and did not
            // rely on the failed start.
            QVERIFY(server->requests().size() > before);
            QVERIFY(vm.locked());
            if (situation == u"fail") {
                // The second read worked and found nothing: only now may a vault be made.
                QVERIFY(vm.isNew());
                // Not the connection test's success text: what to do now, and no failure.
                QCOMPARE(vm.errorMessage(), QStringLiteral("存储中没有密文，输入两次新的主密码即可创建芸笥"));
                // Advice and failures share errorMessage, and this flag is what tells them apart.
                QVERIFY(vm.errorIsNotice());
            } else {
                // The refused token stays refused, so the second read fails with the same message
                // and whether a vault exists remains unknown.
                QCOMPARE(vm.errorMessage(), expectedError);
                QVERIFY(!vm.isNew());
            }
        }
    }

    // ---- unlock failures ----

    void unlockRefusals_data()
    {
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("seeded");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("message");
        // Password and confirmation match and are not empty, so the settings are the one thing
        // left to refuse.
        QTest::newRow("incomplete settings") << false << false << kPw << kPw << "请先配置存储";
        // Two checks could refuse here, since "" also differs from "x". The expected message fixes
        // their order: the empty password is reported before the mismatch.
        QTest::newRow("empty password, new vault") << true << false << "" << "x" << "请输入主密码";
        QTest::newRow("empty password, existing") << true << true << "" << "" << "请输入主密码";
        QTest::newRow("confirmation differs") << true << false << kPw << "other" << "两次输入不一致";
        // "abc" and "ABC" differ in case alone, so the comparison must not fold case.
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
        // A start without settings opens the settings screen. It is closed here so that the later
        // check on showingSettings proves the refused unlock opened it again.
        vm.setShowingSettings(false);
        vm.setPassword(password);
        vm.setConfirm(confirm);
        const int writesBefore = writeRequests(*server);

        QCoro::waitFor(vm.unlockTask());
        QCOMPARE(vm.errorMessage(), message);
        QVERIFY(vm.locked());
        // A refusal keeps both fields as typed, so the user can correct them instead of starting
        // over.
        QCOMPARE(vm.password(), password);
        QCOMPARE(vm.confirm(), confirm);
        QCOMPARE(vm.showingSettings(), !configured);
        // Compared with the count taken before the unlock: a refusal must not reach the provider
        // with a write.
        QCOMPARE(writeRequests(*server), writesBefore);
        QVERIFY(!vm.busy());
    }

    void unlockWrongPasswordOrDamagedEnvelope_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("password");
        // initTestCase() has run by the time Qt Test calls a data function, so seededText is
        // already filled in.
        QTest::newRow("wrong password") << seededText << "wrong";
        QTest::newRow("not an envelope") << "{\"v\":1}" << kPw;
        QTest::newRow("not JSON") << "garbage" << kPw;
    }

    void unlockWrongPasswordOrDamagedEnvelope()
    {
        QFETCH(QString, stored);
        QFETCH(QString, password);
        saveProviderConfig();
        seedEnvelope(*server, stored);
        QString expected;
        // Opening the same text with the same password outside the view model gives the expected
        // message. The view model must pass that message on unchanged.
        try {
            openText(stored, password);
        } catch (const KrError& e) {
            expected = e.description();
        }
        QVERIFY(!expected.isEmpty());

        auto& vm = h.start();
        // The start keeps whatever text the provider holds, even "garbage". Damage comes to light
        // at the unlock, when the text is decrypted.
        QCOMPARE(vm.envelope(), stored);
        vm.setPassword(password);
        QCoro::waitFor(vm.unlockTask());
        QCOMPARE(vm.errorMessage(), expected);
        QVERIFY(vm.locked());
        QVERIFY(vm.recordList().isEmpty());
        QCOMPARE(vm.password(), password);
        // A password that did not open the vault must not stay behind in the session, where later
        // changes would be sealed with it.
        QVERIFY(!VaultViewModelProbe::hasSessionPassword(vm));
    }

    void createVault_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::newRow("plain") << kPw << kPw;
        // A single space is not an empty password: it is accepted and not trimmed away.
        QTest::newRow("one blank") << " " << " ";
        // The same word in two Unicode forms: four code units with U+00E9, five with a plain e
        // followed by U+0301. Creation must succeed, so the two entries cannot be compared code
        // unit by code unit.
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
        // Opened with the password as typed in the first field. The list is empty because a new
        // vault starts without records, yet it is still sealed and stored.
        QVERIFY(openText(*stored, password).isEmpty());
        // Compact JSON with sorted keys.
        QVERIFY(stored->startsWith(QStringLiteral("{\"cipher\":\"AES-256-GCM\",\"data\":")));
        QVERIFY(!stored->contains(u'\n'));
    }

    void createVaultWriteFails()
    {
        saveProviderConfig();
        auto& vm = h.start();
        // Queued after the start and for POST alone, so reads keep working and the failure falls
        // on the write that would create the vault.
        server->injectStatus("POST", QStringLiteral("/gists"), 500, 1);
        vm.setPassword(kPw);
        vm.setConfirm(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.errorMessage().isEmpty());
        QVERIFY(vm.status().startsWith(QStringLiteral("同步失败：")));
        // The status is the prefix followed by the very text of the error, so the two places
        // cannot tell different stories.
        QVERIFY(vm.status().endsWith(vm.errorMessage()));
        QVERIFY(vm.locked());
        // The write failed, so nothing exists at the provider. The vault counts as new still, and
        // the password stays typed so that the user can simply try again.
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

        // Gives the lock something to clear: a revealed secret and a search that would otherwise
        // still be set at the next unlock.
        vm.toggleReveal(QStringLiteral("A1"));
        vm.setSearch(QStringLiteral("bank"));
        vm.lock();
        QVERIFY(vm.locked());
        QVERIFY(vm.recordList().isEmpty());
        QVERIFY(vm.revealed().isEmpty());
        QVERIFY(!VaultViewModelProbe::hasSessionPassword(vm));
        QCOMPARE(vm.status(), QStringLiteral("已锁定"));
        // The sealed text survives the lock, since it is unreadable without the password. Having
        // it is also why the vault does not count as new.
        QCOMPARE(vm.envelope(), seededText);
        QVERIFY(!vm.isNew());
        // The search goes with the records it searched.
        QCOMPARE(vm.search(), QString());

        // The password has to be typed again because a successful unlock empties the field and the
        // lock drops the one the session held.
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
        // An edit that was not saved is lost with the lock. Keeping it would leave a secret in
        // memory while the vault is locked.
        vm.setEditingField(QStringLiteral("secret"), QStringLiteral("typed but not saved"));
        // Created after the editing steps, so the count covers the lock alone. One signal means
        // that the record and the editor go in a single step.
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
        // One character is enough: the message asked for a password, and there is one now.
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
        vm.setPassword(QStringLiteral("one"));
        // In the row with an existing vault the confirmation differs too, but it plays no part
        // there: the refusal has to come from decryption and not from the mismatch.
        vm.setConfirm(QStringLiteral("two"));
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(vm.locked());
        if (isNew)
            QCOMPARE(vm.errorMessage(), QStringLiteral("两次输入不一致"));
        else
            QVERIFY2(vm.errorMessage().startsWith(QStringLiteral("解密失败")), qPrintable(vm.errorMessage()));
        QVERIFY(!vm.errorIsNotice());
        // "one2" still differs from "two", while "one" makes the entries match. The message goes
        // in both cases, so it is the typing that drops it and not a new comparison.
        if (typedInto == u"password")
            vm.setPassword(QStringLiteral("one2"));
        else
            vm.setConfirm(QStringLiteral("one"));
        QCOMPARE(vm.errorMessage(), QString());
    }

    void settingsCancelDropsEditsAndVerdict()
    {
        saveProviderConfig();
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        // Taken from the view model and not from the file, so it holds the settings as they stand
        // after the start.
        const StorageConfig saved = vm.config();
        // A message from before the settings opened is not the settings' to drop.
        vm.setErrorMessage(QStringLiteral("离线：稍后重试"));
        vm.setShowingSettings(true);
        vm.cancelSettings();
        QCOMPARE(vm.errorMessage(), QStringLiteral("离线：稍后重试"));
        QVERIFY(!vm.showingSettings());

        vm.setShowingSettings(true);
        vm.settings()->setGithubToken(QStringLiteral("typed but not saved"));
        // Switching the provider there and back must not matter to the cancel: the result is still
        // compared with the saved settings as a whole.
        vm.settings()->setProvider(QStringLiteral("gitea"));
        vm.settings()->setProvider(QStringLiteral("github"));
        QCoro::waitFor(vm.testConnectionTask());
        // A successful test leaves a message too, so this shows only that there is a verdict for
        // the cancel to drop.
        QVERIFY(!vm.errorMessage().isEmpty());
        vm.cancelSettings();
        QVERIFY(!vm.showingSettings());
        QVERIFY(vm.config() == saved);
        QCOMPARE(vm.errorMessage(), QString());
        // Reopened, the screen shows the saved values.
        vm.setShowingSettings(true);
        QCOMPARE(vm.settings()->githubToken(), saved.github.token);
        vm.cancelSettings();

        // After "清除配置" there is nothing saved to go back to.
        vm.setShowingSettings(true);
        QCoro::waitFor(vm.clearSettingsTask());
        // Typed after the clearing, so a cancel that went back to the settings loaded at start-up
        // would bring the cleared ones back. It has to end at the defaults.
        vm.settings()->setGithubToken(QStringLiteral("again"));
        vm.cancelSettings();
        StorageConfig defaults;
        QVERIFY(vm.config() == defaults);
    }

    void secondUnlockWhileBusyIsIgnored()
    {
        saveProviderConfig();
        auto& vm = h.start();
        QSignalSpy busy(&vm, &VaultViewModel::busyChanged);
        vm.setPassword(kPw);
        vm.setConfirm(kPw);
        // unlock() returns while the work is still running, where the other tests wait for
        // unlockTask(). The busy flag must be set by the time it returns, as that is what turns
        // the next two calls away.
        vm.unlock();
        QVERIFY(vm.busy());
        vm.unlock();
        vm.unlockWithTouchID();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.busy(), 30000);
        QVERIFY(!vm.locked());
        // Once for busy and once for idle. A second unlock that had been let in would add changes
        // of its own.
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

    void lockDuringUnlock()
    {
        QFETCH(bool, isNew);
        QFETCH(QString, when);
        saveProviderConfig();
        if (!isNew)
            seedEnvelope(*server, seededText);
        auto& vm = h.start();
        QCOMPARE(vm.isNew(), isNew);
        // The session opens before the view model shows anything, so its signals give the test a
        // way in between those two steps.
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
            // Set after the round of unlock and lock above, so the request that is held belongs to
            // the unlock under test and not to the preparation.
            server->injectHold("GET", QString());
        }
        // Also created after the preparation, whose unlock and lock would have been counted.
        QSignalSpy opened(&vm, &VaultViewModel::lockedChanged);
        // The session open, the list not yet shown: the lock runs on the next turn of the loop.
        const auto atOpen = connect(session, &VaultSession::lockedChanged, &vm, [&] {
            // The signal is sent for locking as well as for opening, so the state is checked
            // first. Without that the lock would queue another lock in answer to its own signal.
            if (when == u"list" && session->isUnlocked())
                QMetaObject::invokeMethod(&vm, "lock", Qt::QueuedConnection);
        });
        // The rows in the model, the main screen not yet shown.
        const auto atRows = connect(vm.shownRecords(), &QAbstractItemModel::modelReset, &vm, [&] {
            // The model is also reset when it is emptied, and the count tells that apart from the
            // rows being laid out.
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
            // Waits until the provider has really received the request, so the lock falls in the
            // middle of the read and not before it.
            QTRY_COMPARE_WITH_TIMEOUT(server->heldCount(), 1, 10000);
            vm.lock();
            // The answer is let through after the lock, so the unlock resumes with everything it
            // needs to go on and must still give up.
            server->releaseHeld();
        } else if (when == u"start") {
            // No event loop turn lies between unlock() and this call, so the lock meets the unlock
            // at its first point of suspension.
            vm.lock();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!vm.busy(), 30000);
        // The triggers must be gone before the last unlock below, or they would lock that one as
        // well.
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
        // The password is looked for in the session's keys as well as through the probe, since an
        // unlock cut short could leave it in either place.
        QVERIFY(session->keys().password().isEmpty());
        QCOMPARE(vm.status(), QStringLiteral("已锁定"));
        QCOMPARE(vm.errorMessage(), QString());
        QCOMPARE(vm.password(), QString());
        // This matters most for the new vault: an unlock that has been overtaken by a lock must
        // not create one at the provider.
        QCOMPARE(writeRequests(*server), writesBefore);

        vm.setPassword(kPw);
        vm.setConfirm(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY2(!vm.locked(), qPrintable(vm.errorMessage()));
        // For the new vault this second unlock is what creates it, so it opens without records.
        // The existing vault shows its two.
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
            // The size check limits this to the opening with the two seeded records. The save is
            // queued, so it runs after the signal has been delivered, while the view model is
            // still preparing its list of two.
            if (session->isUnlocked() && session->records().size() == 2)
                QMetaObject::invokeMethod(&vm, [&] { session->saveRecord(later); }, Qt::QueuedConnection);
        });
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        disconnect(atOpen);
        QVERIFY(!vm.locked());
        // Compared with the session, which is the source of truth. The prepared list held two
        // records, and with the one saved in between there must be 2 + 1 = 3.
        QCOMPARE(vm.recordList(), session->records());
        QCOMPARE(vm.recordList().size(), 3);
        QCOMPARE(vm.shownRecords()->count(), 3);
        QCOMPARE(vm.shownRecords()->at(0).id, QStringLiteral("C3")); // newest first
    }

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
        // The switch stays on in the settings although the check is unavailable, so the two have
        // to be looked at separately before a password is stored.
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
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("notice"); // "" when the password is stored
        QTest::newRow("passes") << int(Outcome::Pass) << "";
        // The unlock itself succeeds in each row. A gate that is not passed costs only the
        // remembering, which is why the text is expected in notice() and not as an error.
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
        QVERIFY(!vm.locked());
        QCOMPARE(h.bio->evaluations, 1);
        QCOMPARE(vm.notice(), notice);
        QCOMPARE(keychainText(), notice.isEmpty() ? std::optional<QString>(kPw) : std::nullopt);
        // The mark records that the gate was passed on this installation. It is set together with
        // the keychain item, and neither exists after a refusal.
        QCOMPARE(QuickUnlockMark::isSet(h.data->path()), notice.isEmpty());
        // Once passed, later password unlocks store without asking; otherwise it asks again.
        vm.lock();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.locked());
        // With the mark set the count stays at 1. Without it the second unlock asks again, so 1 +
        // 1 = 2.
        QCOMPARE(h.bio->evaluations, notice.isEmpty() ? 1 : 2);
    }

    // A password remembered while the gate stood goes when the gate is gone.
    void goneGateDropsTheRememberedPassword()
    {
        saveProviderConfig(true);
        seedEnvelope(*server, seededText);
        // Item and mark together are the state an earlier run leaves behind after the gate was
        // passed.
        QCoro::waitFor(KeychainStore::set(kPw, kMasterService));
        QuickUnlockMark::set(h.data->path());
        h.bio->available = false;
        auto& vm = h.start();
        QVERIFY(!vm.biometryAvailable());
        QCOMPARE(vm.quickUnlockUnavailable(), QStringLiteral("此设备不支持系统身份验证"));
        // The removal is not finished when h.start() returns, so the keychain is polled until the
        // item has gone.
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
        QSignalSpy offered(&vm, &VaultViewModel::quickUnlockOfferedChanged);
        // Changes the settings in memory, without a save. The offer must follow at once and
        // announce it with a single signal.
        vm.settings()->setUseTouchID(false);
        QVERIFY(!vm.quickUnlockOffered());
        QCOMPARE(offered.count(), 1);

        // A second harness has its own view model and biometric state but shares the settings file
        // and the server, so the unavailable check is what differs from the case above.
        VmHarness other;
        other.bio->available = false;
        auto& noBio = other.start();
        QVERIFY(!noBio.biometryAvailable());
        QVERIFY(!noBio.quickUnlockOffered());

        // The provider now holds nothing, so the vault is new and there is nothing a remembered
        // password could open, although the switch is on.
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
        // Each row breaks one condition and keeps the others good where it can, so the message
        // shows which step refused.
        QTest::newRow("not available") << false << pass << kPw << true << "此设备不支持系统身份验证";
        QTest::newRow("not passed") << true << fail << kPw << true << "系统身份验证未通过";
        QTest::newRow("prompt error") << true << thr << kPw << true << "用户取消了验证";
        QTest::newRow("no keychain item") << true << pass << "<none>" << true << "尚未用系统身份验证记住主密码";
        // An empty item counts as no item: it gets the same message and is not tried as a
        // password.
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
        // Text already typed must survive a failed fingerprint unlock, because typing the password
        // is what the user falls back on.
        vm.setPassword(QStringLiteral("typed"));
        QCoro::waitFor(vm.unlockWithTouchIDTask());
        QCOMPARE(vm.errorMessage(), message);
        QVERIFY(vm.locked());
        QVERIFY(vm.recordList().isEmpty());
        QCOMPARE(vm.password(), QStringLiteral("typed"));
        // When the check is unavailable no prompt is shown, so there is no reason text to compare.
        if (available)
            QCOMPARE(h.bio->lastReason, QStringLiteral("解锁芸笥"));
        // The item is deleted because it did not open the vault. Left in place, it would fail in
        // the same way at each later attempt.
        if (held == u"stale")
            QCOMPARE(QCoro::waitFor(KeychainStore::get(kMasterService)), std::optional<QString>());
    }

    void touchIDUnlockSucceeds()
    {
        saveProviderConfig(true);
        seedEnvelope(*server, seededText);
        QCoro::waitFor(KeychainStore::set(kPw, kMasterService));
        auto& vm = h.start();
        // The password typed halfway differs from the one in the keychain, so the unlock can
        // succeed only with the remembered one. Success then clears this field and the message but
        // leaves the confirmation alone.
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
        QVERIFY(VaultViewModelProbe::hasSessionPassword(vm));
        // Later changes are sealed with the password from the keychain.
        vm.saveRecord(rec(QStringLiteral("C3"), QStringLiteral("new"), QStringLiteral("2024-03-01T00:00:00Z")));
        QTRY_COMPARE_WITH_TIMEOUT(vm.status(), QStringLiteral("已同步"), 30000);
        // Opened from what the provider now stores, with kPw and not with the text typed halfway:
        // the two seeded records and the new one make three.
        QCOMPARE(openText(*storedEnvelope(*server), kPw).size(), 3);
    }

    // ---- settings ----

    void testConnectionVerdicts_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("found") << "found";
        QTest::newRow("none") << "none";
        QTest::newRow("fails") << "fails";
    }

    void testConnectionVerdicts()
    {
        QFETCH(QString, situation);
        auto& vm = h.start(); // no settings saved
        const QString statusBefore = vm.status();
        vm.setConfig(providerConfig(*server)); // edited on the screen, not saved
        if (situation == u"found")
            seedEnvelope(*server, seededText);
        QString expected = situation == u"found" ? QStringLiteral("连接成功，已找到密文")
                                                 : QStringLiteral("连接成功，还没有密文");
        if (situation == u"fails") {
            // One failure for the direct read on the next line and one for the connection test, so
            // both see the same answer and can be compared.
            server->injectStatus("GET", QStringLiteral("/gists"), 500, 2);
            expected = readErrorOf(vm.config());
            QVERIFY(!expected.isEmpty());
        }
        QCoro::waitFor(vm.testConnectionTask());
        QCOMPARE(vm.errorMessage(), expected);
        // Even when the test finds a vault, it takes nothing over: envelope, newness, status and
        // the settings file stay as they were before it.
        QVERIFY(!vm.hasEnvelope());
        QVERIFY(vm.isNew());
        QCOMPARE(vm.status(), statusBefore);
        QVERIFY(!QFile::exists(ConfigStore::filePath()));
    }

    // The answer, a failure here, comes after the view model has gone: the operation
    // ends without touching it (the sanitizer run catches any use of the freed object).
    void failureAfterTheViewModelHasGone()
    {
        auto& vm = h.start();
        vm.setConfig(providerConfig(*server));
        server->injectStatus("GET", QStringLiteral("/gists"), 500, 2);
        server->clearRequests();
        // The task starts at once and runs to its first wait, so the request is under way when the
        // view model is destroyed two lines below. The task is held in a local variable and so
        // outlives it.
        QCoro::Task<> test = vm.testConnectionTask();
        QVERIFY(vm.testingConnection());
        h.vm.reset();
        QCoro::waitFor(std::move(test));
        // Shows that the test really asked the provider, and so had an answer to deal with after
        // the view model was gone.
        QVERIFY(!server->requests().isEmpty());
    }

    void testConnectionRunsOnceAtATime()
    {
        auto& vm = h.start();
        vm.setConfig(providerConfig(*server));
        seedEnvelope(*server, seededText);
        vm.setErrorMessage(QStringLiteral("the previous verdict"));
        server->clearRequests();
        QSignalSpy testing(&vm, &VaultViewModel::testingConnectionChanged);
        vm.testConnection();
        // The old verdict is gone while the test runs, and a second press starts nothing.
        QVERIFY(vm.testingConnection());
        QCOMPARE(vm.errorMessage(), QString());
        vm.testConnection();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.testingConnection(), 30000);
        // On and off once each. A second test that had been let in would have announced itself
        // too.
        QCOMPARE(testing.count(), 2);
        QCOMPARE(vm.errorMessage(), QStringLiteral("连接成功，已找到密文"));
        // The requests made with two presses are counted, then compared with those of one single
        // run. Equal numbers mean that the second press asked the provider nothing.
        const qsizetype oneTest = server->requests().size();
        QVERIFY(oneTest > 0);
        server->clearRequests();
        QCoro::waitFor(vm.testConnectionTask());
        QCOMPARE(server->requests().size(), oneTest);
    }

    void saveSettingsFetchesAndHandlesKeychain_data()
    {
        QTest::addColumn<bool>("touchID");
        QTest::newRow("Touch ID off removes the item") << false;
        QTest::newRow("Touch ID on keeps the item") << true;
    }

    void saveSettingsFetchesAndHandlesKeychain()
    {
        QFETCH(bool, touchID);
        // The item is there before the settings are saved, so the two rows show whether the save
        // removes it or leaves it.
        QCoro::waitFor(KeychainStore::set(kPw, kMasterService));
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        QVERIFY(vm.showingSettings());
        StorageConfig cfg = providerConfig(*server);
        cfg.useTouchID = touchID;
        vm.setConfig(cfg);
        QCoro::waitFor(vm.saveSettingsTask());
        QVERIFY(!vm.showingSettings());
        QCOMPARE(vm.status(), QStringLiteral("配置已保存到本机（权限 600）"));
        QCOMPARE(ConfigStore::load(), vm.config());
        // For a file owned by the current user Qt reports the owner's rights a second time as the
        // user's, so mode 0600 appears as four flags. A flag for group or others would make the
        // comparison fail.
        QCOMPARE(QFile::permissions(ConfigStore::filePath()),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        QCOMPARE(keychainText(), touchID ? std::optional<QString>(kPw) : std::nullopt);
        // The fetch that follows recomputes the envelope.
        QCOMPARE(vm.envelope(), seededText);
        QVERIFY(!vm.isNew());
        QVERIFY(vm.locked());
    }

    void saveSettingsInvokableReturnsBeforeFetch()
    {
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        vm.setConfig(providerConfig(*server));
        vm.saveSettings();
        // saveSettings() gives nothing to wait for, so each result is polled. The screen closes
        // with the save, and the envelope arrives later with the fetch.
        QTRY_VERIFY(!vm.showingSettings());
        QTRY_COMPARE(vm.envelope(), seededText);
        QVERIFY(!vm.isNew());
    }

    void saveIncompleteSettingsReportsTheFetchError()
    {
        auto& vm = h.start();
        StorageConfig cfg = providerConfig(*server);
        // Without the address no read can work, yet the save accepts the settings as they are. The
        // gap is reported by the fetch that follows, after the screen has closed.
        cfg.github.api.clear();
        vm.setConfig(cfg);
        QCoro::waitFor(vm.saveSettingsTask());
        QVERIFY(QFile::exists(ConfigStore::filePath()));
        QVERIFY(!vm.showingSettings());
        const QString expected = readErrorOf(cfg);
        QVERIFY(!expected.isEmpty());
        QCOMPARE(vm.errorMessage(), expected);
    }

    void saveSettingsFailure()
    {
        QCoro::waitFor(KeychainStore::set(kPw, kMasterService));
        auto& vm = h.start();
        // A folder where the file should go makes the write fail.
        QVERIFY(QDir().mkpath(ConfigStore::filePath()));
        vm.setConfig(providerConfig(*server));
        QCoro::waitFor(vm.saveSettingsTask());
        QVERIFY(!vm.errorMessage().isEmpty());
        QVERIFY(vm.showingSettings());
        QCOMPARE(vm.status(), QStringLiteral("请先配置存储"));
        // A failed save leaves the keychain as it was, so the remembered password still matches
        // the settings that remain in force.
        QCOMPARE(keychainText(), std::optional<QString>(kPw));
    }

    void clearSettingsResetsEverything()
    {
        saveProviderConfig(true);
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        QVERIFY(!vm.locked());
        // The unlock with the switch on has put the item there, so its absence after the clearing
        // is the clearing's doing.
        QCOMPARE(keychainText(), std::optional<QString>(kPw));
        vm.setErrorMessage(QStringLiteral("kept"));

        QCoro::waitFor(vm.clearSettingsTask());
        QVERIFY(!QFile::exists(ConfigStore::filePath()));
        QCOMPARE(keychainText(), std::nullopt);
        StorageConfig defaults;
        QCOMPARE(vm.config(), defaults);
        QVERIFY(vm.locked());
        QVERIFY(vm.recordList().isEmpty());
        QCOMPARE(vm.status(), QStringLiteral("已锁定"));
        QVERIFY(vm.showingSettings());
        QVERIFY(!vm.hasEnvelope());
        // Without settings it is unknown whether a vault exists, so after the clearing the vault
        // does not count as new. A start without a settings file does report it as new.
        QVERIFY(!vm.isNew());
        QCOMPARE(vm.errorMessage(), QStringLiteral("kept"));
        QCOMPARE(server->gists().size(), 1); // nothing removed remotely
    }
};

// Supplies main() for the class above. The .moc file has to be included after it because the class
// with Q_OBJECT is defined in this source file and not in a header.
KR_VIEWMODEL_TEST_MAIN(TestViewModelUnlock)
#include "test_viewmodel_unlock.moc"
