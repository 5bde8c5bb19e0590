#pragma once

// What the provider clients share: addresses, answers and the errors they map to,
// versions. Not for callers outside the storage: they use VaultStorage.h.

#include "HttpClient.h"
#include "StorageConfig.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <optional>

namespace StorageShared {

// The provider the requests are shaped for: a "provider" text the config does not
// know is spoken to as GitHub.
Provider providerOf(const StorageConfig& cfg);

// ---- addresses ----

// Percent-encoding that keeps only letters and digits (Unicode classes).
QString encodeToken(const QString& token);
QString appendQuery(const QString& text, const QString& query);
bool isHttpUrl(const QUrl& url);
bool sameOrigin(const QUrl& a, const QUrl& b);
// Throws AppError with `emptyMessage` or `invalidMessage` unless `text` is an http(s) URL.
QUrl parseHttpUrl(const QString& text, const QString& emptyMessage, const QString& invalidMessage);
// `text` as one path segment of an address: a name from the server or the user
// cannot reach another path.
QString pathSegment(const QString& text);

// ---- answers and their errors ----

// The body as UTF-8 text; none when it is not.
std::optional<QString> utf8Text(const QByteArray& body);
// Throw DecodingError with QJsonDocument's account of a syntax error, `what` naming the answer.
QJsonDocument parseBody(const QByteArray& body, const QString& what);
QJsonObject jsonObject(const QByteArray& body, const QString& what);

enum class Request { Read, Write };

// A rate limit is not a bad token: both services answer 403 (or 429) for it. Raises the
// text that says when to try again.
void throwIfRateLimited(const HttpClient::Response& r);

// VaultStorage::check() with what only the whole answer tells: a rate limit is not a
// bad token, and a gist write refused with 404 by a valid token lacks the gist scope.
// With `notFoundIsAnAnswer` a 404 passes.
void checkResponse(const HttpClient::Response& r, const StorageConfig& cfg, const QString& action,
                   Request kind = Request::Read, bool notFoundIsAnAnswer = false);
// Sends and raises unless checkResponse() passes the answer.
QCoro::Task<HttpClient::Response> sendChecked(QNetworkRequest request, QByteArray method, QByteArray body,
                                              StorageConfig cfg, QString action, Request kind = Request::Read);

// ---- versions ----

// A version is an identity that follows the content, then optionally ";etag:" and the
// provider's validator of it, sent back on the next conditional request.
struct VersionParts {
    QString identity;
    QByteArray etag;
};
VersionParts splitVersion(const QString& version);
QString withEtag(const QString& identity, const QByteArray& etag);
// Whether two versions name the same text: the validators riding along may differ
// (GitHub's answer to an update and to a read of it carry different ETags).
bool sameText(const QString& known, const QString& version);

}
