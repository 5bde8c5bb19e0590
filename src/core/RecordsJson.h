#pragma once

// The records list's JSON text, written and read without building a QJsonDocument.
// The output is byte for byte what QJsonDocument's compact writer gives for the
// same array of objects; the reader accepts and refuses exactly what
// QJsonDocument::fromJson followed by the strict member checks would.

#include "VaultRecord.h"

#include <QByteArray>
#include <QList>

namespace records_json {

// Compact JSON array of the records followed by `spare` bytes of room (zeroed),
// so a caller can append to the text without reallocating.
QByteArray write(const QList<VaultRecord>& records, qsizetype spare = 0);

// Throws DecodingError naming the position of a syntax error, or the first
// element and member that is missing or not a string. No partial list.
QList<VaultRecord> read(const char* data, qsizetype size);

} // namespace records_json
