// The write round of the session: catch up with this machine's other programs, read
// the remote, decide with SyncStep, send, and retry on a backoff.
#include "VaultSession.h"

#include "Errors.h"
#include "SecureRandom.h"
#include "SessionTexts.h"
#include "SharedTexts.h"
#include "SyncStep.h"
#include "VaultCrypto.h"
#include "WorkerTask.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QPointer>
#include <chrono>

using namespace SessionText;
using SharedText::kSyncFailedPrefix;
using SharedText::kUnknownError;

namespace {
// Backoff of failed writes: 5 s, 30 s, 2 min, then every 5 min.
constexpr int kRetryDelaysMs[] = {5000, 30000, 120000, 300000};
constexpr int kConflictRounds = 5;
} // namespace

void VaultSession::scheduleRetry()
{
    const int step = qMin(m_retryStep, int(std::size(kRetryDelaysMs)) - 1);
    m_retryTimer.start(kRetryDelaysMs[step]);
    ++m_retryStep;
}

QCoro::Task<bool> VaultSession::acquireFolder(int timeoutMs)
{
    QPointer<VaultSession> self(this);
    QDeadlineTimer deadline(timeoutMs);
    while (!m_local->tryLock()) {
        // A lock file the disk refuses is no other program: said at once, in its own words.
        if (const auto& failure = m_local->lockFailure())
            throw *failure;
        if (deadline.hasExpired())
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        if (!self)
            co_return false;
    }
    co_return true;
}

void VaultSession::setWriting(bool on)
{
    if (m_writing == on)
        return;
    m_writing = on;
    emit busyChanged();
}

QCoro::Task<> VaultSession::writeLoop()
{
    setWriting(true);
    QPointer<VaultSession> self(this);
    int conflicts = 0;
    while (self && m_wantWrite && m_unlocked) {
        m_wantWrite = false;
        LocalCopy* local = m_local.get();
        bool held = false;
        std::exception_ptr failure;
        // Everything inside: a disk that refuses the lock file must end the round too, or
        // busy never clears and every flush waits out its limit.
        try {
            held = co_await acquireFolder(15000);
            if (!self)
                co_return;
            if (!held)
                throw AppError(kBusyFolder);
            co_await writeOnce();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (held && local == m_local.get())
            local->unlock();
        if (!failure)
            continue;
        try {
            std::rethrow_exception(failure);
        } catch (const ConflictError&) {
            // Someone wrote in between: read, merge, write again. A conflict that the
            // next read does not explain (a write address the read address does not
            // show) would repeat forever: after a few rounds it is a failure.
            if (++conflicts < kConflictRounds) {
                m_wantWrite = true;
                continue;
            }
        } catch (...) {
        }
        bool transport = false;
        try {
            std::rethrow_exception(failure);
        } catch (const TransportError&) {
            transport = true;
        } catch (...) {
        }
        if (m_unlocked)
            m_journal.fold(); // the change waits on disk, before the state is shown
        m_lastError = describeCurrentError(failure, kUnknownError);
        if (!m_remoteUnreadable)
            setSyncState(transport ? SyncState::Offline : SyncState::Failed,
                         (transport ? kOfflinePrefix : kSyncFailedPrefix) + m_lastError);
        m_wantWrite = false;
        scheduleRetry();
        break;
    }
    if (self)
        setWriting(false);
}

QCoro::Task<> VaultSession::writeOnce()
{
    QPointer<VaultSession> self(this);
    const StorageConfig cfg = m_cfg;
    const quint64 epoch = m_epoch;
    // Another program on this machine: its base and its unsent changes come in first.
    bool foldedIn = false;
    {
        const auto guard = m_local->lockPending();
        foldedIn = m_journal.catchUp();
        if (foldedIn && hasPending())
            m_journal.sealAllLocked();
    }
    if (foldedIn)
        emit recordsChanged();

    // Read first: merge before every write. An unchanged remote costs no decryption.
    const QString known = m_state.base ? m_state.base->version : QString();
    const QString hint = m_state.base ? m_state.base->location : QString();
    RemoteRead read = co_await VaultStorage::readVersioned(cfg, known, hint);
    if (!self || epoch != m_epoch || !(cfg == m_cfg))
        co_return; // locked or moved meanwhile: the change stays pending on disk
    m_readOutcome = read.text || read.unchanged ? ReadOutcome::Found : ReadOutcome::None;
    m_readError.clear();
    m_readSinceLock = true;

    using SyncStep::Remote;
    Remote remote = Remote::Gone;
    if (read.unchanged || (m_state.base && read.text && read.version == m_state.base->version))
        remote = Remote::Unchanged;
    else if (read.text)
        remote = Remote::Moved;
    // The condition of our write, and the remote envelope it replaces (kept in the history).
    QString expected;
    std::optional<QString> replaced;
    if (remote == Remote::Unchanged) {
        // The same text; its version may carry a newer validator for the next request.
        if (!read.version.isEmpty())
            m_state.base->version = read.version;
        expected = m_state.base->version;
        replaced = m_state.base->envelope;
    } else if (remote == Remote::Moved) {
        expected = read.version;
        replaced = *read.text;
    }

    SyncStep::Input step;
    step.remote = remote;
    if (remote == Remote::Moved) {
        Opened theirs;
        std::exception_ptr unopened;
        try {
            const QString text = *read.text;
            theirs = co_await openText(text, m_keys->password());
        } catch (...) {
            unopened = std::current_exception();
        }
        if (!self || !m_unlocked || epoch != m_epoch)
            co_return;
        if (unopened) {
            try {
                std::rethrow_exception(unopened);
            } catch (const CipherError&) {
                remoteSealedElsewhere();
            } catch (...) {
            }
            std::rethrow_exception(unopened);
        }
        step.remoteRecords = theirs.records;
    }

    MergeCounts took;
    {
        // Held until the result is sealed: a change another program seals meanwhile is
        // folded in first, against the base it was made on.
        auto guard = m_local->lockPending();
        const bool folded = m_journal.catchUp();
        step.base = m_state.baseRecords;
        step.local = m_state.records;
        step.localChanges = hasPending();
        SyncStep::Outcome out = SyncStep::decide(step);
        took = out.took;
        if (took.any())
            m_lastMerge = took;
        const bool changed = folded || out.records != m_state.records;
        m_state.records = std::move(out.records);
        if (out.dropBase) {
            m_state.base.reset();
            m_state.baseRecords.clear();
        }
        if (out.adoptRemote) {
            m_state.base = LocalCopy::Base {*read.text, read.version, read.location};
            m_state.baseRecords = step.remoteRecords;
            // The base first, then what it makes needless: a disk that refuses the base
            // keeps the pending change, never a state where neither file holds a synced record.
            const std::optional<LocalCopy::FileStamp> stored = storeBase(*m_state.base);
            if (stored)
                m_journal.baseWritten(*stored);
            if (out.write) {
                m_journal.sealAllLocked();
            } else if (stored) {
                m_local->clearPending(); // nothing of ours left to send
                m_journal.sent();
                m_journal.anchor(m_state.base->envelope, false, *stored);
            }
        }
        guard.reset();
        if (changed)
            emit recordsChanged();
        if (!out.write) {
            // Nothing to send; a merge summary already shown stays.
            if (took.any())
                setSyncState(SyncState::Synced, SyncStep::mergeSummary(took));
            else if (m_syncState != SyncState::Synced || remote == Remote::Moved)
                setSyncState(SyncState::Synced, SharedText::kSynced);
            co_return;
        }
    }
    m_remoteUnreadable = false;
    co_await send(read, expected, replaced, took, epoch);
}

QCoro::Task<> VaultSession::send(RemoteRead read, QString expected, std::optional<QString> replaced,
                                 MergeCounts took, quint64 epoch)
{
    QPointer<VaultSession> self(this);
    const StorageConfig cfg = m_cfg;
    std::optional<QString> pending;
    bool foldedIn = false;
    // Saves in the change log when the write began, and the pending file they apply to:
    // the same two afterwards mean nothing was saved meanwhile.
    std::optional<qsizetype> loggedAtSend;
    std::optional<LocalCopy::FileStamp> pendingAtSend;
    {
        const auto guard = m_local->lockPending();
        pending = m_local->pending();
        if (m_journal.foreignChange()) {
            // Another program on this machine sealed a change while we read: it goes out with ours.
            foldedIn = m_journal.catchUp();
            m_journal.sealAllLocked();
            pending = m_journal.ownPending();
        }
        if (const auto log = m_local->changeLog()) {
            // Saves on top of the stored envelope: the records as they stand go out.
            loggedAtSend = log->entries.size();
            pendingAtSend = m_local->pendingStamp();
            pending = QString::fromUtf8(VaultCrypto::sealWithKeyToJson(
                m_state.records, m_keys->sealKey(), m_keys->sealSalt(), SecureRandom::bytes(VaultCrypto::kNonceLength)));
        }
    }
    if (foldedIn)
        emit recordsChanged();
    if (!pending) {
        if (m_syncState != SyncState::Synced)
            setSyncState(SyncState::Synced, SharedText::kSynced);
        co_return;
    }
    const QString text = *pending;
    const QList<VaultRecord> sent = m_state.records;
    const QList<VaultRecord> writeBase = m_state.baseRecords;
    setSyncState(SyncState::Pending, SharedText::kUploading);
    const std::optional<QString> condition = expected;
    // Where the read found it, else where we last saw it.
    const QString where = !read.location.isEmpty() ? read.location : m_state.base ? m_state.base->location : QString();
    RemoteWrite written = co_await VaultStorage::writeVersioned(cfg, text, condition, where);
    if (!self || !(cfg == m_cfg))
        co_return;
    if (replaced && *replaced != text)
        m_local->addHistory(*replaced);
    // What the store holds now is ours: the base of every later merge. A machine that
    // writes after us read it first (or, on a gist, finds it among the versions it replaced).
    const LocalCopy::Base mine {text, written.version, written.location};
    std::optional<LocalCopy::FileStamp> mineStamp;
    {
        const auto guard = m_local->lockPending();
        // Saves logged on the base we replace apply to ours as well: it holds them, and
        // replaying a save is harmless.
        if (!m_local->pendingStamp() && m_local->changeLogStamp()) {
            const bool ours = m_journal.logIsOurs();
            const auto log = m_local->changeLog();
            const auto replacedBase = m_local->base();
            const auto replacedIv = replacedBase ? ChangeJournal::envelopeIv(replacedBase->envelope) : std::nullopt;
            const auto iv = ChangeJournal::envelopeIv(text);
            // Only a log that applies to the base replaced now: one left over is never revived.
            if (log && replacedIv && iv && log->anchors.contains(*replacedIv))
                m_local->addChangeLogAnchor(*iv);
            if (ours)
                m_journal.logTouched();
        }
        mineStamp = storeBase(mine);
        if (mineStamp && epoch == m_epoch) {
            m_journal.baseWritten(*mineStamp);
            if (m_journal.anchoredOnBase())
                m_journal.anchor(text, false, *mineStamp);
        }
    }
    // Locked meanwhile: the next unlock picks the new base up from the disk.
    if (epoch == m_epoch) {
        m_state.base = mine;
        m_state.baseRecords = sent;
    }
    // A change sealed while the write ran is still pending: it goes out next round.
    {
        const auto guard = m_local->lockPending();
        const auto log = m_local->changeLog();
        const bool nothingSince = loggedAtSend
            ? log && log->entries.size() == *loggedAtSend && m_local->pendingStamp() == pendingAtSend
            : !log && m_local->pending() == text;
        if (!nothingSince) {
            m_wantWrite = m_unlocked;
        } else if (mineStamp) {
            // Only once the base holds what was sent: else the pending change keeps it.
            m_local->clearPending();
            m_journal.sent();
            if (epoch == m_epoch)
                m_journal.anchor(text, false, *mineStamp);
        }
    }
    m_retryStep = 0;
    // Versions that landed between our check and our write were replaced by it: their
    // changes go out again with ours.
    QString unmerged;
    if (!written.missed.isEmpty()) {
        unmerged = co_await foldMissed(written.missed, writeBase, epoch);
        if (!self)
            co_return;
    }
    // Our write itself landed: what could not be merged is said, not a failure.
    if (!unmerged.isEmpty())
        setSyncState(SyncState::Synced, SharedText::kSynced + QStringLiteral("；") + unmerged);
    else if (hasPending() && m_wantWrite)
        setSyncState(SyncState::Pending, kWaiting);
    else
        setSyncState(SyncState::Synced, took.any() ? SyncStep::mergeSummary(took) : SharedText::kSynced);
}

QCoro::Task<QString> VaultSession::foldMissed(QList<MissedVersion> missed, QList<VaultRecord> base, quint64 epoch)
{
    QPointer<VaultSession> self(this);
    QStringList problems;
    bool changed = false;
    for (const MissedVersion& version : missed) {
        if (!version.error.isEmpty()) {
            problems << QStringLiteral("被覆盖的远端版本未能读取：") + version.error;
            continue;
        }
        if (!version.text)
            continue; // it held no envelope: nothing of it to keep
        std::optional<Opened> opened;
        bool foreign = false;
        if (epoch == m_epoch && m_unlocked) {
            try {
                const QString text = *version.text;
                opened = co_await openText(text, m_keys->password());
            } catch (const KrError&) {
                foreign = true;
            }
            if (!self)
                co_return QString();
        }
        if (!opened || epoch != m_epoch || !m_unlocked) {
            // Sealed with another password, or locked meanwhile: kept aside, never merged blind.
            m_local->addHistory(*version.text);
            if (foreign)
                problems << QStringLiteral("被覆盖的远端版本无法用当前主密码打开，已保存到本地历史");
            continue;
        }
        // Sealed as it is merged: the records never hold a change of ours that is not on disk.
        const auto guard = m_local->lockPending();
        changed |= m_journal.catchUp();
        MergeResult merged = mergeRecords(base, m_state.records, opened->records);
        if (SyncStep::sameRecords(merged.records, m_state.records))
            continue;
        m_lastMerge = merged.counts;
        m_state.records = std::move(merged.records);
        m_journal.sealAllLocked();
        changed = true;
    }
    if (changed) {
        m_wantWrite = true;
        emit recordsChanged();
    }
    co_return problems.join(QStringLiteral("；"));
}

QCoro::Task<bool> VaultSession::flush(int timeoutMs)
{
    QPointer<VaultSession> self(this);
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (m_writing) {
        if (deadline.hasExpired()) {
            // Given up on (a quit, a command's end): one envelope on disk.
            if (m_unlocked)
                m_journal.fold();
            co_return false;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        if (!self)
            co_return true;
    }
    co_return true;
}

