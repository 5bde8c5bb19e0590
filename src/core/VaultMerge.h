#pragma once

#include "VaultRecord.h"

#include <QList>
#include <QString>
#include <optional>

// What a merge took from the remote side, for the status line.
struct MergeCounts {
    int added = 0;     // records that arrived from the remote
    int changed = 0;   // local records replaced by the remote's change
    int deleted = 0;   // local records removed because the remote deleted them
    int conflicts = 0; // records changed differently on both sides (a copy was kept)
    bool any() const { return added || changed || deleted || conflicts; }
    friend bool operator==(const MergeCounts&, const MergeCounts&) = default;
};

struct MergeResult {
    QList<VaultRecord> records;
    MergeCounts counts;
};

inline const QString kConflictCopySuffix = QStringLiteral("（冲突副本）");

// Three-way merge by record id. A change on one side wins; a deletion on one side
// with no change on the other deletes; a deletion against a change keeps the
// changed record; a record changed differently on both sides keeps the newer
// `updated` in place and the other as a new record (fresh id, title suffixed).
// Order: the local order, then records new from the remote in their order.
// `newId` makes the ids of conflict copies (tests pass a fixed sequence).
MergeResult mergeRecords(const QList<VaultRecord>& base, const QList<VaultRecord>& local,
                         const QList<VaultRecord>& remote, QString (*newId)() = &newRecordId);
