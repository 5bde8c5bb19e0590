#include "Application.h"
#include "CommandLine.h"
#include "UserCommands.h"

int main(int argc, char** argv)
{
    // The check modes first, wherever their switch stands; then a user command;
    // the panel only when there is no argument at all.
    if (auto status = runCommandLineMode(argc, argv))
        return *status;
    if (argc > 1)
        return runUserCommand(argc, argv);
    return runApplication(argc, argv);
}
