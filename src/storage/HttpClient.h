#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QUrl>

// Header name to value, names compared without regard to case by the caller.
using HeaderMap = QList<QPair<QString, QString>>;

// One request/answer exchange on the shared client of this thread.
namespace HttpClient {

// Longest silence on a connection.
inline constexpr int kTimeoutMs = 60 * 1000;
// Longest whole exchange: a server that trickles a byte now and then still ends here.
inline constexpr int kDeadlineMs = 90 * 1000;
// Most bytes one answer may bring (after decompression). A vault of 50000 records
// seals to about 16.5 MB; anything far beyond that is a fault or an attack, and
// must not cost its size in memory.
inline constexpr qint64 kMaxAnswerBytes = qint64(64) * 1024 * 1024;

struct Response {
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;

    // First value of a header, names compared without regard to case; empty when absent.
    QByteArray header(const QByteArray& name) const;
};

// Whether a request may follow redirects to other hosts. Every request that carries
// a credential (a token header or query, the user's own headers) stays on its origin.
enum class Redirects { SameOrigin, Any };

// A request for `url` with the time-out and User-Agent every request carries,
// then `headers` set in order; a later name replaces an earlier one whatever its case.
QNetworkRequest makeRequest(const QUrl& url, const HeaderMap& headers, Redirects redirects = Redirects::SameOrigin);

// Sends and waits for the status and the whole body. A reply without an HTTP
// status (no connection, time-out, TLS, name lookup, a redirect off the origin)
// raises TransportError; an answer that passes maxAnswerBytes() is cut off as
// soon as it does and raises AppError naming the limit.
QCoro::Task<Response> send(QNetworkRequest request, QByteArray method, QByteArray body = {});

// The overall deadline of every exchange; tests shorten it.
int deadlineMs();
void setDeadlineMs(int ms);
// The cap on one answer's bytes; tests lower it.
qint64 maxAnswerBytes();
void setMaxAnswerBytes(qint64 bytes);
// The message of an answer cut off at `limit` bytes.
QString tooLargeMessage(qint64 limit);

// Whether `text` is an HTTP token (method or header name) that cannot reshape a request.
bool isToken(const QByteArray& text);
}
