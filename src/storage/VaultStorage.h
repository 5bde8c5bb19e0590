#pragma once

#include "HttpClient.h"
#include "StorageConfig.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
namespace records_json {
class Value;
}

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
    // history[0].version of a single-gist answer, and updated_at; empty when absent.
    QString historyVersion;
    // Every history version the answer lists, newest first.
    QStringList history;
    QString updatedAt;

    // The provider's own version: "h:" + the newest history version, else "u:" +
    // updated_at. Coarser than the content without history: reads version by content.
    QString version() const;
    // Whether `expected` (a version() of an earlier answer) still names this gist's
    // state; a list item without history is compared by updated_at.
    bool hasVersion(const QString& expected) const;

    // Throws DecodingError when "id" is missing or not a string.
    static Gist fromJson(const QJsonObject& obj);
    // The same from the tree records_json::readValue gives, with the same results and messages.
    static Gist fromJson(const records_json::Value& obj);
};

// One read of the vault at the provider.
struct RemoteRead {
    // None: the provider answered and holds no envelope. Unknown is never none:
    // a failed read raises.
    std::optional<QString> text;
    // Opaque version of what was read; empty when there is none. Two reads with equal
    // versions hold the same text: where the provider's own version is coarser than the
    // content, the version is (or includes) a hash of the content.
    QString version;
    // The text is the one the caller's `knownVersion` named. `text` is absent when the
    // provider answered "not modified" (only where its validator is known to follow the
    // content). `version` may still differ from `knownVersion` in the validator riding
    // along: keep the new one.
    bool unchanged = false;
    // Where the vault lives (gist id, repository file); remembered by the caller
    // and handed back so the next read needs no search.
    QString location;
};

// A version that landed between the check before a write and the write itself, and
// that the write replaced (a gist update has no condition to refuse it).
struct MissedVersion {
    QString version;
    // The envelope it held; none when it held none or could not be read.
    std::optional<QString> text;
    // Why it could not be read; empty when it was.
    QString error;
};

struct RemoteWrite {
    QString version;
    QString location;
    // Oldest first. Only GitHub's gists tell (the update answer lists the history);
    // the others leave it empty.
    QList<MissedVersion> missed {};
};

namespace VaultStorage {
// Program name and version, sent as User-Agent on every request.
QString userAgent();
// The shared client of this thread.
QNetworkAccessManager* network();

QString apiBase(const StorageConfig& cfg);
// The address that names the store, as the requests use it: the gist or Gitea API root
// without slashes at either end, the read address for custom HTTP. The local copy's
// folder is named by it, so two spellings of one store share one copy.
QString apiRoot(const StorageConfig& cfg);
// Throws AppError when the composed text is not an http(s) URL.
QUrl makeURL(const StorageConfig& cfg, const QString& path, const std::optional<QString>& extra = std::nullopt);
QString fileName(const QString& vault);
QString vaultTag(const QString& vault);
QString gistFileName(const std::optional<Gist>& gist, const QString& vault);
HeaderMap authHeaders(const StorageConfig& cfg);
HeaderMap parseHeaders(const QString& text);
// Raises AppError unless status is 200..299.
void check(int status, const StorageConfig& cfg, const QString& action);
// The repository that holds the vault at a Gitea server, in the token user's account.
inline constexpr const char* kGiteaRepository = "kestrune-vault";

// A single gist's answer and a page of the gist list, from the body as sent. Throw
// DecodingError with QJsonDocument's account of a syntax error.
Gist decodeGist(const QByteArray& body);
QList<Gist> decodeGistList(const QByteArray& body);

QCoro::Task<std::optional<Gist>> findGist(StorageConfig cfg);
QCoro::Task<std::optional<QString>> readEnvelope(StorageConfig cfg);
QCoro::Task<> writeEnvelope(StorageConfig cfg, QString envelopeText);

// readEnvelope() with the version of what was read: one request once the location is
// known. With `knownVersion` a provider whose validator follows the content (GitHub's
// ETag) may answer "unchanged" without sending the text; `location` is a hint from an
// earlier read or write (a stale one falls back to the search).
QCoro::Task<RemoteRead> readVersioned(StorageConfig cfg, QString knownVersion = {}, QString location = {});
// writeEnvelope() on a condition: `expectedVersion` is the version the caller read just
// before, with `location` ("" = the provider must hold no envelope). One write request,
// no read before it; how far the condition holds depends on the provider:
//  - Gitea: the sha is the condition, enforced by the server (ConflictError when stale).
//  - GitHub gists: no conditional write; versions that landed between the caller's read
//    and the write come back in `missed`.
//  - Gitee gists and custom HTTP: the condition is sent where the protocol has one
//    (If-Match, If-None-Match: *) but may be ignored; a create first looks at the write
//    address, and every write is confirmed afterwards (the answer showing our text, or a
//    read-back): ConflictError when the store does not hold our text.
// Success means the store held our text right after the write, not that no earlier
// writer was replaced: keep our write unconfirmed until a later read sees it.
// std::nullopt writes unconditionally (still confirmed).
QCoro::Task<RemoteWrite> writeVersioned(StorageConfig cfg, QString envelopeText,
                                        std::optional<QString> expectedVersion, QString location = {});
// Version of a body: "sha256:" and its hash in hex. Versions may carry ";etag:" and the
// provider's validator after the part that names the text.
QString contentVersion(const QByteArray& body);
}
