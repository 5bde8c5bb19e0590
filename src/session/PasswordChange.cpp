// A change of the master password: on this machine (changePassword), and what another
// machine does when its remote opens with another password than the one it holds.
// docs/sync.md, "Changing the master password", has the same steps and what a stop
// at each of them leaves.
#include "VaultSession.h"

#include "Errors.h"
#include "SecureRandom.h"
#include "SecureWipe.h"
#include "SessionTexts.h"
#include "SharedTexts.h"
#include "SyncStep.h"
#include "VaultCrypto.h"
#include "WorkerTask.h"

#include <QPointer>

using namespace SessionText;

namespace {

constexpr int kChangeRounds = 5;

bool isConflict(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const ConflictError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A fresh sealing key for `password`, on a worker.
QCoro::Task<std::pair<QByteArray, QByteArray>> newSealKey(QString password)
{
    const QByteArray salt = SecureRandom::bytes(VaultCrypto::kSaltLength);
    auto derive = [password, salt] { return VaultCrypto::deriveKey(password, salt, VaultCrypto::sealIterations()); };
    const QByteArray key = co_await runOnWorker(std::move(derive));
    co_return std::pair {salt, key};
}

} // namespace

QCoro::Task<std::optional<QList<VaultRecord>>> VaultSession::tryOpen(QString text, QString password)
{
    std::optional<QList<VaultRecord>> out;
    try {
        Opened o = co_await openText(text, password);
        out = std::move(o.records);
    } catch (const KrError&) {
    }
    co_return out;
}

void VaultSession::remoteSealedElsewhere()
{
    m_remoteUnreadable = true;
    m_changedElsewhere = true;
    // Nothing of ours is written over it: our records wait, sealed with our password.
    setSyncState(SyncState::Failed, kChangedElsewhere);
}

bool VaultSession::hasUnmerged() const
{
    try {
        return m_local->hasUnmerged();
    } catch (const KrError&) {
        return false;
    }
}

void VaultSession::switchPassword(const QString& next, const QByteArray& salt, const QByteArray& key,
                                  const LocalCopy::Base& base, const QList<VaultRecord>& baseRecords)
{
    // The caller holds the pending lock. What another program on this machine left is
    // opened while the former password is still at hand.
    m_journal.catchUp();
    m_keys->start(next);
    m_keys->adoptSealKey(salt, key);
    const bool unsent = !SyncStep::sameRecords(m_state.records, baseRecords) || m_local->pendingStamp().has_value()
        || m_local->changeLogStamp().has_value();
    // Sealed with the new password before the base switches: a stop in between leaves
    // a pending envelope that the new password opens and that holds the new base's records.
    if (unsent)
        m_journal.sealAllLocked();
    const std::optional<LocalCopy::FileStamp> stamp = storeBase(base);
    m_state.base = base;
    m_state.baseRecords = baseRecords;
    if (stamp) {
        m_journal.baseWritten(*stamp);
        if (!unsent) {
            m_local->clearPending();
            m_journal.sent();
            m_journal.anchor(base.envelope, false, *stamp);
        }
    }
    m_remoteUnreadable = false;
    m_changedElsewhere = false;
    if (unsent)
        m_wantWrite = true;
}

QCoro::Task<> VaultSession::changePassword(QString current, QString next)
{
    if (!m_unlocked)
        throw AppError(SharedText::kLocked);
    if (m_changingPassword)
        throw AppError(kBusyFolder);
    if (current != m_keys->password())
        throw AppError(kWrongCurrent);
    if (next.isEmpty())
        throw AppError(SharedText::kEnterPassword);
    if (next == current)
        throw AppError(kSamePassword);
    if (m_changedElsewhere)
        throw AppError(kChangedElsewhere);
    QPointer<VaultSession> self(this);
    const quint64 epoch = m_epoch;
    // Everything unsent goes out first: the vault sealed with the new password holds it all.
    if (hasPending() || m_writing || m_wantWrite) {
        kick();
        co_await flush();
        if (!self)
            co_return;
    }
    if (epoch != m_epoch || !m_unlocked)
        throw AppError(SharedText::kLocked);
    if (m_changedElsewhere)
        throw AppError(kChangedElsewhere);
    if (hasPending())
        throw AppError(kSyncBeforeChange + m_syncMessage);
    const auto [salt, key] = co_await newSealKey(next);
    if (!self)
        co_return;
    if (epoch != m_epoch || !m_unlocked)
        throw AppError(SharedText::kLocked);

    // No round of ours runs meanwhile: saves made during the change wait on disk and are
    // sealed with the new password once it holds.
    m_changingPassword = true;
    setWriting(true);
    struct Done {
        QPointer<VaultSession> s;
        LocalCopy* local = nullptr;
        ~Done()
        {
            if (!s)
                return;
            if (local && local == s->m_local.get())
                local->unlock();
            s->m_changingPassword = false;
            s->setWriting(false);
            if (s->m_wantWrite && s->m_unlocked)
                s->kick();
        }
    } done {self};
    if (!(co_await acquireFolder(15000)))
        throw AppError(kBusyFolder);
    if (!self)
        co_return;
    done.local = m_local.get();

    for (int round = 1;; ++round) {
        const StorageConfig cfg = m_cfg;
        const QString known = m_state.base ? m_state.base->version : QString();
        const QString hint = m_state.base ? m_state.base->location : QString();
        RemoteRead read = co_await VaultStorage::readVersioned(cfg, known, hint);
        if (!self)
            co_return;
        if (epoch != m_epoch || !m_unlocked || !(cfg == m_cfg))
            throw AppError(SharedText::kLocked);
        const bool unchanged =
            m_state.base && (read.unchanged || (read.text && read.version == m_state.base->version));
        if (!unchanged && !read.text)
            throw AppError(SharedText::kNoEnvelope); // nothing to re-seal over: never a new vault here
        QList<VaultRecord> theirs;
        if (!unchanged) {
            const QString text = *read.text;
            const std::optional<QList<VaultRecord>> opened = co_await tryOpen(text, m_keys->password());
            if (!self)
                co_return;
            if (!opened) {
                remoteSealedElsewhere();
                throw AppError(kChangedElsewhere);
            }
            theirs = *opened;
        }
        QString expected;
        QString replaced;
        QList<VaultRecord> writeBase;
        if (unchanged) {
            if (!read.version.isEmpty())
                m_state.base->version = read.version;
            expected = m_state.base->version;
            replaced = m_state.base->envelope;
            writeBase = m_state.baseRecords;
        } else {
            expected = read.version;
            replaced = *read.text;
            writeBase = theirs;
        }
        QList<VaultRecord> sent;
        bool changed = false;
        {
            const auto guard = m_local->lockPending();
            changed = m_journal.catchUp();
            if (!unchanged) {
                MergeResult merged = mergeRecords(m_state.baseRecords, m_state.records, theirs);
                if (merged.counts.any())
                    m_lastMerge = merged.counts;
                changed = changed || merged.records != m_state.records;
                m_state.records = std::move(merged.records);
            }
            sent = m_state.records;
        }
        if (changed)
            emit recordsChanged();
        const QString text = QString::fromUtf8(
            VaultCrypto::sealWithKeyToJson(sent, key, salt, SecureRandom::bytes(VaultCrypto::kNonceLength)));
        // On disk before it leaves: a stop from here on is settled by the next start.
        m_local->setPasswordChange(text);
        setSyncState(SyncState::Pending, SharedText::kUploading);
        const QString where = !read.location.isEmpty() ? read.location : hint;
        RemoteWrite written;
        std::exception_ptr failure;
        try {
            const std::optional<QString> condition = expected;
            written = co_await VaultStorage::writeVersioned(cfg, text, condition, where);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure) {
            if (isConflict(failure) && round < kChangeRounds) {
                m_local->clearPasswordChange(); // someone wrote first: read, merge, seal again
                continue;
            }
            // Whether it landed is read, not guessed: the old vault or the new one stands.
            std::optional<RemoteRead> after;
            try {
                const QString noVersion;
                after = co_await VaultStorage::readVersioned(cfg, noVersion, where);
            } catch (...) {
            }
            if (!self)
                co_return;
            if (after && after->text && *after->text == text) {
                written = RemoteWrite {after->version, after->location};
            } else if (after) {
                m_local->clearPasswordChange();
                const QString why = describeCurrentError(failure, SharedText::kUnknownError);
                setSyncState(SyncState::Failed, SharedText::kSyncFailedPrefix + why);
                std::rethrow_exception(failure);
            } else {
                const QString why = describeCurrentError(failure, SharedText::kUnknownError);
                lock();
                m_passwordNotice = kChangeUnknown;
                throw AppError(kChangeUnconfirmed.arg(why));
            }
        }
        // The remote holds the new vault. What it replaced is kept, and it still opens
        // with the former password.
        m_local->addHistory(replaced);
        if (!written.missed.isEmpty()) {
            // Versions our write replaced unseen were sealed with the former password.
            co_await foldMissed(written.missed, writeBase, epoch);
            if (!self)
                co_return;
        }
        {
            const auto guard = m_local->lockPending();
            switchPassword(next, salt, key, LocalCopy::Base {text, written.version, written.location}, sent);
            m_local->clearPasswordChange();
        }
        m_passwordNotice.clear();
        emit recordsChanged();
        setSyncState(m_wantWrite ? SyncState::Pending : SyncState::Synced,
                     m_wantWrite ? kWaiting : kPasswordChanged);
        co_return;
    }
}

QCoro::Task<> VaultSession::adoptPassword(QString next)
{
    if (!m_unlocked)
        throw AppError(SharedText::kLocked);
    if (next.isEmpty())
        throw AppError(SharedText::kEnterPassword);
    if (m_changingPassword)
        throw AppError(kBusyFolder);
    QPointer<VaultSession> self(this);
    const quint64 epoch = m_epoch;
    co_await flush();
    if (!self)
        co_return;
    const StorageConfig cfg = m_cfg;
    const QString noVersion, hint = m_state.base ? m_state.base->location : QString();
    RemoteRead read = co_await VaultStorage::readVersioned(cfg, noVersion, hint);
    if (!self)
        co_return;
    if (epoch != m_epoch || !m_unlocked || !(cfg == m_cfg))
        throw AppError(SharedText::kLocked);
    if (!read.text)
        throw AppError(SharedText::kNoEnvelope);
    // A wrong password throws here; nothing has changed.
    const QString text = *read.text;
    Opened theirs = co_await openText(text, next);
    if (!self)
        co_return;
    const auto [salt, key] = co_await newSealKey(next);
    if (!self)
        co_return;
    if (epoch != m_epoch || !m_unlocked)
        throw AppError(SharedText::kLocked);
    {
        const auto guard = m_local->lockPending();
        // Our records with every unsent change, against the base they were made on.
        m_journal.catchUp();
        MergeResult merged = mergeRecords(m_state.baseRecords, m_state.records, theirs.records);
        if (merged.counts.any())
            m_lastMerge = merged.counts;
        m_state.records = std::move(merged.records);
        if (m_state.base && m_state.base->envelope != text)
            m_local->addHistory(m_state.base->envelope);
        switchPassword(next, salt, key, LocalCopy::Base {text, read.version, read.location}, theirs.records);
    }
    m_retryStep = 0;
    emit recordsChanged();
    if (m_wantWrite) {
        setSyncState(SyncState::Pending, kWaiting);
        kick();
    } else {
        setSyncState(SyncState::Synced, SharedText::kSynced);
    }
}

QCoro::Task<> VaultSession::mergeUnmerged(QString former)
{
    if (!m_unlocked)
        throw AppError(SharedText::kLocked);
    QPointer<VaultSession> self(this);
    const quint64 epoch = m_epoch;
    const QList<LocalCopy::Unmerged> sets = m_local->unmerged();
    for (const LocalCopy::Unmerged& set : sets) {
        // Opened with the former password on a worker; a wrong one throws, nothing changes.
        SessionKeys keys;
        // The base they were made on, when it opens with the same password: else a merge
        // against nothing, which keeps every record of both sides.
        std::optional<QList<VaultRecord>> base;
        if (set.base) {
            try {
                const QString text = *set.base;
                Opened b = co_await keys.open(text, former);
                base = b.records;
            } catch (const KrError&) {
            }
        }
        if (!self)
            co_return;
        QList<VaultRecord> theirs;
        if (set.pending) {
            const QString text = *set.pending;
            Opened p = co_await keys.open(text, former);
            theirs = p.records;
        } else if (base) {
            theirs = *base;
        } else {
            throw AppError(kWrongFormer);
        }
        if (!self)
            co_return;
        if (set.log) {
            const QList<QByteArray> entries = set.log->entries;
            const auto derived = co_await ChangeJournal::deriveKeys(entries, former);
            if (!self)
                co_return;
            for (const auto& [salt, key] : derived)
                keys.remember(salt, key);
            VaultState scratch;
            ChangeJournal replay(keys, scratch);
            // The log names the envelope it applies to: the pending one, else the base.
            if (!(set.pending && replay.applyLog(theirs, set.log, *set.pending, former)) && set.base)
                replay.applyLog(theirs, set.log, *set.base, former);
        }
        if (epoch != m_epoch || !m_unlocked)
            throw AppError(SharedText::kLocked);
        {
            const auto guard = m_local->lockPending();
            m_journal.catchUp();
            MergeResult merged = mergeRecords(base.value_or(QList<VaultRecord>()), m_state.records, theirs);
            if (merged.counts.any())
                m_lastMerge = merged.counts;
            m_state.records = std::move(merged.records);
            // Sealed with the session's password before the set leaves the folder.
            m_journal.sealAllLocked();
        }
        m_local->dropUnmerged(set.stem);
        emit recordsChanged();
    }
    if (!sets.isEmpty()) {
        setSyncState(SyncState::Pending, kWaiting);
        kick();
    }
}

void VaultSession::settlePasswordChange()
{
    m_passwordNotice.clear();
    if (m_unlocked || m_changingPassword)
        return;
    std::optional<QString> marker;
    try {
        marker = m_local->passwordChange();
    } catch (const KrError&) {
        return;
    }
    if (!marker)
        return;
    if (m_readOutcome != ReadOutcome::Found || !m_remote.text) {
        m_passwordNotice = kChangeUnknown;
        return;
    }
    bool held = false;
    try {
        held = m_local->tryLock();
    } catch (const KrError&) {
    }
    if (!held)
        return; // another program on this machine is changing it right now
    try {
        const std::optional<LocalCopy::Base> base = m_local->base();
        if (*m_remote.text == *marker) {
            // It landed and the stop came before the local copy switched: it switches now.
            // Saves logged on the old base meanwhile are sealed with the old password and
            // would name no envelope once the base switches: they wait for it aside.
            if (m_local->changeLogStamp() && !m_local->pendingStamp()) {
                const auto guard = m_local->lockPending();
                m_local->setUnmergedAside();
            }
            if (base && base->envelope != *marker)
                m_local->addHistory(base->envelope);
            m_local->setBase(LocalCopy::Base {*marker, m_remote.version, m_remote.location});
            m_local->clearPasswordChange();
            m_passwordNotice = kChangeLanded;
        } else if (base && base->envelope == *m_remote.text) {
            m_local->clearPasswordChange(); // it never reached the remote
            m_passwordNotice = kChangeNotLanded;
        } else {
            m_passwordNotice = kChangeUnknown; // the remote moved on since: the unlock tells
        }
    } catch (const KrError&) {
        m_passwordNotice = kChangeUnknown;
    }
    m_local->unlock();
}
