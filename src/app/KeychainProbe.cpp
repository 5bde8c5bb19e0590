#include "KeychainProbe.h"

#include "CommandLine.h"
#include "Errors.h"
#include "KeychainStore.h"

#include <QCoro/QCoroTask>

namespace {

const QString kProbeText = QStringLiteral("probe");

// Returns the line to print; never throws, so the blocking wait below always ends.
QCoro::Task<QString> probe()
{
    try {
        co_await KeychainStore::set(kProbeText, kProbeService);
        const std::optional<QString> back = co_await KeychainStore::get(kProbeService);
        co_await KeychainStore::remove(kProbeService);
        co_return QStringLiteral("keychain roundtrip: ")
            + (back == kProbeText ? QStringLiteral("true") : QStringLiteral("false"));
    } catch (const KrError& e) {
        co_return QStringLiteral("FAIL: ") + e.diagnostic();
    } catch (const std::exception& e) {
        co_return QStringLiteral("FAIL: ") + QString::fromUtf8(e.what());
    }
}

} // namespace

void VaultSelfTest::keychainProbe()
{
    // No event loop runs yet in the command-line modes; the wait runs one.
    printLine(QCoro::waitFor(probe()));
}
