// Placeholder until remote storage lands.
#include "CommandLine.h"
#include "VaultSelfTest.h"
QCoro::Task<> VaultSelfTest::storage() { printLine(QStringLiteral("FAIL: not built yet")); co_return; }
