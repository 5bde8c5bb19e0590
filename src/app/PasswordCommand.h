#pragma once

#include "CommandArgs.h"
#include "StorageConfig.h"
#include "TerminalInput.h"

#include <QCoro/QCoroTask>
#include <QString>

class VaultSession;

// Unlocks with `password`. When the vault was re-sealed with a new master password on
// another machine: on a terminal the new one is asked for and the unsent changes of
// this machine merged (asking for the former password when they are sealed with it);
// from piped input the command fails with what to type instead. Returns the password
// that opened the vault.
QCoro::Task<QString> unlockVault(VaultSession& session, QString password, TerminalInput& input);

// `kestrune passwd`: the new master password twice, then the change (the vault is
// unlocked with `current`). Returns the exit status.
QCoro::Task<int> runPasswordChange(VaultSession& session, const StorageConfig& cfg, QString current,
                                   TerminalInput& input);
