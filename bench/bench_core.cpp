// Vault core benchmarks, ours side by side with the QJsonDocument / QByteArray way:
//  - the records list written and read as JSON,
//  - Base64 of the sealed data (10000 records' worth),
//  - seal + open without the two key derivations (target for 10000 records: < 30 ms).
// Each benchmark runs a few times; the median CPU time of each goes into the summary.

#include "MedianTimes.h"
#include "QtJsonRecords.h"
#include "RecordsText.h"
#include "VaultCrypto.h"

#include <QRandomGenerator>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Builds `n` records whose fields follow from the index, so lengths and contents vary in a
// repeating pattern. The generator has a fixed seed, which gives the same sequence of secrets on
// each run and keeps timings comparable between runs.
QList<VaultRecord> makeRecords(int n)
{
    static const char* words[] = {"mail", "bank", "forum", "shop", "cloud", "git", "vpn", "wiki"};
    static const char pool[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!@#$%^&*";
    QRandomGenerator rng(20240501);
    QList<VaultRecord> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        VaultRecord r;
        r.id = newRecordId();
        r.title = QStringLiteral("%1 account %2").arg(QLatin1String(words[i % 8])).arg(i);
        // Every fourth record, starting with 0, gets a non-ASCII category, so the JSON paths also
        // meet multi-byte text. The rest take a word that changes every eight records: i = 9 gives
        // words[1], "bank".
        r.category = i % 4 ? QLatin1String(words[(i / 8) % 8]) : QStringLiteral("工作");
        r.username = QStringLiteral("user%1@example.org").arg(i);
        // Twenty characters per secret; the bound `sizeof pool - 1` leaves out the string's
        // terminating NUL.
        for (int k = 0; k < 20; ++k)
            r.secret += QLatin1Char(pool[rng.bounded(int(sizeof pool - 1))]);
        r.url = QStringLiteral("https://%1.example.org/login").arg(QLatin1String(words[(i / 3) % 8]));
        // Every fifth record carries a line break, quotes and Chinese text, which makes the
        // encoders escape and the decoders unescape; the others have empty notes.
        r.notes = i % 5 ? QString() : QStringLiteral("recovery codes kept offline\n恢复码 \"离线\"");
        // Month and day are zero-padded to two digits, and the day stops at 28 so that it exists
        // in each month. For i = 13 this gives 2024-02-14.
        r.updated = QStringLiteral("2024-%1-%2T10:00:00Z").arg(1 + i % 12, 2, 10, QChar('0')).arg(1 + i % 28, 2, 10, QChar('0'));
        out.append(r);
    }
    return out;
}

// Makes each size once and hands out the same list afterwards, so ours and the Qt variant work on
// identical records, ids included. The reference stays valid when other sizes are added, because
// std::map does not move its elements. The cache has no lock: call it from one thread.
const QList<VaultRecord>& records(int n)
{
    static std::map<int, QList<VaultRecord>> cache;
    auto it = cache.find(n);
    if (it == cache.end())
        it = cache.emplace(n, makeRecords(n)).first;
    return it->second;
}

void BM_EncodeRecords(benchmark::State& state)
{
    const auto& list = records(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeRecords(list));
    // This extra encoding only measures the output size; it runs after the timed loop has ended.
    state.SetBytesProcessed(state.iterations() * encodeRecords(list).size());
}

void BM_EncodeRecordsQJson(benchmark::State& state)
{
    const auto& list = records(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(QtJsonRecords::encode(list));
    // The size comes from our encoder here too, so both throughput figures rest on the same byte
    // count.
    state.SetBytesProcessed(state.iterations() * encodeRecords(list).size());
}

void BM_DecodeRecords(benchmark::State& state)
{
    const QByteArray json = encodeRecords(records(int(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeRecords(json));
    state.SetBytesProcessed(state.iterations() * json.size());
}

void BM_DecodeRecordsQJson(benchmark::State& state)
{
    // Both decoders read text written by encodeRecords, so they differ only in the parsing.
    const QByteArray json = encodeRecords(records(int(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(QtJsonRecords::decode(json));
    state.SetBytesProcessed(state.iterations() * json.size());
}

// The sealed data of 10000 records: their JSON and the tag.
QByteArray sealedBytes() { return encodeRecords(records(10000)) + QByteArray(16, '\x5a'); }

void BM_Base64Encode(benchmark::State& state)
{
    const QByteArray bytes = sealedBytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(base64Encode(bytes));
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_Base64EncodeQt(benchmark::State& state)
{
    const QByteArray bytes = sealedBytes();
    // The widening to QString belongs to the timed work, since base64Encode also delivers a
    // QString.
    for (auto _ : state)
        benchmark::DoNotOptimize(QString::fromLatin1(bytes.toBase64()));
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_Base64Decode(benchmark::State& state)
{
    const QByteArray bytes = sealedBytes();
    const QString text = base64Encode(bytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(base64DecodeStrict(text));
    // Throughput counts the decoded bytes, not the Base64 characters, of which there are four for
    // every three bytes.
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_Base64DecodeQt(benchmark::State& state)
{
    const QByteArray bytes = sealedBytes();
    const QString text = base64Encode(bytes);
    for (auto _ : state) {
        // What a QByteArray-based reader would do: narrow the text, then decode.
        auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// Handing over a ready key is what keeps the derivation out of the seal and open timings.
const QByteArray kKey(32, '\x17');
const QByteArray kSalt(16, '\x29');
const QByteArray kNonce(12, '\x3c');

void BM_SealOpenWithKey(benchmark::State& state)
{
    const auto& list = records(int(state.range(0)));
    for (auto _ : state) {
        const VaultEnvelope e = VaultCrypto::sealWithKey(list, kKey, kSalt, kNonce);
        const QList<VaultRecord> back = VaultCrypto::openWithKey(e, kKey);
        benchmark::DoNotOptimize(back);
    }
}

void BM_SealWithKey(benchmark::State& state)
{
    const auto& list = records(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(VaultCrypto::sealWithKey(list, kKey, kSalt, kNonce));
}

// Seals once before the loop, so that only opening is timed.
void BM_OpenWithKey(benchmark::State& state)
{
    const VaultEnvelope e = VaultCrypto::sealWithKey(records(int(state.range(0))), kKey, kSalt, kNonce);
    for (auto _ : state)
        benchmark::DoNotOptimize(VaultCrypto::openWithKey(e, kKey));
}

// An odd count lets the reporter take a real middle sample: of 5, 9 and 6 ms it keeps 6, and one
// slow repetition does not shift the result.
constexpr int kRepetitions = 3;

// Each Arg becomes part of the reported name, as in "BM_EncodeRecords/1000". The summary in main
// looks up these exact names, so a size changed here must change there as well.
#define KR_SIZES Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)
BENCHMARK(BM_EncodeRecords)->KR_SIZES;
BENCHMARK(BM_EncodeRecordsQJson)->KR_SIZES;
BENCHMARK(BM_DecodeRecords)->KR_SIZES;
BENCHMARK(BM_DecodeRecordsQJson)->KR_SIZES;
// Without an Arg the name has no size suffix, and main looks it up bare.
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_Base64EncodeQt)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_Base64DecodeQt)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
// Sealing and opening alone appear only in the console table; the closing summary uses the
// combined benchmark.
BENCHMARK(BM_SealWithKey)->KR_SIZES;
BENCHMARK(BM_OpenWithKey)->KR_SIZES;
BENCHMARK(BM_SealOpenWithKey)->KR_SIZES;

// Console output as usual, plus the median CPU time of each benchmark and size.

} // namespace

int main(int argc, char** argv)
{
    // The figures mean nothing if the fast paths disagree with the Qt ones.
    const QByteArray json = encodeRecords(records(1000));
    // Checks that both encoders give identical bytes and that decoding returns the original
    // records. The comparison relies on records() returning the same cached list at each call.
    if (json != QtJsonRecords::encode(records(1000)) || decodeRecords(json) != records(1000)) {
        std::fprintf(stderr, "records JSON disagrees with QJsonDocument\n");
        return 1;
    }

    MedianTimesReporter reporter;
    if (!runInterleaved(argc, argv, reporter))
        return 1;

    std::printf("\nVault core, median CPU time of each (ours | QJsonDocument/QByteArray):\n");
    // A benchmark left out by a command-line filter has no samples, so ms() returns NaN and the
    // row still prints.
    for (const char* n : {"/1", "/1000", "/10000"}) {
        const std::string size = n;
        std::printf("  encode records%-7s: %8.3f ms | %8.3f ms\n", n, reporter.ms("BM_EncodeRecords" + size),
                    reporter.ms("BM_EncodeRecordsQJson" + size));
        std::printf("  decode records%-7s: %8.3f ms | %8.3f ms\n", n, reporter.ms("BM_DecodeRecords" + size),
                    reporter.ms("BM_DecodeRecordsQJson" + size));
    }
    std::printf("  Base64 encode, 10000 records' data: %8.3f ms | %8.3f ms\n", reporter.ms("BM_Base64Encode"),
                reporter.ms("BM_Base64EncodeQt"));
    std::printf("  Base64 decode, 10000 records' data: %8.3f ms | %8.3f ms\n", reporter.ms("BM_Base64Decode"),
                reporter.ms("BM_Base64DecodeQt"));
    for (const char* n : {"/1", "/1000", "/10000"})
        std::printf("  seal+open without key derivation%-7s: %8.3f ms\n", n,
                    reporter.ms(std::string("BM_SealOpenWithKey") + n));
    // The limit is strict, and NaN compares false, so the line also reads "NOT met" when this
    // benchmark was filtered out. The verdict is only printed; the exit code stays 0.
    const double sealOpen = reporter.ms("BM_SealOpenWithKey/10000");
    std::printf("seal+open of 10000 records without key derivation = %.2f ms (target < 30 ms): %s\n", sealOpen,
                sealOpen < 30 ? "met" : "NOT met");
    return 0;
}
