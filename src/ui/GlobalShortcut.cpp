#include "GlobalShortcut.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

namespace {
const QString kNotX11 = QStringLiteral("不是 X11 会话，无法注册全局快捷键；可在桌面的键盘设置里为 kestrune 设快捷键。");
// Shown beside the keys, which they therefore need not name.
const QString kTaken = QStringLiteral("已被其他程序占用，请换一个快捷键。");
const QString kNoSuchKey = QStringLiteral("键盘上没有这个键，请换一个快捷键。");
const QString kUnusable = QStringLiteral("须带 Ctrl、Alt 或 Super 键，请换一个快捷键。");

constexpr uint32_t kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec, kNumLock = 0xff7f;

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_connection_t* x11Connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// An X server reached through XWayland sees keys only while one of its own windows has
// them: in a Wayland session a grab there would work now and then, so it is not tried.
bool waylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == u"wayland" || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// The server's key table: keysyms per keycode from the lowest keycode on.
struct KeyTable {
    Reply<xcb_get_keyboard_mapping_reply_t> reply;
    uint8_t minKeycode = 0;
    int count = 0;

    explicit KeyTable(xcb_connection_t* c)
    {
        const xcb_setup_t* setup = xcb_get_setup(c);
        minKeycode = setup->min_keycode;
        count = setup->max_keycode - setup->min_keycode + 1;
        reply.reset(xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, minKeycode, uint8_t(count)), nullptr));
    }
    bool holds(uint8_t keycode, uint32_t keysym) const
    {
        if (!reply || keycode < minKeycode || keycode - minKeycode >= count)
            return false;
        const int per = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        for (int i = 0; i < per; ++i)
            if (syms[(keycode - minKeycode) * per + i] == keysym)
                return true;
        return false;
    }
    uint8_t keycodeOf(uint32_t keysym) const
    {
        for (int k = 0; k < count; ++k)
            if (holds(uint8_t(minKeycode + k), keysym))
                return uint8_t(minKeycode + k);
        return 0;
    }
};

// Which of Mod1 to Mod5 carry Alt, Super and NumLock on this server; the usual ones when
// the table does not say.
struct ModifierMasks {
    uint16_t alt = XCB_MOD_MASK_1;
    uint16_t super = XCB_MOD_MASK_4;
    uint16_t numLock = XCB_MOD_MASK_2;

    ModifierMasks(xcb_connection_t* c, const KeyTable& keys)
    {
        Reply<xcb_get_modifier_mapping_reply_t> reply(
            xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
        if (!reply)
            return;
        const int per = reply->keycodes_per_modifier;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
        uint16_t foundAlt = 0, foundSuper = 0, foundNumLock = 0;
        for (int mod = 3; mod < 8; ++mod) { // Mod1 .. Mod5
            const auto mask = uint16_t(1u << mod);
            for (int i = 0; i < per; ++i) {
                const uint8_t code = codes[mod * per + i];
                if (!code)
                    continue;
                if (keys.holds(code, kAltL) || keys.holds(code, kAltR))
                    foundAlt |= mask;
                if (keys.holds(code, kSuperL) || keys.holds(code, kSuperR))
                    foundSuper |= mask;
                if (keys.holds(code, kNumLock))
                    foundNumLock |= mask;
            }
        }
        if (foundAlt)
            alt = foundAlt;
        if (foundSuper)
            super = foundSuper;
        if (foundNumLock)
            numLock = foundNumLock;
    }
};
}

GlobalShortcut::GlobalShortcut(QObject* parent)
    : QObject(parent)
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installNativeEventFilter(this);
}

GlobalShortcut::~GlobalShortcut()
{
    release();
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

uint32_t GlobalShortcut::keysymFor(int qtKey)
{
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return uint32_t(qtKey - Qt::Key_A + 'a');
    // Digits, space and punctuation: Qt's codes are the Latin-1 keysyms.
    if (qtKey >= Qt::Key_Space && qtKey <= Qt::Key_AsciiTilde)
        return uint32_t(qtKey);
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F35)
        return uint32_t(0xffbe + (qtKey - Qt::Key_F1));
    switch (qtKey) {
    case Qt::Key_Escape: return 0xff1b;
    case Qt::Key_Tab: return 0xff09;
    case Qt::Key_Backspace: return 0xff08;
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Enter: return 0xff8d;
    case Qt::Key_Insert: return 0xff63;
    case Qt::Key_Delete: return 0xffff;
    case Qt::Key_Pause: return 0xff13;
    case Qt::Key_Print: return 0xff61;
    case Qt::Key_Home: return 0xff50;
    case Qt::Key_End: return 0xff57;
    case Qt::Key_Left: return 0xff51;
    case Qt::Key_Up: return 0xff52;
    case Qt::Key_Right: return 0xff53;
    case Qt::Key_Down: return 0xff54;
    case Qt::Key_PageUp: return 0xff55;
    case Qt::Key_PageDown: return 0xff56;
    default: return 0;
    }
}

bool GlobalShortcut::acceptable(const QKeySequence& keys)
{
    if (keys.count() != 1)
        return false;
    const QKeyCombination combination = keys[0];
    const int key = combination.key();
    if (!keysymFor(key))
        return false;
    const Qt::KeyboardModifiers mods = combination.keyboardModifiers();
    if (mods & ~(Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier))
        return false;
    return (mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) || (key >= Qt::Key_F1 && key <= Qt::Key_F35);
}

bool GlobalShortcut::grab(const QKeySequence& keys)
{
    release();
    m_keys = keys;
    if (keys.isEmpty())
        return true;
    return takeKeys();
}

void GlobalShortcut::release()
{
    ungrabAll();
    m_keys = QKeySequence();
    m_problem.clear();
}

std::optional<bool> GlobalShortcut::hasKeyboard(const QWindow* window)
{
    xcb_connection_t* c = x11Connection();
    if (!c || !window || !window->handle())
        return std::nullopt;
    const auto target = xcb_window_t(window->winId());
    const Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus)
        return std::nullopt;
    xcb_window_t w = focus->focus;
    while (w != XCB_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT) {
        if (w == target)
            return true;
        const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!tree || tree->parent == tree->root)
            break;
        w = tree->parent;
    }
    return false;
}

void GlobalShortcut::ungrabAll()
{
    xcb_connection_t* c = x11Connection();
    if (c && m_keycode) {
        for (const uint32_t root : std::as_const(m_roots))
            for (const uint16_t extra : {uint16_t(0), m_ignored})
                for (const uint16_t lock : {uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK)})
                    xcb_ungrab_key(c, m_keycode, root, uint16_t(m_modifiers | extra | lock));
        xcb_flush(c);
    }
    m_keycode = 0;
    m_roots.clear();
    m_down = false;
}

bool GlobalShortcut::takeKeys()
{
    ungrabAll();
    m_problem.clear();
    xcb_connection_t* c = x11Connection();
    if (!c || waylandSession()) {
        m_problem = kNotX11;
        return false;
    }
    if (!acceptable(m_keys)) {
        m_problem = kUnusable;
        return false;
    }
    const QKeyCombination combination = m_keys[0];
    const KeyTable table(c);
    const uint8_t keycode = table.keycodeOf(keysymFor(combination.key()));
    if (!keycode) {
        m_problem = kNoSuchKey;
        return false;
    }
    const ModifierMasks masks(c, table);
    const Qt::KeyboardModifiers mods = combination.keyboardModifiers();
    uint16_t modifiers = 0;
    if (mods & Qt::ShiftModifier)
        modifiers |= XCB_MOD_MASK_SHIFT;
    if (mods & Qt::ControlModifier)
        modifiers |= XCB_MOD_MASK_CONTROL;
    if (mods & Qt::AltModifier)
        modifiers |= masks.alt;
    if (mods & Qt::MetaModifier)
        modifiers |= masks.super;

    // The same keys with NumLock or CapsLock on are other combinations to the server.
    QList<uint32_t> roots;
    QList<xcb_void_cookie_t> cookies;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it)) {
        roots << it.data->root;
        for (const uint16_t extra : {uint16_t(0), masks.numLock})
            for (const uint16_t lock : {uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK)})
                // Not to our own windows: the event comes to the root, where Qt leaves it to us.
                cookies << xcb_grab_key_checked(c, 0, it.data->root, uint16_t(modifiers | extra | lock), keycode,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    bool taken = false;
    for (const xcb_void_cookie_t& cookie : std::as_const(cookies)) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            taken = true; // BadAccess: another client holds one of them
            std::free(error);
        }
    }
    m_keycode = keycode;
    m_modifiers = modifiers;
    m_ignored = masks.numLock;
    m_roots = roots;
    if (taken) {
        // Those that did succeed are given back: half a shortcut is none.
        ungrabAll();
        m_problem = kTaken;
        return false;
    }
    return true;
}

bool GlobalShortcut::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t" || !m_keycode)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t kind = event->response_type & 0x7f;
    if (kind == XCB_MAPPING_NOTIFY) {
        // Another keyboard layout may put the key on another keycode.
        QTimer::singleShot(0, this, [this] {
            if (m_keycode)
                takeKeys();
        });
        return false;
    }
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE)
        return false;
    // The event goes on to Qt as well, which has no window of its own to give it to but
    // takes its time as the user's last action: a window manager that prevents focus
    // stealing lets the panel come to the front for it.
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (key->detail != m_keycode || !m_roots.contains(key->event))
        return false;
    if (kind == XCB_KEY_RELEASE) {
        // Whatever modifiers are still held: the key is up.
        m_down = false;
        m_releaseTime = key->time;
        return false;
    }
    constexpr uint16_t kModifierBits = 0xff;
    const uint16_t state = key->state & kModifierBits & ~uint16_t(m_ignored | XCB_MOD_MASK_LOCK);
    if (state != m_modifiers)
        return false;
    // Auto-repeat sends a release and a press of the same moment; holding the keys acts once.
    const bool repeat = m_down || (m_releaseTime != 0 && key->time == m_releaseTime);
    m_down = true;
    if (!repeat)
        emit activated();
    return false;
}
