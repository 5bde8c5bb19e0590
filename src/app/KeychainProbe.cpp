// Placeholder until the keychain store lands.
#include "CommandLine.h"
#include "VaultSelfTest.h"
void VaultSelfTest::keychainProbe() { printLine(QStringLiteral("FAIL: not built yet")); }
