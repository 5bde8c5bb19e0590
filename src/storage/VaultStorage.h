#pragma once

// The remote store of the envelope: one interface, one implementation per provider
// (GistStorage.h for GitHub and Gitee, GiteaStorage.h, HttpStorage.h), and the calls
// the rest of the program makes, which pick the implementation from the config.

#include "HttpClient.h"
#include "StorageConfig.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class QNetworkAccessManager;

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

// One provider's client for one config, made by VaultStorage::backendFor(); its read
// and write are readVersioned() and writeVersioned() below. A task it starts holds its
// own copy of the config: the client may go before the task ends.
class StorageBackend {
public:
    explicit StorageBackend(StorageConfig cfg) : m_cfg(std::move(cfg)) { }
    virtual ~StorageBackend() = default;
    virtual QCoro::Task<RemoteRead> read(QString knownVersion, QString location) = 0;
    virtual QCoro::Task<RemoteWrite> write(QString envelopeText, std::optional<QString> expectedVersion,
                                           QString location) = 0;

protected:
    const StorageConfig m_cfg;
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
// The envelope's file name: "kestrune-" and the vault name's letters, digits, "-" and
// "_" (at most 32), ".enc.json".
QString fileName(const QString& vault);
HeaderMap authHeaders(const StorageConfig& cfg);
HeaderMap parseHeaders(const QString& text);
// The custom store's headers from their JSON text; throws AppError when an entry could
// reshape a request (a name that is no HTTP token, a line break or NUL in a value).
HeaderMap userHeaders(const QString& text);
// Raises AppError unless status is 200..299.
void check(int status, const StorageConfig& cfg, const QString& action);

// The client of the config's provider.
std::unique_ptr<StorageBackend> backendFor(const StorageConfig& cfg);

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
