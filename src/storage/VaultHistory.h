#pragma once

#include "StorageConfig.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

// The versions of the vault file the storage itself keeps: a GitHub gist's revisions,
// the commits of the Gitea repository file. Listed a page at a time, newest first, and
// fetched one by one only when asked. Gitee's gist API and a custom HTTP store keep none.
namespace VaultHistory {

struct StoredVersion {
    QString id;      // the gist revision or the commit sha
    QDateTime when;  // UTC; invalid when the service does not say
    QString author;  // the account that wrote it; empty when not told
};

struct VersionPage {
    QList<StoredVersion> versions; // newest first
    bool hasMore = false;
};

// Largest page either service gives.
inline constexpr int kMaxPerPage = 100;

// Why the configured storage lists no versions; empty when it does.
QString unsupportedReason(const StorageConfig& cfg);

// Page `page` (from 1) of at most `perPage` versions of the vault at `location` (as a
// read or write returned it). One request. A vault the service no longer holds gives an
// empty page. Raises AppError saying so on a rate limit or a token without the right.
QCoro::Task<VersionPage> listVersions(StorageConfig cfg, QString location, int page, int perPage);

// The vault file's text at version `id`; none when that version holds no such file.
QCoro::Task<std::optional<QString>> fetchVersion(StorageConfig cfg, QString location, QString id);

}
