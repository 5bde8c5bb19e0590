#include "VaultMerge.h"

#include <QHash>

namespace {

// The three versions of one id (the last of each list, as a lookup by id would give).
struct Versions {
    const VaultRecord* base = nullptr;
    const VaultRecord* local = nullptr;
    const VaultRecord* remote = nullptr;
    bool resolved = false;
};

bool same(const VaultRecord* a, const VaultRecord* b)
{
    if (!a || !b)
        return a == b;
    return *a == *b;
}

// Which of two differing versions stays in place: the newer `updated`; on a tie the
// larger JSON text, so both machines pick the same one.
bool firstWins(const VaultRecord& a, const VaultRecord& b)
{
    if (a.updated != b.updated)
        return a.updated > b.updated;
    return encodeRecords({a}) > encodeRecords({b});
}

} // namespace

MergeResult mergeRecords(const QList<VaultRecord>& base, const QList<VaultRecord>& local,
                         const QList<VaultRecord>& remote, QString (*newId)())
{
    // One table for all three sides: a merge of ten thousand records is mostly hashing.
    QHash<QString, Versions> ids;
    ids.reserve(qMax(base.size(), qMax(local.size(), remote.size())) + 16);
    for (const VaultRecord& rec : base)
        ids[rec.id].base = &rec;
    for (const VaultRecord& rec : local)
        ids[rec.id].local = &rec;
    for (const VaultRecord& rec : remote)
        ids[rec.id].remote = &rec;
    MergeResult out;
    out.records.reserve(qMax(local.size(), remote.size()) + 4);

    auto resolve = [&](const Versions& v) {
        const VaultRecord* bv = v.base;
        const VaultRecord* lv = v.local;
        const VaultRecord* rv = v.remote;
        if (same(lv, rv) || same(rv, bv)) {
            if (lv)
                out.records.append(*lv);
            return;
        }
        if (same(lv, bv)) {
            // Only the remote changed it.
            if (!rv) {
                ++out.counts.deleted;
            } else {
                out.records.append(*rv);
                ++(lv ? out.counts.changed : out.counts.added);
            }
            return;
        }
        // Changed on both sides, differently.
        if (!lv) {
            out.records.append(*rv); // our deletion loses against their change
            ++out.counts.added;
            return;
        }
        if (!rv) {
            out.records.append(*lv);
            return;
        }
        const bool localWins = firstWins(*lv, *rv);
        VaultRecord copy = localWins ? *rv : *lv;
        copy.id = newId();
        copy.title += kConflictCopySuffix;
        out.records.append(localWins ? *lv : *rv);
        out.records.append(copy);
        ++out.counts.conflicts;
        if (!localWins)
            ++out.counts.changed;
    };

    // Each id once, in the order it first appears: ours, then theirs.
    for (const QList<VaultRecord>* list : {&local, &remote}) {
        for (const VaultRecord& rec : *list) {
            Versions& v = ids[rec.id];
            if (!v.resolved) {
                v.resolved = true;
                resolve(v);
            }
        }
    }
    return out;
}
