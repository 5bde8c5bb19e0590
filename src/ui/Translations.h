#pragma once

class QCoreApplication;

// Loads Qt's own Chinese translations (dialogs, context menus of text fields) into `app`.
// Returns how many catalogues were installed; 0 when none is on this machine.
int installQtTranslations(QCoreApplication* app);
