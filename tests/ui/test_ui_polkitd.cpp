// Quick unlock against Debian's real polkitd on a private system bus (with-polkitd.sh),
// the program running as an unprivileged user (polkit_probe under setpriv, inside its own
// keyring session). This test, as root, installs or removes our action, starts polkitd or
// not, and answers as the user's authentication agent: registered for the probe's process,
// it says yes the way polkit's own helper does after checking the password
// (AuthenticationAgentResponse2, which polkitd takes from uid 0 only), or no the way an
// agent's cancelled dialog does.

#include "PolkitGate.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

constexpr uint kUser = 65534; // nobody
const QString kAuthority = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kAuthorityPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString kAuthorityInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");
const QString kAgentPath = QStringLiteral("/com/kestrune/TestAgent");

enum class Agent { None, Yes, No };

quint64 startTime(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}

PolkitSubject processSubject(qint64 pid)
{
    return {QStringLiteral("unix-process"),
            {{QStringLiteral("pid"), QVariant::fromValue(quint32(pid))},
             {QStringLiteral("start-time"), QVariant::fromValue(startTime(pid))}}};
}

// org.freedesktop.PolicyKit1.AuthenticationAgent, answering every request the same way.
class TestAgent : public QDBusVirtualObject {
public:
    Agent answer = Agent::None;
    QStringList messages;
    QString responseError;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override
    {
        if (m.interface() != u"org.freedesktop.PolicyKit1.AuthenticationAgent")
            return false;
        if (m.member() == u"CancelAuthentication") {
            c.send(m.createReply());
            return true;
        }
        if (m.member() != u"BeginAuthentication")
            return false;
        // (action_id, message, icon_name, details, cookie, identities)
        const QVariantList a = m.arguments();
        messages << a.at(1).toString();
        const QString cookie = a.at(4).toString();
        QList<PolkitSubject> identities;
        const QDBusArgument ids = a.at(5).value<QDBusArgument>();
        ids.beginArray();
        while (!ids.atEnd()) {
            PolkitSubject id;
            ids >> id;
            identities << id;
        }
        ids.endArray();
        if (answer != Agent::Yes || identities.isEmpty()) {
            c.send(m.createErrorReply(QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled"),
                                      QStringLiteral("the user dismissed the dialog")));
            return true;
        }
        QDBusMessage response = QDBusMessage::createMethodCall(kAuthority, kAuthorityPath, kAuthorityInterface,
                                                               QStringLiteral("AuthenticationAgentResponse2"));
        // The uid is the agent's own (polkitd matches it with the one that registered it),
        // the identity the user's.
        response << uint(getuid()) << cookie << QVariant::fromValue(identities.first());
        const QDBusMessage r = QDBusConnection::systemBus().call(response);
        if (r.type() == QDBusMessage::ErrorMessage)
            responseError = r.errorMessage();
        c.send(m.createReply());
        return true;
    }
};

} // namespace

class PolkitdTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void quickUnlockWithRealPolkitd_data();
    void quickUnlockWithRealPolkitd();

private:
    bool startPolkitd();
    void stopPolkitd();

    QTemporaryDir m_tools;
    QProcess m_polkitd;
    TestAgent m_agent;
};

void PolkitdTest::initTestCase()
{
    registerPolkitTypes();
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"), "run under with-polkitd.sh");
    QVERIFY(QDBusConnection::systemBus().isConnected());
    QVERIFY(QDBusConnection::systemBus().registerVirtualObject(kAgentPath, &m_agent));
    // The unprivileged user runs copies from a folder it may read.
    QVERIFY(m_tools.isValid());
    QFile::setPermissions(m_tools.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                              | QFileDevice::ReadOther | QFileDevice::ExeOther);
    for (const QByteArray& var : {QByteArrayLiteral("KR_POLKIT_PROBE"), QByteArrayLiteral("KR_WITH_KEYRING")}) {
        const QString from = qEnvironmentVariable(var.constData());
        const QString to = m_tools.filePath(QFileInfo(from).fileName());
        QVERIFY2(QFile::copy(from, to), qPrintable(from));
        QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ReadOther | QFileDevice::ExeOther);
    }
}

bool PolkitdTest::startPolkitd()
{
    m_polkitd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_polkitd.start(QStringLiteral("/usr/lib/polkit-1/polkitd"), {QStringLiteral("--no-debug")});
    if (!m_polkitd.waitForStarted(10000))
        return false;
    return QTest::qWaitFor([] { return QDBusConnection::systemBus().interface()->isServiceRegistered(kAuthority).value(); },
                           20000);
}

void PolkitdTest::stopPolkitd()
{
    if (m_polkitd.state() == QProcess::NotRunning)
        return;
    m_polkitd.terminate();
    m_polkitd.waitForFinished(10000);
    // A polkitd still on the bus would answer the next test's checks.
    QVERIFY2(QTest::qWaitFor([] { return !QDBusConnection::systemBus().interface()->isServiceRegistered(kAuthority).value(); },
                             10000),
             "polkitd left the bus name behind");
}

void PolkitdTest::cleanup()
{
    stopPolkitd();
    QFile::remove(QDir(qEnvironmentVariable("KR_POLKIT_ACTIONS")).filePath(QStringLiteral("com.kestrune.unlock.policy")));
}

void PolkitdTest::quickUnlockWithRealPolkitd_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("polkitd");
    QTest::addColumn<int>("agent");
    QTest::addColumn<QStringList>("before"); // the probe's options: what this installation held
    QTest::addColumn<QString>("available");
    QTest::addColumn<QString>("afterPassword"); // the Secret Service after the password unlock
    QTest::addColumn<QString>("notice");         // part of the main screen's notice, "" none
    QTest::addColumn<QString>("quick");          // did the quick unlock open the vault
    QTest::addColumn<QString>("afterQuick");
    QTest::addColumn<int>("asked");              // requests the agent saw

    const QStringList fresh {QStringLiteral("--touchid")};
    const QStringList used {QStringLiteral("--touchid"), QStringLiteral("--mark"), QStringLiteral("--remembered")};
    const int yes = int(Agent::Yes), no = int(Agent::No), none = int(Agent::None);
    // The first password unlock asks once; the quick unlock asks again.
    QTest::newRow("action installed, agent says yes")
        << true << true << yes << fresh << "yes" << "password" << "" << "yes" << "password" << 2;
    QTest::newRow("action installed, agent says no")
        << true << true << no << fresh << "yes" << "absent" << "未通过" << "no" << "absent" << 2;
    // Passed once on this installation: the password unlock stores without asking.
    QTest::newRow("authorized before, agent says yes")
        << true << true << yes << QStringList {QStringLiteral("--touchid"), QStringLiteral("--mark")} << "yes"
        << "password" << "" << "yes" << "password" << 1;
    QTest::newRow("action missing") << false << true << yes << used << "no" << "absent" << "未安装" << "no" << "absent" << 0;
    QTest::newRow("no polkit") << true << false << yes << used << "no" << "absent" << "polkit" << "no" << "absent" << 0;
    // A settings file with the switch on, copied from another machine: nobody here passed the
    // gate, and no agent is there to ask.
    QTest::newRow("copied useTouchID: true")
        << true << true << none << fresh << "yes" << "absent" << "未通过" << "no" << "absent" << 0;
}

void PolkitdTest::quickUnlockWithRealPolkitd()
{
    QFETCH(bool, installed);
    QFETCH(bool, polkitd);
    QFETCH(int, agent);
    QFETCH(QStringList, before);
    QFETCH(QString, available);
    QFETCH(QString, afterPassword);
    QFETCH(QString, notice);
    QFETCH(QString, quick);
    QFETCH(QString, afterQuick);
    QFETCH(int, asked);

    if (installed) {
        const QString policy = qEnvironmentVariable("KR_SOURCE_DIR") + QStringLiteral("/packaging/com.kestrune.unlock.policy");
        QVERIFY(QFile::copy(policy, QDir(qEnvironmentVariable("KR_POLKIT_ACTIONS")).filePath(QStringLiteral("com.kestrune.unlock.policy"))));
    }
    if (polkitd)
        QVERIFY2(startPolkitd(), "polkitd did not start");
    m_agent.answer = Agent(agent);
    m_agent.messages.clear();
    m_agent.responseError.clear();

    QProcess probe;
    probe.setProcessChannelMode(QProcess::SeparateChannels);
    probe.setProgram(QStringLiteral("setpriv"));
    probe.setArguments(QStringList {QStringLiteral("--reuid=%1").arg(kUser), QStringLiteral("--regid=%1").arg(kUser),
                                    QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                    m_tools.filePath(QStringLiteral("with-keyring.sh")),
                                    m_tools.filePath(QStringLiteral("polkit_probe"))}
                       + before);
    probe.start();
    QVERIFY(probe.waitForStarted(10000));
    QMap<QString, QString> said;
    QByteArray pending;
    auto readLines = [&] {
        pending += probe.readAllStandardOutput();
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(nl));
            pending.remove(0, nl + 1);
            const qsizetype eq = line.indexOf(u'=');
            if (eq > 0)
                said.insert(line.left(eq), line.mid(eq + 1));
        }
    };
    QVERIFY2(QTest::qWaitFor([&] { readLines(); return said.contains(QStringLiteral("pid")); }, 60000),
             probe.readAllStandardError().constData());
    const qint64 pid = said.value(QStringLiteral("pid")).toLongLong();
    if (polkitd && agent != int(Agent::None)) {
        // The desktop's agent serves the user's session; with no session here, it serves the process.
        QDBusMessage reg = QDBusMessage::createMethodCall(kAuthority, kAuthorityPath, kAuthorityInterface,
                                                          QStringLiteral("RegisterAuthenticationAgent"));
        reg << QVariant::fromValue(processSubject(pid)) << QStringLiteral("zh_CN.UTF-8") << kAgentPath;
        const QDBusMessage r = QDBusConnection::systemBus().call(reg);
        QVERIFY2(r.type() == QDBusMessage::ReplyMessage, qPrintable(r.errorMessage()));
    }
    probe.write("go\n");
    QVERIFY2(QTest::qWaitFor([&] { readLines(); return probe.state() == QProcess::NotRunning; }, 240000),
             "the probe did not finish");
    readLines();
    const QString errors = QString::fromUtf8(probe.readAllStandardError());
    QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, qPrintable(errors));
    QVERIFY2(m_agent.responseError.isEmpty(), qPrintable(m_agent.responseError));
    const QString all = [&] {
        QStringList l;
        for (auto it = said.cbegin(); it != said.cend(); ++it)
            l << it.key() + u'=' + it.value();
        return l.join(u'\n');
    }();

    QVERIFY2(said.value(QStringLiteral("available")) == available, qPrintable(all));
    // A gate that is gone takes the remembered password with it, at start-up.
    if (available == u"no")
        QVERIFY2(said.value(QStringLiteral("keyring.start")) == u"absent", qPrintable(all));
    QVERIFY2(said.value(QStringLiteral("password.unlocked")) == u"yes", qPrintable(all));
    QVERIFY2(said.value(QStringLiteral("keyring.password")) == afterPassword, qPrintable(all));
    QVERIFY2(said.value(QStringLiteral("mark")) == (afterPassword == u"password" ? u"yes" : u"no"), qPrintable(all));
    if (notice.isEmpty())
        QVERIFY2(said.value(QStringLiteral("password.notice")).isEmpty(), qPrintable(all));
    else
        QVERIFY2(said.value(QStringLiteral("password.notice")).contains(notice), qPrintable(all));
    QVERIFY2(said.value(QStringLiteral("quick.unlocked")) == quick, qPrintable(all));
    // Never polkitd's refusal of details, on any press.
    QVERIFY2(!said.value(QStringLiteral("quick.error")).contains(QStringLiteral("details")), qPrintable(all));
    QVERIFY2(said.value(QStringLiteral("keyring.quick")) == afterQuick, qPrintable(all));
    QCOMPARE(m_agent.messages.size(), asked);
    // The agent shows the installed action's own message, in the user's language.
    for (const QString& message : std::as_const(m_agent.messages))
        QCOMPARE(message, QStringLiteral("解锁芸笥需要验证你的身份"));
}

QTEST_GUILESS_MAIN(PolkitdTest)
#include "test_ui_polkitd.moc"
