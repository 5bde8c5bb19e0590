#pragma once

#include "CommandArgs.h"
#include "TerminalInput.h"

#include <QCoro/QCoroTask>

// Runs list, show, add, edit, rm, sync, export, import or passwd on the vault named by the
// panel's settings and returns the exit status. Failures are raised.
QCoro::Task<int> runVaultCommand(const CommandArgs& cmd, TerminalInput& input);
