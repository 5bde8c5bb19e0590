#pragma once

#include "VaultEnvelope.h"
#include "VaultRecord.h"

#include <QList>
#include <QString>
#include <functional>

// The steps of --selftest over replaceable seal, open and output, so that the
// failure paths can be exercised without breaking the real cipher.
struct CryptoSelfTestOps {
    std::function<VaultEnvelope(const QList<VaultRecord>&, const QString&)> seal;
    std::function<QList<VaultRecord>(const VaultEnvelope&, const QString&)> open;
    std::function<void(const QString&)> print;
};

void runCryptoSelfTest(const CryptoSelfTestOps& ops);

namespace VaultSelfTest {
// --selftest: offline seal/open round trip, wrong pass phrase, envelope constants.
void run();
}
