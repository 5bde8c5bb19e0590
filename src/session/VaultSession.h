#pragma once

#include "ChangeJournal.h"
#include "LocalCopy.h"
#include "SessionKeys.h"
#include "StorageConfig.h"
#include "SyncStep.h"
#include "VaultStorage.h"
#include "VaultMerge.h"
#include "VaultRecord.h"
#include "WorkerTask.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

// One open vault: the remote read, the local encrypted copy, the records in memory,
// and the serialised queue of remote writes with merge. Every change is sealed to the
// local copy before the call that made it returns; the remote write follows.
// Lives on one thread (the GUI thread in the panel, the main thread of a command).
class VaultSession : public QObject {
    Q_OBJECT
public:
    enum class SyncState { Synced, Pending, Offline, Failed };
    Q_ENUM(SyncState)

    // What the last read of the remote found.
    enum class ReadOutcome {
        NotRead,     // no read yet
        Found,       // the provider holds an envelope
        None,        // the provider answered and holds no envelope: create() is allowed
        Failed,      // the read failed; readError() says why, hasLocalCopy() whether unlock works offline
    };
    Q_ENUM(ReadOutcome)

    // `dataDir` empty: the platform's per-user data location ($XDG_DATA_HOME/Kestrune).
    explicit VaultSession(StorageConfig cfg, QString dataDir = {}, QObject* parent = nullptr);
    ~VaultSession() override;

    static QString defaultDataDir();

    const StorageConfig& config() const { return m_cfg; }
    // New storage target while unlocked: reads it and merges the open records into
    // whatever is found there (never an overwrite). While locked it just switches.
    QCoro::Task<> setConfig(StorageConfig cfg);

    // Reads the remote envelope. Never throws; the outcome and readError() tell.
    QCoro::Task<ReadOutcome> load();
    ReadOutcome readOutcome() const { return m_readOutcome; }
    QString readError() const { return m_readError; }
    // A local copy of this target exists (base or pending envelope).
    bool hasLocalCopy() const;
    // There is something to unlock: a remote envelope or a local copy.
    bool canUnlock() const;

    // Opens the newest of: pending local envelope, remote envelope, local base.
    // Reads the remote first when the last read failed or was before a lock.
    // A wrong password throws the cipher's error and writes nothing. After the open
    // it merges with the remote and pushes anything pending (errors go to syncState).
    QCoro::Task<> unlock(QString password);
    // New empty vault; only after a read that found none (else throws AppError).
    QCoro::Task<> create(QString password);
    bool isUnlocked() const { return m_unlocked; }

    const QList<VaultRecord>& records() const { return m_state.records; }
    // Sealed to the local copy before returning (throws FileError if that fails),
    // then queued for the remote. A record with a known id replaces it.
    void saveRecord(const VaultRecord& record);
    // Counts the times a save or delete of ours folded in changes another program on
    // this machine left: the records then differ from the caller's list by more than its change.
    quint64 foldedChanges() const { return m_foldedChanges; }
    // Saves `put` (a known id replaces its record) and removes the records of `removeIds`
    // as one change: sealed to the local copy once, one remote write. All or nothing:
    // when the disk refuses, the records are as they were and FileError is thrown.
    void saveRecords(const QList<VaultRecord>& put, const QStringList& removeIds = {});
    // Returns the removed record, or nullopt when the id is unknown.
    std::optional<VaultRecord> deleteRecord(const QString& id);

    // Push pending, read, merge, write. Errors go to syncState, never thrown.
    QCoro::Task<> sync();
    // Until no remote write runs or is queued, or `timeoutMs` passes (-1: no limit).
    // True when idle; when it gives up, the change log is folded into the pending envelope.
    QCoro::Task<bool> flush(int timeoutMs = -1);
    bool isBusy() const;
    // Changes sealed locally that the remote does not hold yet.
    bool hasPending() const;

    // Forgets the records and the key. Pending changes stay in the local copy; a
    // write already running finishes. The next unlock reads the remote again.
    void lock();

    SyncState syncState() const { return m_syncState; }
    QString syncMessage() const { return m_syncMessage; }
    // Merge counts of the last merge that took anything from the remote.
    MergeCounts lastMerge() const { return m_lastMerge; }

    // The current records sealed with the session password (for export).
    QString exportEnvelope() const;
    // Checks that `text` is an envelope that opens with `password` (throws otherwise)
    // and returns its records without touching anything.
    static QList<VaultRecord> checkEnvelope(const QString& text, const QString& password);
    // Replaces the vault with the envelope `text` after checking that it opens with
    // `password` (empty: only that it is an envelope): the replaced remote envelope (and any unsent change) goes to the
    // local history, the new one is written unconditionally, then the session locks
    // (the imported vault opens with its own password). Throws when it does not open
    // or the upload fails; a failed upload leaves the session as it was.
    QCoro::Task<> importEnvelope(QString text, QString password);

    // Changes the master password (docs/sync.md, "Changing the master password"): every
    // unsent change is merged and written first, then the vault sealed with `next` is
    // written on the condition of the version read; the local copy and the session switch
    // to `next` only after the remote confirmed it. Throws when `current` is not the
    // session's password, when the vault could not be synced first, or when the write
    // failed (the vault is then the old one; when the write's fate cannot be known the
    // session locks and the next start tells which password opens the vault).
    QCoro::Task<> changePassword(QString current, QString next);
    bool isChangingPassword() const { return m_changingPassword; }
    // The remote no longer opens with the session's password: it was changed on another
    // machine. Our records and unsent changes stay; adoptPassword() merges them.
    bool passwordChangedElsewhere() const { return m_changedElsewhere; }
    // While unlocked: the new password of a vault changed elsewhere. Opens the remote
    // with it (a wrong one throws the cipher's error and changes nothing), merges our
    // records into it and seals everything with it from then on.
    QCoro::Task<> adoptPassword(QString next);
    // Unsent changes sealed with a former password were set aside at an unlock with the
    // new one (the local copy's "unmerged" folder); mergeUnmerged() takes them in.
    bool hasUnmerged() const;
    // Opens the set-aside changes with the former password and merges them into the
    // records (a wrong one throws and changes nothing).
    QCoro::Task<> mergeUnmerged(QString former);
    // After load(): a password change this machine began and did not finish, and which
    // password opens the vault now. Empty when there is nothing to say.
    QString passwordNotice() const { return m_passwordNotice; }

    LocalCopy& localCopy() { return *m_local; }
    // The password and the keys of the open vault (the history opens older versions with them).
    SessionKeys& keys() { return *m_keys; }

    // On (the default): the key that seals changes is derived on a worker right after
    // unlock. Off: at the first change, so a command that only reads derives one key.
    void setSealKeyAhead(bool ahead);

    // The envelope of the records as they stand here: pending, else the base, else
    // the remote one last read. None when there is none.
    std::optional<QString> currentEnvelope() const;

signals:
    // isBusy() changed.
    void busyChanged();
    void recordsChanged();
    void syncStateChanged();
    void lockedChanged();

private:
    using Opened = SessionKeys::Opened;
    QCoro::Task<Opened> openText(QString text, QString password);
    // The folder lock, waiting up to `timeoutMs` for another program; throws FileError
    // at once when the disk refuses the lock file.
    QCoro::Task<bool> acquireFolder(int timeoutMs);
    QCoro::Task<> writeLoop();
    // One round: catch up with this machine's other programs, read, decide, write.
    QCoro::Task<> writeOnce();
    // Another program on this machine wrote the base since our last look: its records
    // come in as a remote change would. False when locked or retargeted meanwhile.
    QCoro::Task<bool> adoptDiskBase(quint64 epoch);
    // Sends the records as they stand when something of ours is not at the remote.
    QCoro::Task<> send(RemoteRead read, QString expected, std::optional<QString> replaced, MergeCounts took,
                       quint64 epoch);
    // Merges into the records the versions our write replaced unseen, against `base`,
    // the records that write was made on; queues a write when that changes them.
    // Returns what could not be merged, for the sync message (empty: all of it).
    QCoro::Task<QString> foldMissed(QList<MissedVersion> missed, QList<VaultRecord> base, quint64 epoch);
    void kick();
    void setWriting(bool on);
    enum class PasswordAcross { None, SetAside, ChangedElsewhere };
    // The unlock's envelope did not open with `password`: whether the rest of the vault
    // opens with it (the remote re-sealed elsewhere: our local copy is set aside for the
    // former password), or our base does (the remote changed elsewhere: ask for the new one).
    QCoro::Task<PasswordAcross> acrossPasswords(SyncStep::Source from, QString source,
                                                std::optional<LocalCopy::Base> base, QString password);
    // The remote opened with another password than ours (writeOnce).
    void remoteSealedElsewhere();
    // A change of password this machine began: finished here when the remote holds it,
    // dropped when it does not; m_passwordNotice says which password opens the vault.
    void settlePasswordChange();
    // Our password opens the local copy and not the remote (or the other way round): the
    // records of `text` opened with `password`, none when it does not open.
    QCoro::Task<std::optional<QList<VaultRecord>>> tryOpen(QString text, QString password);
    // The records and keys switch to `next`: what is unsent is sealed with it, the base
    // becomes `base` (opened as `baseRecords`) and the replaced one goes to the history.
    void switchPassword(const QString& next, const QByteArray& salt, const QByteArray& key,
                        const LocalCopy::Base& base, const QList<VaultRecord>& baseRecords);

    void setSyncState(SyncState s, const QString& message);
    void scheduleRetry();
    void resetRemote();
    // The base is a cache of the remote: a disk that refuses it costs an offline open, not the step.
    std::optional<LocalCopy::FileStamp> storeBase(const LocalCopy::Base& base);

    StorageConfig m_cfg;
    QString m_dataDir;
    std::unique_ptr<LocalCopy> m_local;
    ReadOutcome m_readOutcome = ReadOutcome::NotRead;
    QString m_readError;
    RemoteRead m_remote;
    bool m_readSinceLock = false;

    bool m_unlocked = false;
    bool m_sealKeyAhead = true;
    SessionKeys* m_keys;
    VaultState m_state;
    ChangeJournal m_journal;
    bool m_remoteUnreadable = false; // the remote does not open with the session password
    quint64 m_foldedChanges = 0;

    SyncState m_syncState = SyncState::Synced;
    QString m_syncMessage;
    QString m_lastError; // the last failure's own words
    MergeCounts m_lastMerge;
    bool m_writing = false;
    bool m_wantWrite = false;
    int m_retryStep = 0;
    QTimer m_retryTimer;
    quint64 m_epoch = 0; // bumped by lock() and a new target, so a finishing write knows
    quint64 m_targets = 0; // bumped when a new target replaces the local copy
    bool m_changingPassword = false;
    bool m_changedElsewhere = false;
    QString m_passwordNotice;
    // The password that opened our local copy but not the remote, held from that unlock
    // attempt to the next one, which merges our unsent changes with it. Wiped on use.
    QString m_formerPassword;

};
