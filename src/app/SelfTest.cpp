// Placeholder until the vault core lands.
#include "CommandLine.h"
#include "VaultSelfTest.h"
void VaultSelfTest::run() { printLine(QStringLiteral("FAIL: not built yet")); }
