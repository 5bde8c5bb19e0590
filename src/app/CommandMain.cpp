// The terminal commands and the check modes. Users start them as `kestrune ARGS`, which
// hands over to this program; it maps Qt Core, Network and D-Bus only, never a graphics
// library, so it runs over ssh and on servers.
#include "CommandLine.h"
#include "UserCommands.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv)
{
#ifdef __linux__
    // Set again: starting a program makes a process dumpable anew, and memory holds secrets.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
#if defined(__GLIBC__)
    // A command lives for a moment and passes a vault of megabytes through several buffers
    // (the provider's answer, the local copy, the envelope, the records). Blocks given back
    // stay in one heap, wiped, for the next buffer, instead of being mapped and unmapped
    // each time: every fresh page costs a fault and a zeroing by the kernel.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_ARENA_MAX, 1);
#endif
    // The check modes first, wherever their switch stands; then a user command.
    if (auto status = runCommandLineMode(argc, argv))
        return *status;
    return runUserCommand(argc, argv);
}
