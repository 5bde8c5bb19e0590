// The unlock screen inside a real panel, bound to a real view model that talks to a
// loopback gist provider and the private keyring: its forms for a new and an existing
// vault, the error line and footnote, its buttons and keys, and the quick unlock.

#include "ScreensFixture.h"

using namespace ui;

class UnlockScreenTest : public ScreensFixture {
    Q_OBJECT

private slots:
    void unlockForms_data();
    void unlockForms();
    void unlockErrorLineAndFootnote();
    void unlockButtonsAndKeys();
    void newVaultFromTheUnlockScreen();
    void quickUnlockButtonUnlocksWithTheKeyringPassword();
};

void UnlockScreenTest::unlockForms_data()
{
    QTest::addColumn<bool>("isNew");
    QTest::addColumn<bool>("useTouchID");
    QTest::addColumn<bool>("biometry");
    QTest::addColumn<bool>("touchButton");

    for (bool isNew : {false, true})
        for (bool touch : {false, true})
            for (bool bio : {false, true})
                QTest::addRow("new=%d touch=%d bio=%d", isNew, touch, bio)
                    << isNew << touch << bio << (!isNew && touch && bio);
}

void UnlockScreenTest::unlockForms()
{
    QFETCH(bool, isNew);
    QFETCH(bool, useTouchID);
    QFETCH(bool, biometry);
    QFETCH(bool, touchButton);

    if (!isNew)
        seedEnvelope(m_server, sealText({}, kPassword));
    StorageConfig cfg = providerConfig(m_server);
    cfg.useTouchID = useTouchID;
    PanelHarness h;
    h.bio->available = biometry;
    VaultViewModel& vm = h.start(cfg);
    QCOMPARE(vm.isNew(), isNew);
    QQuickWindow* w = h.window();

    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(visibleFields(w, true), isNew ? 2 : 1);
    QCOMPARE(visibleFields(w, false), 0);
    QCOMPARE(textOf(item(w, QStringLiteral("unlockHeading"))), isNew ? QStringLiteral("创建芸笥") : QStringLiteral("解锁芸笥"));
    QCOMPARE(textOf(item(w, QStringLiteral("unlockButton"))), isNew ? QStringLiteral("创建并解锁") : QStringLiteral("解锁"));
    QCOMPARE(textOf(item(w, QStringLiteral("unlockNotice"))), QStringLiteral("主密码只在本机参与派生，不会上传或保存。"));
    QCOMPARE(item(w, QStringLiteral("passwordField"))->property("placeholderText").toString(), QStringLiteral("主密码"));
    if (isNew)
        QCOMPARE(item(w, QStringLiteral("confirmField"))->property("placeholderText").toString(), QStringLiteral("确认主密码"));
    QCOMPARE(item(w, QStringLiteral("quickUnlockButton")) != nullptr, touchButton);
    if (touchButton)
#ifdef Q_OS_MACOS
        QCOMPARE(textOf(item(w, QStringLiteral("quickUnlockButton"))), QStringLiteral("Touch ID 解锁"));
#else
        QCOMPARE(textOf(item(w, QStringLiteral("quickUnlockButton"))), QStringLiteral("系统验证解锁"));
#endif
    QCOMPARE(textOf(item(w, QStringLiteral("storageSettingsButton"))), QStringLiteral("存储设置"));

    // The form follows isNew without any action: the provider loses the envelope and is asked again.
    m_server.clearGists();
    QCoro::waitFor(vm.loadEnvelope());
    settle(w);
    QVERIFY(vm.isNew());
    QCOMPARE(visibleFields(w, true), 2);
    QVERIFY(!item(w, QStringLiteral("quickUnlockButton")));
}

void UnlockScreenTest::unlockErrorLineAndFootnote()
{
    seedEnvelope(m_server, sealText({}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();

    // No message: no error line at all.
    QCOMPARE(vm.errorMessage(), QString());
    QVERIFY(!item(w, QStringLiteral("unlockError")));
    QCOMPARE(findAll(w, QStringLiteral("unlockError")).size(), 1);
    QQuickItem* footnote = item(w, QStringLiteral("unlockFootnote"));
    QVERIFY(footnote);
    const qreal footBottom = sceneRect(footnote).bottom();
    QCOMPARE(footBottom, 560.0 - 20);
    QCOMPARE(textOf(item(w, QStringLiteral("footnoteKdfText"))), QStringLiteral("PBKDF2 60万次"));
    QCOMPARE(textOf(item(w, QStringLiteral("footnoteCipherText"))), QStringLiteral("AES-256-GCM"));
    for (const char* icon : {"footnoteKdfIcon", "footnoteCipherIcon"})
        QCOMPARE(item(w, QString::fromLatin1(icon))->property("status").toInt(), 1); // Image.Ready

    // A message (even a success text) is shown in red between the buttons and the footnote.
    vm.setErrorMessage(QStringLiteral("导入成功，请用该备份的主密码解锁"));
    settle(w);
    QQuickItem* error = item(w, QStringLiteral("unlockError"));
    QVERIFY(error);
    QCOMPARE(textOf(error), vm.errorMessage());
    QCOMPARE(colorOf(error), QColor(QStringLiteral("#d70015")));
    QVERIFY(sceneRect(error).top() >= sceneRect(item(w, QStringLiteral("unlockButtons"))).bottom());
    QVERIFY(sceneRect(error).bottom() <= sceneRect(footnote).top());
    QCOMPARE(sceneRect(footnote).bottom(), footBottom);
}

void UnlockScreenTest::unlockButtonsAndKeys()
{
    seedEnvelope(m_server, sealText({makeRecord("邮箱", "", "", "pw", "")}, kPassword));
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();

    QVERIFY(type(w, QStringLiteral("passwordField"), kPassword));

    // "存储设置" shows the settings while locked; "取消" comes back with the typed text.
    QVERIFY(click(w, QStringLiteral("storageSettingsButton")));
    QCOMPARE(h.screen(), QStringLiteral("settingsView"));
    QVERIFY(vm.locked());
    QVERIFY(click(w, QStringLiteral("settingsCancelButton")));
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QCOMPARE(textOf(item(w, QStringLiteral("passwordField"))), kPassword);

    // A wrong password: the error line tells, the vault stays locked.
    QVERIFY(retype(w, QStringLiteral("passwordField"), QStringLiteral("wrong")));
    QVERIFY(click(w, QStringLiteral("unlockButton")));
    QVERIFY(waitFor([&] { return !vm.errorMessage().isEmpty(); }));
    settle(w);
    QVERIFY(vm.locked());
    QVERIFY(item(w, QStringLiteral("unlockError")));

    // While the unlock works, its buttons are disabled and the busy mark shows.
    bool sawBusy = false, buttonsOffWhileBusy = true, markWhileBusy = true;
    QObject::connect(&vm, &VaultViewModel::busyChanged, w, [&] {
        if (!vm.busy())
            return;
        sawBusy = true;
        for (const char* b : {"unlockButton", "storageSettingsButton"})
            buttonsOffWhileBusy &= !item(w, QString::fromLatin1(b))->isEnabled();
        markWhileBusy &= item(w, QStringLiteral("unlockBusy")) != nullptr;
    });
    QVERIFY(retype(w, QStringLiteral("passwordField"), kPassword));
    QVERIFY(click(w, QStringLiteral("unlockButton")));
    QVERIFY(waitFor([&] { return !vm.locked(); }));
    QVERIFY(sawBusy);
    QVERIFY(buttonsOffWhileBusy);
    QVERIFY(markWhileBusy);
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QCOMPARE(vm.password(), QString());
}

void UnlockScreenTest::newVaultFromTheUnlockScreen()
{
    PanelHarness h;
    VaultViewModel& vm = h.start(providerConfig(m_server));
    QQuickWindow* w = h.window();
    QVERIFY(vm.isNew());

    // Tab goes from the password to the confirmation field.
    item(w, QStringLiteral("passwordField"))->forceActiveFocus();
    QTest::keyClick(w, Qt::Key_Tab);
    QVERIFY(item(w, QStringLiteral("confirmField"))->hasActiveFocus());

    QVERIFY(type(w, QStringLiteral("passwordField"), QStringLiteral("one")));
    QVERIFY(type(w, QStringLiteral("confirmField"), QStringLiteral("two")));
    // Return in the confirmation field creates, as the button does.
    QTest::keyClick(w, Qt::Key_Return);
    QVERIFY(waitFor([&] { return !vm.errorMessage().isEmpty(); }));
    settle(w);
    QCOMPARE(textOf(item(w, QStringLiteral("unlockError"))), QStringLiteral("两次输入不一致"));
    QVERIFY(m_server.gists().isEmpty());

    QVERIFY(retype(w, QStringLiteral("confirmField"), QStringLiteral("one")));
    QVERIFY(click(w, QStringLiteral("unlockButton")));
    QVERIFY(waitFor([&] { return !vm.locked(); }));
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    const auto stored = storedEnvelope(m_server);
    QVERIFY(stored);
    QCOMPARE(openText(*stored, QStringLiteral("one")), QList<VaultRecord>());
}

void UnlockScreenTest::quickUnlockButtonUnlocksWithTheKeyringPassword()
{
    seedEnvelope(m_server, sealText({makeRecord("t", "", "", "s", "")}, kPassword));
    StorageConfig cfg = providerConfig(m_server);
    cfg.useTouchID = true;
    PanelHarness h;
    h.bio->available = true;
    VaultViewModel& vm = h.start(cfg);
    QQuickWindow* w = h.window();

    // The first password unlock on this installation asks the gate once, then puts the
    // password into the keyring.
    unlockThroughScreen(h, kPassword);
    QCOMPARE(h.bio->evaluations, 1);
    QVERIFY(click(w, QStringLiteral("lockButton")));
    QCOMPARE(h.screen(), QStringLiteral("unlockView"));
    QVERIFY(click(w, QStringLiteral("quickUnlockButton")));
    QVERIFY(waitFor([&] { return !vm.locked(); }));
    QCOMPARE(h.bio->evaluations, 2);
    settle(w);
    QCOMPARE(h.screen(), QStringLiteral("mainView"));
    QCOMPARE(vm.recordList().size(), 1);

    // A failed check keeps the vault locked and says why.
    vm.lock();
    settle(w);
    h.bio->outcome = FakeBiometricState::Outcome::Fail;
    QVERIFY(click(w, QStringLiteral("quickUnlockButton")));
    QVERIFY(waitFor([&] { return vm.errorMessage() == QStringLiteral("系统身份验证未通过"); }));
    QVERIFY(vm.locked());
    QCoro::waitFor(vm.clearSettingsTask());
}

int main(int argc, char** argv)
{
    return runPanelTest<UnlockScreenTest>(argc, argv);
}

#include "moc_ScreensFixture.cpp"
#include "test_ui_unlock.moc"
