// View-model benchmarks.
//  - gui_gap: the longest interval between two ticks of a 1 ms timer on the GUI
//    thread while an unlock (key derivation + open) or a save (seal + upload to a
//    loopback gist provider) runs; the derivation and the cipher run on a worker,
//    so the gap should stay near the timer period (target: at most 16 ms).
//  - filteredRecords for a one-letter search over 10000 records: the records as a list of
//    maps, built on each call; the screens read the item model instead.
//  - one search keystroke over 10000 records (target: < 5 ms): the shown rows' model
//    follows the search text, alternating one letter and an empty search as typing and
//    Backspace do.
//  - seal + open of 10000 records without the key derivation (target: < 30 ms).
//    The cipher API derives its key inside seal() and open(), so the figure is
//    seal+open of 10000 records minus seal+open of one record, measured side by
//    side: both pay the same two 600000-iteration derivations, the one-record
//    cipher work is negligible. The directly measured derivation is printed too.
// The loopback provider runs on its own thread; everything the view model does on
// the GUI thread (parsing, list rows, the storage client's request building) counts.

#include "ConfigStore.h"
#include "BenchRecords.h"
#include "GistServer.h"
#include "VaultCrypto.h"
#include "GistStorage.h"
#include "VaultViewModel.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <memory>

namespace {

const QString kToken = QStringLiteral("tok-bench");
const QString kPw = QStringLiteral("bench password");

// Longest interval between ticks of a 1 ms timer while `work` runs in the event loop.
class GapMeter {
public:
    GapMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_maxGapNs = std::max(m_maxGapNs, now - m_last);
            m_last = now;
        });
    }
    void start()
    {
        m_maxGapNs = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    double stopMs()
    {
        m_timer.stop();
        // The interval from the last tick to the end counts too.
        m_maxGapNs = std::max(m_maxGapNs, m_clock.nsecsElapsed() - m_last);
        return m_maxGapNs / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_maxGapNs = 0;
};

// The loopback provider runs on a thread of its own, so that its parsing of 2 MB
// request bodies is not counted as a stall of the view model's GUI thread.
struct Provider {
    QThread thread;
    QObject context;
    GistServer* server = nullptr;

    explicit Provider(const QList<VaultRecord>& records)
    {
        const QString text = QString::fromUtf8(VaultCrypto::seal(records, kPw).toJson(true));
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
        ConfigStore::save(cfg);
    }
    ~Provider()
    {
        // Client connections first: the server must not be destroyed with sockets open.
        VaultStorage::network()->clearConnectionCache();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 100)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QMetaObject::invokeMethod(&context, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

std::unique_ptr<VaultViewModel> startedVm()
{
    VaultViewModel::Options o;
    o.autoInitialize = false;
    auto vm = std::make_unique<VaultViewModel>(std::move(o));
    QCoro::waitFor(vm->initialize());
    return vm;
}

void BM_GuiGapDuringUnlock(benchmark::State& state)
{
    Provider provider(benchRecords(int(state.range(0))));
    auto vm = startedVm();
    GapMeter meter;
    double worst = 0;
    for (auto _ : state) {
        vm->setPassword(kPw);
        meter.start();
        QCoro::waitFor(vm->unlockTask());
        worst = std::max(worst, meter.stopMs());
        if (vm->locked())
            state.SkipWithError("unlock failed");
        vm->lock();
    }
    state.counters["max_gap_ms"] = worst;
}

void BM_GuiGapDuringSave(benchmark::State& state)
{
    Provider provider(benchRecords(int(state.range(0))));
    auto vm = startedVm();
    vm->setPassword(kPw);
    QCoro::waitFor(vm->unlockTask());
    GapMeter meter;
    double worst = 0;
    int n = 0;
    for (auto _ : state) {
        VaultRecord r = VaultRecord::make();
        r.title = QStringLiteral("bench %1").arg(++n);
        meter.start();
        vm->saveRecord(r);
        while (vm->syncing())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        worst = std::max(worst, meter.stopMs());
        if (vm->status() != QStringLiteral("已同步"))
            state.SkipWithError("save failed");
    }
    state.counters["max_gap_ms"] = worst;
}

void BM_FilteredRecordsOneLetter(benchmark::State& state)
{
    Provider provider(benchRecords(int(state.range(0))));
    auto vm = startedVm();
    vm->setPassword(kPw);
    QCoro::waitFor(vm->unlockTask());
    vm->setSearch(QStringLiteral("a"));
    qsizetype shown = 0;
    for (auto _ : state) {
        const QVariantList rows = vm->filteredRecords();
        shown = rows.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = double(shown);
}

void BM_SearchKeystroke(benchmark::State& state)
{
    Provider provider(benchRecords(int(state.range(0))));
    auto vm = startedVm();
    vm->setPassword(kPw);
    QCoro::waitFor(vm->unlockTask());
    const QString texts[] = {QStringLiteral("a"), QString()};
    int i = 0;
    qsizetype shown = 0;
    for (auto _ : state) {
        vm->setSearch(texts[i++ % 2]);
        shown += vm->shownRecords()->count();
    }
    benchmark::DoNotOptimize(shown);
    state.counters["rows"] = double(vm->recordList().size());
}

void BM_SealOpen(benchmark::State& state)
{
    const QList<VaultRecord> records = benchRecords(int(state.range(0)));
    for (auto _ : state) {
        const VaultEnvelope e = VaultCrypto::seal(records, kPw);
        const QList<VaultRecord> back = VaultCrypto::open(e, kPw);
        benchmark::DoNotOptimize(back);
    }
}

void BM_DeriveKey(benchmark::State& state)
{
    const QByteArray salt(16, 's');
    for (auto _ : state)
        benchmark::DoNotOptimize(VaultCrypto::deriveKey(kPw, salt, VaultCrypto::kIterations));
}

} // namespace

BENCHMARK(BM_GuiGapDuringUnlock)->Arg(10)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiGapDuringSave)->Arg(10)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredRecordsOneLetter)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchKeystroke)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealOpen)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    // Local copies of the benchmark vaults stay out of the user's data folder.
    qputenv("XDG_DATA_HOME", (configHome.path() + QStringLiteral("/data")).toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
