#include "VaultRecord.h"

#include "Errors.h"
#include "RecordsJson.h"

#include <QDateTime>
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
    return records_json::write(records);
}

QList<VaultRecord> decodeRecords(const QByteArray& json)
{
    return records_json::read(json.constData(), json.size());
}

QString newRecordId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString nowTimestamp()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}
