// Placeholder until the vault core lands.
#include "CommandLine.h"
void makeEnvelope() { printLine(QStringLiteral("FAIL: not built yet")); }
void openEnvelope(const QString&) { printLine(QStringLiteral("FAIL: not built yet")); }
