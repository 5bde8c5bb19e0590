// The global shortcut that shows the panel, on a real X server (a private Xvfb): the keys
// pressed through XTest reach the running program and the panel in this process, with and
// without NumLock and CapsLock, once however long they are held, and after a change of
// keyboard layout.

#include "GlobalShortcut.h"
#include "ShortcutFixture.h"

#include <QAbstractNativeEventFilter>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QWidget>

using namespace ui;

namespace {

const QString kPassword = QStringLiteral("correct horse");
const QString kTitle = QStringLiteral("芸笥");
// How long a window may take to show a change of state on a busy machine.
constexpr int kSettleMs = 20000;

QString focused(QQuickWindow* w)
{
    QQuickItem* f = w->activeFocusItem();
    return f ? f->objectName() : QString();
}

} // namespace

class ShortcutTest : public ShortcutFixture {
    Q_OBJECT

private slots:
    void keysShowAndHideTheRunningProgramsPanel();
    void keysShowTheHiddenPanelAndFocusItsField_data();
    void keysShowTheHiddenPanelAndFocusItsField();
    void windowWithoutTrayComesToTheFront();
    void holdingTheKeysActsOnce();
    void anotherLayoutMovesTheKeys_data();
    void anotherLayoutMovesTheKeys();
};

void ShortcutTest::keysShowAndHideTheRunningProgramsPanel()
{
    const QString binary = qEnvironmentVariable("KR_BINARY");
    QVERIFY(!binary.isEmpty());
    XClient x;
    QVERIFY(x.ok());
    x.actAsTray();

    QTemporaryDir home;
    const QDir dir(home.path());
    dir.mkpath(QStringLiteral("run"));
    QFile::setPermissions(dir.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The program's own settings: storage set up (so the panel starts hidden in the tray)
    // and the shortcut on, as the settings screen writes it.
    const QString config = dir.filePath(QStringLiteral("config/Kestrune"));
    dir.mkpath(config);
    QFile desktop(config + QStringLiteral("/desktop.json"));
    QVERIFY(desktop.open(QIODevice::WriteOnly));
    desktop.write(R"({"autoLockMinutes":10,"showPanelShortcut":{"on":true,"keys":"Ctrl+Alt+K"}})");
    desktop.close();
    QFile storage(config + QStringLiteral("/config.json"));
    QVERIFY(storage.open(QIODevice::WriteOnly));
    StorageConfig cfg;
    cfg.provider = QStringLiteral("http");
    cfg.http.read = cfg.http.write = QStringLiteral("http://127.0.0.1:9/vault.json");
    storage.write(QJsonDocument(cfg.toJson()).toJson());
    storage.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(xserver->display()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    // No session bus: the tray is the X one above, not a desktop's status notifier.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")));

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(binary, {});
    QVERIFY(program.waitForStarted());
    auto stop = qScopeGuard([&] {
        program.terminate();
        program.waitForFinished(30000);
    });

    // Started (its tray icon asks to dock, after the settings took the keys): the keys are
    // held, nobody else may take them, and the panel is not shown.
    QVERIFY2(x.dockRequested(30000), "the program's tray icon never asked to dock");
    QVERIFY(x.heldElsewhere(kK, kCtrlAlt));
    QTest::qWait(300);
    QVERIFY(x.shown(kTitle).isEmpty());

    // Pressed: the panel comes up with the keyboard.
    x.press({kControlL, kAltL, kK});
    QVERIFY2(QTest::qWaitFor([&] { return x.shown(kTitle).size() == 1; }, 20000), "the panel did not come up");
    const xcb_window_t panel = x.shown(kTitle).first();
    QTRY_COMPARE_WITH_TIMEOUT(x.focus(), panel, 10000);

    // Pressed again while it is in front: it goes away; and comes back once more.
    x.press({kControlL, kAltL, kK});
    QVERIFY2(QTest::qWaitFor([&] { return x.shown(kTitle).isEmpty(); }, 20000), "the panel did not go away");
    x.press({kControlL, kAltL, kK});
    QVERIFY(QTest::qWaitFor([&] { return x.shown(kTitle).size() == 1; }, 20000));
    QCOMPARE(program.state(), QProcess::Running);

    // A program that ends gives the keys back.
    stop.dismiss();
    program.terminate();
    QVERIFY(program.waitForFinished(30000));
    QVERIFY(!x.heldElsewhere(kK, kCtrlAlt));
}

void ShortcutTest::keysShowTheHiddenPanelAndFocusItsField_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QList<uint>>("press");
    QTest::addColumn<bool>("numLock");
    QTest::addColumn<bool>("capsLock");
    QTest::addColumn<bool>("unlocked");
    QTest::addColumn<QString>("field");
    const QList<uint> ctrlAltK {kControlL, kAltL, kK};
    QTest::newRow("locked vault") << "Ctrl+Alt+K" << ctrlAltK << false << false << false << "passwordField";
    QTest::newRow("NumLock on") << "Ctrl+Alt+K" << ctrlAltK << true << false << false << "passwordField";
    QTest::newRow("CapsLock on") << "Ctrl+Alt+K" << ctrlAltK << false << true << false << "passwordField";
    QTest::newRow("both locks on") << "Ctrl+Alt+K" << ctrlAltK << true << true << false << "passwordField";
    QTest::newRow("open vault") << "Ctrl+Alt+K" << ctrlAltK << false << false << true << "searchField";
    QTest::newRow("Super and Shift") << "Meta+Shift+F9" << QList<uint> {kSuperL, kShiftL, kF9} << false << false
                                     << false << "passwordField";
    QTest::newRow("a function key alone") << "F12" << QList<uint> {kF12} << true << false << true << "searchField";
}

void ShortcutTest::keysShowTheHiddenPanelAndFocusItsField()
{
    QFETCH(QString, keys);
    QFETCH(QList<uint>, press);
    QFETCH(bool, numLock);
    QFETCH(bool, capsLock);
    QFETCH(bool, unlocked);
    QFETCH(QString, field);

    GistServer server(GistServer::Mode::GitHub);
    server.setToken(kToken);
    QVERIFY(server.start());
    seedEnvelope(server, sealText({makeRecord(QStringLiteral("邮箱"), {}, QStringLiteral("li"), QStringLiteral("pw"), {})}, kPassword));
    ConfigStore::save(providerConfig(server));
    auto bio = std::make_shared<FakeBiometricState>(FakeBiometricState {.available = false});
    QTemporaryDir data;
    auto vm = startViewModel(bio, std::make_shared<FakeDialogState>(), 30000, data.path());
    if (unlocked) {
        vm->setPassword(kPassword);
        QCoro::waitFor(vm->unlockTask());
        QVERIFY(!vm->locked());
    }

    QVERIFY(writeDesktopFile(keys, true));
    DesktopSettings desktop;
    QCOMPARE(desktop.showShortcutProblem(), QString());
    Panel panel(vm.get(), Panel::Mode::Tray, &desktop);
    connect(&desktop, &DesktopSettings::showPanelRequested, &panel, [&] { panel.summon(QRect(), GlobalShortcut::hasKeyboard(&panel)); });
    QVERIFY(!panel.isVisible());

    XClient x;
    QVERIFY(x.ok());
    QList<uint32_t> locks;
    if (numLock)
        locks << kNumLock;
    if (capsLock)
        locks << kCapsLock;
    // A lock key pressed and released turns its lock on; once more turns it off.
    for (const uint32_t lock : locks)
        x.press({lock});
    auto unlock = qScopeGuard([&] {
        for (const uint32_t lock : locks)
            x.press({lock});
    });

    x.press(press);
    QTRY_VERIFY_WITH_TIMEOUT(panel.isVisible() && panel.isActive(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(focused(&panel), field, 10000);

    // In front with the keyboard: the keys put it away, as Escape does.
    x.press(press);
    QTRY_VERIFY_WITH_TIMEOUT(!panel.isVisible(), 10000);
    releaseConnections();
}

void ShortcutTest::windowWithoutTrayComesToTheFront()
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    QVERIFY(writeDesktopFile(QStringLiteral("Ctrl+Alt+K"), true));
    DesktopSettings desktop;
    Panel panel(&vm, Panel::Mode::Window, &desktop);
    connect(&desktop, &DesktopSettings::showPanelRequested, &panel, [&] { panel.summon(QRect(), GlobalShortcut::hasKeyboard(&panel)); });
    panel.present();
    QTRY_VERIFY_WITH_TIMEOUT(panel.isActive(), kSettleMs);

    // Shown behind another window: the keys bring it to the front, not away.
    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    // Settled as the X server sees it, which the keys ask: the other window's activation
    // waits for its first exposure, and under load that can come after the panel's.
    QTRY_VERIFY_WITH_TIMEOUT(!panel.isActive() && other.isActiveWindow() && GlobalShortcut::hasKeyboard(&panel) == false,
                             kSettleMs);
    XClient x;
    QVERIFY(x.ok());
    x.press({kControlL, kAltL, kK});
    QTRY_VERIFY_WITH_TIMEOUT(panel.isActive() && GlobalShortcut::hasKeyboard(&panel) == true, kSettleMs);
    QVERIFY(panel.isVisible());

    // In front: minimised (an ordinary window stays reachable), then back once more.
    x.press({kControlL, kAltL, kK});
    QTRY_VERIFY_WITH_TIMEOUT(panel.windowStates() & Qt::WindowMinimized, kSettleMs);
    x.press({kControlL, kAltL, kK});
    QTRY_VERIFY_WITH_TIMEOUT(!(panel.windowStates() & Qt::WindowMinimized) && panel.isActive(), kSettleMs);
}

// Counts the presses of one key that reach this program's X connection.
class PressCounter : public QAbstractNativeEventFilter {
public:
    explicit PressCounter(uint8_t keycode)
        : m_keycode(keycode)
    {
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        const auto* e = static_cast<const xcb_generic_event_t*>(message);
        if (type == "xcb_generic_event_t" && (e->response_type & 0x7f) == XCB_KEY_PRESS
            && reinterpret_cast<const xcb_key_press_event_t*>(e)->detail == m_keycode)
            ++presses;
        return false;
    }
    int presses = 0;

private:
    uint8_t m_keycode;
};

void ShortcutTest::holdingTheKeysActsOnce()
{
    XClient x;
    QVERIFY(x.ok());
    QVERIFY(writeDesktopFile(QStringLiteral("Ctrl+Alt+K"), true));
    DesktopSettings desktop;
    QSignalSpy requests(&desktop, &DesktopSettings::showPanelRequested);
    PressCounter counter(x.keycode(kK));
    QCoreApplication::instance()->installNativeEventFilter(&counter);
    auto remove = qScopeGuard([&] { QCoreApplication::instance()->removeNativeEventFilter(&counter); });

    // Held past the server's repeat delay: K comes again and again, the panel is asked once.
    x.hold({kControlL, kAltL, kK}, 1500);
    QTRY_VERIFY(requests.count() >= 1);
    QTest::qWait(100);
    QVERIFY2(counter.presses > 3, qPrintable(QString::number(counter.presses)));
    QCOMPARE(requests.count(), 1);

    // Let go and pressed again: once more.
    x.press({kControlL, kAltL, kK});
    QTRY_COMPARE(requests.count(), 2);
}

void ShortcutTest::anotherLayoutMovesTheKeys_data()
{
    QTest::addColumn<bool>("xkb");
    QTest::newRow("core key table changed (xmodmap)") << false;
    QTest::newRow("XKB layout changed (setxkbmap)") << true;
}

void ShortcutTest::anotherLayoutMovesTheKeys()
{
    QFETCH(bool, xkb);
    XClient x;
    QVERIFY(x.ok());
    QVERIFY(writeDesktopFile(QStringLiteral("Ctrl+Alt+K"), true));
    DesktopSettings desktop;
    QSignalSpy requests(&desktop, &DesktopSettings::showPanelRequested);
    const uint8_t k = x.keycode(kK), j = x.keycode(kJ);
    const QString display = QString::fromStdString(xserver->display());
    auto setLayout = [&](const QStringList& layout) {
        return QProcess::execute(QStringLiteral("setxkbmap"), QStringList {QStringLiteral("-display"), display} + layout);
    };
    if (xkb)
        QCOMPARE(setLayout({QStringLiteral("us"), QStringLiteral("-variant"), QStringLiteral("dvorak")}), 0);
    else
        x.swapKeys(k, j);
    auto restore = qScopeGuard([&] {
        if (xkb)
            setLayout({QStringLiteral("us")});
        else
            x.swapKeys(k, j);
    });
    QVERIFY(x.keycode(kK) != k);

    // K is elsewhere now: the keys follow it, and the key that was K is free again.
    QTRY_VERIFY(x.heldElsewhere(kK, kCtrlAlt));
    QVERIFY(!x.heldElsewhere(x.keysymAt(k), kCtrlAlt));
    x.press({kControlL, kAltL, kK});
    QTRY_COMPARE(requests.count(), 1);
    QCOMPARE(desktop.showShortcutProblem(), QString());
}

int main(int argc, char** argv)
{
    return runOnXvfb<ShortcutTest>(argc, argv);
}

#include "moc_ShortcutFixture.cpp"
#include "test_ui_shortcut.moc"
