#pragma once

#include "VaultStorage.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QUrl>

// One request/answer exchange on the shared client of this thread.
namespace HttpClient {

inline constexpr int kTimeoutMs = 60 * 1000;

struct Response {
    int status = 0;
    QByteArray body;
};

// A request for `url` with the time-out and User-Agent every request carries,
// then `headers` set in order; a later name replaces an earlier one whatever its case.
QNetworkRequest makeRequest(const QUrl& url, const HeaderMap& headers);

// Sends and waits for the status and the whole body. A reply without an HTTP
// status (no connection, time-out, TLS, name lookup) raises TransportError.
QCoro::Task<Response> send(QNetworkRequest request, QByteArray method, QByteArray body = {});

// Whether `text` is an HTTP token (method or header name) that cannot reshape a request.
bool isToken(const QByteArray& text);
}
