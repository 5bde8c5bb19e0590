#pragma once

#include <string>
#include <vector>

// Where the program `name` (`kestrune-cli`, `kestrune-panel`) may lie, seen from the folder
// of the running `kestrune`: the installed place first, then beside it as in a build tree.
std::vector<std::string> programCandidates(const std::string& selfDir, const char* name);

// Replaces this process by the program `name`, with the same arguments and environment,
// so it keeps this process id, its standard streams and its terminal. Returns only when it
// could not be started, with the exit status after saying why (naming it as `what`) on
// standard error.
int execProgram(const char* name, const char* what, char** argv);
