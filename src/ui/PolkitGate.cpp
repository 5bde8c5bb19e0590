#include "PolkitGate.h"

#include "Errors.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <memory>

namespace {
const QString kService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString kInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");
constexpr uint kAllowUserInteraction = 1;
// polkit's authentication agent waits for the user; a minute and more is normal.
constexpr int kCallTimeoutMs = 5 * 60 * 1000;
// A question without interaction is answered at once by a working polkitd.
constexpr int kProbeTimeoutMs = 5000;

// Field 22 of /proc/self/stat: polkit ties the subject to this very process with it.
quint64 processStartTime()
{
    QFile f(QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The command name may hold blanks; the fields after its closing bracket do not.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}
}

QDBusArgument& operator<<(QDBusArgument& a, const PolkitSubject& s)
{
    a.beginStructure();
    a << s.kind << s.details;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, PolkitSubject& s)
{
    a.beginStructure();
    a >> s.kind >> s.details;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const PolkitResult& r)
{
    a.beginStructure();
    a << r.authorized << r.challenge << r.details;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, PolkitResult& r)
{
    a.beginStructure();
    a >> r.authorized >> r.challenge >> r.details;
    a.endStructure();
    return a;
}

void registerPolkitTypes()
{
    static const bool once = [] {
        qDBusRegisterMetaType<PolkitSubject>();
        qDBusRegisterMetaType<PolkitResult>();
        qDBusRegisterMetaType<QMap<QString, QString>>();
        return true;
    }();
    Q_UNUSED(once);
}

PolkitGate::PolkitGate(QDBusConnection bus)
    : m_bus(std::move(bus))
{
    registerPolkitTypes();
}

QDBusMessage PolkitGate::checkCall(uint flags) const
{
    PolkitSubject subject {QStringLiteral("unix-process"),
                           {{QStringLiteral("pid"), QVariant::fromValue(quint32(QCoreApplication::applicationPid()))},
                            {QStringLiteral("start-time"), QVariant::fromValue(processStartTime())}}};
    // No details: polkitd refuses them from callers other than root or the action's owner.
    // The agent shows the installed action's own message.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CheckAuthorization"));
    call << QVariant::fromValue(subject) << kAction << QVariant::fromValue(QMap<QString, QString>()) << QVariant::fromValue(flags)
         << QString();
    return call;
}

bool PolkitGate::canEvaluate()
{
    m_unavailable.clear();
    if (!m_bus.isConnected() || !m_bus.interface() || !m_bus.interface()->isServiceRegistered(kService).value()) {
        m_unavailable = QStringLiteral("本机没有系统身份验证服务（polkit）");
        return false;
    }
    // Asked without interaction, polkitd answers at once, and says when our action is not installed.
    const QDBusMessage reply = m_bus.call(checkCall(0), QDBus::Block, kProbeTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    if (reply.errorMessage().contains(QStringLiteral("not registered")))
        m_unavailable = QStringLiteral("系统身份验证中没有芸笥的操作 %1（未安装）").arg(kAction);
    else
        m_unavailable = QStringLiteral("系统身份验证不可用：") + reply.errorMessage();
    return false;
}

QString PolkitGate::unavailableReason()
{
    return m_unavailable;
}

QCoro::Task<bool> PolkitGate::evaluate(QString reason)
{
    Q_UNUSED(reason); // the installed action carries it, in the user's language
    auto watcher = std::make_unique<QDBusPendingCallWatcher>(m_bus.asyncCall(checkCall(kAllowUserInteraction), kCallTimeoutMs));
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    const QDBusMessage reply = watcher->reply();
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw AppError(QStringLiteral("系统身份验证失败：") + reply.errorMessage());
    if (reply.arguments().isEmpty())
        throw AppError(QStringLiteral("系统身份验证没有答复"));
    PolkitResult result;
    reply.arguments().first().value<QDBusArgument>() >> result;
    co_return result.authorized;
}
