/*
 * Pure choices for sync and unlock, with no state kept between calls. decide() merges only when
 * the remote moved, then uses sameRecords() to skip a write that would bring the remote nothing
 * new. unlockSource() ranks the envelopes at hand, and mergeSummary() words the merge's counts.
 */
#include "SyncStep.h"

#include <QHash>
#include <QStringList>

namespace SyncStep {

Outcome decide(const Input& in)
{
    Outcome out;
    switch (in.remote) {
    case Remote::Unchanged:
        out.records = in.local;
        out.write = in.localChanges;
        return out;
    case Remote::Gone:
        // Whatever we still have to send makes the vault anew; nothing to send, nothing written.
        out.records = in.local;
        out.dropBase = true;
        out.write = in.localChanges;
        return out;
    case Remote::Moved:
        break;
    }
    MergeResult merged = mergeRecords(in.base, in.local, in.remoteRecords);
    out.took = merged.counts;
    // Set before the comparison, so both exits below make the envelope just read the new base.
    out.adoptRemote = true;
    if (sameRecords(merged.records, in.remoteRecords)) {
        // The remote holds all of ours: keep its order, so two machines never rewrite the
        // vault back and forth over order alone.
        out.records = in.remoteRecords;
        return out;
    }
    out.records = std::move(merged.records);
    out.write = true;
    return out;
}

Source unlockSource(const Held& held)
{
    // The order is the rule: with `pending` and `remoteFound` both set, Pending wins.
    if (held.pending)
        return Source::Pending;
    if (held.loggedOnBase)
        return Source::Base;
    if (held.remoteFound)
        return Source::Remote;
    // Reached only without a remote, so a failed read still opens the base.
    if (held.base)
        return Source::Base;
    return held.readFailed ? Source::ReadFailed : Source::NoVault;
}

bool sameRecords(const QList<VaultRecord>& a, const QList<VaultRecord>& b)
{
    if (a.size() != b.size())
        return false;
    if (a == b)
        return true;
    QHash<VaultRecord, int> count;
    count.reserve(a.size());
    for (const VaultRecord& r : a)
        ++count[r];
    // An unknown record starts at 0 and drops to -1. {A, A, B} against {A, B, B} fails at the
    // second B; equal sizes make a surplus check needless.
    for (const VaultRecord& r : b)
        if (--count[r] < 0)
            return false;
    return true;
}

QString mergeSummary(const MergeCounts& c)
{
    QStringList parts;
    if (c.added)
        parts << QStringLiteral("新增 %1").arg(c.added);
    if (c.changed)
        parts << QStringLiteral("修改 %1").arg(c.changed);
    if (c.deleted)
        parts << QStringLiteral("删除 %1").arg(c.deleted);
    if (c.conflicts)
        parts << QStringLiteral("冲突 %1").arg(c.conflicts);
    // With all four counts zero, the prefix stands alone.
    return QStringLiteral("已合并其他设备的更改：") + parts.join(QStringLiteral("，"));
}

} // namespace SyncStep
