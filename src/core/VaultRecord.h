#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <string_view>

// One credential entry. Identity is `id`; equality compares every field and the
// members this version does not know.
struct VaultRecord {
    QString id;
    QString title;
    QString category;
    QString username;
    QString secret;
    QString url;
    QString notes;
    QString updated;
    // The one-time code: an otpauth://totp/ URI (see Totp.h), or empty (then not written).
    QString otp;
    // Members of the record's JSON object this version does not know, as they were
    // read: `"name":value` pairs joined by commas, in their order, written back
    // unchanged after the known ones. A newer version's fields survive an edit here.
    QByteArray unknown;

    friend bool operator==(const VaultRecord&, const VaultRecord&) = default;

    // A new record: fresh upper-case UUID, `updated` now, other fields empty.
    static VaultRecord make();

    // The map the panel and QML see, keyed by the field names; a missing key reads as empty.
    QVariantMap toVariantMap() const;
    static VaultRecord fromVariantMap(const QVariantMap& map);
    // `base` with the fields the map names replaced: what a map made from a stored
    // record comes back as, the unknown members kept.
    static VaultRecord fromVariantMap(const QVariantMap& map, const VaultRecord& base);
};

// One field of a record, and what each reader and writer of records needs to know about it.
struct VaultRecordField {
    std::string_view name; // the key in JSON, in maps and on the command line
    QString VaultRecord::*member;
    bool editable; // the user types it; the program keeps id and updated
    bool listed;   // shown by `list` (the secret never is, notes only by `show`)
    bool searched; // the panel's search looks in it
    bool masked;   // a secret: never printed or shown in clear unless asked for by name
    bool optional; // may be absent in JSON (read as empty) and is left out when empty
};

// Every field, in declaration order. Equality, hashing, the JSON and map forms, the
// editor and the terminal's output walk this table: a new field is added here.
inline constexpr VaultRecordField kVaultRecordFields[] = {
    {"id", &VaultRecord::id, false, true, false, false, false},
    {"title", &VaultRecord::title, true, true, true, false, false},
    {"category", &VaultRecord::category, true, true, true, false, false},
    {"username", &VaultRecord::username, true, true, true, false, false},
    {"secret", &VaultRecord::secret, true, false, false, true, false},
    {"url", &VaultRecord::url, true, true, true, false, false},
    {"notes", &VaultRecord::notes, true, false, true, false, false},
    {"updated", &VaultRecord::updated, false, true, false, false, false},
    {"otp", &VaultRecord::otp, true, false, false, true, true},
};
inline constexpr int kVaultRecordFieldCount = int(std::size(kVaultRecordFields));
inline constexpr int kSearchedFieldCount = [] {
    int n = 0;
    for (const VaultRecordField& f : kVaultRecordFields)
        n += f.searched ? 1 : 0;
    return n;
}();

// The field called `name`, or null.
const VaultRecordField* findRecordField(QStringView name);

size_t qHash(const VaultRecord& r, size_t seed = 0) noexcept;

// The records list as compact JSON.
QByteArray encodeRecords(const QList<VaultRecord>& records);

// Random UUID in upper-case canonical text (36 characters).
QString newRecordId();
// Current time as YYYY-MM-DDThh:mm:ssZ in UTC.
QString nowTimestamp();

// Texts and bytes only: a list of ten thousand records grows by moving its memory, not each record.
Q_DECLARE_TYPEINFO(VaultRecord, Q_RELOCATABLE_TYPE);
Q_DECLARE_METATYPE(VaultRecord)
