#pragma once

#include "VaultViewModel.h"

#include <QCoreApplication>

// How long quitting waits for a write to the provider that is running.
inline constexpr int kQuitWaitMs = 4000;

// SIGTERM and SIGINT quit through the event loop like the tray's "退出".
void quitOnTerminationSignals(QCoreApplication& app);

// After the event loop ended: a running write gets up to `timeoutMs` to land; anything
// else pending is in the local copy and goes out after the next unlock. True when idle.
bool waitForRunningWrite(VaultViewModel& vm, int timeoutMs);
