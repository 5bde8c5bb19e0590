#pragma once

// The envelope as one file of a private gist, at GitHub or at Gitee.

#include "GistJson.h"
#include "VaultStorage.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace VaultStorage {
// The gist's description: "KR-" and a hash of the vault name.
QString vaultTag(const QString& vault);
// The file of `gist` that holds the vault: the usual name, else any ".enc.json" file.
QString gistFileName(const std::optional<Gist>& gist, const QString& vault);
// The vault's gist in the whole gist list, page by page; none when no page has it.
QCoro::Task<std::optional<Gist>> findGist(StorageConfig cfg);
}

// GitHub and Gitee speak one gist API and differ in the token (a header; a query
// parameter at Gitee), in paging, in the history an answer lists and in ETags.
class GistStorage final : public StorageBackend {
public:
    using StorageBackend::StorageBackend;
    QCoro::Task<RemoteRead> read(QString knownVersion, QString location) override;
    QCoro::Task<RemoteWrite> write(QString envelopeText, std::optional<QString> expectedVersion,
                                   QString location) override;
};
