#pragma once

#include "FrontCommand.h"

#include <QString>
#include <QStringList>
#include <optional>

// The first mode switch present (whole-argument, case-sensitive match, program
// path included), or none when the application should start.
std::optional<QString> chooseMode(const QStringList& args);

// Runs the chosen command-line mode to completion. Returns the exit status
// (1 when it printed a FAIL line, else 0), or none when no mode was asked for.
std::optional<int> runCommandLineMode(int argc, char** argv);

// One UTF-8 line on standard output.
void printLine(const QString& line);
