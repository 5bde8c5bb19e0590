#pragma once

// Helpers for tests that run against the private Secret Service started by
// with-keyring.sh. The checks of stored items go through secret-tool, which
// talks to the daemon without QtKeychain, so they see what is really stored.

#include "Errors.h"
#include "KeychainStore.h"

#include <QCoro/QCoroTask>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDirIterator>
#include <QProcess>
#include <QStringList>

#include <exception>
#include <optional>

namespace kctest {

// Runs a keychain call to its end and hands back what it threw, if anything.
inline std::exception_ptr run(QCoro::Task<> task)
{
    struct Thrown {
        std::exception_ptr error;
    };
    return QCoro::waitFor([](QCoro::Task<> t) -> QCoro::Task<Thrown> {
        try {
            co_await std::move(t);
        } catch (...) {
            co_return Thrown{std::current_exception()};
        }
        co_return Thrown{};
    }(std::move(task))).error;
}

struct Read {
    std::optional<QString> text;
    std::exception_ptr error;
};

inline Read get(const QString& service)
{
    return QCoro::waitFor([](QString s) -> QCoro::Task<Read> {
        Read r;
        try {
            r.text = co_await KeychainStore::get(s);
        } catch (...) {
            r.error = std::current_exception();
        }
        co_return r;
    }(service));
}

inline std::exception_ptr set(const QString& text, const QString& service)
{
    return run(KeychainStore::set(text, service));
}

inline std::exception_ptr remove(const QString& service)
{
    return run(KeychainStore::remove(service));
}

// The KeychainError in p, or none when p is empty or holds something else.
inline std::optional<KeychainError> keychainError(std::exception_ptr p)
{
    if (!p)
        return std::nullopt;
    try {
        std::rethrow_exception(p);
    } catch (const KeychainError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// What the error was, for failure messages.
inline QByteArray describe(std::exception_ptr p)
{
    if (!p)
        return "no error";
    try {
        std::rethrow_exception(p);
    } catch (const KrError& e) {
        return e.diagnostic().toUtf8();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "unknown exception";
}

inline QString secretTool(const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), args);
    if (!p.waitForStarted())
        return QStringLiteral("<secret-tool did not start>");
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Number of items of any schema with the account and service of our items.
inline int itemCount(const QString& service)
{
    const QString out = secretTool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--unlock"),
                                    QStringLiteral("user"), QStringLiteral("default"), QStringLiteral("server"),
                                    service});
    int n = 0;
    for (const QString& line : out.split(u'\n'))
        n += line.startsWith(u'[') ? 1 : 0;
    return n;
}

// The secret stored for service, read without QtKeychain.
inline QString lookup(const QString& service)
{
    return secretTool({QStringLiteral("lookup"), QStringLiteral("user"), QStringLiteral("default"),
                       QStringLiteral("server"), service});
}

// An item made by another client (generic schema) under our attributes.
inline void storeForeign(const QString& service, const QByteArray& secret)
{
    secretTool({QStringLiteral("store"), QStringLiteral("--label=left over"), QStringLiteral("user"),
                QStringLiteral("default"), QStringLiteral("server"), service, QStringLiteral("type"),
                QStringLiteral("plaintext")},
               secret);
}

// Locks the default collection; the daemon needs no prompt for that. Returns
// the D-Bus error text, empty on success.
inline QString lockDefaultCollection()
{
    const QString service = QStringLiteral("org.freedesktop.secrets");
    const QString path = QStringLiteral("/org/freedesktop/secrets");
    const QString iface = QStringLiteral("org.freedesktop.Secret.Service");
    auto bus = QDBusConnection::sessionBus();
    QDBusMessage alias = QDBusMessage::createMethodCall(service, path, iface, QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage aliasReply = bus.call(alias);
    if (aliasReply.type() != QDBusMessage::ReplyMessage || aliasReply.arguments().isEmpty())
        return aliasReply.errorMessage() + QStringLiteral(" (ReadAlias)");
    const auto collection = aliasReply.arguments().first().value<QDBusObjectPath>();
    QDBusMessage lock = QDBusMessage::createMethodCall(service, path, iface, QStringLiteral("Lock"));
    lock << QVariant::fromValue(QList<QDBusObjectPath>{collection});
    const QDBusMessage lockReply = bus.call(lock);
    if (lockReply.type() != QDBusMessage::ReplyMessage)
        return lockReply.errorMessage() + QStringLiteral(" (Lock)");
    return {};
}

// Unlocks the default collection with the login password with-keyring.sh gave it,
// through gnome-keyring's own interface (the standard Unlock needs a prompt). Returns
// the D-Bus error text, empty on success.
inline QString unlockDefaultCollection()
{
    const QString service = QStringLiteral("org.freedesktop.secrets");
    const QString path = QStringLiteral("/org/freedesktop/secrets");
    auto bus = QDBusConnection::sessionBus();
    QDBusMessage open = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("OpenSession"));
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = bus.call(open);
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2)
        return opened.errorMessage() + QStringLiteral(" (OpenSession)");
    const auto session = opened.arguments().at(1).value<QDBusObjectPath>();
    QDBusArgument secret;
    secret.beginStructure();
    secret << session << QByteArray() << QByteArray("kestrune-test") << QStringLiteral("text/plain");
    secret.endStructure();
    QDBusMessage unlock = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
        QStringLiteral("UnlockWithMasterPassword"));
    unlock << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login")))
           << QVariant::fromValue(secret);
    const QDBusMessage reply = bus.call(unlock);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return reply.errorMessage() + QStringLiteral(" (UnlockWithMasterPassword)");
    return {};
}

// Regular files under dir whose bytes contain needle.
inline QStringList filesContaining(const QString& dir, const QByteArray& needle)
{
    QStringList hits;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
            hits << f.fileName();
    }
    return hits;
}

// Every regular file under dir.
inline QStringList filesUnder(const QString& dir)
{
    QStringList all;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        all << it.next();
    return all;
}

} // namespace kctest
