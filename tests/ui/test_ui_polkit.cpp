// Quick unlock through polkit: a private D-Bus daemon carries a fake authority that answers
// CheckAuthorization as polkitd does (same object path, interface, signature and result
// structure), and records what it was asked.

#include "PolkitGate.h"
#include "ConfigStore.h"
#include "KeychainStore.h"
#include "ViewModelTestKit.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

const QString kPw = QStringLiteral("pw");
const QString kAuthorityService = QStringLiteral("org.freedesktop.PolicyKit1");

// Receives raw messages for its path and answers by the chosen mode, keeping the last request for
// inspection. Its handler runs on the authority thread and the fields have no lock: the test sets
// them before it asks and reads them after the answer has arrived. Keep that order when adding
// checks.
class FakeAuthority : public QDBusVirtualObject {
public:
    enum class Answer { Allow, Deny, Fail };
    Answer answer = Answer::Allow;
    int calls = 0;
    PolkitSubject subject;
    QString action;
    QMap<QString, QString> details;
    uint flags = 0;
    QString signature;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override
    {
        // Returning false tells Qt that the message was not handled, so the caller gets an error
        // reply and the count stays unchanged.
        if (m.interface() != u"org.freedesktop.PolicyKit1.Authority" || m.member() != u"CheckAuthorization")
            return false;
        ++calls;
        signature = m.signature();
        const QVariantList a = m.arguments();
        // A D-Bus structure arrives as an unread QDBusArgument and must be streamed out. The
        // string map in the third argument needs qdbus_cast for the same reason, while the plain
        // types convert directly.
        a.at(0).value<QDBusArgument>() >> subject;
        action = a.at(1).toString();
        details = qdbus_cast<QMap<QString, QString>>(a.at(2));
        flags = a.at(3).toUInt();
        if (answer == Answer::Fail) {
            c.send(m.createErrorReply(QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed"),
                                      QStringLiteral("Action com.kestrune.unlock is not registered")));
            // An error reply is still a reply, so the message counts as handled.
            return true;
        }
        PolkitResult r;
        r.authorized = answer == Answer::Allow;
        // A denial after the user dismissed the agent's dialog says so in the details.
        if (!r.authorized)
            r.details.insert(QStringLiteral("polkit.dismissed"), QStringLiteral("true"));
        // The structure can be marshalled because initTestCase registered the polkit types first.
        c.send(m.createReply(QVariantList {QVariant::fromValue(r)}));
        return true;
    }
};

} // namespace

// Runs a private bus with two named connections, "program" for the gate and "authority" for the
// answering side. The order of the tests matters: Qt Test runs them as declared, and the first one
// needs a bus on which no authority is registered yet.
class PolkitTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void availableOnlyWithAnAuthority();
    void askedAsPolkitExpects_data();
    void askedAsPolkitExpects();
    void quickUnlockThroughTheGate_data();
    void quickUnlockThroughTheGate();

private:
    // Looks up an open connection by name and does not connect; initTestCase must have opened it.
    QDBusConnection bus() const { return QDBusConnection(QStringLiteral("program")); }
    void registerAuthority();

    QProcess m_daemon;
    // polkitd is another process: the gate may wait for it without a turn of our event loop.
    QThread m_authorityThread;
    QString m_address;
    FakeAuthority m_authority;
    // The authority stays registered for the rest of the run, and this flag makes repeated calls
    // harmless.
    bool m_registered = false;
};

void PolkitTest::initTestCase()
{
    registerPolkitTypes();
    // The daemon prints its address on standard output, where it is read below. Without forking it
    // stays our child process, so terminate() at the end reaches it.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY(m_daemon.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&] { return m_daemon.canReadLine(); }, 10000));
    // The line ends in a newline, which must not become part of the address.
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    QVERIFY(QDBusConnection::connectToBus(m_address, QStringLiteral("program")).isConnected());
}

// Each test that needs the authority calls this itself, so a test can also be run alone.
void PolkitTest::registerAuthority()
{
    if (m_registered)
        return;
    m_authorityThread.start();
    // The object moves before it is registered, so its calls are handled on the other thread from
    // the first one on.
    m_authority.moveToThread(&m_authorityThread);
    QDBusConnection c = QDBusConnection::connectToBus(m_address, QStringLiteral("authority"));
    QVERIFY(c.registerVirtualObject(QStringLiteral("/org/freedesktop/PolicyKit1/Authority"), &m_authority));
    // The name is claimed last: whoever sees the service on the bus finds the object already
    // there.
    QVERIFY(c.registerService(kAuthorityService));
    m_registered = true;
}

// Takes things down in the reverse order of use: the authority leaves the bus, its thread ends,
// the program's connection closes, and the daemon stops last.
void PolkitTest::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("authority"));
    m_authorityThread.quit();
    m_authorityThread.wait();
    QDBusConnection::disconnectFromBus(QStringLiteral("program"));
    m_daemon.terminate();
    m_daemon.waitForFinished(5000);
}

void PolkitTest::availableOnlyWithAnAuthority()
{
    QVERIFY(!PolkitGate(QDBusConnection(QStringLiteral("no such connection"))).canEvaluate());
    // The bus works here but nobody owns the polkit name, so this has to come before
    // registerAuthority().
    QVERIFY(!PolkitGate(bus()).canEvaluate());
    registerAuthority();
    QVERIFY(PolkitGate(bus()).canEvaluate());
}

void PolkitTest::askedAsPolkitExpects_data()
{
    QTest::addColumn<int>("answer");
    // An error has its own value, so a broken authority cannot be mistaken for a user's refusal.
    QTest::addColumn<int>("expected"); // 1 passed, 0 refused, -1 raises
    QTest::newRow("allowed") << int(FakeAuthority::Answer::Allow) << 1;
    QTest::newRow("denied") << int(FakeAuthority::Answer::Deny) << 0;
    QTest::newRow("authority error") << int(FakeAuthority::Answer::Fail) << -1;
}

void PolkitTest::askedAsPolkitExpects()
{
    QFETCH(int, answer);
    QFETCH(int, expected);
    registerAuthority();
    m_authority.answer = FakeAuthority::Answer(answer);
    // The authority outlives each data row, so without the reset the second row would count 2
    // calls instead of 1.
    m_authority.calls = 0;
    PolkitGate gate(bus());
    QString error;
    // Turns the three outcomes into one number and keeps the error text. The lambda captures by
    // reference and must outlive its coroutine, which holds because waitFor below returns after
    // the task has finished.
    auto ask = [&]() -> QCoro::Task<int> {
        try {
            co_return (co_await gate.evaluate(QStringLiteral("解锁芸笥"))) ? 1 : 0;
        } catch (const KrError& e) {
            error = e.description();
            co_return -1;
        }
    };
    const int outcome = QCoro::waitFor(ask());
    QCOMPARE(outcome, expected);
    if (expected < 0)
        QVERIFY2(error.contains(QStringLiteral("not registered")), qPrintable(error));

    // CheckAuthorization(in (sa{sv}) subject, in s action_id, in a{ss} details, in u flags,
    // in s cancellation_id): this very process, our action, interaction allowed.
    QCOMPARE(m_authority.calls, 1);
    QCOMPARE(m_authority.signature, QStringLiteral("(sa{sv})sa{ss}us"));
    QCOMPARE(m_authority.subject.kind, QStringLiteral("unix-process"));
    // The subject must name the process that asks, which here is the test itself.
    QCOMPARE(m_authority.subject.details.value(QStringLiteral("pid")).toUInt(), uint(QCoreApplication::applicationPid()));
    QVERIFY(m_authority.subject.details.value(QStringLiteral("start-time")).toULongLong() > 0);
    QCOMPARE(m_authority.action, QStringLiteral("com.kestrune.unlock"));
    QCOMPARE(m_authority.flags, 1u);
    // polkitd refuses details from a caller that is neither root nor the action's owner.
    QVERIFY2(m_authority.details.isEmpty(), qPrintable(m_authority.details.keys().join(u',')));
}

void PolkitTest::quickUnlockThroughTheGate_data()
{
    QTest::addColumn<bool>("allow");
    QTest::newRow("allowed") << true;
    QTest::newRow("denied") << false;
}

void PolkitTest::quickUnlockThroughTheGate()
{
    QFETCH(bool, allow);
    registerAuthority();
    m_authority.answer = allow ? FakeAuthority::Answer::Allow : FakeAuthority::Answer::Deny;

    GistServer server(GistServer::Mode::GitHub);
    server.setToken(kToken);
    QVERIFY(server.start());
    // An empty vault is enough, since the test looks at the lock state and not at records.
    seedEnvelope(server, sealText({}, kPw));
    StorageConfig cfg = providerConfig(server);
    cfg.useTouchID = true;
    ConfigStore::save(cfg);
    // Removes an entry left by an earlier row, so the password used later is the one remembered by
    // this row's unlock.
    QCoro::waitFor(KeychainStore::remove(kMasterService));
    {
        // A password unlock with the switch on remembers the password behind the gate.
        VaultViewModel::Options o;
        // Nothing starts by itself; the test awaits initialize() and knows it is done before a
        // password is set.
        o.autoInitialize = false;
        o.biometrics = std::make_unique<PolkitGate>(bus());
        // The options own the gate through a unique_ptr, so they have to be moved.
        VaultViewModel vm(std::move(o));
        QVERIFY(vm.biometryAvailable());
        QCoro::waitFor(vm.initialize());
        vm.setPassword(kPw);
        QCoro::waitFor(vm.unlockTask());
        // The typed password unlocks in both rows, although the authority refuses in the second.
        QVERIFY(!vm.locked());
        vm.lock();
        // Quick unlock is offered in the denied row too; the refusal shows up when it is tried.
        QVERIFY(vm.quickUnlockOffered());
        QCoro::waitFor(vm.unlockWithTouchIDTask());
        // Allowed means unlocked and denied means still locked, in which case a message must
        // explain it.
        QCOMPARE(vm.locked(), !allow);
        if (!allow)
            QVERIFY(!vm.errorMessage().isEmpty());
    }
    // The inner block has ended, so the view model is destroyed before its stored password and
    // settings are removed.
    QCoro::waitFor(KeychainStore::remove(kMasterService));
    ConfigStore::remove();
    releaseConnections();
}

int main(int argc, char** argv)
{
    QTemporaryDir configHome;
    // Set before the application exists, so the XDG configuration directory is the temporary one
    // from the start.
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QGuiApplication app(argc, argv);
    PolkitTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_ui_polkit.moc"
