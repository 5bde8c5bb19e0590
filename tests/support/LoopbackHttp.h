#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrlQuery>
#include <functional>
#include <optional>

class QTcpSocket;

// One request as it arrived on the wire.
struct HttpRequest {
    QByteArray method;
    QString path;  // raw, as sent (percent-encoding kept)
    QString query; // raw text after "?", empty when none
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // Every value of a header, names compared without regard to case.
    QList<QByteArray> headerValues(const QByteArray& name) const;
    std::optional<QByteArray> header(const QByteArray& name) const;
    QUrlQuery queryItems() const;
    QJsonObject json() const; // body as a JSON object, empty when it is not one
};

struct HttpReply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json; charset=utf-8";
    QList<QPair<QByteArray, QByteArray>> headers {}; // extra response headers
    // > 0: the answer is sent one byte every this many milliseconds.
    int trickleMs = 0;
    // How the connection fails instead of carrying the whole answer.
    enum class Fault {
        None,
        Reset,  // the status line, the headers and half the body, then a TCP reset
        Silent, // nothing at all; the connection stays open until the client gives up
        Held,   // not handled yet: handed to the handler again and answered at releaseHeld()
    };
    Fault fault = Fault::None;
};

// A loopback HTTP/1.1 server (Content-Length bodies, keep-alive) that hands each
// request to a handler and records it.
class LoopbackHttp : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    explicit LoopbackHttp(Handler handler, QObject* parent = nullptr);
    ~LoopbackHttp() override;

    bool start(); // 127.0.0.1, a free port
    quint16 port() const;
    QString origin() const; // http://127.0.0.1:<port>

    QList<HttpRequest> requests() const { return m_requests; }
    void clearRequests()
    {
        m_requests.clear();
        m_bodyBytesSent = 0;
    }
    // Bytes of the answers' bodies sent since the last clearRequests().
    qint64 bodyBytesSent() const { return m_bodyBytesSent; }

    // Requests answered with Fault::Held so far and not released.
    int heldCount() const { return int(m_held.size()); }
    // Hands each held request to the handler again, in arrival order, and sends its answer.
    void releaseHeld();

    static QByteArray reasonPhrase(int status);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void trickle(QTcpSocket* socket, QByteArray rest, int intervalMs, bool close);
    // Sends `reply`; false when the connection is finished with.
    bool respond(QTcpSocket* socket, const HttpReply& reply, bool close);

    Handler m_handler;
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<HttpRequest> m_requests;
    qint64 m_bodyBytesSent = 0;
    struct Held {
        QPointer<QTcpSocket> socket;
        HttpRequest request;
        bool close;
    };
    QList<Held> m_held;
};
