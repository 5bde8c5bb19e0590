#pragma once

// The records list written and read through QJsonDocument: the yardstick the
// hand-written writer and reader are compared with, in tests and benchmarks.

#include "Errors.h"
#include "VaultRecord.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace QtJsonRecords {

// One record as the object QJsonDocument's writer takes, a member for each field.
inline QJsonObject toObject(const VaultRecord& record)
{
    QJsonObject obj;
    for (const VaultRecordField& field : kVaultRecordFields)
        obj.insert(QLatin1String(field.name), record.*field.member);
    return obj;
}

inline QByteArray encode(const QList<VaultRecord>& records)
{
    QJsonArray array;
    for (const VaultRecord& record : records)
        array.append(toObject(record));
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

inline VaultRecord readRecord(const QJsonObject& obj, const QString& where)
{
    static const char* const keys[] = {"id", "title", "category", "username", "secret", "url", "notes", "updated"};
    QString values[8];
    for (int i = 0; i < 8; ++i) {
        const QString key = QLatin1String(keys[i]);
        const auto it = obj.constFind(key);
        if (it == obj.constEnd())
            throw DecodingError(QStringLiteral("%1缺少键 \"%2\"").arg(where, key));
        if (!it->isString())
            throw DecodingError(QStringLiteral("%1的键 \"%2\" 不是字符串").arg(where, key));
        values[i] = it->toString();
    }
    return VaultRecord{values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]};
}

// Same messages as the real reader for everything but the syntax errors, whose
// position and wording are QJsonParseError's.
inline QList<VaultRecord> decode(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("记录列表不是有效的 JSON（位置 %1：%2）").arg(error.offset).arg(error.errorString()));
    if (!doc.isArray())
        throw DecodingError(QStringLiteral("记录列表不是 JSON 数组"));
    const QJsonArray array = doc.array();
    QList<VaultRecord> records;
    records.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QString where = QStringLiteral("记录列表第 %1 项").arg(i);
        const QJsonValue value = array.at(i);
        if (!value.isObject())
            throw DecodingError(where + QStringLiteral("不是 JSON 对象"));
        records.append(readRecord(value.toObject(), where));
    }
    return records;
}

} // namespace QtJsonRecords
