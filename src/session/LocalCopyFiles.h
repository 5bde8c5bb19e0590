#pragma once

// What the local copy's own files share: their names, the errors a refused file call
// becomes, and the change log's form. Only the local copy's sources include this.

#include "LocalCopy.h"

#include <QByteArray>
#include <QString>
#include <optional>

#include "Errors.h"

namespace LocalCopyFiles {

inline const QString kBase = QStringLiteral("base.json");
inline const QString kPending = QStringLiteral("pending.json");
inline const QString kHistoryDir = QStringLiteral("history");
inline const QString kChangeLog = QStringLiteral("changes.log");
inline const QByteArray kChangeLogHeader = "on";
inline const QString kPasswordChange = QStringLiteral("rekey.json");
inline const QString kUnmergedDir = QStringLiteral("unmerged");

QString fileError(const QString& what, const QString& path, const QString& reason);
FileError systemError(const QString& what, const QString& path, int error);
// The failed call's own reason, from errno.
FileError systemError(const QString& what, const QString& path);
// A rename that never replaces a file already at `to` (false with errno EEXIST then).
bool renameNew(const QByteArray& from, const QByteArray& to);
std::optional<LocalCopy::ChangeLog> parseChangeLog(const std::optional<QByteArray>& bytes);

} // namespace LocalCopyFiles
