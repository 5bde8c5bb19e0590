#include "SelfTest.h"

#include "CommandLine.h"

#include "Errors.h"
#include "VaultCrypto.h"

#include <future>

namespace {
const QString kSamplePassPhrase = QStringLiteral("pale minnow quilt ladderwork");
const QString kWrongPassPhrase = QStringLiteral("wrong");
const QString kSampleSecret = QStringLiteral("m4pl3d-ferns");
} // namespace

void runCryptoSelfTest(const CryptoSelfTestOps& ops)
{
    VaultRecord record = VaultRecord::make();
    record.title = QStringLiteral("GitHub");
    record.username = QStringLiteral("ada");
    record.secret = kSampleSecret;
    record.notes = QStringLiteral("恢复码");

    VaultEnvelope envelope;
    try {
        envelope = ops.seal({record}, kSamplePassPhrase);
    } catch (const std::exception& e) {
        ops.print(QStringLiteral("FAIL: ") + describeError(e));
        return;
    }

    // The two opens are independent key derivations: on a second core they take the
    // time of one. Without a thread to spare, the wrong one runs after. On a failure the
    // future's end waits for a running open, and one not started never runs.
    auto wrongOpen = std::async(std::launch::async | std::launch::deferred, [&] { return ops.open(envelope, kWrongPassPhrase); });
    QList<VaultRecord> opened;
    try {
        opened = ops.open(envelope, kSamplePassPhrase);
    } catch (const std::exception& e) {
        ops.print(QStringLiteral("FAIL: ") + describeError(e));
        return;
    }

    const bool roundTrip = opened.size() == 1 && opened.first().secret == kSampleSecret;
    ops.print(QStringLiteral("roundtrip: ") + (roundTrip ? QStringLiteral("true") : QStringLiteral("false")));

    bool rejected = false;
    try {
        wrongOpen.get();
    } catch (...) {
        rejected = true;
    }
    ops.print(rejected ? QStringLiteral("wrong password: rejected") : QStringLiteral("wrong password: FAIL"));

    ops.print(QStringLiteral("envelope v=%1 cipher=%2 iterations=%3")
                  .arg(QString::number(envelope.v), envelope.cipher, QString::number(envelope.iterations)));
}

void VaultSelfTest::run()
{
    runCryptoSelfTest({VaultCrypto::seal, VaultCrypto::open, printLine});
}
