// The terminal program as a user meets it: whole processes, from the start to the exit
// (loading included), each repeated and reported as the median of its repetitions.
//  - `kestrune --version` (target: 15 ms);
//  - `kestrune --selftest` against three OpenSSL PBKDF2-HMAC-SHA256 runs of 600000
//    iterations (three `openssl kdf` processes), run in turn; the ratio is taken pair by
//    pair (target: 0.4);
//  - `kestrune list` at 1 and 10000 records: reads the settings, fetches the envelope from
//    a loopback gist provider, derives the key once, opens the vault and prints every row
//    (target at 10000: 350 ms; and under 200 ms beyond one key derivation, measured beside).
// Each process's CPU time (user + system, from the system's accounting) is beside its
// wall time: a loaded machine disturbs it less. KR_BINARY names another build's program.
// Beside them, the decoding of the gist answer that carries the 10000 records.

#include "BenchRecords.h"
#include "GistServer.h"
#include "StorageConfig.h"
#include "VaultCrypto.h"
#include "GistStorage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const QString kToken = QStringLiteral("tok-bench-cli");
const QString kPw = QStringLiteral("bench password");
constexpr int kRepetitions = 11;

// Every measured repetition, by name, for the closing medians.
std::map<std::string, std::vector<double>> g_samples;

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double medianOf(const std::string& name)
{
    const auto it = g_samples.find(name);
    return it == g_samples.end() ? -1 : median(it->second);
}

std::string program()
{
    const QByteArray chosen = qgetenv("KR_BINARY");
    return chosen.isEmpty() ? std::string(KR_BINARY_PATH) : chosen.toStdString();
}

struct Run {
    bool ok = false;
    double wall = 0; // seconds
    double cpu = 0;  // seconds, user + system of the child
};

// Runs `argv` to its end with empty standard input, its standard output read through a
// pipe as a terminal would take it, standard error dropped. Variables in `extraEnv`
// ("NAME=value") replace those of this process.
Run runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {})
{
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                          [&](const std::string& x) { return x.compare(0, name.size() + 1, name + "=") == 0; });
        if (!replaced)
            envText.push_back(entry);
    }
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = argv;
    std::vector<char*> args;
    for (std::string& a : argText)
        args.push_back(a.data());
    args.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return {};
    }
    char buffer[65536];
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return {};
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// One repetition of a whole-process benchmark: wall time as the iteration's time, CPU
// time as a counter, both kept for the closing medians.
void record(benchmark::State& state, const std::string& name, const Run& run)
{
    state.SetIterationTime(run.wall);
    state.counters["cpu_ms"] = run.cpu * 1e3;
    g_samples[name].push_back(run.wall);
    g_samples[name + "-cpu"].push_back(run.cpu);
}

void BM_version(benchmark::State& state)
{
    // The first start after a build reads the files from disk; users meet the warm case.
    runProcess({program(), "--version"});
    for (auto _ : state) {
        const Run run = runProcess({program(), "--version"});
        if (!run.ok) {
            state.SkipWithError("kestrune --version failed");
            return;
        }
        record(state, "version", run);
    }
}

const std::vector<std::string>& opensslPbkdf2()
{
    static const std::vector<std::string> argv {"openssl", "kdf", "-keylen", "32",
                                                "-kdfopt", "digest:SHA256",
                                                "-kdfopt", "pass:pale minnow quilt ladderwork",
                                                "-kdfopt", "hexsalt:9c114207ee3a58610db47f25c89316aa",
                                                "-kdfopt", "iter:600000", "PBKDF2"};
    return argv;
}

// The self test and its yardstick in turn, so that both meet the same load.
void BM_selftest_against_openssl(benchmark::State& state)
{
    runProcess({program(), "--selftest"});
    for (auto _ : state) {
        const Run ours = runProcess({program(), "--selftest"});
        Run three;
        three.ok = true;
        for (int i = 0; i < 3; ++i) {
            const Run one = runProcess(opensslPbkdf2());
            three.ok = three.ok && one.ok;
            three.wall += one.wall;
            three.cpu += one.cpu;
        }
        if (!ours.ok || !three.ok) {
            state.SkipWithError(ours.ok ? "openssl kdf failed" : "kestrune --selftest failed");
            return;
        }
        record(state, "selftest", ours);
        g_samples["openssl-x3"].push_back(three.wall);
        g_samples["openssl-x3-cpu"].push_back(three.cpu);
        g_samples["selftest/openssl"].push_back(ours.wall / three.wall);
        g_samples["selftest/openssl-cpu"].push_back(ours.cpu / three.cpu);
        state.counters["openssl_x3_ms"] = three.wall * 1e3;
        state.counters["ratio"] = ours.wall / three.wall;
    }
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

    Run listOnce() const
    {
        return runProcess({program(), "list", "--password-file", passwordFile.toStdString()},
                          {"HOME=" + home.path().toStdString(),
                           "XDG_CONFIG_HOME=" + home.filePath(QStringLiteral("config")).toStdString(),
                           "XDG_DATA_HOME=" + home.filePath(QStringLiteral("data")).toStdString()});
    }
};

// One setup per vault size for all its repetitions, made by the first.
std::map<int64_t, std::unique_ptr<Setup>> g_setups;

void BM_cli_list(benchmark::State& state)
{
    std::unique_ptr<Setup>& setup = g_setups[state.range(0)];
    if (!setup) {
        setup = std::make_unique<Setup>(int(state.range(0)));
        // One untimed run writes the local copy, as on every machine after its first command.
        if (!setup->listOnce().ok) {
            state.SkipWithError("kestrune list failed");
            return;
        }
    }
    for (auto _ : state) {
        const Run run = setup->listOnce();
        if (!run.ok) {
            state.SkipWithError("kestrune list failed");
            return;
        }
        record(state, "list/" + std::to_string(state.range(0)), run);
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
        g_samples["derive"].push_back(s);
        g_samples["derive-cpu"].push_back(double(std::clock() - cpuBefore) / CLOCKS_PER_SEC);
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

// Whole processes: one run per repetition, the median of the repetitions reported.
#define KR_WHOLE_PROCESS(reps) \
    UseManualTime()->Iterations(1)->Repetitions(reps)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)

BENCHMARK(BM_gist_answer)->Arg(10000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gist_answer_qjson)->Arg(10000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_version)->KR_WHOLE_PROCESS(3 * kRepetitions);
BENCHMARK(BM_selftest_against_openssl)->KR_WHOLE_PROCESS(kRepetitions);
BENCHMARK(BM_derive_key)->KR_WHOLE_PROCESS(kRepetitions);
BENCHMARK(BM_cli_list)->Arg(1)->Arg(10000)->KR_WHOLE_PROCESS(kRepetitions);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_setups.clear();

    std::printf("\nWhole processes, medians (wall; CPU = user + system) of %s:\n", program().c_str());
    auto line = [](const char* what, const std::string& name, const char* target) {
        if (medianOf(name) < 0)
            return;
        std::printf("  %-34s %8.1f ms   CPU %8.1f ms   %s\n", what, medianOf(name) * 1e3,
                    medianOf(name + "-cpu") * 1e3, target);
    };
    line("kestrune --version", "version", "(target <= 15 ms)");
    line("kestrune --selftest", "selftest", "");
    line("three openssl kdf PBKDF2 runs", "openssl-x3", "");
    if (medianOf("selftest/openssl") >= 0)
        std::printf("  %-34s %8.2f      CPU %8.2f      (target <= 0.40)\n", "--selftest / three OpenSSL runs",
                    medianOf("selftest/openssl"), medianOf("selftest/openssl-cpu"));
    line("kestrune list, 1 record", "list/1", "");
    line("kestrune list, 10000 records", "list/10000", "(target <= 350 ms)");
    line("one key derivation (in process)", "derive", "");
    if (medianOf("list/10000") >= 0 && medianOf("derive") >= 0)
        std::printf("  %-34s %8.1f ms   CPU %8.1f ms   (target < 200 ms)\n", "list of 10000 beyond one derivation",
                    (medianOf("list/10000") - medianOf("derive")) * 1e3,
                    (medianOf("list/10000-cpu") - medianOf("derive-cpu")) * 1e3);
    return 0;
}
