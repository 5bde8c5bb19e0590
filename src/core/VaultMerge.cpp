#include "VaultMerge.h"

#include <QHash>
#include <QStringView>

#include <cstring>
#include <vector>

namespace {

// The three versions of one id (the last of each list, as a lookup by id would give).
struct Versions {
    const VaultRecord* base = nullptr;
    const VaultRecord* local = nullptr;
    const VaultRecord* remote = nullptr;
    bool resolved = false;
};

// Equality of all fields, the cheap part first: the remote's records come from
// their own parse and share no text with ours, so most unequal pairs differ in a
// length, and equal ones need every text compared.
bool sameFields(const VaultRecord& a, const VaultRecord& b)
{
    for (const VaultRecordField& field : kVaultRecordFields) {
        if ((a.*field.member).size() != (b.*field.member).size())
            return false;
    }
    for (const VaultRecordField& field : kVaultRecordFields) {
        const QString& x = a.*field.member;
        const QString& y = b.*field.member;
        if (!x.isEmpty() && x.constData() != y.constData()
            && std::memcmp(x.constData(), y.constData(), size_t(x.size()) * sizeof(QChar)) != 0)
            return false;
    }
    return true;
}

bool same(const VaultRecord* a, const VaultRecord* b)
{
    if (!a || !b)
        return a == b;
    return a == b || sameFields(*a, *b);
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
    // One table for all three sides, keyed by views of the ids the lists hold: a merge
    // of ten thousand records is mostly hashing. Each local and remote record keeps
    // the index of its id's versions, so no id is looked up twice.
    const qsizetype most = base.size() + local.size() + remote.size();
    QHash<QStringView, qsizetype> index; // one past the place in `versions`
    index.reserve(qMax(base.size(), qMax(local.size(), remote.size())) + 16);
    std::vector<Versions> versions;
    versions.reserve(size_t(most));
    const auto versionsOf = [&](const VaultRecord& rec) -> qsizetype {
        qsizetype& slot = index[QStringView(rec.id)];
        if (slot == 0) {
            versions.emplace_back();
            slot = qsizetype(versions.size());
        }
        return slot - 1;
    };
    for (const VaultRecord& rec : base)
        versions[size_t(versionsOf(rec))].base = &rec;
    std::vector<qsizetype> order; // the versions of local's records, then of remote's
    order.reserve(size_t(local.size() + remote.size()));
    for (const QList<VaultRecord>* list : {&local, &remote}) {
        for (const VaultRecord& rec : *list) {
            const qsizetype at = versionsOf(rec);
            (list == &local ? versions[size_t(at)].local : versions[size_t(at)].remote) = &rec;
            order.push_back(at);
        }
    }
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
    for (const qsizetype at : order) {
        Versions& v = versions[size_t(at)];
        if (!v.resolved) {
            v.resolved = true;
            resolve(v);
        }
    }
    return out;
}
