#pragma once

#include "VaultRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// The records as files other password managers read: in clear, for moving out.
namespace Transfer {

enum class ExportFormat { KeePassXml, KeePassXcCsv };

// "keepass-xml" or "csv".
std::optional<ExportFormat> exportFormatFromName(const QString& name);

// The name of the root group, as KeePassXC calls it in a new database.
inline const QString kRootGroupName = QStringLiteral("Passwords");

// KeePass 2 XML as KeePassXC's import reads it: categories as nested groups ("a/b"),
// each record an entry whose UUID is the record's id.
QByteArray keepassXml(const QList<VaultRecord>& records);
// KeePassXC's CSV columns, the group path starting at the root group.
QByteArray keepassxcCsv(const QList<VaultRecord>& records);

QByteArray exportRecords(const QList<VaultRecord>& records, ExportFormat format);

} // namespace Transfer
