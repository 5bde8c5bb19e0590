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
    for (const VaultRecordField& field : kVaultRecordFields) {
        if (!field.optional || !(record.*field.member).isEmpty())
            obj.insert(QLatin1String(field.name), record.*field.member);
    }
    return obj;
}

inline QByteArray encode(const QList<VaultRecord>& records)
{
    QJsonArray array;
    for (const VaultRecord& record : records)
        array.append(toObject(record));
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// A record's members that are no field, as QJsonDocument keeps them: compact, sorted
// by name, the last of a repeated name; without the braces.
inline QByteArray unknownMembers(QJsonObject obj)
{
    for (const VaultRecordField& field : kVaultRecordFields)
        obj.remove(QLatin1String(field.name));
    if (obj.isEmpty())
        return {};
    const QByteArray text = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

// The reader's `unknown` (members as written, in their order) in the form above.
inline QByteArray normalUnknown(const QByteArray& unknown)
{
    if (unknown.isEmpty())
        return {};
    return unknownMembers(QJsonDocument::fromJson("{" + unknown + "}").object());
}

// Every field from its member; `unknown` in the form of unknownMembers().
inline VaultRecord readRecord(const QJsonObject& obj, const QString& where)
{
    VaultRecord record;
    for (const VaultRecordField& field : kVaultRecordFields) {
        const QString key = QLatin1String(field.name);
        const auto it = obj.constFind(key);
        if (it == obj.constEnd()) {
            if (field.optional)
                continue;
            throw DecodingError(QStringLiteral("%1缺少键 \"%2\"").arg(where, key));
        }
        if (!it->isString())
            throw DecodingError(QStringLiteral("%1的键 \"%2\" 不是字符串").arg(where, key));
        record.*field.member = it->toString();
    }
    record.unknown = unknownMembers(obj);
    return record;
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
