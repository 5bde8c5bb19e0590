#pragma once

// Shared by the global shortcut's tests: the private Xvfb they run on, the keys of its
// keymap, another X client that holds and presses keys, the settings file the shortcut is
// read from, and the tests' base class. Each test program's one source includes
// moc_ShortcutFixture.cpp, so the moc file beside it stays empty.

#include "DesktopSettings.h"
#include "UiFixture.h"
#include "XvfbServer.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace ui {

inline constexpr uint32_t kControlL = 0xffe3, kAltL = 0xffe9, kShiftL = 0xffe1, kSuperL = 0xffeb, kNumLock = 0xff7f,
                          kCapsLock = 0xffe5, kF9 = 0xffc6, kF12 = 0xffc9;
inline constexpr uint32_t kK = 'k', kJ = 'j';
// Xvfb's standard keymap: Alt on Mod1, NumLock on Mod2.
inline constexpr uint16_t kCtrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
inline constexpr uint16_t kNumLockMask = XCB_MOD_MASK_2;

// Set by runOnXvfb before any test runs.
inline XvfbServer* xserver = nullptr;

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

inline bool writeDesktopFile(const QString& keys, bool on)
{
    QFile f(DesktopSettings::filePath());
    const QJsonObject shortcut {{QStringLiteral("on"), on}, {QStringLiteral("keys"), keys}};
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && f.write(QJsonDocument(QJsonObject {{QStringLiteral("showPanelShortcut"), shortcut}}).toJson()) > 0;
}

// The shortcut's test classes derive from this: each test starts in an X11 session and
// leaves no settings file behind.
class ShortcutFixture : public QObject {
    Q_OBJECT

private slots:
    void init() { qputenv("XDG_SESSION_TYPE", "x11"); }
    void cleanup() { QFile::remove(DesktopSettings::filePath()); }
    void cleanupTestCase() { releaseConnections(); }
};

// A test program's main: a real X server of its own, whatever display the caller has.
template <typename Test>
int runOnXvfb(int argc, char** argv)
{
    XvfbServer server;
    if (!server.start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    xserver = &server;
    qputenv("DISPLAY", server.display().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    return runPanelTest<Test>(argc, argv);
}

} // namespace ui
