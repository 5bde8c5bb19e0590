#pragma once

// Starts the tray application and returns its exit status.
int runApplication(int& argc, char** argv);
