#include "VaultMerge.h"

#include <QHash>
#include <QSet>

namespace {

QHash<QString, const VaultRecord*> byId(const QList<VaultRecord>& list)
{
    QHash<QString, const VaultRecord*> map;
    map.reserve(list.size());
    for (const VaultRecord& r : list)
        map.insert(r.id, &r);
    return map;
}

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
    const auto b = byId(base);
    const auto l = byId(local);
    const auto r = byId(remote);
    MergeResult out;
    out.records.reserve(qMax(local.size(), remote.size()) + 4);

    auto resolve = [&](const QString& id) {
        const VaultRecord* bv = b.value(id);
        const VaultRecord* lv = l.value(id);
        const VaultRecord* rv = r.value(id);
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

    QSet<QString> seen;
    seen.reserve(local.size() + remote.size());
    for (const VaultRecord& rec : local)
        if (!seen.contains(rec.id)) {
            seen.insert(rec.id);
            resolve(rec.id);
        }
    for (const VaultRecord& rec : remote)
        if (!seen.contains(rec.id)) {
            seen.insert(rec.id);
            resolve(rec.id);
        }
    return out;
}
