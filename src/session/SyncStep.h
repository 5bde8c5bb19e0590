#pragma once

#include "VaultMerge.h"
#include "VaultRecord.h"

#include <QList>
#include <QString>

// The decisions of sync, without I/O: what an unlock opens, and what one round does
// with the records after a read of the remote. The session does the reading, sealing
// and writing around them; docs/sync.md has the same rules as a table.
namespace SyncStep {

// What the read before a write found, against the version of our base.
enum class Remote {
    Unchanged, // the base's version: nothing new there
    Moved,     // another envelope than the base (another machine wrote)
    Gone,      // the provider holds no envelope
};

struct Input {
    QList<VaultRecord> base;   // the records of the envelope our records were last reconciled with
    QList<VaultRecord> local;  // our records now
    Remote remote = Remote::Unchanged;
    QList<VaultRecord> remoteRecords; // when Moved
    bool localChanges = false; // a pending envelope or change log the remote does not hold
};

struct Outcome {
    QList<VaultRecord> records; // ours after the round
    bool adoptRemote = false;   // the envelope read becomes the base
    bool dropBase = false;      // the remote holds nothing: there is no base
    bool write = false;         // `records` go to the remote
    MergeCounts took;           // what the merge took from the remote
};

Outcome decide(const Input& in);

// Which envelope an unlock opens: the newest of ours.
enum class Source {
    Pending,    // a change not yet at the remote, sealed whole
    Base,       // the base, with saves logged on top of it (or the only thing left offline)
    Remote,     // the remote as read now
    ReadFailed, // nothing here and the read failed: unknown is not empty
    NoVault,    // nothing anywhere
};

struct Held {
    bool pending = false;
    bool loggedOnBase = false; // a change log applies to the base
    bool base = false;
    bool remoteFound = false;
    bool readFailed = false;
};

Source unlockSource(const Held& held);

// The same records, each as often, in any order.
bool sameRecords(const QList<VaultRecord>& a, const QList<VaultRecord>& b);

// "已合并其他设备的更改：新增 1，删除 2" for the status line.
QString mergeSummary(const MergeCounts& counts);

} // namespace SyncStep
