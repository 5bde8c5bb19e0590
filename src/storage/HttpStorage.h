#pragma once

// The envelope at a pair of the user's own HTTP addresses: one read with GET, one
// written with the configured method, both with the user's headers.

#include "VaultStorage.h"

class HttpStorage final : public StorageBackend {
public:
    using StorageBackend::StorageBackend;
    // The addresses are the location: `location` is not used.
    QCoro::Task<RemoteRead> read(QString knownVersion, QString location) override;
    QCoro::Task<RemoteWrite> write(QString envelopeText, std::optional<QString> expectedVersion,
                                   QString location) override;
};
