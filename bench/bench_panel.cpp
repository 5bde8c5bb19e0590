// The panel with large vaults in a real X window (a private Xvfb server, drawn the way a
// desktop without a GPU draws it), for each scene graph backend and record count:
//  - panel_start_ms: the panel constructed (view model already started) and shown, to its
//    first frame on screen;
//  - unlock_ms: the unlock button clicked to the first frame that shows the list;
//    kdf_ms is the key derivation alone, beyond_kdf_ms the rest; unlock_open_ms is the part
//    until the view model reports the vault open, unlock_screen_ms the rest (main screen, list);
//    unlock_gap_max_ms is the longest the window went without a frame from the click to the
//    list (frames are asked for 60 times a second meanwhile, as the busy indicator does), and
//    unlock_frames how many it drew on the way;
//  - search_ms: one keystroke in the search field to the frame showing the new list (median);
//  - scroll_max_ms: the longest frame while the list is scrolled end to end, by page
//    jumps as a dragged scroll bar makes them and by small wheel-like steps;
//  - rss_MiB, pss_MiB: /proc/self/smaps_rollup with the panel shown after the unlock.
// The envelope sits at a loopback provider and is read at start-up, before any timing:
// the network plays no part in the figures. Each case runs in a fresh child process.

#include "PasswordGenerator.h"
#include "UiFixture.h"
#include "Rendering.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>

using namespace ui;

namespace {

const QString kPw = QStringLiteral("bench password");
// A child that draws nothing for this long reports a time-out instead of figures.
constexpr int kChildDeadlineMs = 120000;

QString self;
QString display;
QString envelopeDir;

QList<VaultRecord> makeRecords(int n)
{
    static const char* words[] = {"mail", "bank", "forum", "shop", "cloud", "git", "vpn", "wiki"};
    QList<VaultRecord> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        VaultRecord r = VaultRecord::make();
        r.title = QStringLiteral("%1 account %2").arg(QLatin1String(words[i % 8])).arg(i);
        r.category = QLatin1String(words[(i / 8) % 8]);
        r.username = QStringLiteral("user%1@example.org").arg(i);
        r.secret = PasswordGenerator::generate();
        r.url = i % 4 ? QStringLiteral("https://%1.example.org/login").arg(QLatin1String(words[(i / 3) % 8])) : QString();
        r.notes = i % 5 ? QString() : QStringLiteral("recovery codes kept offline");
        r.updated = QStringLiteral("2024-%1-%2T10:00:00Z").arg(1 + i % 12, 2, 10, QChar('0')).arg(1 + i % 28, 2, 10, QChar('0'));
        out.append(r);
    }
    return out;
}

QString envelopePath(int n)
{
    return QDir(envelopeDir).filePath(QStringLiteral("vault-%1.json").arg(n));
}

std::map<QByteArray, qint64> smapsRollup()
{
    std::map<QByteArray, qint64> out;
    QFile f(QStringLiteral("/proc/self/smaps_rollup"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            out[line.left(colon)] = line.mid(colon + 1).trimmed().split(' ').first().toLongLong();
    }
    return out;
}

// Times from a change made on the GUI thread to the end of the first frame that shows it.
// The change is marked ready after the frame's polish (afterAnimating, GUI thread); the
// next synchronisation takes it into the scene, and that frame's swap ends the interval.
// Works for the basic and the threaded render loop alike.
class FrameClock : public QObject {
public:
    explicit FrameClock(QQuickWindow* w)
    {
        m_clock.start();
        connect(w, &QQuickWindow::afterAnimating, this, [this] {
            if (m_pending && (!m_condition || m_condition()))
                m_ready.store(true);
        }, Qt::DirectConnection);
        connect(w, &QQuickWindow::beforeSynchronizing, this, [this] {
            if (m_ready.load())
                m_armed.store(true);
        }, Qt::DirectConnection);
        connect(w, &QQuickWindow::frameSwapped, this, [this] {
            if (m_doneNs.load() >= 0)
                return;
            const qint64 now = m_clock.nsecsElapsed();
            // Swapped on the render thread: the gaps are its own to keep.
            m_maxGapNs.store(std::max(m_maxGapNs.load(), now - m_lastSwapNs.load()));
            m_lastSwapNs.store(now);
            m_frames.fetch_add(1);
            if (m_armed.load())
                m_doneNs.store(now);
        }, Qt::DirectConnection);
    }

    // Runs `change`, then waits for the frame that shows it (and, if given, satisfies
    // `condition`). Milliseconds, or a negative number when no such frame came in time.
    double measure(QQuickWindow* w, const std::function<void()>& change,
                   std::function<bool()> condition = {}, int timeoutMs = kChildDeadlineMs)
    {
        m_condition = std::move(condition);
        m_ready.store(false);
        m_armed.store(false);
        m_doneNs.store(-1);
        const qint64 start = m_clock.nsecsElapsed();
        m_lastSwapNs.store(start);
        m_maxGapNs.store(0);
        m_frames.store(0);
        m_pending = true;
        change();
        w->update();
        QElapsedTimer wait;
        wait.start();
        qint64 lastNudge = 0;
        while (m_doneNs.load() < 0 && wait.elapsed() < timeoutMs) {
            // While a condition is awaited (the unlock runs on a worker), frames come at most
            // 60 times a second, as the busy indicator's animation would ask for them: drawing
            // flat out would take the cores the worker needs.
            if (m_condition && !m_ready.load() && wait.elapsed() - lastNudge >= 16) {
                lastNudge = wait.elapsed();
                w->update();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        m_pending = false;
        m_condition = {};
        const qint64 done = m_doneNs.load();
        return done < 0 ? -1.0 : double(done - start) / 1e6;
    }

    // Of the last measure(): the longest time without a frame, from the change to the frame
    // that showed it, in milliseconds; and the frames drawn in that time.
    double longestGapMs() const { return double(m_maxGapNs.load()) / 1e6; }
    int frames() const { return m_frames.load(); }

private:
    QElapsedTimer m_clock;
    bool m_pending = false;
    std::function<bool()> m_condition;
    std::atomic<bool> m_ready {false};
    std::atomic<bool> m_armed {false};
    std::atomic<qint64> m_doneNs {-1};
    std::atomic<qint64> m_lastSwapNs {0};
    std::atomic<qint64> m_maxGapNs {0};
    std::atomic<int> m_frames {0};
};

double median(QList<double> v)
{
    if (v.isEmpty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const char* key, double value)
{
    std::printf("%s %.3f\n", key, value);
    std::fflush(stdout);
}

// Child: writes the sealed envelope of `n` records to `path`.
int childSeal(int n, const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return 1;
    f.write(VaultCrypto::seal(makeRecords(n), kPw).toJson(true));
    return 0;
}

// Child: one vault in one panel, every figure printed as "key value"; "end" closes.
int childMeasure(int argc, char** argv, int n, const QString& backend, const QString& path)
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    QDir(home.path()).mkdir(QStringLiteral("run"));
    QFile::setPermissions(home.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("run")).toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (backend == QLatin1String("software"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    else if (backend == QLatin1String("opengl"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    else
        std::printf("chosen %s\n", qPrintable(chooseSceneGraphBackend()));
    QApplication app(argc, argv);
    applyPanelLook();

    // Key derivation alone, as the unlock does it (median of three).
    {
        const QByteArray salt(16, 's');
        double times[3];
        for (double& ms : times) {
            QElapsedTimer t;
            t.start();
            benchmark::DoNotOptimize(VaultCrypto::deriveKey(kPw, salt, VaultCrypto::kIterations));
            ms = t.nsecsElapsed() / 1e6;
        }
        std::sort(std::begin(times), std::end(times));
        report("kdf_ms", times[1]);
    }

    auto server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
    server->setToken(kToken);
    if (!server->start())
        return 1;
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return 1;
        seedEnvelope(*server, QString::fromUtf8(f.readAll()));
    }
    ConfigStore::save(providerConfig(*server));

    PanelHarness h;
    // A data folder of its own: each run's first unlock stores the base, as on a new machine.
    h.vm = startViewModel(h.bio, h.dialogs, 30000, h.data->path());
    VaultViewModel& vm = *h.vm;
    if (!vm.hasEnvelope())
        return 1;
    // The provider's copy is not the program's: gone before anything is measured.
    releaseConnections();
    server.reset();

    QElapsedTimer startClock;
    startClock.start();
    h.panel = std::make_unique<Panel>(&vm, Panel::Mode::Window);
    const double constructMs = startClock.nsecsElapsed() / 1e6;
    QQuickWindow* w = h.window();
    FrameClock clock(w);
    report("panel_start_ms", constructMs + clock.measure(w, [&] { h.panel->show(); }));
    if (!QTest::qWaitForWindowExposed(w))
        return 1;
    settle(w);

    // The unlock button, clicked as a user would.
    QQuickItem* list = nullptr;
    auto listShown = [&] {
        if (vm.locked())
            return false;
        if (!list)
            list = item(w, QStringLiteral("recordList"));
        return list && list->property("count").toInt() == n && !findVisible(w, QStringLiteral("recordRow")).isEmpty();
    };
    QQuickItem* field = item(w, QStringLiteral("passwordField"));
    QQuickItem* button = item(w, QStringLiteral("unlockButton"));
    if (!field || !button)
        return 1;
    field->forceActiveFocus();
    keyText(w, kPw);
    settle(w);
    const QPoint at = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
    QElapsedTimer sinceClick;
    double openedMs = -1;
    const auto opened = QObject::connect(&vm, &VaultViewModel::lockedChanged, &vm, [&] {
        if (!vm.locked() && openedMs < 0)
            openedMs = sinceClick.nsecsElapsed() / 1e6;
    });
    const double unlockMs = clock.measure(w, [&] {
        sinceClick.start();
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
    }, listShown);
    QObject::disconnect(opened);
    report("unlock_ms", unlockMs);
    // The split: the vault opened (derivation, decryption, rows; on a worker), then the screen.
    report("unlock_open_ms", openedMs);
    report("unlock_screen_ms", unlockMs < 0 || openedMs < 0 ? -1 : unlockMs - openedMs);
    report("unlock_gap_max_ms", unlockMs < 0 ? -1 : clock.longestGapMs());
    report("unlock_frames", clock.frames());
    if (unlockMs < 0) {
        std::printf("end\n");
        std::fflush(stdout);
        return 0;
    }

    // Memory with the panel shown, once the frames after the unlock have settled.
    QTest::qWait(500);
    const auto mem = smapsRollup();
    report("rss_MiB", mem.count("Rss") ? mem.at("Rss") / 1024.0 : -1);
    report("pss_MiB", mem.count("Pss") ? mem.at("Pss") / 1024.0 : -1);

    // One keystroke at a time into the search field: a letter narrows, Backspace widens.
    QQuickItem* search = item(w, QStringLiteral("searchField"));
    if (!search)
        return 1;
    search->forceActiveFocus();
    settle(w);
    QList<double> keystrokes;
    for (const QString& letter : {QStringLiteral("m"), QStringLiteral("b"), QStringLiteral("9"), QStringLiteral("u"),
                                  QStringLiteral("w"), QStringLiteral("3")}) {
        keystrokes << clock.measure(w, [&] { keyText(w, letter); });
        settle(w);
        keystrokes << clock.measure(w, [&] { QTest::keyClick(w, Qt::Key_Backspace); });
        settle(w);
    }
    if (vm.search() != QString() || list->property("count").toInt() != n)
        return 1;
    report("search_ms", median(keystrokes));
    report("search_max_ms", *std::max_element(keystrokes.cbegin(), keystrokes.cend()));

    // Scrolling end to end: page jumps (a dragged scroll bar), then wheel-like steps.
    list->forceActiveFocus();
    double worst = 0;
    int frames = 0;
    auto scrollTo = [&](double fraction) {
        const double top = list->property("originY").toDouble();
        const double span = list->property("contentHeight").toDouble() - list->height();
        worst = std::max(worst, clock.measure(w, [&] { list->setProperty("contentY", top + fraction * std::max(0.0, span)); }));
        ++frames;
    };
    constexpr int kJumps = 200;
    for (int i = 1; i <= kJumps; ++i)
        scrollTo(double(i) / kJumps);
    worst = std::max(worst, clock.measure(w, [&] { QMetaObject::invokeMethod(list, "positionViewAtEnd"); }));
    for (int i = 0; i < 100; ++i) {
        worst = std::max(worst, clock.measure(w, [&] {
            list->setProperty("contentY", list->property("contentY").toDouble() - 40);
        }));
        ++frames;
    }
    worst = std::max(worst, clock.measure(w, [&] { QMetaObject::invokeMethod(list, "positionViewAtBeginning"); }));
    report("scroll_frames", frames);
    report("scroll_max_ms", worst);

    std::printf("end\n");
    std::fflush(stdout);
    h.panel.reset();
    h.vm.reset();
    return 0;
}

// ---- parent ----

// A private X server for the children, as a desktop without a GPU has.
class Xvfb {
public:
    bool start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return false;
        m_proc.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                             QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-dpi"),
                                             QStringLiteral("96"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QByteArray out;
        while (!out.contains('\n') && m_proc.waitForReadyRead(10000))
            out += m_proc.readAllStandardOutput();
        const QByteArray number = out.trimmed();
        if (number.isEmpty())
            return false;
        display = QStringLiteral(":") + QString::fromLatin1(number);
        return true;
    }
    ~Xvfb()
    {
        m_proc.terminate();
        m_proc.waitForFinished(5000);
    }

private:
    QProcess m_proc;
};

std::map<QByteArray, double> runChild(const QStringList& args, bool* timedOut)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(self, args);
    std::map<QByteArray, double> out;
    QByteArray buffer;
    QElapsedTimer t;
    t.start();
    bool ended = false;
    while (!ended && t.elapsed() < 3 * kChildDeadlineMs && p.waitForReadyRead(3 * kChildDeadlineMs)) {
        buffer += p.readAllStandardOutput();
        int nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
            const QList<QByteArray> parts = buffer.left(nl).split(' ');
            buffer.remove(0, nl + 1);
            if (parts.first() == "end")
                ended = true;
            else if (parts.size() == 2 && parts[0] == "chosen")
                std::printf("(the program picks the %s backend here)\n", parts[1].constData());
            else if (parts.size() == 2)
                out[parts[0]] = parts[1].toDouble();
        }
        if (p.state() == QProcess::NotRunning)
            break;
    }
    if (timedOut)
        *timedOut = !ended;
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
    return out;
}

void BM_PanelLargeVault(benchmark::State& state, const QString& backend)
{
    const int n = int(state.range(0));
    if (display.isEmpty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    if (!QFile::exists(envelopePath(n))) {
        runChild({QStringLiteral("--child-seal"), QString::number(n), envelopePath(n)}, nullptr);
        if (!QFile::exists(envelopePath(n))) {
            state.SkipWithError("sealing failed");
            return;
        }
    }
    std::map<QByteArray, QList<double>> runs;
    for (auto _ : state) {
        bool timedOut = false;
        const auto figures = runChild({QStringLiteral("--child-measure"), QString::number(n), backend, envelopePath(n)}, &timedOut);
        if (figures.count("unlock_ms") && figures.at("unlock_ms") < 0) {
            state.SkipWithError("the list was not drawn within the deadline");
            return;
        }
        if (timedOut || !figures.count("scroll_max_ms")) {
            // Say how far it got: a stalling panel may draw the list and then stall on search.
            QByteArray got;
            for (const auto& [k, v] : figures)
                got += ' ' + k + '=' + QByteArray::number(v, 'f', 1);
            std::printf("%d records, %s: stopped%s after%s\n", n, qPrintable(backend),
                        timedOut ? " (time limit)" : "", got.constData());
            state.SkipWithError(timedOut ? "child ran past its time limit" : "child failed");
            return;
        }
        for (const auto& [k, v] : figures)
            runs[k] << v;
        state.SetIterationTime(figures.at("unlock_ms") / 1e3);
    }
    for (const auto& [k, v] : runs)
        state.counters[k.toStdString()] = median(v);
    if (runs.count("unlock_ms") && runs.count("kdf_ms"))
        state.counters["beyond_kdf_ms"] = median(runs["unlock_ms"]) - median(runs["kdf_ms"]);
}

void registerAll()
{
    for (const char* backend : {"software", "opengl"}) {
        auto* b = benchmark::RegisterBenchmark((std::string("BM_PanelLargeVault/") + backend).c_str(),
                                               [backend](benchmark::State& s) { BM_PanelLargeVault(s, QString::fromLatin1(backend)); });
        b->Arg(10)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--child-seal") == 0 && i + 2 < argc)
            return childSeal(QByteArray(argv[i + 1]).toInt(), QString::fromLocal8Bit(argv[i + 2]));
        if (qstrcmp(argv[i], "--child-measure") == 0 && i + 3 < argc) {
            int one = 1;
            return childMeasure(one, argv, QByteArray(argv[i + 1]).toInt(), QString::fromLatin1(argv[i + 2]),
                                QString::fromLocal8Bit(argv[i + 3]));
        }
    }
    int qargc = 1;
    QCoreApplication app(qargc, argv);
    self = QCoreApplication::applicationFilePath();
    QTemporaryDir envelopes;
    envelopeDir = envelopes.path();
    Xvfb xvfb;
    if (!xvfb.start())
        std::fprintf(stderr, "bench_panel: Xvfb is not available\n");
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
