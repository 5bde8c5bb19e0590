// `kestrune`, the one program on PATH. It links no Qt, so that --help and --version are
// answered before anything else is loaded; every other command line goes to the command
// program (Qt Core, Network, D-Bus), none at all to the tray panel, by replacing this
// process: the same process id, arguments, environment, standard streams and terminal.
#include "FrontCommand.h"
#include "ProgramLauncher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

int print(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
    return 0;
}

// The command program's heap on transparent huge pages where the system offers them on
// request: a command fills tens of megabytes at once (the vault's texts and records), and
// each 4 KiB page would cost a fault of its own, dearer than its zeroing in a virtual
// machine. Set through the environment, the only way the C library takes it; a value
// the user gave for it stays.
void askForHugePages()
{
    constexpr const char* kTunable = "glibc.malloc.hugetlb";
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, kTunable))
        return;
    std::string value = tunables && *tunables ? std::string(tunables) + ":" : std::string();
    value += kTunable;
    value += "=1";
    ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
}

} // namespace

int main(int argc, char** argv)
{
#ifdef __linux__
    // No core dumps and no ptrace by other processes of the user; each program sets it again.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    switch (frontAction(argc, argv)) {
    case FrontAction::Help:
        return print(kUsageText);
    case FrontAction::Version:
        return print("kestrune " KR_VERSION "\n");
    case FrontAction::Panel:
        return execProgram("kestrune-panel", "托盘面板", argv);
    case FrontAction::Command:
        break;
    }
    askForHugePages();
    return execProgram("kestrune-cli", "命令程序", argv);
}
