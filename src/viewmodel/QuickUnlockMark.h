#pragma once

#include <QString>

// The mark that the quick unlock's gate (Touch ID, polkit) has passed once for this user on
// this machine: only then is the master password put into the keyring. A file of its own in
// the data folder, naming the machine, so a settings file or a home folder copied from
// elsewhere does not carry it.
namespace QuickUnlockMark {
// `dataDir` empty: the platform's per-user data location, as the vault session uses.
QString filePath(const QString& dataDir);
bool isSet(const QString& dataDir);
// Best effort: without the mark the gate is asked again at the next password unlock.
void set(const QString& dataDir);
void clear(const QString& dataDir);
}
