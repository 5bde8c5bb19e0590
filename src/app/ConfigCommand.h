#pragma once

#include "CommandArgs.h"
#include "TerminalInput.h"

// `kestrune config`: the storage settings, one "KEY<TAB>VALUE" line each, tokens and
// header values masked. `kestrune config set KEY VALUE`: changes one and saves the file
// as the settings screen's "保存" does; VALUE "-" is read from standard input (asked
// without echo on a terminal). Returns the exit status; failures are raised.
int runConfigCommand(const CommandArgs& cmd, TerminalInput& input);
