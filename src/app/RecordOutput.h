#pragma once

#include "VaultRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <vector>

// What the commands print. No function here ever puts a secret into its text
// except fieldValue(…, "secret"), which `show --field secret` asks for.
namespace RecordOutput {
// Shown in place of a secret that is set.
inline const QString kMask = QStringLiteral("••••••••");

// One line per record: title, category, account, address, id, separated by tabs.
QByteArray listPlain(const QList<VaultRecord>& records);
// A JSON array of {id, title, category, username, url, updated}.
QByteArray listJson(const QList<VaultRecord>& records);
// The same, of the records at the positions `order` in that order.
QByteArray listPlain(const QList<VaultRecord>& records, const std::vector<qsizetype>& order);
QByteArray listJson(const QList<VaultRecord>& records, const std::vector<qsizetype>& order);
// Labelled lines, the secret masked.
QByteArray showPlain(const VaultRecord& record);
// Every field but the secret and the one-time code, plus "hasSecret" and "hasOtp".
QByteArray showJson(const VaultRecord& record);
// One field's value as it is stored.
QString fieldValue(const VaultRecord& record, const QString& name);
// "title  id" lines of a failed query's candidates.
QString candidates(const QList<VaultRecord>& records);
}
