#pragma once

#include "VaultRecord.h"

#include <QList>
#include <QString>
#include <vector>

// Which records a QUERY names: a record id (any letter case), else titles equal to it
// without regard to case, else titles containing it. One hit is the answer; more
// than one or none leave the choice to the user.
struct QueryResult {
    QList<VaultRecord> hits;
    bool unique() const { return hits.size() == 1; }
};

QueryResult matchRecords(const QList<VaultRecord>& records, const QString& query);

// The panel's order: newest `updated` first, equal stamps in list order.
QList<VaultRecord> newestFirst(QList<VaultRecord> records);
// The same order as positions in `records`, nothing copied.
std::vector<qsizetype> newestFirstOrder(const QList<VaultRecord>& records);
