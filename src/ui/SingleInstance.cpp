/*
 * Gives a user's first start a local socket to listen on, and later starts a way to send it one
 * text line asking it to show itself. The listening side checks the line, hangs up and emits
 * showRequested(); the asking side waits for that hang-up. listen() falls back on
 * askRunningToShow() when the name is taken, which tells a running instance from a leftover
 * socket.
 */
#include "SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {
const QByteArray kShow = QByteArrayLiteral("show\n");
}

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent)
    , m_name(std::move(name))
{
    // Applied when listen() creates the socket, so it has to be set before that.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = m_server.nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                // Only the one fixed request exists; anything else is dropped.
                if (s->bytesAvailable() > 64) {
                    s->abort();
                    return;
                }
                // The line can arrive in pieces: after "sh" alone, wait for the next readyRead.
                if (!s->canReadLine())
                    return;
                const QByteArray line = s->readLine();
                s->disconnectFromServer();
                if (line == kShow)
                    emit showRequested();
            });
        }
    });
}

QString SingleInstance::defaultName()
{
#ifdef Q_OS_UNIX
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return QDir(runtime).filePath(QStringLiteral("kestrune.sock"));
    return QStringLiteral("kestrune-%1").arg(::getuid());
#else
    QString user = qEnvironmentVariable("USERNAME");
    return QStringLiteral("kestrune-%1").arg(user.isEmpty() ? QStringLiteral("user") : user);
#endif
}

bool SingleInstance::askRunningToShow(int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kShow);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // Wait until the other side has read the request and hung up.
    socket.waitForDisconnected(timeoutMs);
    // A sent request counts as taken, even if the last wait timed out. Each of the three waits has
    // its own timeoutMs, so 500 can add up to 1.5 seconds.
    return true;
}

bool SingleInstance::listen()
{
    if (m_server.listen(m_name))
        return true;
    if (m_server.serverError() == QAbstractSocket::AddressInUseError) {
        // Either a live instance that started at the same moment, or a stale socket file.
        if (askRunningToShow(500))
            return false;
        // Nobody answered, so the name is treated as a leftover; on Unix its file would make
        // listen() fail again.
        QLocalServer::removeServer(m_name);
        return m_server.listen(m_name);
    }
    return false;
}
