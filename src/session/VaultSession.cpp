#include "VaultSession.h"

#include "Errors.h"
#include "SecureRandom.h"
#include "SecureWipe.h"
#include "SessionTexts.h"
#include "SharedTexts.h"
#include "SyncStep.h"
#include "VaultCrypto.h"
#include "VaultEnvelope.h"
#include "WorkerTask.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QPointer>
#include <QSet>
#include <QScopeGuard>
#include <QStandardPaths>
#include <chrono>


namespace {

using namespace SessionText;
using SharedText::kNoEnvelope;
using SharedText::kSyncFailedPrefix;
using SharedText::kUnknownError;

QString envelopeText(const VaultEnvelope& e)
{
    return QString::fromUtf8(e.toJson(/*sortedKeys=*/true));
}

// Each secret let go of: zeroed now where this list is its last holder, else by the last
// holder's release (freed memory is zeroed in the programs).
void releaseSecrets(QList<VaultRecord>& records)
{
    for (VaultRecord& r : records) {
        SecureWipe::release(r.secret);
        SecureWipe::release(r.otp);
        SecureWipe::release(r.unknown); // a newer version's fields may be secrets too
    }
    records.clear();
}

} // namespace

VaultSession::VaultSession(StorageConfig cfg, QString dataDir, QObject* parent)
    : QObject(parent)
    , m_cfg(std::move(cfg))
    , m_dataDir(dataDir.isEmpty() ? defaultDataDir() : std::move(dataDir))
    , m_keys(new SessionKeys(this))
    , m_journal(*m_keys, m_state)
{
    m_local = std::make_unique<LocalCopy>(m_dataDir, m_cfg);
    m_journal.reset(m_local.get());
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { sync(); });
}

VaultSession::~VaultSession() = default;

QString VaultSession::defaultDataDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("Kestrune"));
}

bool VaultSession::hasLocalCopy() const
{
    try {
        return m_local->exists();
    } catch (const KrError&) {
        return false;
    }
}

bool VaultSession::canUnlock() const
{
    return m_readOutcome == ReadOutcome::Found || hasLocalCopy();
}

bool VaultSession::isBusy() const
{
    return m_writing;
}

void VaultSession::setSyncState(SyncState s, const QString& message)
{
    if (s == m_syncState && message == m_syncMessage)
        return;
    m_syncState = s;
    m_syncMessage = message;
    emit syncStateChanged();
}

void VaultSession::resetRemote()
{
    m_readOutcome = ReadOutcome::NotRead;
    m_readError.clear();
    m_remote = RemoteRead {};
    m_readSinceLock = false;
}

std::optional<LocalCopy::FileStamp> VaultSession::storeBase(const LocalCopy::Base& base)
{
    try {
        return m_local->setBase(base);
    } catch (const KrError&) {
        return std::nullopt;
    }
}

QCoro::Task<> VaultSession::setConfig(StorageConfig cfg)
{
    if (cfg == m_cfg)
        co_return;
    const bool sameTarget = LocalCopy::targetKey(cfg) == LocalCopy::targetKey(m_cfg);
    m_cfg = std::move(cfg);
    if (sameTarget)
        co_return; // a new token or a switch of fingerprint unlock: same vault
    // Wait for a write to the old target to end before the target changes under it.
    QPointer<VaultSession> self(this);
    co_await flush(10000);
    if (!self)
        co_return;
    m_local = std::make_unique<LocalCopy>(m_dataDir, m_cfg);
    ++m_targets;
    m_journal.reset(m_local.get());
    resetRemote();
    m_state.base.reset();
    m_state.baseRecords.clear();
    m_remoteUnreadable = false;
    m_changedElsewhere = false;
    SecureWipe::release(m_formerPassword);
    if (!m_unlocked) {
        co_await load();
        co_return;
    }
    // The open records go to the new target as local changes against its base (or none):
    // the merge keeps whatever the new target holds and adds ours.
    try {
        if (const auto base = m_local->base()) {
            // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
            const QString text = base->envelope;
            Opened b = co_await openText(text, m_keys->password());
            if (!self)
                co_return;
            m_state.base = base;
            m_state.baseRecords = b.records;
        }
    } catch (...) {
        if (!self)
            co_return;
        m_state.base.reset();
        m_state.baseRecords.clear();
    }
    if (!self)
        co_return;
    m_journal.sealAll();
    co_await load();
    if (self)
        kick();
}

QCoro::Task<VaultSession::ReadOutcome> VaultSession::load()
{
    QPointer<VaultSession> self(this);
    const StorageConfig cfg = m_cfg;
    QString location;
    try {
        if (auto b = m_local->base())
            location = b->location;
    } catch (const KrError&) {
    }
    RemoteRead read;
    QString failure;
    bool failed = false;
    try {
        const QString known; // the text is wanted, changed or not
        read = co_await VaultStorage::readVersioned(cfg, known, location);
    } catch (...) {
        failed = true;
        failure = describeCurrentError(std::current_exception(), kUnknownError);
    }
    if (!self || !(cfg == m_cfg))
        co_return ReadOutcome::NotRead;
    if (failed) {
        m_readOutcome = ReadOutcome::Failed;
        m_readError = failure;
        if (!m_unlocked)
            setSyncState(SyncState::Offline, kOfflinePrefix + failure);
        settlePasswordChange();
        co_return m_readOutcome;
    }
    m_remote = read;
    m_readError.clear();
    m_readOutcome = read.text ? ReadOutcome::Found : ReadOutcome::None;
    m_readSinceLock = true;
    settlePasswordChange();
    co_return m_readOutcome;
}

QCoro::Task<VaultSession::Opened> VaultSession::openText(QString text, QString password)
{
    return m_keys->open(std::move(text), std::move(password));
}

QCoro::Task<> VaultSession::unlock(QString password)
{
    QPointer<VaultSession> self(this);
    // A lock (or a new target) while this waits ends it with the vault locked.
    const quint64 epoch = m_epoch;
    if (!m_readSinceLock || m_readOutcome != ReadOutcome::Found) {
        co_await load();
        if (!self || m_epoch != epoch)
            co_return;
    }
    // Stamped before the read: an entry appended meanwhile shows as another program's.
    const auto logStamp = m_local->changeLogStamp();
    const std::optional<QString> pending = m_local->pending();
    const auto baseStamp = m_local->baseStamp();
    const std::optional<LocalCopy::Base> base = m_local->base();
    const bool remoteFound = m_readOutcome == ReadOutcome::Found && m_remote.text;
    // Saves logged on top of the base, with no pending envelope: a local change.
    const auto log = logStamp ? m_local->changeLog() : std::nullopt;
    const auto baseIv = base && log && !pending ? ChangeJournal::envelopeIv(base->envelope) : std::nullopt;
    const bool loggedOnBase = baseIv && log->anchors.contains(*baseIv);

    const SyncStep::Source from = SyncStep::unlockSource(
        {bool(pending), loggedOnBase, base.has_value(), remoteFound, m_readOutcome == ReadOutcome::Failed});
    QString source;
    switch (from) {
    case SyncStep::Source::Pending:
        source = *pending;
        break;
    case SyncStep::Source::Base:
        source = base->envelope;
        break;
    case SyncStep::Source::Remote:
        source = *m_remote.text;
        break;
    case SyncStep::Source::ReadFailed:
        throw AppError(m_readError);
    case SyncStep::Source::NoVault:
        throw AppError(kNoEnvelope);
    }

    // Held from an attempt whose password opened our local copy and not the remote.
    QString former = std::exchange(m_formerPassword, QString());
    const auto wipeFormer = qScopeGuard([&former] { SecureWipe::release(former); });
    m_keys->clear();
    Opened opened;
    {
        std::exception_ptr wrong;
        try {
            opened = co_await openText(source, password); // a wrong password throws here, nothing written
        } catch (const CipherError&) {
            wrong = std::current_exception();
        }
        if (!self || m_epoch != epoch)
            co_return;
        if (wrong) {
            // Another password may open the rest: the vault was re-sealed with a new one.
            const PasswordAcross across = co_await acrossPasswords(from, source, base, password);
            if (!self || m_epoch != epoch)
                co_return;
            switch (across) {
            case PasswordAcross::SetAside:
                // Our unsent changes wait in the "unmerged" folder; the new password opens the rest.
                co_await unlock(password);
                if (self && m_epoch == epoch && m_unlocked && !former.isEmpty() && hasUnmerged()) {
                    try {
                        co_await mergeUnmerged(former);
                    } catch (...) {
                        // Not the former password after all: the changes stay set aside and said.
                    }
                }
                co_return;
            case PasswordAcross::ChangedElsewhere:
                m_keys->clear();
                throw AppError(kChangedElsewhere);
            case PasswordAcross::None:
                break;
            }
            std::rethrow_exception(wrong);
        }
    }
    if (from != SyncStep::Source::Remote && remoteFound && *m_remote.text != source
        && !(base && base->envelope == *m_remote.text)) {
        // Our local copy opens; the remote moved on. Opened now (its key is kept for the
        // round that merges it): when it does not open, it was re-sealed elsewhere.
        const QString text = *m_remote.text;
        const bool opens = (co_await tryOpen(text, password)).has_value();
        if (!self || m_epoch != epoch)
            co_return;
        if (!opens) {
            m_keys->clear();
            m_formerPassword = password; // merges our unsent changes at the unlock with the new one
            throw AppError(kChangedElsewhere);
        }
    }
    QList<VaultRecord> records = opened.records;
    bool logged = false;
    if (log) {
        const QList<QByteArray> entries = log->entries;
        const auto keys = co_await ChangeJournal::deriveKeys(entries, password);
        if (!self || m_epoch != epoch)
            co_return;
        for (const auto& [salt, key] : keys)
            m_keys->remember(salt, key);
    }
    try {
        logged = m_journal.applyLog(records, log, source, password);
    } catch (const KrError&) {
        m_local->setChangeLogAside(); // sealed with another password: kept aside, not lost
    }
    QList<VaultRecord> baseRecords;
    if (base) {
        if (base->envelope == source) {
            baseRecords = opened.records;
        } else {
            try {
                const QString text = base->envelope;
                Opened b = co_await openText(text, password);
                baseRecords = b.records;
            } catch (...) {
                // A base sealed with another password is no base: merge against nothing.
            }
        }
    }
    if (!self || m_epoch != epoch)
        co_return;

    // Opened straight from the remote: it is the new base, once the disk holds it.
    std::optional<LocalCopy::Base> fresh;
    std::optional<LocalCopy::FileStamp> stored;
    if (from == SyncStep::Source::Remote && !logged) {
        fresh = LocalCopy::Base {*m_remote.text, m_remote.version, m_remote.location};
        if (base && base->envelope == fresh->envelope && base->version == fresh->version) {
            stored = baseStamp;
        } else {
            // Only over the base read at the start, and not while another program writes:
            // a base stored meanwhile is newer than our read, and the next round merges it.
            bool held = false;
            try {
                held = m_local->tryLock();
            } catch (const KrError&) {
            }
            if (held) {
                const quint64 targets = m_targets;
                if (m_local->baseStamp() == baseStamp) {
                    // Megabytes written and synced: on a worker, the folder lock held meanwhile.
                    auto write = m_local->baseWriter(*fresh);
                    try {
                        stored = co_await runOnWorker(std::move(write));
                    } catch (const KrError&) {
                        // The base is a cache of the remote: a disk that refuses it costs an offline open.
                    }
                    if (!self)
                        co_return;
                }
                // A new target meanwhile took the old copy, and its lock, with it.
                if (m_targets == targets) {
                    if (stored)
                        m_local->baseWritten(*stored, *fresh);
                    m_local->unlock();
                }
                if (m_epoch != epoch || m_targets != targets)
                    co_return;
            }
        }
    }

    // The sealing key (fresh salt) is derived later: ahead on a worker, or at the first
    // seal, so an unlock that only reads costs one key derivation.
    m_keys->start(password);
    m_state.records = std::move(records);
    m_state.base = base;
    m_state.baseRecords = baseRecords;
    m_remoteUnreadable = false;
    m_changedElsewhere = false;
    m_journal.adopt(pending, logged ? logStamp : m_local->changeLogStamp(),
                    logged ? int(log->entries.size()) : 0);
    m_unlocked = true;
    m_retryStep = 0;
    if (m_sealKeyAhead)
        m_keys->startSealKey();
    emit recordsChanged();
    emit lockedChanged();

    if (stored) {
        m_journal.baseWritten(*stored);
        m_state.base = fresh;
        m_state.baseRecords = opened.records;
    }
    // `source` was opened: its nonce is known.
    if (pending)
        m_journal.anchor(*pending, true, std::nullopt,
                         from == SyncStep::Source::Pending ? std::optional(opened.iv) : std::nullopt);
    else if (m_state.base && m_state.base->envelope == source)
        m_journal.anchor(source, false, std::nullopt, opened.iv);
    if (m_readOutcome == ReadOutcome::Failed) {
        setSyncState(SyncState::Offline, kOfflinePrefix + m_readError);
        if (pending || logged)
            scheduleRetry();
        co_return;
    }
    const bool remoteMoved = m_readOutcome == ReadOutcome::Found
        && (!m_state.base || m_state.base->version != m_remote.version);
    if (pending || logged || remoteMoved) {
        // Something of ours is not at the remote, or the remote moved on: merge and write.
        setSyncState(SyncState::Pending, kWaiting);
        kick();
        co_return;
    }
    setSyncState(SyncState::Synced, SharedText::kSynced);
}

QCoro::Task<> VaultSession::create(QString password)
{
    if (m_readOutcome != ReadOutcome::None)
        throw AppError(m_readOutcome == ReadOutcome::Failed ? m_readError : QStringLiteral("远端已有密文，不能新建"));
    QPointer<VaultSession> self(this);
    const QByteArray salt = SecureRandom::bytes(VaultCrypto::kSaltLength);
    auto derive = [password, salt] { return VaultCrypto::deriveKey(password, salt, VaultCrypto::sealIterations()); };
    const quint64 epoch = m_epoch;
    const QByteArray key = co_await runOnWorker(std::move(derive));
    if (!self || m_epoch != epoch)
        co_return; // locked meanwhile: nothing made
    m_keys->clear();
    m_keys->start(password);
    m_keys->adoptSealKey(salt, key);
    m_state.records.clear();
    m_state.base.reset();
    m_state.baseRecords.clear();
    // A local copy left from a vault the remote no longer holds is not merged into the new one.
    std::optional<QString> old = m_local->pending();
    if (old)
        m_local->addHistory(*old);
    m_local->setChangeLogAside();
    m_journal.adopt(old, std::nullopt, 0);
    if (const auto oldBase = m_local->base())
        m_state.base = oldBase;
    m_unlocked = true;
    emit recordsChanged();
    emit lockedChanged();
    m_journal.sealAll();
    setSyncState(SyncState::Pending, kWaiting);
    // The first write is awaited: a vault that never reached the provider is not made.
    kick();
    co_await flush();
    if (!self)
        co_return;
    if (m_syncState == SyncState::Failed || m_syncState == SyncState::Offline) {
        const QString why = m_lastError;
        m_local->clearPending();
        m_retryTimer.stop();
        lock();
        throw AppError(why);
    }
}

void VaultSession::setSealKeyAhead(bool ahead)
{
    m_sealKeyAhead = ahead;
}

void VaultSession::kick()
{
    m_wantWrite = true;
    m_retryTimer.stop();
    if (!m_writing)
        writeLoop();
}

QCoro::Task<> VaultSession::sync()
{
    if (!m_unlocked) {
        co_await load();
        co_return;
    }
    kick();
    co_await flush();
}

void VaultSession::lock()
{
    SecureWipe::release(m_formerPassword);
    if (m_unlocked)
        m_journal.fold();
    ++m_epoch;
    m_unlocked = false;
    m_keys->clear();
    releaseSecrets(m_state.records);
    releaseSecrets(m_state.baseRecords);
    m_wantWrite = false;
    m_retryTimer.stop();
    m_journal.forget();
    m_readSinceLock = false; // the next unlock reads the remote again
    emit recordsChanged();
    emit lockedChanged();
}

QString VaultSession::exportEnvelope() const
{
    if (!m_unlocked)
        throw AppError(SharedText::kLocked);
    const QByteArray& key = m_keys->sealKey();
    return envelopeText(VaultCrypto::sealWithKey(m_state.records, key, m_keys->sealSalt(),
                                                           SecureRandom::bytes(VaultCrypto::kNonceLength)));
}

QList<VaultRecord> VaultSession::checkEnvelope(const QString& text, const QString& password)
{
    const VaultEnvelope env = VaultEnvelope::fromJson(text.toUtf8());
    return VaultCrypto::open(env, password);
}

QCoro::Task<> VaultSession::importEnvelope(QString text, QString password)
{
    QPointer<VaultSession> self(this);
    // Without a password only the format is checked: a backup's password may differ.
    auto check = [text, password] {
        if (password.isEmpty()) {
            const VaultEnvelope env = VaultEnvelope::fromJson(text.toUtf8());
            if (!env.isSupported())
                throw AppError(SharedText::kNotEnvelope);
            return 0;
        }
        return int(checkEnvelope(text, password).size());
    };
    const int count = co_await runOnWorker(std::move(check));
    Q_UNUSED(count);
    if (!self)
        co_return;
    co_await flush(15000);
    if (!self)
        co_return;
    if (!(co_await acquireFolder(15000)))
        throw AppError(kBusyFolder);
    struct Release {
        QPointer<VaultSession> s;
        LocalCopy* l;
        ~Release()
        {
            if (s && l == s->m_local.get())
                l->unlock();
        }
    } release {self, m_local.get()};
    const StorageConfig cfg = m_cfg;
    const QString noVersion, hint = m_state.base ? m_state.base->location : QString();
    RemoteRead current = co_await VaultStorage::readVersioned(cfg, noVersion, hint);
    if (!self)
        co_return;
    // What the import replaces is kept before the write: the remote envelope and any
    // change of ours that had not reached it.
    if (current.text && *current.text != text)
        m_local->addHistory(*current.text);
    const std::optional<QString> pending = m_local->pending();
    if (pending && *pending != text)
        m_local->addHistory(*pending);
    m_local->setChangeLogAside();
    setSyncState(SyncState::Pending, SharedText::kUploading);
    RemoteWrite written;
    try {
        const std::optional<QString> unconditional;
        const QString where = current.location;
        written = co_await VaultStorage::writeVersioned(cfg, text, unconditional, where);
    } catch (...) {
        if (self)
            setSyncState(SyncState::Failed,
                         kSyncFailedPrefix + describeCurrentError(std::current_exception(), kUnknownError));
        throw;
    }
    if (!self)
        co_return;
    m_state.base = LocalCopy::Base {text, written.version, written.location};
    m_local->setBase(*m_state.base);
    m_local->clearPending();
    // The imported vault opens with its own password: the session starts over locked.
    lock();
    m_remote = RemoteRead {text, written.version, false, written.location};
    m_readOutcome = ReadOutcome::Found;
    m_readSinceLock = true;
    setSyncState(SyncState::Synced, SharedText::kSynced);
}

bool VaultSession::hasPending() const
{
    return m_local->pendingStamp().has_value() || m_local->changeLogStamp().has_value();
}

std::optional<QString> VaultSession::currentEnvelope() const
{
    try {
        if (auto p = m_local->pending())
            return p;
        if (m_state.base)
            return m_state.base->envelope;
    } catch (const KrError&) {
    }
    if (m_readOutcome == ReadOutcome::Found && m_remote.text)
        return m_remote.text;
    return std::nullopt;
}

QCoro::Task<VaultSession::PasswordAcross> VaultSession::acrossPasswords(SyncStep::Source from, QString source,
                                                                        std::optional<LocalCopy::Base> base,
                                                                        QString password)
{
    QPointer<VaultSession> self(this);
    const bool local = from == SyncStep::Source::Pending || from == SyncStep::Source::Base;
    if (local && m_readOutcome == ReadOutcome::Found && m_remote.text && *m_remote.text != source) {
        const QString text = *m_remote.text;
        const bool remoteOpens = (co_await tryOpen(text, password)).has_value();
        if (!self)
            co_return PasswordAcross::None;
        if (remoteOpens) {
            // The new password: our unsent changes are sealed with the former one. They
            // go aside, never under a save of the vault the new password opens.
            const auto guard = m_local->lockPending();
            m_local->setUnmergedAside();
            co_return PasswordAcross::SetAside;
        }
    }
    // The former password: it opens the base this machine last saw, not what the unlock opened.
    if (base && base->envelope != source) {
        const QString text = base->envelope;
        const bool baseOpens = (co_await tryOpen(text, password)).has_value();
        if (!self)
            co_return PasswordAcross::None;
        if (baseOpens) {
            if (local)
                m_formerPassword = password;
            co_return PasswordAcross::ChangedElsewhere;
        }
    }
    co_return PasswordAcross::None;
}
