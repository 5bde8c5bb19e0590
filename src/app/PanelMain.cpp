// The tray panel. Users start it as `kestrune` without arguments, which hands over to
// this program; it takes no arguments of its own.
#include "Application.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

int main(int argc, char** argv)
{
#ifdef __linux__
    // Set again: starting a program makes a process dumpable anew.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    return runApplication(argc, argv);
}
