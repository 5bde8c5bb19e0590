#pragma once

#include "CommandArgs.h"
#include "TerminalInput.h"

#include <QCoro/QCoroTask>

class VaultSession;

// history, restore and undelete on an unlocked session; returns the exit status.
QCoro::Task<int> runHistoryCommand(const CommandArgs& cmd, TerminalInput& input, VaultSession& session);

// Days a deleted record stays under "最近删除".
inline constexpr int kTrashDays = 30;
