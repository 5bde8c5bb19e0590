// Sync benchmarks at 10000 records:
//  - the merge alone, 100 records changed on each side (plus 10 added and 10 deleted each);
//  - a save when the remote changed: open the remote envelope, merge, seal the result,
//    all with keys already derived (target: under 20 ms beyond the key derivation);
//  - the local copy's added latency on a save (target: under 5 ms), at 100 and 10000
//    records: a save as the session makes it on a synced vault (the change sealed and
//    appended to the change log, synced to disk, and the write queued), and the log
//    append alone;
//  - the whole pending envelope sealed and written atomically, as a save did before the
//    change log and as folding the log in still does; the disk write alone is the
//    device's sync floor.

#include "MedianTimes.h"
#include "GistServer.h"
#include "LocalCopy.h"
#include "VaultCrypto.h"
#include "RecordsJson.h"
#include "VaultMerge.h"
#include "VaultSession.h"
#include "GistStorage.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace {

const QByteArray kKey(VaultCrypto::kKeyLength, '\x5a');
const QByteArray kSalt(VaultCrypto::kSaltLength, '\x11');

QList<VaultRecord> makeRecords(int n)
{
    QRandomGenerator rng(20261216);
    QList<VaultRecord> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        VaultRecord r;
        r.id = newRecordId();
        r.title = QStringLiteral("account %1").arg(i);
        r.category = QStringLiteral("工作");
        r.username = QStringLiteral("user%1@example.org").arg(i);
        r.secret = QString::number(rng.generate64(), 36);
        r.url = QStringLiteral("https://site%1.example.org/login").arg(i % 97);
        r.updated = QStringLiteral("2025-01-01T00:00:00Z");
        out.append(r);
    }
    return out;
}

struct Sides {
    QList<VaultRecord> base, local, remote;
};

// Each side changes 100 records of its own, adds 10 and deletes 10 others.
const Sides& sides()
{
    static const Sides s = [] {
        Sides out;
        out.base = makeRecords(10000);
        out.local = out.base;
        out.remote = out.base;
        for (int i = 0; i < 100; ++i) {
            out.local[i * 7].secret += QStringLiteral("-local");
            out.local[i * 7].updated = QStringLiteral("2025-02-01T00:00:00Z");
            out.remote[i * 7 + 3].secret += QStringLiteral("-remote");
            out.remote[i * 7 + 3].updated = QStringLiteral("2025-03-01T00:00:00Z");
        }
        for (int i = 0; i < 10; ++i) {
            out.local.removeAt(5000 + i);
            out.remote.removeAt(8000 + i);
            out.local.append(makeRecords(1).first());
            out.remote.append(makeRecords(1).first());
        }
        return out;
    }();
    return s;
}

QByteArray nonce()
{
    QByteArray n(VaultCrypto::kNonceLength, Qt::Uninitialized);
    for (auto& c : n)
        c = char(QRandomGenerator::global()->generate());
    return n;
}

void BM_Merge(benchmark::State& state)
{
    const Sides& s = sides();
    for (auto _ : state)
        benchmark::DoNotOptimize(mergeRecords(s.base, s.local, s.remote));
}

void BM_SaveWhenRemoteChanged(benchmark::State& state)
{
    const Sides& s = sides();
    const VaultEnvelope remote = VaultCrypto::sealWithKey(s.remote, kKey, kSalt, nonce());
    for (auto _ : state) {
        const QList<VaultRecord> theirs = VaultCrypto::openWithKey(remote, kKey);
        const MergeResult merged = mergeRecords(s.base, s.local, theirs);
        benchmark::DoNotOptimize(VaultCrypto::sealWithKeyToJson(merged.records, kKey, kSalt, nonce()));
    }
}

// The two halves of the above without the merge, to show where a save's time goes.
void BM_OpenWithKey(benchmark::State& state)
{
    const VaultEnvelope remote = VaultCrypto::sealWithKey(sides().remote, kKey, kSalt, nonce());
    for (auto _ : state)
        benchmark::DoNotOptimize(VaultCrypto::openWithKey(remote, kKey));
}

void BM_SealToText(benchmark::State& state)
{
    const Sides& s = sides();
    for (auto _ : state)
        benchmark::DoNotOptimize(VaultCrypto::sealWithKeyToJson(s.local, kKey, kSalt, nonce()));
}

void BM_LocalCopyOnSave(benchmark::State& state)
{
    const QList<VaultRecord> records = makeRecords(int(state.range(0)));
    QTemporaryDir dir;
    StorageConfig cfg;
    LocalCopy copy(dir.path(), cfg);
    // As a save does it: the envelope's text sealed straight to bytes, then written.
    for (auto _ : state)
        copy.setPending(VaultCrypto::sealWithKeyToJson(records, kKey, kSalt, nonce()));
}

// The disk write alone, as a share of the above.
void BM_LocalWriteOnly(benchmark::State& state)
{
    const QList<VaultRecord> records = makeRecords(int(state.range(0)));
    const QByteArray text = VaultCrypto::sealWithKeyToJson(records, kKey, kSalt, nonce());
    QTemporaryDir dir;
    StorageConfig cfg;
    LocalCopy copy(dir.path(), cfg);
    for (auto _ : state)
        copy.setPending(text);
}

// One sealed change appended to the log and synced: the local copy's whole share of a save.
void BM_ChangeLogAppend(benchmark::State& state)
{
    const QList<VaultRecord> one = makeRecords(1);
    QTemporaryDir dir;
    StorageConfig cfg;
    LocalCopy copy(dir.path(), cfg);
    for (auto _ : state) {
        QByteArray plain = RecordsJson::write(one);
        plain.prepend('p');
        copy.appendChange(QStringLiteral("anchor"),
                          VaultCrypto::sealBytesWithKeyToJson(std::move(plain), kKey, kSalt, nonce()));
    }
}

// saveRecord() on an unlocked, synced session whose provider is a loopback gist server:
// only the call is timed. Argument 2 says what the save finds:
//  0: a synced vault; the upload the save starts is awaited outside the timing, so every
//     save is the first after a sync and also starts a write;
//  1: a write already running (its request held by the server), so the call is the
//     change made durable in the local copy and nothing else; every 200th save folds
//     the change log into the pending envelope, which the mean includes.
void BM_SessionSave(benchmark::State& state)
{
    const bool behindAWrite = state.range(1) == 1;
    const QString password = QStringLiteral("bench password");
    QList<VaultRecord> records = makeRecords(int(state.range(0)));
    GistServer server(GistServer::Mode::GitHub);
    server.setToken(QStringLiteral("bench-token"));
    if (!server.start()) {
        state.SkipWithError("no loopback server");
        return;
    }
    server.addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                   {{VaultStorage::fileName(QStringLiteral("default")),
                     QString::fromUtf8(VaultCrypto::seal(records, password).toJson(true))}});
    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github.api = server.baseUrl();
    cfg.github.token = QStringLiteral("bench-token");
    QTemporaryDir data;
    {
        VaultSession session(cfg, data.path());
        QCoro::waitFor(session.load());
        QCoro::waitFor(session.unlock(password));
        QCoro::waitFor(session.flush());
        int n = 0;
        auto change = [&] {
            VaultRecord r = session.records().at(n % session.records().size());
            r.secret = QStringLiteral("changed %1").arg(++n);
            return r;
        };
        if (behindAWrite) {
            server.injectHold("PATCH", QString());
            session.saveRecord(change());
            QElapsedTimer wait;
            wait.start();
            while (server.heldCount() == 0 && wait.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        QElapsedTimer timer;
        for (auto _ : state) {
            const VaultRecord r = change();
            timer.start();
            session.saveRecord(r);
            state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
            if (behindAWrite)
                continue;
            QCoro::waitFor(session.flush());
            if (session.syncState() != VaultSession::SyncState::Synced) {
                state.SkipWithError("the save did not sync");
                break;
            }
        }
        if (behindAWrite) {
            server.releaseHeld();
            QCoro::waitFor(session.flush());
        }
    }
    VaultStorage::network()->clearConnectionCache();
}

constexpr int kRepetitions = 3;
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_SaveWhenRemoteChanged)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_OpenWithKey)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_SealToText)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_ChangeLogAppend)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_SessionSave)->Args({100, 0})->Args({10000, 0})->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_SessionSave)->Args({100, 1})->Args({10000, 1})->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_LocalCopyOnSave)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_LocalWriteOnly)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

} // namespace

int main(int argc, char** argv)
{
    // The figures mean nothing if the merge got the sides wrong.
    const MergeResult m = mergeRecords(sides().base, sides().local, sides().remote);
    if (m.records.size() != 10000 || m.counts.changed != 100 || m.counts.added != 10 || m.counts.deleted != 10) {
        std::fprintf(stderr, "merge of the benchmark sides is wrong: %lld records\n", (long long)m.records.size());
        return 1;
    }
    QCoreApplication app(argc, argv);
    // The disk write waits for the device: its wall time is what a save feels.
    MedianTimesReporter reporter;
    if (!runInterleaved(argc, argv, reporter))
        return 1;
    std::printf("\nSync at 10000 records, median CPU time of each:\n");
    std::printf("  merge, 100 changed per side          : %8.3f ms\n", reporter.ms("BM_Merge"));
    // Reading and writing long lists use a second thread: the wall time is what a user waits.
    std::printf("  save when the remote changed (no KDF): %8.3f ms, wall %.3f ms (target < 20 ms)\n",
                reporter.ms("BM_SaveWhenRemoteChanged"), reporter.wallMs("BM_SaveWhenRemoteChanged"));
    std::printf("    of which: open %.3f ms, seal to text %.3f ms\n", reporter.ms("BM_OpenWithKey"),
                reporter.ms("BM_SealToText"));
    std::printf("  local copy on a save, the log append : %8.3f ms wall (target < 5 ms)\n",
                reporter.wallMs("BM_ChangeLogAppend"));
    for (const char* n : {"/100", "/10000"}) {
        std::printf("  session save on a synced vault%-7s: %8.3f ms wall (with starting its write)\n", n,
                    reporter.wallMs(std::string("BM_SessionSave") + n + "/0"));
        std::printf("  session save behind a write%-7s   : %8.3f ms wall (the local copy alone)\n", n,
                    reporter.wallMs(std::string("BM_SessionSave") + n + "/1"));
        std::printf("  whole pending envelope written%-7s: %8.3f ms wall, disk write alone %8.3f ms wall\n", n,
                    reporter.wallMs(std::string("BM_LocalCopyOnSave") + n),
                    reporter.wallMs(std::string("BM_LocalWriteOnly") + n));
    }
    return 0;
}
