// Settings actions and the fingerprint unlock.
#include "VaultViewModel.h"

#include "ConfigStore.h"
#include "Errors.h"
#include "KeychainStore.h"
#include "VaultCrypto.h"
#include "VaultStorage.h"
#include "ViewModelTexts.h"
#include "WorkerTask.h"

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
    try {
        const std::optional<QString> text = co_await VaultStorage::readEnvelope(cfg);
        verdict = text ? VmText::kFoundEnvelope : VmText::kNoEnvelopeYet;
    } catch (...) {
        verdict = describeCurrentError(std::current_exception(), VmText::kUnknownError);
    }
    if (!self)
        co_return;
    m_testingConnection = false;
    emit testingConnectionChanged();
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
    try {
        ConfigStore::save(cfg);
    } catch (...) {
        setErrorMessage(describeCurrentError(std::current_exception(), VmText::kUnknownError));
        co_return;
    }
    if (!cfg.useTouchID) {
        co_await KeychainStore::remove(kMasterService);
        if (!self)
            co_return;
    }
    setShowingSettings(false);
    setStatus(VmText::kSettingsSaved);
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
    setEnvelope(std::nullopt);
    lock();
    setShowingSettings(true);
    co_await KeychainStore::remove(kMasterService);
}

QCoro::Task<> VaultViewModel::authenticateWithBiometry()
{
    if (!m_biometrics->canEvaluate())
        throw AppError(VmText::kNoTouchID);
    QPointer<VaultViewModel> self(this);
    const bool passed = co_await m_biometrics->evaluate(kTouchIDReason);
    if (!self)
        co_return;
    if (!passed)
        throw AppError(VmText::kTouchIDFailed);
}

void VaultViewModel::unlockWithTouchID()
{
    unlockWithTouchIDTask();
}

QCoro::Task<> VaultViewModel::unlockWithTouchIDTask()
{
    if (m_busy)
        co_return;
    setBusy(true);
    QPointer<VaultViewModel> self(this);
    const ExitCall busyReset {self, &VaultViewModel::endBusy};

    std::exception_ptr failure;
    try {
        co_await authenticateWithBiometry();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        setErrorMessage(describeCurrentError(failure, VmText::kUnknownError));
        co_return;
    }

    std::optional<QString> held;
    try {
        held = co_await KeychainStore::get(kMasterService);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        setErrorMessage(describeCurrentError(failure, VmText::kUnknownError));
        co_return;
    }
    if (!held || held->isEmpty()) {
        setErrorMessage(VmText::kTouchIDNotBound);
        co_return;
    }

    const QString keyPassword = *held;
    try {
        if (m_isNew)
            throw AppError(VmText::kNoEnvelope);
        co_await ensureSession().unlock(keyPassword);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        emit readStateChanged();
        setErrorMessage(describeCurrentError(failure, VmText::kUnknownError));
        co_return;
    }
    m_sessionPassword = keyPassword;
    finishUnlock(false);
}
