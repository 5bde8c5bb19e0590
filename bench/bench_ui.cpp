// Panel start-up and memory, measured on fresh processes of this program:
//  - first frame: from starting the process to the panel's first rendered frame
//    (application object, view model, QML screens, scene graph);
//  - resident memory with the panel shown after every screen has been visited.
// The parent runs the child modes below and reads their one result line.

#include "UiFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>

using namespace ui;

namespace {

// Path of this executable, which runChild starts again in a child mode. It is set in main before
// the benchmarks run and stays empty in the child processes, which do not read it.
QString self;

// Takes the number from a status line such as "VmRSS:   153600 kB": mid(6) drops the label,
// trimming and splitting at the space leave 153600. The result is -1 when the file cannot be
// opened or has no such line, as on systems without /proc.
qint64 residentKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Must run before QApplication is constructed, because Qt picks its platform plugin from the
// environment at that point. Without an X11 or Wayland display the child draws offscreen.
void prepareChild(QTemporaryDir& home)
{
    prepareProcess(home.path());
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// Child: show the panel as the program does and report once it has drawn.
int childFirstFrame(int argc, char** argv)
{
    QTemporaryDir home;
    prepareChild(home);
    QApplication app(argc, argv);
    applyPanelLook();
    VaultViewModel vm;
    Panel panel(&vm, Panel::Mode::Window);
    // A threaded render loop emits frameSwapped outside the GUI thread; with app as the context
    // object the lambda still runs in app's thread. More frames may arrive before the exit takes
    // effect, so the static flag keeps the report to one line.
    QObject::connect(&panel, &QQuickWindow::frameSwapped, &app, [] {
        static bool told = false;
        if (std::exchange(told, true))
            return;
        std::printf("frame\n");
        // Stdout is a pipe here and therefore buffered. Without the flush the line would reach the
        // parent only at exit, and the shutdown would be counted in the first-frame time.
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    panel.present();
    return app.exec();
}

// Child: unlock a vault of 50 records, visit every screen, report the resident size.
int childVisitAll(int argc, char** argv)
{
    QTemporaryDir home;
    prepareChild(home);
    QApplication app(argc, argv);
    applyPanelLook();
    GistServer server(GistServer::Mode::GitHub);
    server.setToken(kToken);
    if (!server.start())
        return 1;
    QList<VaultRecord> records;
    for (int i = 0; i < 50; ++i)
        records << makeRecord(QStringLiteral("记录 %1").arg(i), QStringLiteral("分类"), QStringLiteral("user%1").arg(i),
                              QStringLiteral("secret-%1").arg(i), QStringLiteral("https://example.com/%1").arg(i));
    const QString password = QStringLiteral("bench pass");
    seedEnvelope(server, sealText(records, password));
    {
        // The inner block destroys the harness, and with it the view model's side of the
        // connections, before the server declared outside it.
        PanelHarness h;
        VaultViewModel& vm = h.start(providerConfig(server));
        vm.setPassword(password);
        QCoro::waitFor(vm.unlockTask());
        settle(h.window());
        vm.setShowingCipher(true);
        settle(h.window());
        // Calling first() needs a non-empty list, so this step depends on the unlock above having
        // loaded the seeded records.
        vm.editRecord(vm.recordList().first().id);
        settle(h.window());
        vm.setShowingEditor(false);
        vm.setShowingSettings(true);
        settle(h.window());
        vm.settings()->setProvider(QStringLiteral("http"));
        settle(h.window());
        vm.settings()->setProvider(QStringLiteral("github"));
        vm.setShowingSettings(false);
        vm.lock();
        settle(h.window());
        // Locking was one of the visited states; unlocking again makes the figure describe a panel
        // with an open vault.
        vm.setPassword(password);
        QCoro::waitFor(vm.unlockTask());
        settle(h.window());
        QTest::qWait(200);
        std::printf("rss %lld\n", static_cast<long long>(residentKiB()));
        std::fflush(stdout);
        releaseConnections();
    }
    return 0;
}

// Starts one child and returns its first output line. The 60 s limit applies to each wait for
// output, not to the whole run.
QByteArray runChild(const char* mode, qint64* elapsedNs)
{
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(self, {QString::fromLatin1(mode)});
    QByteArray out;
    while (p.waitForReadyRead(60000)) {
        out += p.readAllStandardOutput();
        if (out.contains('\n'))
            break;
    }
    // Read before waiting for the exit, so the time ends when the line arrives and leaves out the
    // child's shutdown.
    if (elapsedNs)
        *elapsedNs = t.nsecsElapsed();
    p.waitForFinished(60000);
    return out.left(out.indexOf('\n')).trimmed();
}

void BM_PanelFirstFrame(benchmark::State& state)
{
    for (auto _ : state) {
        qint64 ns = 0;
        const QByteArray line = runChild("--child-first-frame", &ns);
        if (line != "frame") {
            state.SkipWithError("child drew no frame");
            return;
        }
        // Manual time is in seconds: 250000000 ns is reported as 0.25. The loop's own wall time
        // would also contain the child's exit.
        state.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
}
BENCHMARK(BM_PanelFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PanelResidentAfterEveryScreen(benchmark::State& state)
{
    qint64 kib = -1;
    // Later iterations overwrite kib, so the counter shows the last child's size: 153600 KiB
    // becomes 150 MiB.
    for (auto _ : state) {
        const QByteArray line = runChild("--child-visit-all", nullptr);
        if (!line.startsWith("rss ")) {
            state.SkipWithError("child reported no size");
            return;
        }
        kib = line.mid(4).toLongLong();
    }
    state.counters["rss_MiB"] = static_cast<double>(kib) / 1024.0;
}
BENCHMARK(BM_PanelResidentAfterEveryScreen)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // The child modes branch off before the QCoreApplication below exists, since a process may
    // hold only one application object and each child creates its own QApplication.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--child-first-frame") == 0)
            return childFirstFrame(argc, argv);
        if (qstrcmp(argv[i], "--child-visit-all") == 0)
            return childVisitAll(argc, argv);
    }
    // Qt sees only the program name, which leaves argc and the benchmark options untouched for
    // benchmark::Initialize. The application object has to exist before applicationFilePath is
    // called.
    int qargc = 1;
    QCoreApplication app(qargc, argv);
    self = QCoreApplication::applicationFilePath();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
