#pragma once

#include <QAbstractNativeEventFilter>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

class QWindow;

// One key combination taken for this program on the X server, whatever window has the
// keyboard: a passive grab on every root window, with and without NumLock and CapsLock.
// Qt has no such interface and Debian 12's desktop portal no global-shortcut one, so it
// works in X11 sessions only; elsewhere grab() says why not.
class GlobalShortcut : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit GlobalShortcut(QObject* parent = nullptr);
    ~GlobalShortcut() override;

    // Takes `keys` (its first combination) in place of what was taken before; an empty
    // sequence takes nothing. False with problem() set when the grab does not hold.
    bool grab(const QKeySequence& keys);
    void release();
    bool isGrabbed() const { return m_keycode != 0; }
    // Why the last grab() failed, in the user's words; empty when it holds.
    QString problem() const { return m_problem; }

    // The X keysym of a Qt key, 0 for keys a shortcut cannot use (modifiers alone, keys
    // outside the table).
    static uint32_t keysymFor(int qtKey);
    // Whether `keys` can be a shortcut here: one combination of a usable key with Ctrl,
    // Alt or Super (a function key may go alone), so that typing is never taken.
    static bool acceptable(const QKeySequence& keys);

    // Whether the X server gives the keyboard to `window` (or a window inside it) now;
    // nothing outside X11 or before the window exists. Qt learns of focus changes later,
    // so a press that comes quickly after the panel came up would find it not yet active.
    static std::optional<bool> hasKeyboard(const QWindow* window);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    // The combination was pressed (once per press, not per auto-repeat).
    void activated();

private:
    bool takeKeys();
    void ungrabAll();

    QKeySequence m_keys;
    QString m_problem;
    QList<uint32_t> m_roots;
    uint8_t m_keycode = 0;
    uint16_t m_modifiers = 0;
    uint16_t m_ignored = 0;
    bool m_down = false;
    uint32_t m_releaseTime = 0;
};
