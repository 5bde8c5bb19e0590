// Start-up with and without a settings file, and the settings screen's actions (test the
// connection, save, cancel, clear), end to end against a loopback gist provider and a
// private Secret Service.
#include "UnlockFixture.h"

#include <sys/stat.h>

#include <QSignalSpy>

namespace {
// The storage client's message for a read with these settings (empty when it succeeds).
// QCoro::waitFor never returns from a task that throws, so the error is caught inside.
QCoro::Task<QString> readError(StorageConfig cfg)
{
    try {
        co_await VaultStorage::readEnvelope(cfg);
    } catch (const KrError& e) {
        co_return e.description();
    }
    co_return QString();
}

QString readErrorOf(const StorageConfig& cfg)
{
    return QCoro::waitFor(readError(cfg));
}
} // namespace

class TestViewModelSettings : public UnlockFixture {
    Q_OBJECT

private slots:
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
        QVERIFY(server->requests().isEmpty());
    }

    // A settings file that does not decode is kept aside and the settings screen says so once.
    void startWithUndecodableConfigFile()
    {
        QDir().mkpath(ConfigStore::directory());
        QFile f(ConfigStore::filePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"provider\": \"gitee\", \"gitee\": ");
        f.close();
        auto& vm = h.start();
        QVERIFY(vm.showingSettings());
        QVERIFY2(vm.errorMessage().startsWith(QStringLiteral("配置文件无法读取")), qPrintable(vm.errorMessage()));
        QVERIFY(QFile::exists(ConfigStore::filePath() + QStringLiteral(".unreadable")));
        QFile::remove(ConfigStore::filePath() + QStringLiteral(".unreadable"));
    }

    // A settings file others could read (an older version's) is closed and read, and
    // the unlock screen says so.
    void startWithAConfigOthersMayRead()
    {
        saveProviderConfig();
        const QByteArray path = QFile::encodeName(ConfigStore::filePath());
        QVERIFY(::chmod(path.constData(), 0644) == 0);
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        QVERIFY(!vm.showingSettings());
        QVERIFY(vm.hasEnvelope());
        QVERIFY2(vm.errorMessage().startsWith(QStringLiteral("配置文件曾可被其他用户读取（权限 0644），已改为仅本人可读写（0600）")),
                 qPrintable(vm.errorMessage()));
        struct stat st {};
        QVERIFY(::stat(path.constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
    }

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
            server->injectStatus("GET", QStringLiteral("/gists"), 500, 2);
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
            QVERIFY(!expectedError.isEmpty());
            QCOMPARE(vm.errorMessage(), expectedError);
            QVERIFY(!vm.isNew());
            QVERIFY(!vm.hasEnvelope());
            // Unknown is not empty: "解锁" reads again, and says why it still cannot open.
            const int before = server->requests().size();
            vm.setPassword(kPw);
            QCoro::waitFor(vm.unlockTask());
            QVERIFY(server->requests().size() > before);
            QVERIFY(vm.locked());
            if (situation == u"fail") {
                // The second read worked and found nothing: only now may a vault be made.
                QVERIFY(vm.isNew());
                // Not the connection test's success text: what to do now, and no failure.
                QCOMPARE(vm.errorMessage(), QStringLiteral("存储中没有密文，输入两次新的主密码即可创建芸笥"));
                QVERIFY(vm.errorIsNotice());
            } else {
                QCOMPARE(vm.errorMessage(), expectedError);
                QVERIFY(!vm.isNew());
            }
        }
    }

    // ---- settings ----

    void settingsCancelDropsEditsAndVerdict()
    {
        saveProviderConfig();
        seedEnvelope(*server, seededText);
        auto& vm = h.start();
        const StorageConfig saved = vm.config();
        // A message from before the settings opened is not the settings' to drop.
        vm.setErrorMessage(QStringLiteral("离线：稍后重试"));
        vm.setShowingSettings(true);
        vm.cancelSettings();
        QCOMPARE(vm.errorMessage(), QStringLiteral("离线：稍后重试"));
        QVERIFY(!vm.showingSettings());

        vm.setShowingSettings(true);
        vm.settings()->setGithubToken(QStringLiteral("typed but not saved"));
        vm.settings()->setProvider(QStringLiteral("gitea"));
        vm.settings()->setProvider(QStringLiteral("github"));
        QCoro::waitFor(vm.testConnectionTask());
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
        vm.settings()->setGithubToken(QStringLiteral("again"));
        vm.cancelSettings();
        StorageConfig defaults;
        QVERIFY(vm.config() == defaults);
    }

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
            server->injectStatus("GET", QStringLiteral("/gists"), 500, 2);
            expected = readErrorOf(vm.config());
            QVERIFY(!expected.isEmpty());
        }
        QCoro::waitFor(vm.testConnectionTask());
        QCOMPARE(vm.errorMessage(), expected);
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
        QCoro::Task<> test = vm.testConnectionTask();
        QVERIFY(vm.testingConnection());
        h.vm.reset();
        QCoro::waitFor(std::move(test));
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
        QCOMPARE(testing.count(), 2);
        QCOMPARE(vm.errorMessage(), QStringLiteral("连接成功，已找到密文"));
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
        QTRY_VERIFY(!vm.showingSettings());
        QTRY_COMPARE(vm.envelope(), seededText);
        QVERIFY(!vm.isNew());
    }

    void saveIncompleteSettingsReportsTheFetchError()
    {
        auto& vm = h.start();
        StorageConfig cfg = providerConfig(*server);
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
        QVERIFY(!vm.isNew());
        QCOMPARE(vm.errorMessage(), QStringLiteral("kept"));
        QCOMPARE(server->gists().size(), 1); // nothing removed remotely
    }
};

KR_VIEWMODEL_TEST_MAIN(TestViewModelSettings)
#include "test_viewmodel_settings.moc"
#include "moc_UnlockFixture.cpp"
