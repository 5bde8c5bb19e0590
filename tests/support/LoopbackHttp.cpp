/*
 * Bytes from each client socket collect in a per-socket buffer until a whole request can be cut
 * off, recorded and passed to the handler. The reply's fault and delay fields then decide whether
 * the answer goes out whole, byte by byte, cut short, later or not at all. Serving is driven by Qt
 * signals and timers, so it needs a running event loop. A buffer entry goes away when its socket
 * disconnects or a fault drops it, and code holding a reference to that entry must stop there.
 */
#include "LoopbackHttp.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

QList<QByteArray> HttpRequest::headerValues(const QByteArray& name) const
{
    QList<QByteArray> values;
    for (const auto& [n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            values.append(v);
    }
    return values;
}

std::optional<QByteArray> HttpRequest::header(const QByteArray& name) const
{
    const auto values = headerValues(name);
    // A repeated header yields its first value. A missing one yields nullopt, which stays distinct
    // from a header sent with an empty value.
    if (values.isEmpty())
        return std::nullopt;
    return values.first();
}

QUrlQuery HttpRequest::queryItems() const
{
    return QUrlQuery(query);
}

QJsonObject HttpRequest::json() const
{
    return QJsonDocument::fromJson(body).object();
}

QByteArray LoopbackHttp::reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

LoopbackHttp::LoopbackHttp(Handler handler, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttp::onNewConnection);
}

LoopbackHttp::~LoopbackHttp()
{
    // The sockets are the listener's children; drop them while this object is whole.
    const auto sockets = m_server.findChildren<QTcpSocket*>();
    // Disconnecting first keeps the disconnected handler from running during the delete and
    // touching m_buffers. Left to member destruction, m_buffers would be gone before m_server
    // deletes its children.
    for (QTcpSocket* socket : sockets) {
        socket->disconnect(this);
        delete socket;
    }
    m_server.close();
}

bool LoopbackHttp::start()
{
    // Port 0 lets the system choose, so port() and origin() are useful only after this succeeds.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 LoopbackHttp::port() const
{
    return m_server.serverPort();
}

QString LoopbackHttp::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void LoopbackHttp::onNewConnection()
{
    // One signal can stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            // The socket is still emitting its signal here, so the deletion is left to the event
            // loop.
            socket->deleteLater();
        });
    }
}

void LoopbackHttp::trickle(QTcpSocket* socket, QByteArray rest, int intervalMs, bool close)
{
    // The socket may disconnect and be deleted between two ticks; the guarded pointer then reads
    // as null and the chain ends. Each tick schedules the next through a new timer, so the stack
    // does not grow. An answer of 200 bytes at 10 ms takes about two seconds.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(intervalMs, this, [this, guard, rest, intervalMs, close] {
        if (!guard || guard->state() != QAbstractSocket::ConnectedState)
            return;
        guard->write(rest.left(1));
        if (rest.size() > 1)
            trickle(guard, rest.mid(1), intervalMs, close);
        else if (close)
            guard->disconnectFromHost();
    });
}

void LoopbackHttp::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        // An incomplete header stays in the buffer, and the next readyRead parses it again from
        // the start.
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        HttpRequest request;
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const qsizetype q = target.indexOf('?');
        request.path = QString::fromLatin1(q < 0 ? target : target.left(q));
        request.query = q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1));
        qsizetype length = 0;
        bool close = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            // Skips lines without a colon or with nothing before it.
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
            if (name.compare("Connection", Qt::CaseInsensitive) == 0 && value.compare("close", Qt::CaseInsensitive) == 0)
                close = true;
        }
        // The body may arrive later than the header. With the blank line found at 40 and a length
        // of 10, 54 bytes are needed before anything is taken from the buffer.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        // Cutting off exactly one request leaves any bytes after it as the start of the next,
        // which the loop then tries at once.
        buffer.remove(0, headerEnd + 4 + length);

        // Recorded before the handler runs, so silent and held requests are listed too;
        // releaseHeld() does not add them a second time.
        m_requests.append(request);
        const HttpReply reply = m_handler(request);
        if (reply.fault == HttpReply::Fault::Silent) {
            // Whatever else arrives on this connection is never answered either.
            disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
            // This invalidates the buffer reference, so the loop must be left right after it.
            m_buffers.remove(socket);
            return;
        }
        if (reply.fault == HttpReply::Fault::Held) {
            // The client waits for the answer; nothing else comes on this connection meanwhile.
            m_held.append({socket, request, close});
            return;
        }
        // False also covers cases where the buffer entry may already be gone, so the loop must not
        // touch it again.
        if (!respond(socket, reply, close))
            return;
    }
}

bool LoopbackHttp::respond(QTcpSocket* socket, const HttpReply& reply, bool close)
{
    const bool bodiless = reply.status == 204 || reply.status == 304;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    if (!bodiless) {
        out += "Content-Type: " + reply.contentType + "\r\n";
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (!bodiless) {
        out += reply.body;
        m_bodyBytesSent += reply.body.size();
    }
    if (reply.fault == HttpReply::Fault::Reset) {
        // At least one byte is held back: a 10-byte body loses 5, while an empty one costs the
        // header block its final newline, so the client never sees a complete answer.
        socket->write(out.left(out.size() - qMax<qsizetype>(1, reply.body.size() / 2)));
        socket->flush();
        // Zero linger: close() sends RST instead of FIN, as a dropped connection does.
        const ::linger hard {1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        m_buffers.remove(socket);
        socket->abort();
        return false;
    }
    if (reply.trickleMs > 0) {
        trickle(socket, out, reply.trickleMs, close);
        return false;
    }
    socket->write(out);
    if (close) {
        socket->disconnectFromHost();
        return false;
    }
    return true;
}

void LoopbackHttp::releaseHeld()
{
    // Emptying the list first means requests held while the handlers run go into a fresh list and
    // wait for the next release.
    const QList<Held> held = std::exchange(m_held, {});
    for (const Held& h : held) {
        const HttpReply reply = m_handler(h.request);
        // A client that gave up meanwhile has closed the connection; the request is still served.
        if (h.socket && m_buffers.contains(h.socket) && h.socket->state() == QAbstractSocket::ConnectedState)
            respond(h.socket, reply, h.close);
    }
}
