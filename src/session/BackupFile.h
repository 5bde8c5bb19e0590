#pragma once

#include <QString>

// A backup: the sealed envelope in a file of its own. The panel and the terminal
// commands write it the same way.
namespace BackupFile {
// Writes `text` as UTF-8 to `path` beside it and renames it over it, so a failure
// leaves the target as it was. The file is the user's alone (0600) whatever the
// umask or the mode of a file it replaces. Throws FileError.
void write(const QString& path, const QString& text);
}
