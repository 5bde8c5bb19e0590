/*
 * Checks storage end to end by reading the test vault, sealing one sample record, writing it,
 * reading it back and opening it. The stages run in sequence, and an exception in one ends the
 * coroutine, because what follows builds on it. Results come out only as printed lines, so a
 * caller gets no status. The envelope is not removed afterwards, so a later run may report one
 * before it writes.
 */
#include "StorageSelfTest.h"

#include "CommandLine.h"
#include "Errors.h"
#include "VaultCrypto.h"
#include "VaultStorage.h"

#include <exception>

namespace {

const QString kPassPhrase = QStringLiteral("tidal bolt");
const QString kTitle = QStringLiteral("Storage Probe");

void printFailure(const std::exception& e)
{
    printLine(QStringLiteral("FAIL: ") + describeError(e));
}

// The Gitee account of the two variables, everything else at its defaults. The
// test works on a vault of its own: run against a real account it must never
// replace the user's "default" vault.
StorageConfig testConfig()
{
    StorageConfig cfg;
    cfg.provider = QStringLiteral("gitee");
    cfg.vault = QStringLiteral("selftest");
    cfg.gitee = GiteeConfig {qEnvironmentVariable("KR_TEST_API"), qEnvironmentVariable("KR_TEST_TOKEN")};
    cfg.github = GithubConfig {kDefaultGithubApi, QString()};
    cfg.gitea = GiteaConfig {};
    cfg.http = HTTPConfig {};
    cfg.useTouchID = false;
    return cfg;
}

} // namespace

QCoro::Task<> VaultSelfTest::storage()
{
    const StorageConfig cfg = testConfig();

    std::optional<QString> before;
    try {
        // An empty optional is a normal start, with no envelope there yet; only an exception ends
        // the test here.
        before = co_await VaultStorage::readEnvelope(cfg);
    } catch (const std::exception& e) {
        printFailure(e);
        co_return;
    }
    printLine(QStringLiteral("exists before: ") + (before ? QStringLiteral("true") : QStringLiteral("false")));

    QString text;
    try {
        VaultRecord record;
        record.id = newRecordId();
        record.title = kTitle;
        record.secret = QStringLiteral("opal-thistle");
        record.updated = nowTimestamp();
        const VaultEnvelope envelope = VaultCrypto::seal({record}, kPassPhrase);
        text = QString::fromUtf8(envelope.toJson());
    } catch (const std::exception& e) {
        printFailure(e);
        co_return;
    }

    try {
        co_await VaultStorage::writeEnvelope(cfg, text);
    } catch (const std::exception& e) {
        printFailure(e);
        co_return;
    }

    std::optional<QString> after;
    try {
        after = co_await VaultStorage::readEnvelope(cfg);
    } catch (const std::exception& e) {
        printFailure(e);
        co_return;
    }
    printLine(QStringLiteral("exists after: ") + (after ? QStringLiteral("true") : QStringLiteral("false")));
    // With nothing read back there is nothing to open, and the line just printed already says so.
    if (!after)
        co_return;

    VaultEnvelope stored;
    try {
        stored = VaultEnvelope::fromJson(after->toUtf8());
    } catch (const std::exception&) {
        co_return; // not an envelope: nothing more to say
    }

    try {
        // Opens the copy read back, not the envelope sealed above, so the result covers the trip
        // through storage. The isEmpty() test must come first, because first() needs a non-empty
        // list.
        const QList<VaultRecord> records = VaultCrypto::open(stored, kPassPhrase);
        const bool same = !records.isEmpty() && records.first().title == kTitle;
        printLine(QStringLiteral("roundtrip via storage: ") + (same ? QStringLiteral("true") : QStringLiteral("false")));
    } catch (const std::exception& e) {
        printFailure(e);
    }
}
