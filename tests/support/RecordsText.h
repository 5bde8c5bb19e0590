#pragma once

// The records list's JSON text read back, as the cipher's open does it
// (throws DecodingError; no partial list).

#include "RecordsJson.h"
#include "VaultRecord.h"

#include <QByteArray>
#include <QList>

inline QList<VaultRecord> decodeRecords(const QByteArray& json)
{
    return RecordsJson::read(json.constData(), json.size());
}
