#pragma once

#include <QString>

// Picks the Qt Quick scene graph backend before the first window exists and names it
// ("software", or "default" when Qt decides).
QString chooseSceneGraphBackend();

// The choice itself, from what the process sees: whether Qt's own backend variables are
// set and whether a GPU render node exists.
bool wantsSoftwareScene(bool backendVariableSet, bool renderNodePresent, bool softwareGlForced);
