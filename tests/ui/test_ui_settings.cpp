// The settings screen inside a real panel, bound to a real view model that talks to a
// loopback gist provider and the private keyring: the inputs of every provider, its
// bindings and buttons, and saved settings that carry the open vault to an empty provider.

#include "ScreensFixture.h"

#include <QFile>

using namespace ui;

class SettingsScreenTest : public ScreensFixture {
    Q_OBJECT

private slots:
    void settingsToAnEmptyProviderCarryTheOpenVault();
    void settingsInputsPerProvider_data();
    void settingsInputsPerProvider();
    void settingsBindingsAndButtons();
};

void SettingsScreenTest::settingsToAnEmptyProviderCarryTheOpenVault()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    unlockThroughScreen(h, kPassword);

    // Saved settings that point at an empty provider carry the open vault there.
    GistServer empty(GistServer::Mode::GitHub);
    empty.setToken(kToken);
    QVERIFY(empty.start());
    vm.settings()->setGithubApi(empty.baseUrl());
    QCoro::waitFor(vm.saveSettingsTask());
    QVERIFY(QCoro::waitFor(vm.flushTask(30000)));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QVERIFY(vm.hasEnvelope());
    QVERIFY(storedEnvelope(empty));
    QCOMPARE(openText(*storedEnvelope(empty), kPassword), vm.recordList());
    QVERIFY(click(w, QStringLiteral("cipherButton")));
    QCOMPARE(textOf(item(w, QStringLiteral("cipherText"))), vm.envelope());
    releaseConnections();
}

void SettingsScreenTest::settingsInputsPerProvider_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<int>("pickerIndex");
    QTest::addColumn<QStringList>("inputs");      // objectNames, top to bottom
    QTest::addColumn<QStringList>("placeholders");
    QTest::addColumn<int>("masked");

    QTest::newRow("gitee") << "gitee" << 0 << QStringList {"giteeApiField", "giteeTokenField"}
                           << QStringList {"API 地址", "私人令牌（gists + user_info）"} << 1;
    QTest::newRow("github") << "github" << 1 << QStringList {"githubApiField", "githubTokenField"}
                            << QStringList {"API 地址", "Token（gist 权限）"} << 1;
    QTest::newRow("gitea") << "gitea" << 2 << QStringList {"giteaApiField", "giteaTokenField"}
                           << QStringList {"API 地址", "Token"} << 1;
    const QStringList http {"httpReadField", "httpWriteField", "httpHeadersField"};
    const QStringList httpTexts {"读取地址", "写入地址", "请求头 JSON"};
    QTest::newRow("http") << "http" << 3 << http << httpTexts << 0;
    QTest::newRow("unknown value") << "ftp" << -1 << http << httpTexts << 0;
}

void SettingsScreenTest::settingsInputsPerProvider()
{
    QFETCH(QString, provider);
    QFETCH(int, pickerIndex);
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, placeholders);
    QFETCH(int, masked);

    PanelHarness h;
    VaultViewModel& vm = h.start(std::nullopt);
    QQuickWindow* w = h.window();
    // No settings at all: the settings screen opens with the Gitee inputs.
    QCOMPARE(h.screen(), QStringLiteral("settingsView"));
    QCOMPARE(vm.settings()->provider(), QStringLiteral("gitee"));
    QVERIFY(item(w, QStringLiteral("giteeApiField")) && item(w, QStringLiteral("giteeTokenField")));

    vm.settings()->setProvider(provider);
    settle(w);
    QCOMPARE(item(w, QStringLiteral("providerPicker"))->property("currentIndex").toInt(), pickerIndex);
    // The screen's only text inputs are the provider group's (the picker holds none of them).
    QQuickItem* group = item(w, QStringLiteral("providerInputs"));
    QVERIFY(group);
    QCOMPARE(visibleFields(group, true) + visibleFields(group, false), inputs.size());
    QCOMPARE(visibleFields(group, true), masked);
    qreal lastY = -1;
    for (int i = 0; i < inputs.size(); ++i) {
        QQuickItem* field = item(w, inputs[i]);
        QVERIFY2(field, qPrintable(inputs[i]));
        QCOMPARE(field->property("placeholderText").toString(), placeholders[i]);
        QVERIFY(sceneRect(field).top() > lastY);
        lastY = sceneRect(field).top();
    }
}

void SettingsScreenTest::settingsBindingsAndButtons()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    StorageConfig cfg = providerConfig(m_server);
    cfg.useTouchID = true;
    PanelHarness h; // no fingerprint reader
    VaultViewModel& vm = h.start(cfg);
    QQuickWindow* w = h.window();
    QVERIFY(click(w, QStringLiteral("storageSettingsButton")));
    QCOMPARE(h.screen(), QStringLiteral("settingsView"));

    QCOMPARE(textOf(item(w, QStringLiteral("settingsHeading"))), QStringLiteral("存储配置"));
    QCOMPARE(textOf(item(w, QStringLiteral("providerLabel"))), QStringLiteral("存储方式"));
    QQuickItem* picker = item(w, QStringLiteral("providerPicker"));
    QCOMPARE(picker->property("currentIndex").toInt(), 1);
    QCOMPARE(picker->property("count").toInt(), 4);
    const QStringList optionTexts {"Gitee 私有 Gist", "GitHub 私有 Gist", "Gitea 私有仓库", "自定义 HTTP"};
    for (int i = 0; i < 4; ++i) {
        QString t;
        QMetaObject::invokeMethod(picker, "textAt", Q_RETURN_ARG(QString, t), Q_ARG(int, i));
        QCOMPARE(t, optionTexts[i]);
    }

    // Toggle: shows the stored value but cannot change without a fingerprint reader.
    QQuickItem* toggle = item(w, QStringLiteral("quickUnlockToggle"));
#ifdef Q_OS_MACOS
    QCOMPARE(textOf(toggle), QStringLiteral("用 Touch ID 记住主密码（存钥匙串，读取前验证 Touch ID）"));
#else
    QCOMPARE(textOf(toggle), QStringLiteral("用系统身份验证记住主密码（存密钥环，读取前验证系统身份）"));
#endif
    QVERIFY(toggle->property("checked").toBool());
    QVERIFY(!toggle->isEnabled());
    click(w, toggle);
    QVERIFY(vm.settings()->useTouchID());

    // Each provider keeps its own address: typed for Gitee, not shown under GitHub.
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 0));
    settle(w);
    QCOMPARE(vm.settings()->provider(), QStringLiteral("gitee"));
    QVERIFY(retype(w, QStringLiteral("giteeApiField"), QStringLiteral("https://gitee.example/api/v5")));
    QCOMPARE(vm.settings()->giteeApi(), QStringLiteral("https://gitee.example/api/v5"));
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 1));
    settle(w);
    QCOMPARE(vm.settings()->provider(), QStringLiteral("github"));
    QCOMPARE(textOf(item(w, QStringLiteral("githubApiField"))), m_server.baseUrl());
    QCOMPARE(vm.settings()->giteeApi(), QStringLiteral("https://gitee.example/api/v5"));

    // "测试连接" reports in the message line, not in red.
    QVERIFY(!item(w, QStringLiteral("settingsMessage")));
    QVERIFY(click(w, QStringLiteral("testConnectionButton")));
    QVERIFY(waitFor([&] { return vm.errorMessage() == QStringLiteral("连接成功，已找到密文"); }));
    settle(w);
    QCOMPARE(textOf(item(w, QStringLiteral("settingsMessage"))), vm.errorMessage());
    QCOMPARE(colorOf(item(w, QStringLiteral("settingsMessage"))), QColor(QStringLiteral("#6e6e73")));

    // A token edited and cancelled is dropped: memory and file keep the saved one, and the
    // next test uses it.
    QVERIFY(retype(w, QStringLiteral("githubTokenField"), QStringLiteral("bad-token")));
    QVERIFY(click(w, QStringLiteral("settingsCancelButton")));
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(vm.settings()->githubToken(), kToken);
    QCOMPARE(ConfigStore::load().github.token, kToken);
    QVERIFY(click(w, QStringLiteral("storageSettingsButton")));
    QVERIFY(!item(w, QStringLiteral("settingsMessage")));
    QVERIFY(click(w, QStringLiteral("testConnectionButton")));
    QVERIFY(waitFor([&] { return !vm.testingConnection() && vm.errorMessage() == QStringLiteral("连接成功，已找到密文"); }));
    // With a bad token typed, the test tells.
    QVERIFY(retype(w, QStringLiteral("githubTokenField"), QStringLiteral("bad-token")));
    QVERIFY(click(w, QStringLiteral("testConnectionButton")));
    QVERIFY(waitFor([&] { return !vm.testingConnection() && vm.errorMessage() != QStringLiteral("连接成功，已找到密文"); }));

    // "保存" writes the file and leaves the screen.
    QVERIFY(retype(w, QStringLiteral("githubTokenField"), kToken));
    QVERIFY(click(w, QStringLiteral("settingsSaveButton")));
    QVERIFY(waitFor([&] { return !vm.showingSettings(); }));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    const StorageConfig stored = ConfigStore::load();
    // The Gitee address was typed before a "取消", which dropped it.
    QCOMPARE(stored.gitee.api, kDefaultGiteeApi);
    QCOMPARE(stored.provider, QStringLiteral("github"));
    QCOMPARE(stored.github.token, kToken);

    // "清除配置" resets to the defaults, stays on the screen and removes the file.
    QVERIFY(click(w, QStringLiteral("storageSettingsButton")));
    QVERIFY(click(w, QStringLiteral("clearSettingsButton")));
    QCOMPARE(h.screen(), QStringLiteral("settingsView"));
    QCOMPARE(vm.settings()->provider(), QStringLiteral("gitee"));
    QCOMPARE(textOf(item(w, QStringLiteral("giteeApiField"))), QStringLiteral("https://gitee.com/api/v5"));
    QCOMPARE(textOf(item(w, QStringLiteral("giteeTokenField"))), QString());
    QVERIFY(!QFile::exists(ConfigStore::filePath()));
    QVERIFY(vm.locked());

    // "退出" asks the program to end, whatever the vault's state.
    QSignalSpy quit(h.panel.get(), &Panel::quitRequested);
    QVERIFY(click(w, QStringLiteral("quitButton")));
    QVERIFY(quit.count() == 1 || quit.wait(5000));
}

int main(int argc, char** argv)
{
    return runPanelTest<SettingsScreenTest>(argc, argv);
}

#include "moc_ScreensFixture.cpp"
#include "test_ui_settings.moc"
