#pragma once

#include "Errors.h"
#include "StorageConfig.h"

#include <QList>
#include <QStringList>
#include <QLockFile>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// The local encrypted copy of one storage target (provider, API root, vault): a
// folder 0700 under the data location holding only sealed envelopes, files 0600,
// every write atomic. Throws FileError when the disk refuses; its message says why
// in plain words for a read-only folder or disk and a full disk.
class LocalCopy {
public:
    // Which file a name holds: differs whenever the file was replaced (every write is a
    // rename); none while it is absent. No read: a cheap look whether another program wrote it.
    // Taken from the written file itself before it is renamed into place, a write's stamp
    // is ours even when another program replaces the file a moment later.
    struct FileStamp {
        quint64 device = 0, inode = 0;
        qint64 size = 0, modified = 0;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };

    // The merge base: the envelope last read from or written to the remote.
    struct Base {
        QString envelope;
        QString version;
        QString location;
        // False after a write of ours that no read has seen yet: a writer that never saw
        // it may have replaced it. `prior` is then the last base a read did confirm.
        bool confirmed = true;
        QString prior {};
    };

    static constexpr int kHistoryLimit = 20;

    LocalCopy(const QString& dataDir, const StorageConfig& cfg);
    ~LocalCopy();

    // Folder name of a target: stable, no secret in it; one for every spelling of its root.
    static QString targetKey(const StorageConfig& cfg);
    // The target's folder under `dataDir`: the one named by targetKey(), or one an
    // earlier version named by the root as typed, when that holds the copy.
    static QString folderFor(const QString& dataDir, const StorageConfig& cfg);
    QString folder() const { return m_folder; }

    std::optional<Base> base() const;
    // The writes return the stamp of the file they put in place.
    FileStamp setBase(const Base& base);
    // setBase() in two halves, for a caller that writes megabytes on a worker: the writer
    // touches nothing of this object (it runs on any thread, even after this object is
    // gone), and baseWritten() takes in what it wrote.
    std::function<FileStamp()> baseWriter(const Base& base) const;
    void baseWritten(const FileStamp& stamp, const Base& base);

    // The envelope of the current records while they are not stored remotely.
    std::optional<QString> pending() const;
    FileStamp setPending(const QString& envelope);
    // The same, from the envelope's UTF-8 text as sealed: no conversion on a save.
    FileStamp setPending(const QByteArray& envelopeUtf8);
    void clearPending();

    // A remote envelope that a write or an import of ours replaced; the oldest
    // beyond kHistoryLimit are removed. Kept in the order written, whatever the clock says.
    void addHistory(const QString& envelope);
    // Newest first.
    QList<QString> history() const;

    bool exists() const { return base().has_value() || pending().has_value(); }

    std::optional<FileStamp> baseStamp() const;
    std::optional<FileStamp> pendingStamp() const;

    // Changes saved after the pending envelope (or, without one, the base) was written:
    // one sealed change a line, so a save appends a few hundred bytes instead of
    // rewriting the whole vault. The log applies to the envelope whose nonce (`iv`) it
    // names: one written over without folding the log in leaves the log unused.
    // Writing or clearing the pending envelope removes it: the caller has folded it in.
    struct ChangeLog {
        QStringList anchors;       // nonces of the envelopes the changes apply to
        // Whole lines only. A line torn by a crash mid-append (that save never returned)
        // is dropped, and the next append cuts it off.
        QList<QByteArray> entries;
    };
    std::optional<ChangeLog> changeLog() const;
    // Appends one entry and syncs it before returning; a new log names `anchor`.
    // When it throws, the log holds what it held before (a log it began is gone), so a
    // save reported failed never comes back at the next unlock.
    void appendChange(const QString& anchor, const QByteArray& entry);
    // Names more envelopes the same changes apply to (replaying them is idempotent).
    void addChangeLogAnchor(const QString& anchor);
    std::optional<FileStamp> changeLogStamp() const;
    // Moves the log into the history folder: changes that must not be merged, kept.
    void setChangeLogAside();

    // A change of the master password under way: the vault sealed with the new password,
    // written here before it goes to the remote and removed once the local copy has
    // switched (or the write is known not to have landed). What the next start finds
    // here says which password opens the vault.
    std::optional<QString> passwordChange() const;
    void setPasswordChange(const QString& envelope);
    void clearPasswordChange();

    // Unsent changes sealed with a former master password (the pending envelope, the
    // change log and the base they were made on), moved out of the way of the vault the
    // new password opens until the former password merges them. Never pruned.
    struct Unmerged {
        QString stem;
        std::optional<QString> base, pending;
        std::optional<ChangeLog> log;
    };
    // Moves the pending envelope and the change log aside with a copy of the base.
    // False when there was neither. The caller holds the pending lock.
    bool setUnmergedAside();
    QList<Unmerged> unmerged() const;
    bool hasUnmerged() const;
    // Merged: its files go to the history.
    void dropUnmerged(const QString& stem);

    // Held around a change and its write, so two programs on one machine never
    // interleave. Never waits, never throws: false when another process holds it or
    // when it cannot be taken at all; lockFailure() tells which. Nested calls in one
    // process count; each tryLock() that succeeded needs one unlock().
    bool tryLock();
    void unlock();
    // Why the last tryLock() returned false when no other program holds the lock: the
    // lock file cannot be made (a read-only folder or disk, a full disk), the message
    // says which. None when another process holds it, or the last tryLock() succeeded.
    const std::optional<FileError>& lockFailure() const { return m_lockFailure; }

    // Held for the moments of a read, merge and rewrite of the pending envelope, which
    // happen outside the lock above (a change never waits for a running write).
    // Waits up to `timeoutMs`; throws FileError after that. An flock() on a file that
    // stays: taken at every save, and the system lets it go when a holder dies.
    class PendingLock {
    public:
        explicit PendingLock(int fd) : m_fd(fd) {}
        ~PendingLock();
        PendingLock(const PendingLock&) = delete;
        PendingLock& operator=(const PendingLock&) = delete;

    private:
        int m_fd;
    };
    std::unique_ptr<PendingLock> lockPending(int timeoutMs = 5000) const;

private:
    void ensureFolder() const { ensureFolderAt(m_folder); }
    static void ensureFolderAt(const QString& folder);
    FileStamp writeFile(const QString& name, const QByteArray& bytes) const;
    // Written to a private temporary file, synced, then renamed to `name`; `replace`
    // false: none when `name` exists.
    std::optional<FileStamp> placeFile(const QString& name, const QByteArray& bytes, bool replace) const
    {
        return placeFileAt(m_folder, name, bytes, replace);
    }
    static std::optional<FileStamp> placeFileAt(const QString& folder, const QString& name, const QByteArray& bytes,
                                                bool replace);
    std::optional<QByteArray> readFile(const QString& name) const;
    void syncFolder() const;
    QString historyName(const QString& suffix) const;

    struct BaseCache {
        FileStamp stamp;
        Base base;
    };
    std::optional<FileStamp> fileStamp(const QString& name) const;

    QString m_folder;
    mutable std::optional<BaseCache> m_baseCache;
    std::unique_ptr<QLockFile> m_lock;
    int m_lockDepth = 0;
    std::optional<FileError> m_lockFailure;
};
