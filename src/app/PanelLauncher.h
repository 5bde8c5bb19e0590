#pragma once

#include <string>
#include <vector>

// Where `kestrune-panel` may lie, seen from the folder of the running `kestrune`:
// the installed place first, then beside it as in a build tree.
std::vector<std::string> panelCandidates(const std::string& selfDir);

// Replaces this process by the tray panel, with the same arguments and environment,
// so the panel keeps this process id. Returns only when no panel could be started,
// with the exit status after saying why on standard error.
int execPanel(char** argv);
