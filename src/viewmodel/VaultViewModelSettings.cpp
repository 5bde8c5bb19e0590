// Settings actions and the fingerprint unlock.
#include "VaultViewModel.h"

#include "ConfigStore.h"
#include "Errors.h"
#include "KeychainStore.h"
#include "VaultCrypto.h"
#include "VaultStorage.h"
#include "QuickUnlockMark.h"
#include "SessionTexts.h"
#include "ViewModelTexts.h"
#include "WorkerTask.h"

namespace {
// Tests, saves and clears the storage settings, and unlocks the vault with a password kept in the
// keychain behind a biometric check. The unlock passes through authenticateWithBiometry, the
// keychain, the session and finishUnlock in that order; m_locks, noted at the start, shows after a
// wait whether the vault was locked meanwhile, which ends the attempt. The quick unlock mark and
// the keychain entry go together when the feature is switched off, the settings are cleared or the
// biometric gate is gone.
const QString kRememberedDropped = QStringLiteral("记住的主密码已无法打开密文，已删除；请输入主密码");
}

void VaultViewModel::testConnection()
{
    testConnectionTask();
}

QCoro::Task<> VaultViewModel::testConnectionTask()
{
    // One test at a time; the previous verdict goes as the new test starts.
    if (m_testingConnection)
        co_return;
    m_testingConnection = true;
    emit testingConnectionChanged();
    setErrorMessage(QString());
    QPointer<VaultViewModel> self(this);
    // The settings as they stand on the screen, saved or not.
    const StorageConfig cfg = config();
    QString verdict;
    // The captures live in the closure and not in the coroutine frame, so test has to exist until
    // the await below is done; as a local it does.
    auto test = [&cfg, &verdict]() -> QCoro::Task<> {
        const std::optional<QString> text = co_await VaultStorage::readEnvelope(cfg);
        // A storage without an envelope is still a working connection, so this is a verdict and
        // not a failure.
        verdict = text ? VmText::kFoundEnvelope : VmText::kNoEnvelopeYet;
    };
    // A failure becomes the verdict too, so one path below shows either result.
    co_await attempt(test(), [&verdict](const QString& why) { verdict = why; });
    if (!self)
        co_return;
    m_testingConnection = false;
    emit testingConnectionChanged();
    m_testVerdict = verdict;
    setErrorMessage(verdict);
}

void VaultViewModel::saveSettings()
{
    saveSettingsTask();
}

QCoro::Task<> VaultViewModel::saveSettingsTask()
{
    QPointer<VaultViewModel> self(this);
    const StorageConfig cfg = config();
    // If the file cannot be written, the rest is skipped: the settings stay open and the keychain
    // is not touched.
    if (!attemptNow([&cfg] { ConfigStore::save(cfg); }))
        co_return;
    if (!cfg.useTouchID) {
        // With quick unlock off, neither the mark nor the remembered password may outlast the
        // setting.
        QuickUnlockMark::clear(m_dataDir);
        co_await KeychainStore::remove(kMasterService);
        if (!self)
            co_return;
    }
    setShowingSettings(false);
    setStatus(VmText::kSettingsSaved);
    // The saved settings may name another storage or vault, so the envelope is read anew.
    co_await loadEnvelope();
}

void VaultViewModel::clearSettings()
{
    clearSettingsTask();
}

QCoro::Task<> VaultViewModel::clearSettingsTask()
{
    ConfigStore::remove();
    // The screen changes at once; the keychain answers asynchronously after.
    StorageConfig defaults;
    defaults.vault = QStringLiteral("default");
    setConfig(defaults);
    m_settingsOnOpen = defaults; // the file is gone: "取消" cannot bring it back
    // The envelope belonged to the old settings; it goes before lock() so that the locked screen
    // does not refer to it.
    setEnvelope(std::nullopt);
    lock();
    setShowingSettings(true);
    QuickUnlockMark::clear(m_dataDir);
    co_await KeychainStore::remove(kMasterService);
}

QCoro::Task<> VaultViewModel::authenticateWithBiometry()
{
    // Asked again at each use, because availability can change while the program runs.
    if (!refreshBiometry()) {
        // The gate is gone (polkit stopped, our action uninstalled): what it guarded goes too.
        forgetRememberedPassword(m_dataDir);
        // Failures are thrown and not shown here; unlockWithTouchIDTask runs this through attempt,
        // which deals with them.
        throw AppError(VmText::kNoQuickUnlock);
    }
    QPointer<VaultViewModel> self(this);
    const bool passed = co_await m_biometrics->evaluate(kQuickUnlockReason);
    if (!self)
        co_return;
    if (!passed)
        throw AppError(VmText::kQuickUnlockFailed);
    // Set only after a passed check, so the mark means that quick unlock has worked here.
    QuickUnlockMark::set(m_dataDir);
}

bool VaultViewModel::refreshBiometry()
{
    const bool available = m_biometrics->canEvaluate();
    const QString reason = available ? QString() : m_biometrics->unavailableReason();
    // The reason is compared too: quick unlock can stay unavailable while its explanation changes,
    // and the screen shows that text.
    if (available != m_biometryAvailable || reason != m_biometryReason) {
        m_biometryAvailable = available;
        m_biometryReason = reason;
        emit biometryAvailableChanged();
        emitQuickUnlockOffered();
    }
    return available;
}

QString VaultViewModel::quickUnlockUnavailable() const
{
    if (m_biometryAvailable)
        return {};
    // Falls back to the general text when the biometric side gave no reason.
    return m_biometryReason.isEmpty() ? VmText::kNoQuickUnlock : m_biometryReason;
}

void VaultViewModel::forgetRememberedPassword(const QString& dataDir)
{
    QuickUnlockMark::clear(dataDir);
    // Runs on by itself: it needs nothing of the view model.
    KeychainStore::remove(kMasterService);
}

void VaultViewModel::unlockWithTouchID()
{
    unlockWithTouchIDTask();
}

QCoro::Task<> VaultViewModel::unlockWithTouchIDTask()
{
    if (m_busy)
        co_return;
    const auto busyReset = beginBusy();
    const auto unlocking = beginUnlocking();
    // A count and not a flag: a lock followed by a new unlock during a wait would leave a flag
    // looking unchanged.
    const quint64 locks = m_locks;
    QPointer<VaultViewModel> self(this);

    if (!co_await attempt(authenticateWithBiometry()) || lockedSince(locks))
        co_return;

    std::optional<QString> held;
    auto readHeld = [&held]() -> QCoro::Task<> { held = co_await KeychainStore::get(kMasterService); };
    if (!co_await attempt(readHeld()) || lockedSince(locks))
        co_return;
    // The check passed but nothing is remembered, so the user is told that quick unlock is not
    // bound yet.
    if (!held || held->isEmpty()) {
        setErrorMessage(VmText::kQuickUnlockNotBound);
        co_return;
    }

    const QString keyPassword = *held;
    auto open = [this, &keyPassword]() -> QCoro::Task<> {
        // Without an envelope there is nothing for the password to open, so this stops before a
        // session is made.
        if (m_isNew)
            throw AppError(VmText::kNoEnvelope);
        co_await ensureSession().unlock(keyPassword);
    };
    bool stale = false;
    const bool opened = co_await attempt(open(), [this, &stale, locks](const QString& why) {
        // After a lock in between, the failure is not shown and stale stays false, so the
        // remembered password is kept.
        if (lockedSince(locks))
            return;
        emit readStateChanged();
        setErrorMessage(why);
        // Changed since it was remembered (here or on another machine): it is dropped,
        // and the user types the one that opens the vault now.
        stale = why == SessionText::kChangedElsewhere || why.startsWith(VmText::kDecryptFailedPrefix);
    });
    if (!self)
        co_return;
    if (stale) {
        co_await KeychainStore::remove(kMasterService);
        if (!self)
            co_return;
        // The text about a change elsewhere already explains what happened, so it is left; a plain
        // decrypt failure is replaced by the note that the remembered password was dropped.
        if (m_errorMessage != SessionText::kChangedElsewhere)
            setErrorMessage(kRememberedDropped);
    }
    if (!opened || lockedSince(locks))
        co_return;
    // Kept only once the session has opened with it and no lock came in between.
    m_sessionPassword = keyPassword;
    // Receives the count from the start, so a lock during its own work can be measured against the
    // same point.
    co_await finishUnlock(false, locks);
}
