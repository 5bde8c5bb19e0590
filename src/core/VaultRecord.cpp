/*
 * Builds records, converts them to and from variant maps, hashes and encodes them. The map
 * conversions, the lookup by name and the hash reach the fields through kVaultRecordFields, so an
 * entry added to that table is covered here without further edits.
 */
#include "VaultRecord.h"

#include "RecordsJson.h"

#include <QDateTime>
#include <QUuid>

VaultRecord VaultRecord::make()
{
    VaultRecord record;
    record.id = newRecordId();
    record.updated = nowTimestamp();
    return record;
}

QVariantMap VaultRecord::toVariantMap() const
{
    QVariantMap map;
    // `unknown` is not in the table, so a map never carries it; only the overload taking a base
    // keeps it.
    for (const VaultRecordField& field : kVaultRecordFields)
        map.insert(QLatin1String(field.name), this->*field.member);
    return map;
}

VaultRecord VaultRecord::fromVariantMap(const QVariantMap& map)
{
    VaultRecord record;
    for (const VaultRecordField& field : kVaultRecordFields)
        record.*field.member = map.value(QLatin1String(field.name)).toString();
    return record;
}

VaultRecord VaultRecord::fromVariantMap(const QVariantMap& map, const VaultRecord& base)
{
    VaultRecord record = base;
    for (const VaultRecordField& field : kVaultRecordFields) {
        // A key present with an empty value clears the field, while an absent key keeps the base's
        // text.
        const auto it = map.constFind(QLatin1String(field.name));
        if (it != map.constEnd())
            record.*field.member = it->toString();
    }
    return record;
}

const VaultRecordField* findRecordField(QStringView name)
{
    for (const VaultRecordField& field : kVaultRecordFields) {
        if (name == QLatin1String(field.name))
            return &field;
    }
    return nullptr;
}

size_t qHash(const VaultRecord& r, size_t seed) noexcept
{
    // The same value qHashMulti over the fields in order, then the unknown members, gives.
    QtPrivate::QHashCombine combine;
    for (const VaultRecordField& field : kVaultRecordFields)
        seed = combine(seed, r.*field.member);
    return combine(seed, r.unknown);
}

QByteArray encodeRecords(const QList<VaultRecord>& records)
{
    return RecordsJson::write(records);
}

QString newRecordId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString nowTimestamp()
{
    // Fixed width and always UTC, so comparing two of these as text compares their times, as
    // mergeRecords does.
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}
