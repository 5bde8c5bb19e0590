// Backup export and import of the sealed envelope.
#include "VaultViewModel.h"

#include "VaultEnvelope.h"
#include "ViewModelTexts.h"
#include "WorkerTask.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

void VaultViewModel::exportBackup()
{
    if (!m_envelope)
        return;
    const QString suggested = QStringLiteral("kestrune-") + m_config.vault + QStringLiteral(".enc.json");
    const std::optional<QString> path = m_fileDialogs->saveFile(suggested);
    if (!path || path->isEmpty() || !m_envelope)
        return;
    // Written beside the target and renamed over it; a failure leaves the target as it was.
    QSaveFile file(*path);
    const QByteArray bytes = m_envelope->toUtf8();
    const bool written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    if (!written)
        file.cancelWriting();
    if (written && file.commit())
        setNotice(VmText::kExportedPrefix + QDir::toNativeSeparators(*path), false);
    else
        setNotice(VmText::kExportFailedPrefix + QStringLiteral("无法写入 ") + QDir::toNativeSeparators(*path), true);
}

void VaultViewModel::importBackup()
{
    importBackupTask();
}

QCoro::Task<> VaultViewModel::importBackupTask()
{
    const std::optional<QString> path = m_fileDialogs->openFile();
    if (!path || path->isEmpty())
        co_return;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        co_return;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        co_return;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    if (utf8.hasError())
        co_return;
    try {
        const VaultEnvelope envelope = VaultEnvelope::fromJson(bytes);
        if (envelope.v != 1 || envelope.cipher != u"AES-256-GCM")
            co_return;
    } catch (...) {
        co_return;
    }

    QPointer<VaultViewModel> self(this);
    const StorageConfig cfg = m_config;
    std::exception_ptr failure;
    try {
        co_await writeExactText(cfg, text);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        const QString message = describeCurrentError(failure, VmText::kUnknownError);
        setErrorMessage(message);
        setNotice(VmText::kImportFailedPrefix + message, true);
        co_return;
    }
    lock();
    co_await loadEnvelope();
    if (self)
        setErrorMessage(VmText::kImported);
}
