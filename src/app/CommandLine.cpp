/*
 * Picks a check mode from the arguments, runs it to its end and turns what it printed into an exit
 * status. The modes report through printLine, which notes a failure in g_failed;
 * runCommandLineMode reads that flag last. Without a mode switch it returns none before an
 * application object exists.
 */
#include "CommandLine.h"

#include "CrossCheck.h"
#include "KeychainProbe.h"
#include "SelfTest.h"
#include "StorageSelfTest.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>
#include <cstdio>

std::optional<QString> chooseMode(const QStringList& args)
{
    // The order of kModes decides, not that of the arguments: with `--selftest --make-envelope`
    // the envelope mode runs.
    for (const char* mode : kModes) {
        if (args.contains(QString::fromLatin1(mode)))
            return QString::fromLatin1(mode);
    }
    return std::nullopt;
}

namespace {
bool g_failed = false;
}

void printLine(const QString& line)
{
    // Scripts read the status: a mode that printed a FAIL line ends with 1.
    if (line.startsWith(QStringLiteral("FAIL: ")) || line.endsWith(QStringLiteral(": FAIL")))
        g_failed = true;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

std::optional<int> runCommandLineMode(int argc, char** argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const auto mode = chooseMode(args);
    if (!mode)
        return std::nullopt;

    // A core application only: the modes need an event loop, never a display.
    QCoreApplication app(argc, argv);

    if (*mode == QLatin1String(kModeKeychain)) {
        VaultSelfTest::keychainProbe();
    } else if (*mode == QLatin1String(kModeMakeEnvelope)) {
        makeEnvelope();
    } else if (*mode == QLatin1String(kModeOpenEnvelope)) {
        openEnvelope(args.isEmpty() ? QString() : args.last());
    } else if (*mode == QLatin1String(kModeSelfTest)) {
        VaultSelfTest::run();
    } else if (*mode == QLatin1String(kModeStorage)) {
        // exit() only ends a loop that is already running, so the zero timer holds the coroutine
        // back until exec() has started.
        QTimer::singleShot(0, &app, [] {
            [] () -> QCoro::Task<> {
                co_await VaultSelfTest::storage();
                QCoreApplication::exit(0);
            }();
        });
        app.exec();
    }
    std::fflush(stdout);
    return g_failed ? 1 : 0;
}
