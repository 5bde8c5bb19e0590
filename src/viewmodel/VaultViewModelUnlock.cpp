// Start-up, unlock, lock and the serialised writes to the provider.
#include "VaultViewModel.h"

#include "ConfigStore.h"
#include "Errors.h"
#include "KeychainStore.h"
#include "VaultCrypto.h"
#include "VaultStorage.h"
#include "ViewModelTexts.h"
#include "WorkerTask.h"

#include <QPromise>
#include <algorithm>

namespace {

// Equal as Unicode text: canonically equivalent forms compare equal.
bool sameText(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

} // namespace

QCoro::Task<> VaultViewModel::initialize()
{
    StorageConfig cfg = ConfigStore::load();
    cfg.vault = QStringLiteral("default");
    updateConfig(cfg);
    if (StorageConfig::isConfigured(m_config)) {
        co_await loadEnvelope();
        co_return;
    }
    setEnvelope(std::nullopt);
    setIsNew(true);
    setShowingSettings(true);
    setStatus(VmText::kConfigureFirst);
}

QCoro::Task<> VaultViewModel::loadEnvelope()
{
    QPointer<VaultViewModel> self(this);
    const StorageConfig cfg = m_config;
    std::optional<QString> text;
    QString failure;
    bool failed = false;
    try {
        text = co_await VaultStorage::readEnvelope(cfg);
    } catch (...) {
        failed = true;
        failure = describeCurrentError(std::current_exception(), VmText::kUnknownError);
    }
    if (!self)
        co_return;
    if (failed) {
        setErrorMessage(failure);
        co_return;
    }
    setEnvelope(text);
    setIsNew(!m_envelope.has_value());
    setErrorMessage(QString());
}

QString VaultViewModel::encodeEnvelope(const VaultEnvelope& envelope)
{
    return QString::fromUtf8(envelope.toJson(/*sortedKeys=*/true));
}

void VaultViewModel::unlock()
{
    unlockTask();
}

QCoro::Task<> VaultViewModel::unlockTask()
{
    // One unlock at a time: the button may be pressed again while the key is derived.
    if (m_busy)
        co_return;
    setBusy(true);
    QPointer<VaultViewModel> self(this);
    const ExitCall busyReset {self, &VaultViewModel::endBusy};

    if (!StorageConfig::isConfigured(m_config)) {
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
    std::exception_ptr failure;

    if (m_isNew) {
        setRecords({});
        m_sessionPassword = typed;
        try {
            co_await persist();
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        try {
            if (!m_envelope)
                throw AppError(VmText::kNoEnvelope);
            // Parsing, the cipher and the rows for the screens all run off the GUI thread.
            const QString text = *m_envelope;
            // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
            auto job = [text, typed] { return openVault(text, typed); };
            OpenedVault opened = co_await runOnWorker(std::move(job));
            if (!self)
                co_return;
            setRecords(opened.records, opened.rows);
            m_sessionPassword = typed;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self)
        co_return;
    if (failure) {
        setErrorMessage(describeCurrentError(failure, VmText::kUnknownError));
        co_return;
    }

    // Without a gate that guards it, a remembered password would be readable by anyone
    // with the session: the switch in a copied settings file alone stores nothing.
    if (m_config.useTouchID && m_biometryAvailable) {
        try {
            co_await KeychainStore::set(typed, kMasterService);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure) {
            setErrorMessage(describeCurrentError(failure, VmText::kUnknownError));
            co_return;
        }
    }

    setPassword(QString());
    setConfirm(QString());
    setLocked(false);
    setIsNew(false);
    setErrorMessage(QString());
    // "已锁定" described the state before this unlock.
    if (m_status == VmText::kLocked)
        setStatus(QString());
}

namespace {
// Overwrites the characters before the buffer is released, when no one else shares it;
// a shared buffer is left to its other owners.
void wipe(QString& text)
{
    if (!text.isEmpty() && text.isDetached())
        std::fill(text.data(), text.data() + text.size(), QChar(u'\0'));
    text = QString();
}

void wipe(VaultRecord& r)
{
    for (QString* field : {&r.title, &r.category, &r.username, &r.secret, &r.url, &r.notes})
        wipe(*field);
}
}

void VaultViewModel::lock()
{
    setLocked(true);
    // The screens drop their copies of the rows first, so the records below are ours alone.
    QList<VaultRecord> old = m_records;
    setRecords({});
    for (VaultRecord& r : old)
        wipe(r);
    old.clear();
    if (!m_revealed.isEmpty()) {
        m_revealed.clear();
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

// ---- serialised writes ----

QCoro::Task<> VaultViewModel::acquireWriteSlot()
{
    if (!m_writing) {
        setWriting(true);
        co_return;
    }
    auto turn = std::make_shared<QPromise<void>>();
    turn->start();
    m_writeWaiters.push_back(turn);
    // Resumed by releaseWriteSlot(), which hands the slot on without freeing it,
    // or by the destructor (the caller then finds the object gone).
    co_await turn->future();
}

void VaultViewModel::releaseWriteSlot()
{
    if (m_writeWaiters.empty()) {
        setWriting(false);
        return;
    }
    auto next = m_writeWaiters.front();
    m_writeWaiters.pop_front();
    next->finish();
}

QCoro::Task<> VaultViewModel::persist()
{
    if (!m_sessionPassword)
        co_return;
    const quint64 change = ++m_changeSerial;
    setStatus(VmText::kUploading);

    QPointer<VaultViewModel> self(this);
    co_await acquireWriteSlot();
    if (!self)
        co_return;
    const ExitCall slotRelease {self, &VaultViewModel::releaseWriteSlot};

    // A write that ran while this one waited sealed the list with this change in it.
    if (m_writtenSerial >= change) {
        if (m_lastWriteError)
            std::rethrow_exception(m_lastWriteError);
        co_return;
    }
    const quint64 sealing = m_changeSerial;
    // Locked while waiting: nothing may be sealed any more.
    if (!m_sessionPassword) {
        m_writtenSerial = sealing;
        m_lastWriteError = nullptr;
        co_return;
    }

    const QList<VaultRecord> snapshot = m_records;
    const QString sealPassword = *m_sessionPassword;
    const StorageConfig cfg = m_config;
    setStatus(VmText::kUploading);

    std::exception_ptr failure;
    QString text;
    try {
        // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
        auto job = [snapshot, sealPassword] { return encodeEnvelope(VaultCrypto::seal(snapshot, sealPassword)); };
        text = co_await runOnWorker(std::move(job));
        if (self)
            co_await VaultStorage::writeEnvelope(cfg, text);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    m_writtenSerial = sealing;
    m_lastWriteError = failure;
    if (failure) {
        // Not left at "uploading": the user must see that the change has not reached the provider.
        setStatus(VmText::kSyncFailedPrefix + describeCurrentError(failure, VmText::kUnknownError));
        std::rethrow_exception(failure);
    }
    setEnvelope(text);
    if (m_changeSerial == sealing)
        setStatus(VmText::kSynced);
}

QCoro::Task<> VaultViewModel::writeExactText(StorageConfig cfg, QString text)
{
    QPointer<VaultViewModel> self(this);
    co_await acquireWriteSlot();
    if (!self)
        co_return;
    const ExitCall slotRelease {self, &VaultViewModel::releaseWriteSlot};
    co_await VaultStorage::writeEnvelope(cfg, text);
}

QCoro::Task<> VaultViewModel::persistInBackground()
{
    try {
        co_await persist();
    } catch (...) {
        // Already shown in `status`; the next change writes the whole list again.
    }
}
