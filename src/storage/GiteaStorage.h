#pragma once

// The envelope as one file in a private repository of the token's user at a Gitea
// server; the file's sha is the condition of every update.

#include "VaultStorage.h"

namespace VaultStorage {
// The repository that holds the vault, in the token user's account.
inline constexpr const char* kGiteaRepository = "kestrune-vault";
}

class GiteaStorage final : public StorageBackend {
public:
    using StorageBackend::StorageBackend;
    QCoro::Task<RemoteRead> read(QString knownVersion, QString location) override;
    QCoro::Task<RemoteWrite> write(QString envelopeText, std::optional<QString> expectedVersion,
                                   QString location) override;
};
