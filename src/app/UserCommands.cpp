/*
 * Runs one command line and turns it into an exit status. Help, version and generate are answered
 * before any application object exists. The config command gets one but is called directly,
 * without the event loop; the remaining commands run as a coroutine inside that loop.
 */
#include "UserCommands.h"

#include "CommandArgs.h"
#include "CommandIo.h"
#include "ConfigCommand.h"
#include "Errors.h"
#include "PasswordGenerator.h"
#include "SharedTexts.h"
#include "TerminalInput.h"
#include "VaultCommands.h"
#include "WorkerTask.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>

namespace {

// The command's status; every failure becomes its message on standard error.
QCoro::Task<int> runGuarded(const CommandArgs& cmd)
{
    TerminalInput input;
    std::exception_ptr failure;
    try {
        // Success leaves from here, so the lines after the try run only on failure.
        co_return co_await runVaultCommand(cmd, input);
    } catch (...) {
        failure = std::current_exception();
    }
    CommandIo::err(describeCurrentError(failure, SharedText::kUnknownError));
    co_return kExitFailed;
}

} // namespace

int runUserCommand(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    CommandArgs cmd;
    try {
        cmd = parseCommandArgs(args);
    } catch (const UsageError& e) {
        CommandIo::err(QStringLiteral("kestrune：") + e.message());
        CommandIo::err(QStringLiteral("运行 kestrune --help 查看用法"));
        return kExitUsage;
    }
    switch (cmd.kind) {
    case CommandArgs::Kind::Help:
        CommandIo::writeOut(usageText().toUtf8());
        return kExitOk;
    case CommandArgs::Kind::Version:
        CommandIo::out(QStringLiteral("kestrune " KR_VERSION));
        return kExitOk;
    case CommandArgs::Kind::Run:
        break;
    }
    if (cmd.name == u"generate") {
        const int length = cmd.value(QStringLiteral("length")).value_or(QString::number(PasswordGenerator::kLength)).toInt();
        CommandIo::out(PasswordGenerator::generate(length, !cmd.has(QStringLiteral("no-symbols"))));
        return kExitOk;
    }

    // No display: the commands run over ssh and on servers.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kestrune"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KR_VERSION));
    if (cmd.name == u"config") {
        TerminalInput input;
        try {
            return runConfigCommand(cmd, input);
        } catch (...) {
            CommandIo::err(describeCurrentError(std::current_exception(), SharedText::kUnknownError));
            return kExitFailed;
        }
    }
    // Starts as failure, so a loop that ends before the command has finished does not report
    // success.
    int status = kExitFailed;
    // exit() has no effect on a loop that is not running yet, so the timer starts the command from
    // inside it; otherwise one that finishes without suspending would leave exec() waiting.
    QTimer::singleShot(0, &app, [&cmd, &status] {
        // The inner lambda takes parameters instead of captures: the coroutine frame keeps the
        // references, while captures would die with the temporary closure at the first suspension.
        [](const CommandArgs& c, int& s) -> QCoro::Task<> {
            s = co_await runGuarded(c);
            QCoreApplication::exit(0);
        }(cmd, status);
    });
    app.exec();
    return status;
}
