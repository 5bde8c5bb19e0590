// Auto-lock: a private D-Bus daemon stands in for the session and system buses, and a
// second connection on it plays the screen saver and logind, emitting their signals as
// they do (same interfaces, object paths and argument types).

#include "AutoLock.h"
#include "ViewModelTestKit.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
const QString kPw = QStringLiteral("pw");
}

// The daemon and the gist server live for the whole run, while m_vm is rebuilt for each test.
// Signals leave on the "fake-services" connection and reach AutoLock on a second one named
// "program", so every signal really passes through the daemon.
class AutoLockTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void busSignalsLock_data();
    void busSignalsLock();
    void idleTimeLocksAndInputPostponesIt();
    void idleClockRunsOnlyWhileUnlocked();
    void busSignalDuringUnlockLocks();

private:
    void emitSignal(const QString& path, const QString& iface, const QString& name, const QVariantList& args);

    QProcess m_daemon;
    QString m_address;
    GistServer m_server {GistServer::Mode::GitHub};
    // Each test hands the raw pointer to a local AutoLock, which is destroyed when the test
    // returns, before cleanup() resets this.
    std::unique_ptr<VaultViewModel> m_vm;
};

void AutoLockTest::initTestCase()
{
    // --nofork keeps the daemon in the process that QProcess holds, so terminate() reaches it;
    // --print-address=1 writes the address to stdout, where readLine() picks it up.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY2(m_daemon.waitForStarted(10000), "dbus-daemon is missing");
    // canReadLine() turns true only when a whole line has arrived, so the address cannot be read
    // half-written.
    QVERIFY(QTest::qWaitFor([&] { return m_daemon.canReadLine(); }, 10000));
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    QVERIFY(!m_address.isEmpty());

    QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("fake-services"));
    QVERIFY(service.isConnected());
    QVERIFY(service.interface()->registerService(QStringLiteral("org.freedesktop.ScreenSaver")).isValid());
    QVERIFY(service.interface()->registerService(QStringLiteral("org.freedesktop.login1")).isValid());

    m_server.setToken(kToken);
    QVERIFY(m_server.start());
    // Sealed with kPw because init() and the later unlocks use that password.
    seedEnvelope(m_server, sealText({}, kPw));
}

void AutoLockTest::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-services"));
    QDBusConnection::disconnectFromBus(QStringLiteral("program"));
    releaseConnections();
    m_daemon.terminate();
    m_daemon.waitForFinished(5000);
}

// QtTest runs this before each test function and each data row, so every row starts with a fresh,
// unlocked vault. If the last check fails, the test body is not run.
void AutoLockTest::init()
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    m_vm = std::make_unique<VaultViewModel>(std::move(o));
    m_vm->setConfig(providerConfig(m_server));
    // waitFor() spins an event loop until the task ends, so the envelope is loaded before the
    // password is set and the unlock begins.
    QCoro::waitFor(m_vm->loadEnvelope());
    m_vm->setPassword(kPw);
    QCoro::waitFor(m_vm->unlockTask());
    QVERIFY(!m_vm->locked());
}

void AutoLockTest::cleanup()
{
    m_vm.reset();
}

void AutoLockTest::emitSignal(const QString& path, const QString& iface, const QString& name,
                              const QVariantList& args)
{
    QDBusMessage m = QDBusMessage::createSignal(path, iface, name);
    m.setArguments(args);
    // The name looks up the connection opened in initTestCase(). A true result means the message
    // was queued, not delivered, so callers wait on a spy afterwards.
    QVERIFY(QDBusConnection(QStringLiteral("fake-services")).send(m));
}

void AutoLockTest::busSignalsLock_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("iface");
    QTest::addColumn<QString>("name");
    // The QVariant types decide the D-Bus signature: {true} goes out as one boolean, an empty list
    // as no arguments.
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QString>("reason"); // empty: must not lock

    const QString ss = QStringLiteral("org.freedesktop.ScreenSaver");
    const QString mgr = QStringLiteral("org.freedesktop.login1.Manager");
    const QString session = QStringLiteral("org.freedesktop.login1.Session");
    QTest::newRow("screen saver on") << "/org/freedesktop/ScreenSaver" << ss << "ActiveChanged" << QVariantList {true} << "screen";
    QTest::newRow("screen saver on, KDE path") << "/ScreenSaver" << ss << "ActiveChanged" << QVariantList {true} << "screen";
    QTest::newRow("GNOME screen saver on") << "/org/gnome/ScreenSaver" << "org.gnome.ScreenSaver" << "ActiveChanged"
                                           << QVariantList {true} << "screen";
    QTest::newRow("screen saver off") << "/org/freedesktop/ScreenSaver" << ss << "ActiveChanged" << QVariantList {false} << "";
    QTest::newRow("logind session lock") << "/org/freedesktop/login1/session/_32" << session << "Lock" << QVariantList {} << "screen";
    QTest::newRow("logind session unlock") << "/org/freedesktop/login1/session/_32" << session << "Unlock" << QVariantList {} << "";
    QTest::newRow("before sleep") << "/org/freedesktop/login1" << mgr << "PrepareForSleep" << QVariantList {true} << "sleep";
    QTest::newRow("after wake-up") << "/org/freedesktop/login1" << mgr << "PrepareForSleep" << QVariantList {false} << "";
    // Path, interface and argument match the "before sleep" row, so only the signal name tells the
    // two apart.
    QTest::newRow("other signal") << "/org/freedesktop/login1" << mgr << "PrepareForShutdown" << QVariantList {true} << "";
}

void AutoLockTest::busSignalsLock()
{
    QFETCH(QString, path);
    QFETCH(QString, iface);
    QFETCH(QString, name);
    QFETCH(QVariantList, args);
    QFETCH(QString, reason);

    // connectToBus() returns the existing connection when the name is already known, so later rows
    // reuse the one opened by the first.
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("program"));
    QVERIFY(bus.isConnected());
    AutoLock autoLock(m_vm.get());
    QVERIFY(autoLock.watch(bus, bus));
    QSignalSpy locked(&autoLock, &AutoLock::lockedBy);
    QTest::qWait(100); // match rules in place

    emitSignal(path, iface, name, args);
    if (reason.isEmpty()) {
        // wait() returns false on timeout, so a row that must not lock always takes the full 500
        // ms.
        QVERIFY(!locked.wait(500));
        QVERIFY(!m_vm->locked());
    } else {
        // Nothing is missed between sending and waiting: the signal is handed over by the event
        // loop, which runs again only inside wait().
        QVERIFY(locked.wait(5000));
        QCOMPARE(locked.first().first().toString(), reason);
        QVERIFY(m_vm->locked());
        QVERIFY(m_vm->recordList().isEmpty());
        QVERIFY(!VaultViewModelProbe::hasSessionPassword(*m_vm));
        // Already locked: a second signal changes nothing.
        emitSignal(path, iface, name, args);
        QVERIFY(!locked.wait(300));
        QCOMPARE(locked.count(), 1);
    }
}

void AutoLockTest::idleTimeLocksAndInputPostponesIt()
{
    AutoLock autoLock(m_vm.get());
    QCOMPARE(autoLock.idleMinutes(), 10);
    // Ten minutes are 600000 ms; the bound of 540000 leaves a minute of slack for the time since
    // construction.
    QVERIFY(autoLock.idleRemainingMs() > 9 * 60 * 1000);
    autoLock.setIdleInterval(600);
    QSignalSpy locked(&autoLock, &AutoLock::lockedBy);

    // Input keeps it open past the span.
    QWindow window;
    // Five rounds of 250 ms make 1250 ms, about twice the 600 ms span, yet each gap is shorter
    // than the span. The vault stays open only if every key press restarts the clock.
    for (int i = 0; i < 5; ++i) {
        QTest::qWait(250);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        // sendEvent() passes through the application object, so an application-wide event filter
        // sees the key although the window is never shown.
        QCoreApplication::sendEvent(&window, &key);
    }
    QVERIFY(!m_vm->locked());
    QCOMPARE(locked.count(), 0);

    // Then nothing: it locks.
    QVERIFY(locked.wait(5000));
    QCOMPARE(locked.first().first().toString(), QStringLiteral("idle"));
    QVERIFY(m_vm->locked());
}

void AutoLockTest::idleClockRunsOnlyWhileUnlocked()
{
    AutoLock autoLock(m_vm.get());
    QVERIFY(autoLock.idleRemainingMs() > 0);
    m_vm->lock();
    // -1 means that no clock is running, here because the vault is locked.
    QCOMPARE(autoLock.idleRemainingMs(), -1);
    // Unlocking starts the clock again; 0 minutes switches it off.
    m_vm->setPassword(kPw);
    QCoro::waitFor(m_vm->unlockTask());
    QVERIFY(autoLock.idleRemainingMs() > 0);
    autoLock.setIdleMinutes(0);
    // The vault is still unlocked, so this -1 comes from the 0 minutes alone.
    QCOMPARE(autoLock.idleRemainingMs(), -1);
}

// The screen locks while an unlock is still reading the provider: the unlock does not end
// with the vault open behind the locked screen.
void AutoLockTest::busSignalDuringUnlockLocks()
{
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("program"));
    QVERIFY(bus.isConnected());
    AutoLock autoLock(m_vm.get());
    QVERIFY(autoLock.watch(bus, bus));
    QSignalSpy locked(&autoLock, &AutoLock::lockedBy);
    QTest::qWait(100); // match rules in place

    m_vm->lock();
    // After a lock the unlock reads the provider again; that read waits until released.
    m_server.injectHold("GET", QString());
    m_vm->setPassword(kPw);
    // unlock() returns while the work goes on. Waiting for the task as init() does would hang
    // here, because its read is held.
    m_vm->unlock();
    // One held request proves that the unlock has reached the provider; a signal sent earlier
    // could miss the moment under test.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.heldCount(), 1, 10000);
    QVERIFY(m_vm->unlocking());
    emitSignal(QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
               QStringLiteral("ActiveChanged"), {true});
    // The vault already counts as locked at this point, so lockedBy has to come from the unlock
    // under way, and it comes while the read is still held.
    QVERIFY(locked.wait(5000));
    QCOMPARE(locked.first().first().toString(), QStringLiteral("screen"));
    // Released only after the lock, so the unlock resumes with its data and has the chance to open
    // the vault wrongly.
    m_server.releaseHeld();
    // Without waiting for the unlock to finish, the checks below would pass simply because it had
    // not got that far.
    QTRY_VERIFY_WITH_TIMEOUT(!m_vm->busy(), 10000);
    QVERIFY(m_vm->locked());
    QVERIFY(m_vm->recordList().isEmpty());
    QVERIFY(!VaultViewModelProbe::hasSessionPassword(*m_vm));
    // Locked and no unlock under way: the next signal has nothing to do.
    emitSignal(QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
               QStringLiteral("ActiveChanged"), {true});
    QVERIFY(!locked.wait(300));
}

int main(int argc, char** argv)
{
    QTemporaryDir configHome;
    // Set before the application and any view model exist, so settings go to the temporary
    // directory. configHome is declared first and therefore outlives both.
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QGuiApplication app(argc, argv);
    AutoLockTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_ui_autolock.moc"
