// An import of 10000 rows beyond the key derivation (target: well under a second):
//  - each format's file read into records,
//  - the preview against a vault of 10000 other records and the records it saves,
//  - the whole vault (20000 records) sealed once with a key derived beforehand.

#include "ExportFormats.h"
#include "ImportFormats.h"
#include "ImportPlan.h"
#include "SecureRandom.h"
#include "VaultCrypto.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kRows = 10000;

QList<VaultRecord> makeRecords(int n, const QString& prefix)
{
    QList<VaultRecord> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        VaultRecord r = VaultRecord::make();
        r.title = QStringLiteral("%1 account %2").arg(prefix).arg(i);
        r.category = i % 3 ? QStringLiteral("工作/服务器") : QStringLiteral("个人");
        r.username = QStringLiteral("user%1@example.org").arg(i);
        r.secret = QStringLiteral("Pw,\"%1\"-x9!").arg(i);
        r.url = QStringLiteral("https://site%1.example.org/login").arg(i);
        r.notes = i % 5 ? QString() : QStringLiteral("line one\nline two, with comma");
        out.append(r);
    }
    return out;
}

QByteArray chromiumCsv(const QList<VaultRecord>& records)
{
    QByteArray out = "name,url,username,password,note\r\n";
    for (const VaultRecord& r : records) {
        auto q = [](const QString& s) { return '"' + QString(s).replace(u'"', QStringLiteral("\"\"")).toUtf8() + '"'; };
        out += q(r.title) + ',' + q(r.url) + ',' + q(r.username) + ',' + q(r.secret) + ',' + q(r.notes) + "\r\n";
    }
    return out;
}

void readFile(benchmark::State& state, const QByteArray& bytes)
{
    for (auto _ : state) {
        const Transfer::Parsed parsed = Transfer::parse(bytes, Transfer::Format::Auto);
        benchmark::DoNotOptimize(parsed.entries.size());
    }
}

void BM_ReadKeePassXcCsv(benchmark::State& state)
{
    readFile(state, Transfer::keepassxcCsv(makeRecords(kRows, QStringLiteral("in"))));
}
void BM_ReadKeePassXml(benchmark::State& state)
{
    readFile(state, Transfer::keepassXml(makeRecords(kRows, QStringLiteral("in"))));
}
void BM_ReadChromiumCsv(benchmark::State& state)
{
    readFile(state, chromiumCsv(makeRecords(kRows, QStringLiteral("in"))));
}

// The whole import as the panel and the terminal run it, after the unlock: read, preview,
// the records to save, the vault sealed once.
void BM_ImportWhole(benchmark::State& state)
{
    const QList<VaultRecord> vault = makeRecords(kRows, QStringLiteral("vault"));
    const QByteArray file = Transfer::keepassxcCsv(makeRecords(kRows, QStringLiteral("in")));
    const QByteArray salt = SecureRandom::bytes(VaultCrypto::kSaltLength);
    const QByteArray key = VaultCrypto::deriveKey(QStringLiteral("bench"), salt, VaultCrypto::kIterations);
    for (auto _ : state) {
        const Transfer::Parsed parsed = Transfer::parse(file, Transfer::Format::Auto);
        const Transfer::Plan plan = Transfer::plan(vault, parsed);
        QList<VaultRecord> all = vault;
        all += Transfer::changes(plan, false);
        const QByteArray sealed =
            VaultCrypto::sealWithKeyToJson(all, key, salt, SecureRandom::bytes(VaultCrypto::kNonceLength));
        benchmark::DoNotOptimize(sealed.size());
    }
}

} // namespace

BENCHMARK(BM_ReadKeePassXcCsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadKeePassXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChromiumCsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportWhole)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
