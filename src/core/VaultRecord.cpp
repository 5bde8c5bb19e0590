#include "VaultRecord.h"

#include "Errors.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUuid>

namespace {

struct Field {
    const char* key;
    QString VaultRecord::*member;
};

// Declaration order: equality, hashing and the JSON form walk this table.
constexpr Field kFields[] = {
    {"id", &VaultRecord::id},         {"title", &VaultRecord::title}, {"category", &VaultRecord::category},
    {"username", &VaultRecord::username}, {"secret", &VaultRecord::secret}, {"url", &VaultRecord::url},
    {"notes", &VaultRecord::notes},   {"updated", &VaultRecord::updated},
};

VaultRecord readRecord(const QJsonObject& obj, const QString& where)
{
    VaultRecord record;
    for (const Field& field : kFields) {
        const QString key = QLatin1String(field.key);
        const auto it = obj.constFind(key);
        if (it == obj.constEnd())
            throw DecodingError(QStringLiteral("%1缺少键 \"%2\"").arg(where, key));
        if (!it->isString())
            throw DecodingError(QStringLiteral("%1的键 \"%2\" 不是字符串").arg(where, key));
        record.*field.member = it->toString();
    }
    return record;
}

} // namespace

VaultRecord VaultRecord::make()
{
    VaultRecord record;
    record.id = newRecordId();
    record.updated = nowTimestamp();
    return record;
}

QJsonObject VaultRecord::toJson() const
{
    QJsonObject obj;
    for (const Field& field : kFields)
        obj.insert(QLatin1String(field.key), this->*field.member);
    return obj;
}

VaultRecord VaultRecord::fromJson(const QJsonObject& obj)
{
    return readRecord(obj, QStringLiteral("记录"));
}

size_t qHash(const VaultRecord& r, size_t seed) noexcept
{
    return qHashMulti(seed, r.id, r.title, r.category, r.username, r.secret, r.url, r.notes, r.updated);
}

QByteArray encodeRecords(const QList<VaultRecord>& records)
{
    QJsonArray array;
    for (const VaultRecord& record : records)
        array.append(record.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QList<VaultRecord> decodeRecords(const QByteArray& json)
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

QString newRecordId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString nowTimestamp()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}
