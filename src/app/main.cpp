#include "Application.h"
#include "CommandLine.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

int main(int argc, char** argv)
{
#ifdef __linux__
    // No core dumps and no ptrace by other processes of the user: memory holds secrets.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    if (auto status = runCommandLineMode(argc, argv))
        return *status;
    return runApplication(argc, argv);
}
