// The global shortcut that shows the panel, on a real X server (a private Xvfb): the keys
// pressed through XTest reach the running program and the panel in this process, with and
// without NumLock and CapsLock, once however long they are held, and after a change of
// keyboard layout; keys another X client holds, a Wayland session and a key
// without Ctrl, Alt or Super are said on the settings screen; the shortcut is recorded
// from a key press there.

#include "DesktopSettings.h"
#include "GlobalShortcut.h"
#include "UiFixture.h"
#include "XvfbServer.h"

#include <QThread>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QAbstractNativeEventFilter>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

using namespace ui;

namespace {

const QString kPassword = QStringLiteral("correct horse");
const QString kTitle = QStringLiteral("芸笥");
const QString kTakenText = QStringLiteral("已被其他程序占用，请换一个快捷键。");
const QString kNotX11Text = QStringLiteral("不是 X11 会话，无法注册全局快捷键；可在桌面的键盘设置里为 kestrune 设快捷键。");

constexpr uint32_t kControlL = 0xffe3, kAltL = 0xffe9, kShiftL = 0xffe1, kSuperL = 0xffeb, kNumLock = 0xff7f,
                   kCapsLock = 0xffe5, kF9 = 0xffc6, kF12 = 0xffc9;
constexpr uint32_t kK = 'k', kJ = 'j';
// Xvfb's standard keymap: Alt on Mod1, NumLock on Mod2.
constexpr uint16_t kCtrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
constexpr uint16_t kNumLockMask = XCB_MOD_MASK_2;
// How long a window may take to show a change of state on a busy machine.
constexpr int kSettleMs = 20000;

XvfbServer* xserver = nullptr;

// Another program on the same X server: it holds keys, presses them through XTest, and
// looks at the windows as a window manager would.
class XClient {
public:
    XClient()
        : m_c(xcb_connect(xserver->display().c_str(), nullptr))
    {
        if (!xcb_connection_has_error(m_c))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~XClient() { xcb_disconnect(m_c); }
    bool ok() const { return !xcb_connection_has_error(m_c); }

    uint8_t keycode(uint32_t keysym) const
    {
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, uint8_t(count)), nullptr);
        uint8_t found = 0;
        if (reply) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            for (int i = 0; i < count * reply->keysyms_per_keycode && !found; ++i)
                if (syms[i] == keysym)
                    found = uint8_t(setup->min_keycode + i / reply->keysyms_per_keycode);
            std::free(reply);
        }
        return found;
    }

    // The first keysym of a keycode.
    uint32_t keysymAt(uint8_t code) const
    {
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        xcb_get_keyboard_mapping_reply_t* reply
            = xcb_get_keyboard_mapping_reply(m_c, xcb_get_keyboard_mapping(m_c, code, 1), nullptr);
        const uint32_t sym = reply && code >= setup->min_keycode ? xcb_get_keyboard_mapping_keysyms(reply)[0] : 0;
        std::free(reply);
        return sym;
    }

    // True when the combination was free and is now held by this client.
    bool grab(uint32_t keysym, uint16_t modifiers)
    {
        xcb_generic_error_t* error = xcb_request_check(
            m_c, xcb_grab_key_checked(m_c, 0, m_root, modifiers, keycode(keysym), XCB_GRAB_MODE_ASYNC,
                                      XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return !error;
    }
    void ungrab(uint32_t keysym, uint16_t modifiers)
    {
        xcb_ungrab_key(m_c, keycode(keysym), m_root, modifiers);
        sync();
    }
    // Whether someone else holds the combination (tried and given back at once).
    bool heldElsewhere(uint32_t keysym, uint16_t modifiers)
    {
        if (!grab(keysym, modifiers))
            return true;
        ungrab(keysym, modifiers);
        return false;
    }

    // Presses the keys in order and releases them the other way round, as fingers do.
    void press(const QList<uint32_t>& keysyms)
    {
        // A press in the same millisecond of the server's clock as the last release is
        // what auto-repeat sends, and the shortcut takes it for the key held; no hand is
        // that quick, but a test that answers at once can be.
        QThread::msleep(3);
        for (const uint32_t k : keysyms)
            xcb_test_fake_input(m_c, XCB_KEY_PRESS, keycode(k), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
            xcb_test_fake_input(m_c, XCB_KEY_RELEASE, keycode(*it), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // Gives keycodes `a` and `b` each other's keysyms, as another layout does.
    void swapKeys(uint8_t a, uint8_t b)
    {
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, uint8_t(count)), nullptr);
        if (!reply)
            return;
        const int per = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const QList<xcb_keysym_t> ofA(syms + (a - setup->min_keycode) * per, syms + (a - setup->min_keycode + 1) * per);
        const QList<xcb_keysym_t> ofB(syms + (b - setup->min_keycode) * per, syms + (b - setup->min_keycode + 1) * per);
        xcb_change_keyboard_mapping(m_c, 1, a, uint8_t(per), ofB.constData());
        xcb_change_keyboard_mapping(m_c, 1, b, uint8_t(per), ofA.constData());
        std::free(reply);
        sync();
    }

    // Holds the keys down for `ms`, as a slow finger does: the server repeats the last one.
    void hold(const QList<uint32_t>& keysyms, int ms)
    {
        for (const uint32_t k : keysyms)
            xcb_test_fake_input(m_c, XCB_KEY_PRESS, keycode(k), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
        QTest::qWait(ms);
        for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
            xcb_test_fake_input(m_c, XCB_KEY_RELEASE, keycode(*it), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // Mapped top-level windows with that title and the panel's width (the tray icon's
    // window has the program's name too).
    QList<xcb_window_t> shown(const QString& title)
    {
        QList<xcb_window_t> out;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, m_root), nullptr);
        if (!tree)
            return out;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* attributes
                = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, children[i]), nullptr);
            const bool panelSized = geometry && geometry->width == Panel::kWidth;
            std::free(geometry);
            if (viewable && panelSized && name(children[i]) == title)
                out << children[i];
        }
        std::free(tree);
        return out;
    }

    xcb_window_t focus()
    {
        xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr);
        const xcb_window_t w = reply ? reply->focus : XCB_NONE;
        std::free(reply);
        return w;
    }

    // Owns the tray selection as a desktop's XEmbed tray does, so the program runs as a
    // tray program whose panel starts hidden.
    void actAsTray()
    {
        const xcb_window_t w = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, w, m_root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(m_c, w, atom("_NET_SYSTEM_TRAY_S0"), XCB_CURRENT_TIME);
        sync();
    }

    // Waits for a program's tray icon to ask this tray to take it.
    bool dockRequested(int timeoutMs)
    {
        const xcb_atom_t opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
        return QTest::qWaitFor([&] {
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                const bool dock = (e->response_type & 0x7f) == XCB_CLIENT_MESSAGE
                    && reinterpret_cast<xcb_client_message_event_t*>(e)->type == opcode
                    && reinterpret_cast<xcb_client_message_event_t*>(e)->data.data32[1] == 0;
                std::free(e);
                if (dock)
                    return true;
            }
            return false;
        }, timeoutMs);
    }

    void sync()
    {
        std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    }

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply
            = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(qstrlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return a;
    }
    QString name(xcb_window_t w)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 256), nullptr);
        QString out;
        if (reply)
            out = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                    xcb_get_property_value_length(reply));
        std::free(reply);
        return out;
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root = XCB_NONE;
};

bool writeDesktopFile(const QString& keys, bool on)
{
    QFile f(DesktopSettings::filePath());
    const QJsonObject shortcut {{QStringLiteral("on"), on}, {QStringLiteral("keys"), keys}};
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && f.write(QJsonDocument(QJsonObject {{QStringLiteral("showPanelShortcut"), shortcut}}).toJson()) > 0;
}

QJsonObject storedShortcut()
{
    QFile f(DesktopSettings::filePath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("showPanelShortcut")).toObject();
}

QString focused(QQuickWindow* w)
{
    QQuickItem* f = w->activeFocusItem();
    return f ? f->objectName() : QString();
}


} // namespace

class ShortcutTest : public QObject {
    Q_OBJECT

private slots:
    void init() { qputenv("XDG_SESSION_TYPE", "x11"); }
    void cleanup() { QFile::remove(DesktopSettings::filePath()); }
    void cleanupTestCase() { releaseConnections(); }

    void keysShowAndHideTheRunningProgramsPanel();
    void keysShowTheHiddenPanelAndFocusItsField_data();
    void keysShowTheHiddenPanelAndFocusItsField();
    void windowWithoutTrayComesToTheFront();
    void settingsScreenSaysWhyTheShortcutFails_data();
    void settingsScreenSaysWhyTheShortcutFails();
    void settingsScreenRecordsTheKeys();
    void offByDefaultAndReleasedWhenTurnedOff();
    void holdingTheKeysActsOnce();
    void anotherLayoutMovesTheKeys_data();
    void anotherLayoutMovesTheKeys();
    void keyPressMakesAShortcut_data();
    void keyPressMakesAShortcut();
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

void ShortcutTest::settingsScreenSaysWhyTheShortcutFails_data()
{
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<uint16_t>("heldByOther");
    QTest::addColumn<QString>("text");
    // 0xffff: nobody else holds anything.
    QTest::newRow("free") << QByteArray("x11") << "Ctrl+Alt+K" << uint16_t(0xffff) << QString();
    QTest::newRow("held by another program") << QByteArray("x11") << "Ctrl+Alt+K" << kCtrlAlt << kTakenText;
    QTest::newRow("held with NumLock on only") << QByteArray("x11") << "Ctrl+Alt+K" << uint16_t(kCtrlAlt | kNumLockMask)
                                               << kTakenText;
    QTest::newRow("held with CapsLock on only") << QByteArray("x11") << "Ctrl+Alt+K"
                                                << uint16_t(kCtrlAlt | XCB_MOD_MASK_LOCK) << kTakenText;
    QTest::newRow("Wayland session") << QByteArray("wayland") << "Ctrl+Alt+K" << uint16_t(0xffff) << kNotX11Text;
    QTest::newRow("no Ctrl, Alt or Super (file edited by hand)")
        << QByteArray("x11") << "Shift+K" << uint16_t(0xffff)
        << QStringLiteral("须带 Ctrl、Alt 或 Super 键，请换一个快捷键。");
}

void ShortcutTest::settingsScreenSaysWhyTheShortcutFails()
{
    QFETCH(QByteArray, session);
    QFETCH(QString, keys);
    QFETCH(uint16_t, heldByOther);
    QFETCH(QString, text);

    XClient other;
    QVERIFY(other.ok());
    if (heldByOther != 0xffff)
        QVERIFY(other.grab(kK, heldByOther));
    qputenv("XDG_SESSION_TYPE", session);
    QVERIFY(writeDesktopFile(keys, true));

    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    vm.setShowingSettings(true);
    {
        DesktopSettings desktop;
        QCOMPARE(desktop.showShortcutProblem(), text);
        Panel panel(&vm, Panel::Mode::Window, &desktop);
        panel.present();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QQuickItem* label = findAll(&panel, QStringLiteral("showShortcutProblem")).value(0);
        QVERIFY(label);
        QCOMPARE(textOf(label), text);
        QCOMPARE(label->isVisible(), !text.isEmpty());
        QVERIFY(findAll(&panel, QStringLiteral("showShortcutToggle")).value(0)->property("checked").toBool());
        QCOMPARE(textOf(findAll(&panel, QStringLiteral("showShortcutKeys")).value(0)), keys);
        // Held by this program exactly when nothing stood in the way.
        if (heldByOther == 0xffff)
            QCOMPARE(other.heldElsewhere(kK, kCtrlAlt), text.isEmpty());
        // A failed grab keeps no part of the combination: the other variants stay free.
        if (heldByOther != 0xffff && heldByOther != kCtrlAlt)
            QVERIFY(!other.heldElsewhere(kK, kCtrlAlt));
    }
    if (heldByOther != 0xffff)
        other.ungrab(kK, heldByOther);
}

void ShortcutTest::settingsScreenRecordsTheKeys()
{
    XClient other;
    QVERIFY(other.ok());
    QVERIFY(other.grab(kK, kCtrlAlt));
    QVERIFY(writeDesktopFile(QStringLiteral("Ctrl+Alt+K"), true));

    VaultViewModel::Options o;
    o.autoInitialize = false;
    VaultViewModel vm(std::move(o));
    vm.setShowingSettings(true);
    DesktopSettings desktop;
    Panel panel(&vm, Panel::Mode::Window, &desktop);
    panel.present();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QQuickItem* keys = findAll(&panel, QStringLiteral("showShortcutKeys")).value(0);
    QQuickItem* problem = findAll(&panel, QStringLiteral("showShortcutProblem")).value(0);
    QVERIFY(keys && problem);
    QCOMPARE(textOf(problem), kTakenText);

    // Clicked, the button listens; a key without Ctrl, Alt or Super is not taken, Escape
    // stops listening and changes nothing.
    QVERIFY(click(&panel, keys));
    QCOMPARE(textOf(keys), QStringLiteral("请按下快捷键…"));
    QTest::keyClick(&panel, Qt::Key_J);
    QTest::keyClick(&panel, Qt::Key_Control, Qt::ControlModifier);
    QCOMPARE(textOf(keys), QStringLiteral("请按下快捷键…"));
    QTest::keyClick(&panel, Qt::Key_Escape);
    QCOMPARE(textOf(keys), QStringLiteral("Ctrl+Alt+K"));
    QVERIFY(vm.showingSettings()); // Escape went to the recorder, not to the screen

    // Another combination: taken at once, said nowhere as a problem, written to the file.
    QVERIFY(click(&panel, keys));
    QTest::keyClick(&panel, Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    QCOMPARE(desktop.showShortcut(), QStringLiteral("Ctrl+Alt+J"));
    QCOMPARE(textOf(keys), QStringLiteral("Ctrl+Alt+J"));
    QCOMPARE(desktop.showShortcutProblem(), QString());
    QTRY_VERIFY(!problem->isVisible());
    QCOMPARE(storedShortcut().value(QStringLiteral("keys")).toString(), QStringLiteral("Ctrl+Alt+J"));
    QVERIFY(other.heldElsewhere(kJ, kCtrlAlt));
    QVERIFY(other.heldElsewhere(kJ, kCtrlAlt | kNumLockMask));
    QVERIFY(other.heldElsewhere(kJ, kCtrlAlt | XCB_MOD_MASK_LOCK));
    other.ungrab(kK, kCtrlAlt);

    // A later start reads them back.
    QCOMPARE(DesktopSettings().showShortcut(), QStringLiteral("Ctrl+Alt+J"));
}

void ShortcutTest::offByDefaultAndReleasedWhenTurnedOff()
{
    XClient other;
    QVERIFY(other.ok());
    QFile::remove(DesktopSettings::filePath());
    DesktopSettings desktop;
    QVERIFY(!desktop.showShortcutOn());
    QCOMPARE(desktop.showShortcut(), QStringLiteral("Ctrl+Alt+K"));
    QVERIFY(!other.heldElsewhere(kK, kCtrlAlt));

    desktop.setShowShortcutOn(true);
    QVERIFY(other.heldElsewhere(kK, kCtrlAlt));
    QCOMPARE(storedShortcut(), QJsonObject({{QStringLiteral("on"), true}, {QStringLiteral("keys"), QStringLiteral("Ctrl+Alt+K")}}));
    // The auto-lock minutes written later keep the shortcut in the file.
    desktop.setAutoLockMinutes(5);
    QVERIFY(storedShortcut().value(QStringLiteral("on")).toBool());

    desktop.setShowShortcutOn(false);
    QVERIFY(!other.heldElsewhere(kK, kCtrlAlt));
    QVERIFY(!DesktopSettings().showShortcutOn());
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

void ShortcutTest::keyPressMakesAShortcut_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("keys");
    const int ctrl = Qt::ControlModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier, meta = Qt::MetaModifier;
    QTest::newRow("Ctrl+Alt+K") << int(Qt::Key_K) << (ctrl | alt) << "Ctrl+Alt+K";
    QTest::newRow("Super+Space") << int(Qt::Key_Space) << meta << "Meta+Space";
    QTest::newRow("Ctrl+Shift+digit") << int(Qt::Key_5) << (ctrl | shift) << "Ctrl+Shift+5";
    QTest::newRow("keypad digit counts as the digit") << int(Qt::Key_1) << (ctrl | int(Qt::KeypadModifier)) << "Ctrl+1";
    QTest::newRow("function key alone") << int(Qt::Key_F7) << 0 << "F7";
    QTest::newRow("Ctrl+Alt+Home") << int(Qt::Key_Home) << (ctrl | alt) << "Ctrl+Alt+Home";
    QTest::newRow("letter alone: typing") << int(Qt::Key_K) << 0 << "";
    QTest::newRow("Shift+letter: typing") << int(Qt::Key_K) << shift << "";
    QTest::newRow("modifier alone, still pressing") << int(Qt::Key_Control) << ctrl << "";
    QTest::newRow("Alt held, then Shift") << int(Qt::Key_Shift) << (alt | shift) << "";
    QTest::newRow("a key the X table lacks") << int(Qt::Key_VolumeUp) << ctrl << "";
}

void ShortcutTest::keyPressMakesAShortcut()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, keys);
    QFile::remove(DesktopSettings::filePath());
    DesktopSettings desktop;
    QCOMPARE(desktop.shortcutFor(key, modifiers), keys);
}

int main(int argc, char** argv)
{
    // A real X server of its own, whatever display the caller has.
    XvfbServer server;
    if (!server.start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    xserver = &server;
    qputenv("DISPLAY", server.display().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    QTemporaryDir configHome;
    prepareProcess(configHome.path());
    QApplication app(argc, argv);
    applyPanelLook();
    ShortcutTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_ui_shortcut.moc"
