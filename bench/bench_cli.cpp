// `kestrune list` as a user runs it: a whole process that reads the settings, fetches
// the envelope from a loopback gist provider, derives the key once, opens the vault
// and prints every row. Measured at 1 and 10000 records beside one key derivation;
// the closing line gives list(10000) minus one derivation (target: under 200 ms).
// Wall time, fastest of the repetitions, and the child's own CPU time (user + system),
// which a loaded machine disturbs less; the provider runs on its own thread.
// Beside them, the decoding of the gist answer that carries the 10000 records.

#include "BenchRecords.h"
#include "GistServer.h"
#include "StorageConfig.h"
#include "VaultCrypto.h"
#include "VaultStorage.h"
#include "VaultViewModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const QString kToken = QStringLiteral("tok-bench-cli");
const QString kPw = QStringLiteral("bench password");

std::map<std::string, double> g_best;

void keepBest(const std::string& name, double seconds)
{
    auto [it, inserted] = g_best.emplace(name, seconds);
    if (!inserted)
        it->second = std::min(it->second, seconds);
}

// One machine with a vault of `n` records at its own loopback provider.
struct Setup {
    QTemporaryDir home;
    QThread thread;
    QObject context;
    GistServer* server = nullptr;
    QString passwordFile;

    explicit Setup(int n)
    {
        const QString text = QString::fromUtf8(VaultCrypto::seal(benchRecords(n), kPw).toJson(true));
        context.moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(&context, [this, text] {
            server = new GistServer(GistServer::Mode::GitHub);
            server->setToken(kToken);
            server->start();
            server->addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                            {{VaultStorage::fileName(QStringLiteral("default")), text}});
        }, Qt::BlockingQueuedConnection);

        StorageConfig cfg;
        cfg.provider = QStringLiteral("github");
        cfg.github.api = server->baseUrl();
        cfg.github.token = kToken;
        QDir().mkpath(home.filePath(QStringLiteral("config/Kestrune")));
        writePrivate(home.filePath(QStringLiteral("config/Kestrune/config.json")),
                     QJsonDocument(cfg.toJson()).toJson(QJsonDocument::Compact));
        passwordFile = home.filePath(QStringLiteral("pw"));
        writePrivate(passwordFile, kPw.toUtf8() + '\n');
    }
    ~Setup()
    {
        QMetaObject::invokeMethod(&context, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    static void writePrivate(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
        f.close();
        ::chmod(QFile::encodeName(path).constData(), 0600);
    }

    static double childCpuSeconds()
    {
        struct rusage u;
        getrusage(RUSAGE_CHILDREN, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }

    // Wall seconds of one `kestrune list`, its CPU seconds in `cpu`; negative when it failed.
    double listOnce(double* cpu = nullptr) const
    {
        const double cpuBefore = childCpuSeconds();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        QProcess proc;
        proc.setProcessEnvironment(env);
        QElapsedTimer t;
        t.start();
        proc.start(QStringLiteral(KR_BINARY_PATH), {QStringLiteral("list"), QStringLiteral("--password-file"), passwordFile});
        proc.closeWriteChannel();
        if (!proc.waitForFinished(120000) || proc.exitCode() != 0)
            return -1;
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        if (cpu)
            *cpu = childCpuSeconds() - cpuBefore;
        proc.readAllStandardOutput();
        return seconds;
    }
};

void BM_cli_list(benchmark::State& state)
{
    Setup setup(int(state.range(0)));
    // One untimed run writes the local copy, as on every machine after its first command.
    if (setup.listOnce() < 0) {
        state.SkipWithError("kestrune list failed");
        return;
    }
    for (auto _ : state) {
        double cpu = 0;
        const double s = setup.listOnce(&cpu);
        if (s < 0) {
            state.SkipWithError("kestrune list failed");
            return;
        }
        state.SetIterationTime(s);
        keepBest("list/" + std::to_string(state.range(0)), s);
        keepBest("list-cpu/" + std::to_string(state.range(0)), cpu);
    }
}

void BM_derive_key(benchmark::State& state)
{
    const QByteArray salt(16, '\x5a');
    for (auto _ : state) {
        const std::clock_t cpuBefore = std::clock();
        QElapsedTimer t;
        t.start();
        benchmark::DoNotOptimize(VaultCrypto::deriveKey(kPw, salt, VaultCrypto::kIterations));
        const double s = double(t.nsecsElapsed()) / 1e9;
        state.SetIterationTime(s);
        keepBest("derive", s);
        keepBest("derive-cpu", double(std::clock() - cpuBefore) / CLOCKS_PER_SEC);
    }
}

// The single-gist answer that carries a vault of `n` records, decoded as the program
// does and, beside it, through a QJsonDocument of the whole body.
QByteArray gistAnswer(int n)
{
    const QString name = VaultStorage::fileName(QStringLiteral("default"));
    const QString content = QString::fromUtf8(VaultCrypto::seal(benchRecords(n), kPw).toJson(true));
    const QJsonObject file {{QStringLiteral("filename"), name},
                            {QStringLiteral("type"), QStringLiteral("application/json")},
                            {QStringLiteral("size"), content.size()},
                            {QStringLiteral("truncated"), false},
                            {QStringLiteral("raw_url"), QStringLiteral("http://127.0.0.1/raw/1/") + name},
                            {QStringLiteral("content"), content}};
    const QJsonObject answer {
        {QStringLiteral("id"), QStringLiteral("aa5a315d61ae9438b18d")},
        {QStringLiteral("description"), VaultStorage::vaultTag(QStringLiteral("default"))},
        {QStringLiteral("files"), QJsonObject {{name, file}}},
        {QStringLiteral("history"), QJsonArray {QJsonObject {{QStringLiteral("version"), QStringLiteral("57a7f021a713b1c5a6a199b54cc514735d2d462f")}}}},
        {QStringLiteral("updated_at"), QStringLiteral("2024-01-02T00:00:00Z")}};
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

void BM_gist_answer(benchmark::State& state)
{
    const QByteArray body = gistAnswer(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(VaultStorage::decodeGist(body));
    state.SetBytesProcessed(state.iterations() * body.size());
}

void BM_gist_answer_qjson(benchmark::State& state)
{
    const QByteArray body = gistAnswer(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Gist::fromJson(QJsonDocument::fromJson(body).object()));
    state.SetBytesProcessed(state.iterations() * body.size());
}

BENCHMARK(BM_gist_answer)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gist_answer_qjson)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_derive_key)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cli_list)->Arg(1)->Arg(10000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_best.count("list/10000") && g_best.count("derive")) {
        const double beyond = g_best["list/10000"] - g_best["derive"];
        std::printf("kestrune list, 10000 records: %.1f ms fastest; one key derivation %.1f ms; "
                    "beyond it %.1f ms (target < 200 ms)\n",
                    g_best["list/10000"] * 1e3, g_best["derive"] * 1e3, beyond * 1e3);
        std::printf("CPU time: list of 10000 records %.1f ms, one key derivation %.1f ms, beyond it %.1f ms\n",
                    g_best["list-cpu/10000"] * 1e3, g_best["derive-cpu"] * 1e3,
                    (g_best["list-cpu/10000"] - g_best["derive-cpu"]) * 1e3);
        if (g_best.count("list/1"))
            std::printf("kestrune list, 1 record: %.1f ms fastest, CPU %.1f ms\n", g_best["list/1"] * 1e3,
                        g_best["list-cpu/1"] * 1e3);
    }
    return 0;
}
