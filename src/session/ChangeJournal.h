#pragma once

#include "LocalCopy.h"
#include "VaultRecord.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <functional>
#include <QString>
#include <optional>

class SessionKeys;

// The records of the open vault, and the base they were last reconciled with: the
// envelope last read from or written to the remote.
struct VaultState {
    QList<VaultRecord> records;
    std::optional<LocalCopy::Base> base;
    QList<VaultRecord> baseRecords;
};

// What this machine holds that the remote may not: every save made durable in the
// local copy before the call that made it returns (one sealed line appended to the
// change log, or the whole pending envelope), and what other programs on this machine
// left in the same local copy, folded into our records.
class ChangeJournal {
public:
    // What a change log line holds in front of the record's JSON.
    static constexpr char kPut = 'p', kDelete = 'd';

    ChangeJournal(SessionKeys& keys, VaultState& state) : m_keys(keys), m_state(state) {}

    // Another local copy (a new storage target): nothing of the old one is known.
    void reset(LocalCopy* local);
    // Locked: the log is no longer ours to append to.
    void forget();

    // A save or delete applied to the records and made durable: appended to the change log
    // when the envelope the log applies to is still the one our records are, else the
    // whole pending envelope sealed. Throws FileError when the disk refuses, the records
    // as they were. True when changes another program left were folded in on the way.
    bool record(char op, const VaultRecord& record);
    // Many saves and deletes, applied by `change` once others' changes are folded in and
    // made durable as one: the whole pending envelope sealed once. Throws FileError (the
    // caller undoes `change`); true as for record().
    bool recordAll(const std::function<void()>& change);
    // The records sealed whole into the pending envelope (the log folded in and removed).
    void sealAll();
    void sealAllLocked(); // the caller holds the local copy's pending lock
    // Into the pending envelope while the key is at hand, so a backup taken while locked
    // or offline holds every save. Never throws: an unfolded log stays valid as it is.
    void fold();

    // Folds into the records what another program on this machine left in the shared
    // local copy: a newer base, a pending change or log entries not ours. The caller
    // holds the pending lock, and the records hold no change of ours that is not on
    // disk. True when the records changed.
    bool catchUp();
    // Another program sealed a change since we last looked (a pending envelope not ours,
    // or a change log we did not write).
    bool foreignChange() const;

    // Applies the change log to `records` opened from `anchorText`, when the log names
    // that envelope; false when there is none for it. Throws when an entry does not open.
    bool applyLog(QList<VaultRecord>& records, const std::optional<LocalCopy::ChangeLog>& log,
                  const QString& anchorText, const QString& password);
    // Derives on workers the keys that sealed the log's entries (each session seals with
    // its own salt), for applyLog() to use. Keys that open nothing are dropped.
    static QCoro::Task<QList<std::pair<QByteArray, QByteArray>>> deriveKeys(QList<QByteArray> entries,
                                                                            QString password);

    // Our records are what `text` holds, stored in the pending or base file: later saves
    // may go to the change log on top of it. `written`: the stamp of our own write of
    // `text`, else the file is read back. `iv`: the envelope's nonce when the caller read
    // it already (opening it), which spares a scan of megabytes.
    void anchor(const QString& text, bool pending, std::optional<LocalCopy::FileStamp> written = {},
                std::optional<QString> iv = {});
    bool anchoredOnBase() const { return m_anchor && !m_anchor->pending; }

    // The unlock adopted what is on disk: `pending` as ours, the log as read at `logStamp`.
    void adopt(const std::optional<QString>& pending, std::optional<LocalCopy::FileStamp> logStamp, int entries);
    // A write of ours put `stamp` in the base file.
    void baseWritten(LocalCopy::FileStamp stamp) { m_seenBaseStamp = stamp; }
    // The pending envelope and the log are gone: everything in them reached the remote.
    void sent();
    // Our own write touched the log (a new anchor): it is still ours.
    void logTouched() { m_seenLogStamp = m_local->changeLogStamp(); }
    bool logIsOurs() const { return m_local->changeLogStamp() == m_seenLogStamp; }
    const QString& ownPending() const { return m_ownPending; }

    // An envelope's nonce names it; read without decoding its data.
    static std::optional<QString> envelopeIv(const QString& text);
    // What a save or a delete does to a list, live and when the log is replayed.
    static void apply(QList<VaultRecord>& records, char op, const QList<VaultRecord>& changed);

private:
    bool append(char op, const VaultRecord& record);

    SessionKeys& m_keys;
    VaultState& m_state;
    LocalCopy* m_local = nullptr;
    // The pending envelope this session sealed or has folded in.
    QString m_ownPending;
    // The local copy's files as catchUp() last saw them, and the log as we last wrote it.
    std::optional<LocalCopy::FileStamp> m_seenBaseStamp, m_seenPendingStamp, m_seenLogStamp;
    // The envelope our records equal apart from the log: its nonce, which file holds it
    // and that file's stamp.
    struct Anchor {
        QString iv;
        bool pending = false;
        LocalCopy::FileStamp stamp;
    };
    std::optional<Anchor> m_anchor;
    int m_logEntries = 0;
    // A pending envelope or change log held our records at the last look.
    bool m_heldOnDisk = false;
};
