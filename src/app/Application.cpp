#include "Application.h"

#include "Look.h"
#include "Panel.h"
#include "SingleInstance.h"
#include "Tray.h"
#include "VaultViewModel.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <memory>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long quitting waits for a write to the provider that is running.
constexpr int kQuitWaitMs = 4000;

int g_signalFds[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here; the event loop does the rest.
    [[maybe_unused]] const auto n = ::write(g_signalFds[1], &byte, 1);
}

// SIGTERM and SIGINT quit through the event loop like the tray's "退出".
void quitOnTerminationSignals(QApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalFds) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalFds[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte;
        [[maybe_unused]] const auto n = ::read(g_signalFds[0], &byte, 1);
        app.quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

// A running write gets a few seconds to land; anything else pending is in the local
// copy and goes out after the next unlock.
void waitForRunningWrite(VaultViewModel& vm)
{
    QEventLoop loop;
    bool done = false;
    auto wait = [&]() -> QCoro::Task<> {
        co_await vm.flushTask(kQuitWaitMs);
        done = true;
        loop.quit();
    };
    auto task = wait();
    if (!done)
        loop.exec();
}

} // namespace

int runApplication(int& argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setApplicationDisplayName(QStringLiteral("芸笥"));
    QApplication::setApplicationVersion(QStringLiteral(KR_VERSION));
    QApplication::setWindowIcon(kestruneIcon());

    // A second start only brings up the running program's panel.
    SingleInstance instance(SingleInstance::defaultName());
    if (instance.askRunningToShow())
        return 0;
    if (!instance.listen() && instance.askRunningToShow())
        return 0;

    applyPanelLook();
    quitOnTerminationSignals(app);

    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    QApplication::setQuitOnLastWindowClosed(!trayAvailable);

    VaultViewModel vm;
    Panel panel(&vm, trayAvailable ? Panel::Mode::Tray : Panel::Mode::Window);
    QObject::connect(&panel, &Panel::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&panel, &Panel::closeRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&instance, &SingleInstance::showRequested, &panel, &Panel::present);

    std::unique_ptr<Tray> tray;
    if (trayAvailable)
        tray = std::make_unique<Tray>(&panel);
    else
        panel.present();

    const int status = app.exec();
    waitForRunningWrite(vm);
    return status;
}
