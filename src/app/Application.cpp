// Placeholder until the tray application lands.
#include "Application.h"
int runApplication(int&, char**) { return 0; }
