#include "Application.h"
#include "CommandLine.h"

int main(int argc, char** argv)
{
    if (auto status = runCommandLineMode(argc, argv))
        return *status;
    return runApplication(argc, argv);
}
