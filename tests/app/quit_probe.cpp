// A panel's view model and the program's quit handling, without the screens: unlocks the
// vault at the API root given as the first argument (data folder second), then on a
// line from stdin saves a record and prints "saved". SIGTERM or SIGINT then quits the
// way the program does; the last line says whether the write had landed.
#include "QuitHandling.h"
#include "VaultViewModel.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>

namespace {

QCoro::Task<> start(VaultViewModel& vm, QString title)
{
    co_await vm.loadEnvelope();
    vm.setPassword(QStringLiteral("correct horse"));
    vm.setConfirm(QStringLiteral("correct horse"));
    co_await vm.unlockTask();
    std::printf(vm.locked() ? "failed %s\n" : "unlocked\n", qPrintable(vm.errorMessage()));
    std::fflush(stdout);
    // Blocks the event loop on purpose: nothing moves until the test says so.
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        co_return;
    VaultRecord r = VaultRecord::make();
    r.title = title;
    vm.saveRecord(r);
    std::printf("saved\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 4)
        return 2;
    VaultViewModel::Options o;
    o.autoInitialize = false;
    o.dataDir = QString::fromLocal8Bit(argv[2]);
    VaultViewModel vm(std::move(o));
    StorageConfig cfg;
    cfg.provider = QStringLiteral("github");
    cfg.github.api = QString::fromLocal8Bit(argv[1]);
    cfg.github.token = QStringLiteral("tok-test");
    vm.setConfig(cfg);
    quitOnTerminationSignals(app);
    auto task = start(vm, QString::fromLocal8Bit(argv[3]));
    const int status = app.exec();
    const bool idle = waitForRunningWrite(vm, kQuitWaitMs);
    std::printf(idle ? "idle %s\n" : "gave up %s\n", qPrintable(vm.syncState()));
    std::fflush(stdout);
    return status;
}
