#pragma once

#include <QStringList>

// The user commands (list, show, add, edit, rm, sync, generate, export, import, config,
// --help, --version) on the arguments after the program path. The result is the
// exit status: 0 done, 1 failed, 2 not a valid command line.
int runUserCommand(int argc, char** argv);

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
