#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

// One credential entry. Identity is `id`; equality compares all eight fields.
struct VaultRecord {
    QString id;
    QString title;
    QString category;
    QString username;
    QString secret;
    QString url;
    QString notes;
    QString updated;

    friend bool operator==(const VaultRecord&, const VaultRecord&) = default;

    // A new record: fresh upper-case UUID, `updated` now, other fields empty.
    static VaultRecord make();

    QJsonObject toJson() const;
    // Throws DecodingError when a member is missing or not a string.
    static VaultRecord fromJson(const QJsonObject& obj);
};

size_t qHash(const VaultRecord& r, size_t seed = 0) noexcept;

// The records list as compact JSON, and back (throws DecodingError; no partial list).
QByteArray encodeRecords(const QList<VaultRecord>& records);
QList<VaultRecord> decodeRecords(const QByteArray& json);

// Random UUID in upper-case canonical text (36 characters).
QString newRecordId();
// Current time as YYYY-MM-DDThh:mm:ssZ in UTC.
QString nowTimestamp();

Q_DECLARE_METATYPE(VaultRecord)
