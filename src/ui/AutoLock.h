#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QTimer>

// Locks the vault after a time without input, when the screen locks and before the
// machine sleeps, also while an unlock is under way. The view model is reached through its
// "locked" and "unlocking" properties and lock().
class AutoLock : public QObject {
    Q_OBJECT
public:
    explicit AutoLock(QObject* viewModel, QObject* parent = nullptr);

    // 0 switches the idle lock off.
    void setIdleMinutes(int minutes);
    int idleMinutes() const { return m_idleMinutes; }
    // For tests: the idle span in milliseconds.
    void setIdleInterval(int ms);
    int idleRemainingMs() const { return m_idle.isActive() ? m_idle.remainingTime() : -1; }

    // Follows the screen savers of the desktop session on `session` and logind on `system`:
    // org.freedesktop.ScreenSaver / org.gnome.ScreenSaver ActiveChanged(true),
    // org.freedesktop.login1.Session Lock, org.freedesktop.login1.Manager PrepareForSleep(true).
    // Returns false when a bus is not connected.
    bool watch(QDBusConnection session, QDBusConnection system);

signals:
    // Why the vault was locked: "idle", "screen", "sleep".
    void lockedBy(const QString& reason);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onScreenSaverActive(bool active);
    void onSessionLock();
    void onPrepareForSleep(bool sleeping);
    void onLockedChanged();

private:
    void lockNow(const QString& reason);
    void restartIdle();

    QPointer<QObject> m_vm;
    QTimer m_idle;
    int m_idleMinutes = 10;
};
