#include "CommandLine.h"
#include "PanelLauncher.h"
#include "UserCommands.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

int main(int argc, char** argv)
{
#ifdef __linux__
    // No core dumps and no ptrace by other processes of the user: memory holds secrets.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    // The check modes first, wherever their switch stands; then a user command;
    // the panel only when there is no argument at all.
    if (auto status = runCommandLineMode(argc, argv))
        return *status;
    if (argc > 1)
        return runUserCommand(argc, argv);
    return execPanel(argv);
}
