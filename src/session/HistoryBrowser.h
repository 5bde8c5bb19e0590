#pragma once

#include "VaultRecord.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

class VaultSession;

// One earlier state of the vault: a version the storage keeps, or an envelope the local
// history folder kept when a write, an import or a merge replaced it.
struct HistoryEntry {
    enum class Source { Storage, Local };
    enum class State {
        Unopened,      // listed only; nothing fetched yet
        Opened,        // `records` holds its records
        OtherPassword, // an envelope that does not open with the password tried
        Unreadable,    // not an envelope: never merged
        Missing,       // the version holds no vault file
        Failed,        // the fetch failed; `error` says why
    };
    Source source = Source::Storage;
    QString id;         // the storage's version, or "local-" and the history file's stem
    QString sourceName; // "GitHub", "Gitea", "本机"
    QDateTime when;     // UTC
    QString author;
    State state = State::Unopened;
    QString error;
    std::optional<QString> text;
    QList<VaultRecord> records;
    // What this version changed against the one before it (the older neighbour of the
    // same source); `hasDiff` false while that one is not opened or not listed yet.
    bool hasDiff = false;
    QStringList added, changed, removed; // titles

    // "新增 3，修改 1，删除 2", "无变化", or what keeps the summary from being known.
    QString summary() const;
    // The state in words: "可用当前密码打开", "需要其他密码", "无法读取：…".
    QString stateText() const;
    // The id as the commands show it and accept it back (storage versions shortened).
    QString shortId() const;
};

// A record present in some version and absent now.
struct TrashItem {
    VaultRecord record; // as the newest version that held it had it
    QDateTime deleted;  // the first version without it (or now, when only this machine removed it)
    QString versionId;  // the version that held it
};

// The vault's history for one unlocked session: listed a page at a time, newest first,
// each version fetched and opened only when described. Every restore goes through the
// session's saves, so it is merged with other machines like any change.
class HistoryBrowser {
public:
    explicit HistoryBrowser(VaultSession& session, int perPage = 10);

    // Lists the storage's next page and the local versions no older than its last entry
    // (all of them once the storage has no more). Returns how many entries came.
    // A storage listing that fails leaves the local versions and says why in storageNote().
    QCoro::Task<int> loadMore();
    bool hasMore() const;
    const QList<HistoryEntry>& entries() const { return m_entries; }
    // Why the storage's versions are not listed (its kind, or the listing's failure).
    QString storageNote() const { return m_storageNote; }

    // Fetches and opens entry `index` and its older neighbour, and sets its diff.
    // `password` empty: the session's. A version that opens with another password is
    // kept opened with it.
    QCoro::Task<> describe(int index, QString password = {});
    // The index of the entry named `id` (an id or a unique start of a storage version of
    // at least 7 characters), listing up to `maxPages` more pages; -1 when none.
    QCoro::Task<int> find(QString id, int maxPages = 30);

    // Records after restoring `version` over `current`: the version's records, and
    // unless `exact` the records added since (ids the version does not hold).
    static QList<VaultRecord> restoredRecords(const QList<VaultRecord>& current, const QList<VaultRecord>& version,
                                              bool exact);
    struct Applied {
        int added = 0, changed = 0, removed = 0;
        QList<VaultRecord> before; // the records as they were, for an undo
    };
    // Makes the session's records `target` through its saves and deletes (each one
    // durable before it returns; the remote write merges them like any change).
    // Records that come back or change are stamped now, so they win over older edits.
    static Applied apply(VaultSession& session, const QList<VaultRecord>& target);

    // Records that some version of the last `days` days held and the vault does not,
    // newest deletion first. Opens at most `maxVersions` versions (with the session's
    // password); `scanned` tells how many it looked at.
    QCoro::Task<QList<TrashItem>> trash(int days, int maxVersions = 60, int* scanned = nullptr);

    // Puts a deleted record back as a save stamped now (merged like any save).
    static VaultRecord undelete(VaultSession& session, const TrashItem& item);

    static QString summaryText(int added, int changed, int removed);

private:
    QCoro::Task<QString> location();
    QCoro::Task<> open(int index, QString password);
    void listLocal();
    int olderNeighbour(int index) const;

    QPointer<VaultSession> m_session;
    int m_perPage;
    QList<HistoryEntry> m_entries;
    QList<HistoryEntry> m_localWaiting; // newest first, not listed yet
    bool m_localListed = false;
    int m_nextPage = 1;
    bool m_storageMore = true;
    QString m_storageNote;
    std::optional<QString> m_location;
};
