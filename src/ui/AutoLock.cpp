/*
 * Runs a single-shot idle timer and listens to D-Bus signals, and leads both to lockNow(), which
 * asks the view model to lock. Input events seen by the application-wide filter restart the timer,
 * and a change of "locked" starts or stops it. The view model is reached by name through Qt's
 * meta-object system, so its class need not be known here. Screen and sleep signals arrive only
 * after watch() has subscribed to them.
 */
#include "AutoLock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaMethod>
#include <QMetaProperty>

AutoLock::AutoLock(QObject* viewModel, QObject* parent)
    : QObject(parent)
    , m_vm(viewModel)
{
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, [this] { lockNow(QStringLiteral("idle")); });
    setIdleMinutes(m_idleMinutes);

    const QMetaObject* mo = m_vm->metaObject();
    const int locked = mo->indexOfProperty("locked");
    if (locked >= 0 && mo->property(locked).hasNotifySignal())
        connect(m_vm, mo->property(locked).notifySignal(), this,
                metaObject()->method(metaObject()->indexOfSlot("onLockedChanged()")));
    if (auto* app = QCoreApplication::instance())
        app->installEventFilter(this);
    onLockedChanged();
}

void AutoLock::setIdleMinutes(int minutes)
{
    // A negative count becomes 0, which restartIdle() takes as off; 10 minutes give an interval of
    // 600000 ms.
    m_idleMinutes = std::max(0, minutes);
    setIdleInterval(m_idleMinutes * 60 * 1000);
}

void AutoLock::setIdleInterval(int ms)
{
    m_idle.setInterval(ms);
    restartIdle();
}

bool AutoLock::watch(QDBusConnection session, QDBusConnection system)
{
    bool ok = true;
    if (session.isConnected()) {
        // The empty service and path match any sender, so whichever screen saver is running is
        // heard. With &= a failed connection does not keep the later ones from being tried.
        for (const char* iface : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"})
            ok &= session.connect(QString(), QString(), QString::fromLatin1(iface),
                                  QStringLiteral("ActiveChanged"), this,
                                  SLOT(onScreenSaverActive(bool)));
    } else {
        ok = false;
    }
    if (system.isConnected()) {
        ok &= system.connect(QString(), QString(), QStringLiteral("org.freedesktop.login1.Session"),
                             QStringLiteral("Lock"), this, SLOT(onSessionLock()));
        ok &= system.connect(QString(), QStringLiteral("/org/freedesktop/login1"),
                             QStringLiteral("org.freedesktop.login1.Manager"),
                             QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    } else {
        ok = false;
    }
    return ok;
}

bool AutoLock::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
        restartIdle();
        break;
    default:
        break;
    }
    // The event is only observed: the base class returns false, so it still reaches its target.
    return QObject::eventFilter(watched, event);
}

void AutoLock::onScreenSaverActive(bool active)
{
    if (active)
        lockNow(QStringLiteral("screen"));
}

void AutoLock::onSessionLock()
{
    lockNow(QStringLiteral("screen"));
}

void AutoLock::onPrepareForSleep(bool sleeping)
{
    if (sleeping)
        lockNow(QStringLiteral("sleep"));
}

void AutoLock::onLockedChanged()
{
    restartIdle();
}

// start() on a running timer begins the full span again. An interval of 0 must stop the timer,
// because QTimer would otherwise fire at once.
void AutoLock::restartIdle()
{
    // The idle clock only runs while there is something to lock.
    if (m_vm && !m_vm->property("locked").toBool() && m_idle.interval() > 0)
        m_idle.start();
    else
        m_idle.stop();
}

void AutoLock::lockNow(const QString& reason)
{
    // An unlock under way counts as open: it would otherwise finish behind a locked screen.
    if (!m_vm || (m_vm->property("locked").toBool() && !m_vm->property("unlocking").toBool()))
        return;
    // When both objects live on one thread, lock() has returned before lockedBy is sent.
    QMetaObject::invokeMethod(m_vm, "lock");
    emit lockedBy(reason);
}
