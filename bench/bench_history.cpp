// The first page of the vault's history at the loopback gist service, for a gist with 3
// and with 3000 revisions: one request either way, never the whole history (target: the
// first page of a 3000-revision gist under 50 ms; what grows with the history is the
// stand-in's own bookkeeping, not the request).

#include "GistServer.h"
#include "GistStorage.h"
#include "VaultHistory.h"
#include "VaultStorage.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

namespace {

struct Served {
    std::unique_ptr<GistServer> server;
    QString id;
};

Served& served(int revisions)
{
    static std::map<int, Served> all;
    Served& s = all[revisions];
    if (!s.server) {
        s.server = std::make_unique<GistServer>();
        s.server->setToken(QStringLiteral("tok"));
        s.server->start();
        const QString file = VaultStorage::fileName(QStringLiteral("default"));
        s.id = s.server->addGist(VaultStorage::vaultTag(QStringLiteral("default")), {{file, QStringLiteral("0")}});
        for (int i = 1; i < revisions; ++i)
            s.server->editFile(s.id, file, QString::number(i));
    }
    return s;
}

void BM_FirstPage(benchmark::State& state)
{
    Served& s = served(int(state.range(0)));
    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github.api = s.server->baseUrl();
    cfg.github.token = QStringLiteral("tok");
    for (auto _ : state) {
        const VaultHistory::VersionPage page = QCoro::waitFor(VaultHistory::listVersions(cfg, s.id, 1, 10));
        if (page.versions.size() != qMin<qsizetype>(10, state.range(0)))
            state.SkipWithError("wrong page");
    }
}

} // namespace

BENCHMARK(BM_FirstPage)->Arg(3)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
