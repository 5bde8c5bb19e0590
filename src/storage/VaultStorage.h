#pragma once

#include "StorageConfig.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

struct GistFile {
    std::optional<QString> content;
    // Extra members GitHub sends: the list carries no content, a large file is truncated.
    bool truncated = false;
    QString rawUrl;
};

struct Gist {
    QString id;
    std::optional<QString> description;
    std::optional<QMap<QString, GistFile>> files;

    // Throws DecodingError when "id" is missing or not a string.
    static Gist fromJson(const QJsonObject& obj);
};

// Header name to value, names compared without regard to case by the caller.
using HeaderMap = QList<QPair<QString, QString>>;

namespace VaultStorage {
// Program name and version, sent as User-Agent on every request.
QString userAgent();
// The shared client of this thread.
QNetworkAccessManager* network();

QString apiBase(const StorageConfig& cfg);
// Throws AppError when the composed text is not an http(s) URL.
QUrl makeURL(const StorageConfig& cfg, const QString& path, const std::optional<QString>& extra = std::nullopt);
QString fileName(const QString& vault);
QString vaultTag(const QString& vault);
QString gistFileName(const std::optional<Gist>& gist, const QString& vault);
HeaderMap authHeaders(const StorageConfig& cfg);
HeaderMap parseHeaders(const QString& text);
// Raises AppError unless status is 200..299.
void check(int status, const StorageConfig& cfg, const QString& action);

QCoro::Task<std::optional<Gist>> findGist(StorageConfig cfg);
QCoro::Task<std::optional<QString>> readEnvelope(StorageConfig cfg);
QCoro::Task<> writeEnvelope(StorageConfig cfg, QString envelopeText);
}
