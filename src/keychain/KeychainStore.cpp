#include "KeychainStore.h"

#include "Errors.h"

#include <QStringDecoder>
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#define KR_SECRET_SERVICE 1
#endif
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <coroutine>
#include <functional>
#include <memory>

namespace {

using namespace std::chrono_literals;

const QString kAccount = QStringLiteral("default");

// How long one call may wait for the secret store before we give up on it.
// Long enough for a user to answer an unlock prompt, short enough that a
// store that never answers (no prompter on a headless machine, a wedged
// daemon) ends in a clear failure instead of a hang.
std::chrono::milliseconds g_timeout = 20s;

std::function<void(int)> g_callHook;

struct Outcome {
    bool answered = false;
    QKeychain::Error error = QKeychain::NoError;
    QString detail;
    QByteArray data;
};

// Resumes the coroutine when the job finishes or when the time limit passes,
// whichever comes first, exactly once. The resumption is queued so the job's
// own signal emission has returned before the caller touches the job again.
class JobAwaiter {
public:
    JobAwaiter(QKeychain::Job* job, std::chrono::milliseconds limit) : m_job(job), m_limit(limit) {}
    // Copied or moved only before it is awaited; the connections are made then.
    JobAwaiter(JobAwaiter&&) = default;
    ~JobAwaiter() { QObject::disconnect(m_finished); }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        m_handle = handle;
        m_timer = std::make_unique<QTimer>();
        m_timer->setSingleShot(true);
        m_finished = QObject::connect(m_job, &QKeychain::Job::finished, m_timer.get(), [this] { settle(true); });
        QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { settle(false); });
        m_timer->start(m_limit);
        m_job->start();
    }

    bool await_resume() const noexcept { return m_answered; }

private:
    void settle(bool answered)
    {
        if (m_settled)
            return;
        m_settled = true;
        m_answered = answered;
        m_timer->stop();
        QObject::disconnect(m_finished);
        QTimer::singleShot(0, [handle = m_handle] { handle.resume(); });
    }

    QKeychain::Job* m_job;
    std::chrono::milliseconds m_limit;
    std::unique_ptr<QTimer> m_timer;
    QMetaObject::Connection m_finished;
    std::coroutine_handle<> m_handle;
    bool m_settled = false;
    bool m_answered = false;
};

QCoro::Task<Outcome> runJob(QKeychain::Job* job)
{
    job->setKey(kAccount);
    // A secret that cannot reach the secret store is not kept anywhere else.
    job->setInsecureFallback(false);
    job->setAutoDelete(false);

    Outcome out;
    out.answered = co_await JobAwaiter(job, g_timeout);
    if (!out.answered) {
        // The backend may still call back into the job, so it must outlive
        // us; if it ever finishes it deletes itself.
        job->setAutoDelete(true);
        co_return out;
    }
    out.error = job->error();
    out.detail = job->errorString();
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job))
        out.data = read->binaryData();
    // We resume from a queued call, so the job's finish has fully unwound.
    delete job;
    co_return out;
}

struct Failure {
    int status;
    QString reason;
};

// The backend's status, with a reason that says in plain words why the secret
// store could not be used; the backend's own text follows in parentheses.
Failure explain(const Outcome& out)
{
    if (!out.answered) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(g_timeout).count();
        return {QKeychain::NoBackendAvailable,
                QStringLiteral("无法连接系统钥匙串服务：%1 秒内没有响应").arg(seconds)};
    }
    QString why;
    int status = out.error;
    switch (out.error) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        why = QStringLiteral("钥匙串已锁定或拒绝访问");
        break;
    case QKeychain::NoBackendAvailable:
        why = QStringLiteral("无法连接系统钥匙串服务");
        break;
    default:
#ifdef KR_SECRET_SERVICE
        // Asked only after a failure: without a session bus the Secret Service
        // is out of reach, whatever the backend's message says.
        if (!QDBusConnection::sessionBus().isConnected()) {
            status = QKeychain::NoBackendAvailable;
            why = QStringLiteral("无法连接系统钥匙串服务：没有 D-Bus 会话总线");
        }
#endif
        break;
    }
    if (why.isEmpty())
        return {status, out.detail};
    if (out.detail.isEmpty())
        return {status, why};
    return {status, why + QStringLiteral("（") + out.detail + QStringLiteral("）")};
}

KeychainError saveError(const Outcome& out)
{
    const Failure f = explain(out);
    return KeychainError(f.status, QStringLiteral("钥匙串保存失败（%1）").arg(f.status), f.reason);
}

KeychainError readError(const Outcome& out)
{
    const Failure f = explain(out);
    return KeychainError(f.status, QStringLiteral("钥匙串读取失败（%1）").arg(f.status), f.reason);
}

void beforeCall(int index)
{
    if (g_callHook)
        g_callHook(index);
}

#ifdef KR_SECRET_SERVICE
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");
// The schema QtKeychain stores our items with; any other item under our account and
// service was left by another client.
const QString kOurSchema = QStringLiteral("org.qt.keychain");

QCoro::Task<QDBusMessage> callSecretService(QDBusMessage call)
{
    const auto limit = int(std::chrono::duration_cast<std::chrono::milliseconds>(g_timeout).count());
    auto watcher = std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::sessionBus().asyncCall(call, limit));
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    co_return watcher->reply();
}

QCoro::Task<> removeForeignItems(QString service)
{
    static const bool registered = [] {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        return true;
    }();
    Q_UNUSED(registered);
    beforeCall(1);
    QDBusMessage search = QDBusMessage::createMethodCall(kSecretService, QStringLiteral("/org/freedesktop/secrets"),
                                                         QStringLiteral("org.freedesktop.Secret.Service"),
                                                         QStringLiteral("SearchItems"));
    search << QVariant::fromValue(QMap<QString, QString> {{QStringLiteral("user"), kAccount},
                                                          {QStringLiteral("server"), service}});
    const QDBusMessage found = co_await callSecretService(search);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2)
        co_return; // another backend (KWallet), or no answer: nothing we can clean
    QList<QDBusObjectPath> items;
    for (const QVariant& part : found.arguments())
        items += qdbus_cast<QList<QDBusObjectPath>>(part);
    int index = 2;
    for (const QDBusObjectPath& item : items) {
        QDBusMessage get = QDBusMessage::createMethodCall(kSecretService, item.path(),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Attributes");
        beforeCall(index++);
        const QDBusMessage attrs = co_await callSecretService(get);
        if (attrs.type() != QDBusMessage::ReplyMessage || attrs.arguments().isEmpty())
            continue;
        const auto map = qdbus_cast<QMap<QString, QString>>(attrs.arguments().first().value<QDBusVariant>().variant());
        if (map.value(QStringLiteral("xdg:schema")) == kOurSchema)
            continue;
        beforeCall(index++);
        // A deletion that needs a prompt is not made: without one it cannot be.
        co_await callSecretService(QDBusMessage::createMethodCall(kSecretService, item.path(),
                                                                  QStringLiteral("org.freedesktop.Secret.Item"),
                                                                  QStringLiteral("Delete")));
    }
}
#else
QCoro::Task<> removeForeignItems(QString)
{
    co_return;
}
#endif

} // namespace

namespace KeychainStore {

void setTimeout(std::chrono::milliseconds limit)
{
    g_timeout = limit;
}

std::chrono::milliseconds timeout()
{
    return g_timeout;
}

QCoro::Task<> set(QString text, QString service)
{
    // Stored in place: the store replaces our own item whole or not at all, so a store
    // that fails (locked keyring, no service) leaves the remembered password as it was.
    beforeCall(0);
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setTextData(text);
    const Outcome written = co_await runJob(job);
    if (!written.answered || written.error != QKeychain::NoError)
        throw saveError(written);

    // Items other clients left under our service and account are not replaced by the
    // store and could be read instead of ours: remove those, never ours. Best effort:
    // the new text is already stored.
    co_await removeForeignItems(service);
}

void setCallHook(std::function<void(int)> hook)
{
    g_callHook = std::move(hook);
}

QCoro::Task<std::optional<QString>> get(QString service)
{
    const Outcome read = co_await runJob(new QKeychain::ReadPasswordJob(service));
    if (read.answered && read.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (!read.answered || read.error != QKeychain::NoError)
        throw readError(read);

    // Bytes that are not UTF-8 are not a text we stored.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(read.data);
    if (decoder.hasError())
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<> remove(QString service)
{
    try {
        co_await runJob(new QKeychain::DeletePasswordJob(service));
    } catch (...) {
        // Removal is best effort by contract.
    }
}

} // namespace KeychainStore
