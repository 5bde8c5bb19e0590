/*
 * Turns termination signals into an ordinary event-loop quit by sending a byte through a socket
 * pair, and once that loop has ended runs a short one of its own so that a provider write can
 * finish.
 */
#include "QuitHandling.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalFds[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here; the event loop does the rest.
    [[maybe_unused]] const auto n = ::write(g_signalFds[1], &byte, 1);
}

} // namespace

void quitOnTerminationSignals(QCoreApplication& app)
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

bool waitForRunningWrite(VaultViewModel& vm, int timeoutMs)
{
    QEventLoop loop;
    bool done = false;
    bool idle = false;
    auto wait = [&]() -> QCoro::Task<> {
        idle = co_await vm.flushTask(timeoutMs);
        done = true;
        loop.quit();
    };
    auto task = wait();
    // The coroutine may finish before wait() returns; its quit() then reaches a loop that is not
    // running yet, and exec() would block forever without this test.
    if (!done)
        loop.exec();
    return idle;
}
