// Start-up, unlock and lock over the vault session, and the sync state it reports.
#include "VaultViewModel.h"

#include "ConfigStore.h"
#include "Errors.h"
#include "KeychainStore.h"
#include "VaultCrypto.h"
#include "VaultStorage.h"
#include "QuickUnlockMark.h"
#include "SecureWipe.h"
#include "ViewModelTexts.h"
#include "WorkerTask.h"

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>

namespace {

// About one frame at 60 Hz.
constexpr std::chrono::milliseconds kListSettleMs {16};

// Equal as Unicode text: canonically equivalent forms compare equal.
bool sameText(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

} // namespace

VaultSession& VaultViewModel::ensureSession()
{
    if (!m_session) {
        m_session = std::make_unique<VaultSession>(config(), m_dataDir);
        attachSession();
    }
    return *m_session;
}

void VaultViewModel::attachSession()
{
    VaultSession* s = m_session.get();
    connect(s, &VaultSession::busyChanged, this, &VaultViewModel::syncingChanged);
    // A remote under another password, and changes waiting for a former one, follow the session.
    for (auto signal : {&VaultSession::syncStateChanged, &VaultSession::lockedChanged, &VaultSession::recordsChanged})
        connect(s, signal, this, &VaultViewModel::passwordStateChanged);
    connect(s, &VaultSession::syncStateChanged, this, [this] {
        emit syncStateChanged();
        showSyncStatus();
        setEnvelope(m_session->currentEnvelope());
    });
    // A merge brought records from elsewhere.
    connect(s, &VaultSession::recordsChanged, this, [this] {
        if (!m_ownChange && !m_locked && m_session->isUnlocked())
            takeSessionRecords();
    });
}

void VaultViewModel::takeSessionRecords()
{
    m_list->follow(m_session->records());
    emitRecordsChanged();
}

bool VaultViewModel::syncing() const
{
    return m_session && m_session->isBusy();
}

QString VaultViewModel::syncState() const
{
    if (!m_session)
        return QStringLiteral("synced");
    switch (m_session->syncState()) {
    case VaultSession::SyncState::Synced:
        return QStringLiteral("synced");
    case VaultSession::SyncState::Pending:
        return QStringLiteral("pending");
    case VaultSession::SyncState::Offline:
        return QStringLiteral("offline");
    case VaultSession::SyncState::Failed:
        return QStringLiteral("failed");
    }
    return {};
}

QString VaultViewModel::syncMessage() const
{
    return m_session ? m_session->syncMessage() : QString();
}

bool VaultViewModel::readFailed() const
{
    return m_session && m_session->readOutcome() == VaultSession::ReadOutcome::Failed;
}

bool VaultViewModel::canUnlock() const
{
    return m_session && m_session->canUnlock();
}

QCoro::Task<> VaultViewModel::initialize()
{
    StorageConfig cfg = ConfigStore::load();
    cfg.vault = QStringLiteral("default");
    // A settings file that could not be used (kept aside, or refused) is told once.
    const QString notice = ConfigStore::takeLoadNotice();
    setConfig(cfg);
    // A password remembered while the gate stood is not left behind once it is gone.
    if (!m_biometryAvailable && (cfg.useTouchID || QuickUnlockMark::isSet(m_dataDir)))
        forgetRememberedPassword(m_dataDir);
    if (StorageConfig::isConfigured(config())) {
        QPointer<VaultViewModel> self(this);
        co_await loadEnvelope();
        // Read, but with something to tell (a file others could read, now closed):
        // said on the unlock screen unless the read has its own word.
        if (self && !notice.isEmpty() && errorMessage().isEmpty())
            setErrorMessage(notice);
        co_return;
    }
    setEnvelope(std::nullopt);
    setIsNew(true);
    setShowingSettings(true);
    setStatus(VmText::kConfigureFirst);
    if (!notice.isEmpty())
        setErrorMessage(notice);
}

void VaultViewModel::applyReadOutcome()
{
    VaultSession& s = *m_session;
    emit readStateChanged();
    switch (s.readOutcome()) {
    case VaultSession::ReadOutcome::Found:
        setIsNew(false);
        setErrorMessage(QString());
        break;
    case VaultSession::ReadOutcome::None:
        // Only an answer that holds no envelope makes a new vault; our own copy opens instead.
        setIsNew(!s.hasLocalCopy());
        setErrorMessage(QString());
        break;
    case VaultSession::ReadOutcome::Failed:
        // Unknown is not empty: never "create" after a failed read.
        setIsNew(false);
        setErrorMessage(s.readError());
        break;
    case VaultSession::ReadOutcome::NotRead:
        break;
    }
    // A change of the master password left unfinished: which password opens the vault now.
    if (!s.passwordNotice().isEmpty() && m_errorMessage.isEmpty())
        setErrorMessage(s.passwordNotice());
    setEnvelope(s.currentEnvelope());
}

QCoro::Task<> VaultViewModel::loadEnvelope()
{
    QPointer<VaultViewModel> self(this);
    VaultSession& s = ensureSession();
    if (!(s.config() == config()))
        co_await s.setConfig(config());
    if (!self)
        co_return;
    if (!s.isUnlocked())
        co_await s.load();
    if (!self)
        co_return;
    applyReadOutcome();
}

void VaultViewModel::retryRead()
{
    loadEnvelope();
}

QString VaultViewModel::encodeEnvelope(const VaultEnvelope& envelope)
{
    return QString::fromUtf8(envelope.toJson(/*sortedKeys=*/true));
}

void VaultViewModel::unlock()
{
    unlockTask();
}

QCoro::Task<> VaultViewModel::openSession(QString password)
{
    QPointer<VaultViewModel> self(this);
    const quint64 locks = m_locks;
    VaultSession& s = ensureSession();
    if (m_isNew) {
        // The read that found nothing may be old: read again, then create only if still none.
        co_await s.load();
        if (!self || lockedSince(locks))
            co_return;
        if (s.readOutcome() != VaultSession::ReadOutcome::None || s.hasLocalCopy()) {
            applyReadOutcome();
            throw AppError(s.readOutcome() == VaultSession::ReadOutcome::Found ? VmText::kFoundMeanwhile
                                                                                : s.readError());
        }
        try {
            co_await s.create(password);
        } catch (...) {
            // Nothing existed before: the failed first write leaves nothing behind.
            if (self) {
                setStatus(VmText::kSyncFailedPrefix + describeCurrentError(std::current_exception(), VmText::kUnknownError));
                setEnvelope(s.currentEnvelope());
            }
            throw;
        }
    } else {
        co_await s.unlock(password);
    }
}

QCoro::Task<> VaultViewModel::unlockTask()
{
    // One unlock at a time: the button may be pressed again while the key is derived.
    if (m_busy)
        co_return;
    const auto busyReset = beginBusy();
    QPointer<VaultViewModel> self(this);

    if (!StorageConfig::isConfigured(config())) {
        setShowingSettings(true);
        setErrorMessage(VmText::kConfigureFirst);
        co_return;
    }
    if (m_password.isEmpty()) {
        setErrorMessage(VmText::kEnterPassword);
        co_return;
    }
    if (m_isNew && !sameText(m_password, m_confirm)) {
        setErrorMessage(VmText::kMismatch);
        co_return;
    }

    // The password that opens (or creates) the vault; typing during the wait changes nothing.
    const QString typed = m_password;
    const auto unlocking = beginUnlocking();
    const quint64 locks = m_locks;
    const bool opened = co_await attempt(openSession(typed), [this, locks](const QString& why) {
        if (lockedSince(locks))
            return; // the lock has said its word
        VaultSession& s = *m_session;
        if (!m_isNew && s.readOutcome() == VaultSession::ReadOutcome::None && !s.hasLocalCopy()) {
            // Read again and the provider answered that it holds none: now "create" is right.
            applyReadOutcome();
            setErrorMessage(VmText::kNoVaultFound);
            return;
        }
        emit readStateChanged();
        setErrorMessage(why);
    });
    if (!opened || lockedSince(locks))
        co_return;
    m_sessionPassword = typed;

    QString notRemembered;
    if (config().useTouchID && !co_await rememberPassword(typed, &notRemembered))
        co_return;
    if (!self || !co_await finishUnlock(true, locks))
        co_return;
    if (!notRemembered.isEmpty())
        setNotice(VmText::kNotRemembered.arg(notRemembered), true);
}

QCoro::Task<bool> VaultViewModel::rememberPassword(QString typed, QString* notRemembered)
{
    QPointer<VaultViewModel> self(this);
    // Without a gate that guards it, a remembered password would be readable by anyone
    // with the session: a remembered one goes too.
    if (!refreshBiometry()) {
        forgetRememberedPassword(m_dataDir);
        *notRemembered = quickUnlockUnavailable();
        co_return true;
    }
    // The switch alone (a settings file copied from elsewhere) stores nothing: the user
    // passes the gate once on this installation first.
    if (!QuickUnlockMark::isSet(m_dataDir)) {
        QString refused;
        const bool passed = co_await attempt(authenticateWithBiometry(), [&refused](const QString& why) { refused = why; });
        if (!self)
            co_return false;
        if (!passed) {
            *notRemembered = refused;
            co_return true;
        }
        QuickUnlockMark::set(m_dataDir);
    }
    co_return co_await attempt(KeychainStore::set(typed, kMasterService), [this](const QString& why) {
        m_session->lock();
        m_sessionPassword.reset();
        setErrorMessage(why);
    });
}

QCoro::Task<bool> VaultViewModel::finishUnlock(bool clearConfirm, quint64 locks)
{
    QPointer<VaultViewModel> self(this);
    // A plain unlock writes nothing and says nothing; a new vault's write, offline or
    // pending work does (as it stands when the list shows: it may have been sent meanwhile).
    const bool tells = m_isNew || m_session->syncState() != VaultSession::SyncState::Synced;
    // The rows' search keys and the shown order are made on a worker: for tens of
    // thousands of records they would hold the window still. The list stays empty and
    // the unlock screen busy until all of it is in place, in one reset.
    RecordListModel::Prepared prepared;
    for (;;) {
        auto job = [records = m_session->records()]() mutable { return RecordListModel::prepare(std::move(records)); };
        prepared = co_await runOnWorker(std::move(job));
        if (!self || lockedSince(locks) || !m_session->isUnlocked())
            co_return false;
        // The same list the session holds (shared, so nothing changed it): else a merge came
        // meanwhile, and its records are prepared instead.
        if (prepared.records.constData() == m_session->records().constData())
            break;
    }
    m_list->adopt(std::move(prepared));
    // The screens lay out the list's first rows behind the busy unlock screen now; the main
    // screen shows a frame later, so the two are two short frames, not one long one.
    co_await QCoro::sleepFor(kListSettleMs);
    if (!self || lockedSince(locks))
        co_return false; // the lock took the rows with it
    if (!m_session->isUnlocked()) {
        lock();
        co_return false;
    }
    // A merge in that frame: followed row by row, as it would be once open.
    if (m_list->records().constData() != m_session->records().constData())
        m_list->follow(m_session->records());
    emitRecordsChanged();
    setPassword(QString());
    if (clearConfirm)
        setConfirm(QString());
    setLocked(false);
    emit readStateChanged();
    emit syncStateChanged();
    if (tells || m_session->syncState() != VaultSession::SyncState::Synced)
        setStatus(m_session->syncMessage());
    setIsNew(false);
    setEnvelope(m_session->currentEnvelope());
    // Offline: the unlock screen's reason stays readable on the main screen's sync line.
    setErrorMessage(QString());
    // "已锁定" described the state before this unlock.
    if (m_status == VmText::kLocked)
        setStatus(QString());
    co_return true;
}

namespace {
void wipe(QString& text)
{
    SecureWipe::release(text);
}

void wipe(VaultRecord& r)
{
    for (QString* field : {&r.title, &r.category, &r.username, &r.secret, &r.url, &r.notes, &r.otp})
        wipe(*field);
    SecureWipe::release(r.unknown);
}
}

void VaultViewModel::lock()
{
    // An unlock under way sees this and ends with the vault locked.
    ++m_locks;
    setLocked(true);
    if (m_session)
        m_session->lock(); // pending changes stay in the local copy
    // The screens drop their copies of the rows first, so the records below are ours alone.
    QList<VaultRecord> old = m_list->take();
    emitRecordsChanged();
    for (VaultRecord& r : old)
        wipe(r);
    old.clear();
    clearUndo();
    // A previewed import holds the file's secrets: it goes with the lock.
    if (m_importPlan) {
        for (Transfer::Entry& e : m_importPlan->added)
            wipe(e.record);
        for (Transfer::Match& m : m_importPlan->matches)
            wipe(m.incoming.record);
        m_importPlan.reset();
        if (m_importParsed) {
            for (Transfer::Entry& e : m_importParsed->entries)
                wipe(e.record);
            m_importParsed.reset();
        }
        m_importPlanFile.clear();
        emit importPreviewChanged();
    }
    if (m_plainExport) {
        m_plainExport.reset();
        emit plainExportChanged();
    }
    if (!m_list->revealedIds().isEmpty()) {
        m_list->clearRevealed();
        emit revealedChanged();
    }
    if (m_editingRecord) {
        std::optional<VaultRecord> editing = std::exchange(m_editingRecord, std::nullopt);
        emit editingRecordChanged();
        wipe(*editing);
    }
    setShowingEditor(false);
    setSearch(QString());
    setNotice(QString(), false);
    dropMainScreenError();
    clearClipboardIfOurs();
    if (m_sessionPassword)
        wipe(*m_sessionPassword);
    m_sessionPassword.reset();
    QString typed = std::exchange(m_password, QString());
    if (!typed.isEmpty())
        emit passwordChanged();
    wipe(typed);
    QString confirmed = std::exchange(m_confirm, QString());
    if (!confirmed.isEmpty())
        emit confirmChanged();
    wipe(confirmed);
    setStatus(VmText::kLocked);
}

// ---- writes ----

QCoro::Task<> VaultViewModel::persist()
{
    if (!m_session || !m_session->isUnlocked())
        co_return;
    QPointer<VaultViewModel> self(this);
    co_await m_session->sync();
    if (!self)
        co_return;
    const auto state = m_session->syncState();
    if (state == VaultSession::SyncState::Failed || state == VaultSession::SyncState::Offline)
        throw AppError(m_session->syncMessage());
}

void VaultViewModel::retrySync()
{
    if (!m_session)
        return;
    if (m_session->isUnlocked())
        m_session->sync();
    else
        loadEnvelope();
}

QCoro::Task<bool> VaultViewModel::flushTask(int timeoutMs)
{
    if (!m_session)
        co_return true;
    co_return co_await m_session->flush(timeoutMs);
}
