// Backup export and import of the sealed envelope.
#include "VaultViewModel.h"

#include "Errors.h"
#include "VaultEnvelope.h"
#include "ViewModelTexts.h"
#include "WorkerTask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

void VaultViewModel::exportBackup()
{
    if (!m_session || !m_session->isUnlocked())
        return;
    const QString suggested = QStringLiteral("kestrune-") + config().vault + QStringLiteral(".enc.json");
    const std::optional<QString> path = m_fileDialogs->saveFile(suggested);
    if (!path || path->isEmpty() || !m_session->isUnlocked())
        return;
    try {
        // The records on screen, sealed now with the session password.
        const QByteArray bytes = m_session->exportEnvelope().toUtf8();
        // Written beside the target and renamed over it; a failure leaves the target as it was.
        QSaveFile file(*path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            throw FileError(QStringLiteral("无法写入 ") + QDir::toNativeSeparators(*path));
    } catch (...) {
        const QString why = describeCurrentError(std::current_exception(), VmText::kUnknownError);
        // The main screen's message line tells the outcome; the status line stays the sync's.
        setErrorMessage(VmText::kExportFailed.arg(why));
        setNotice(VmText::kExportFailed.arg(why), true);
        return;
    }
    setErrorMessage(QString());
    setNotice(VmText::kExported.arg(QDir::toNativeSeparators(*path)), false);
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
    QString failure;
    QString text;
    if (!file.open(QIODevice::ReadOnly)) {
        failure = file.errorString();
    } else {
        const QByteArray bytes = file.readAll();
        QStringDecoder utf8(QStringDecoder::Utf8);
        text = utf8(bytes);
        try {
            if (file.error() != QFileDevice::NoError || utf8.hasError())
                throw AppError(VmText::kNotEnvelope);
            const VaultEnvelope envelope = VaultEnvelope::fromJson(bytes);
            if (envelope.v != 1 || envelope.cipher != u"AES-256-GCM")
                throw AppError(VmText::kNotEnvelope);
        } catch (...) {
            failure = VmText::kNotEnvelope;
        }
    }
    if (!failure.isEmpty()) {
        setErrorMessage(VmText::kImportFailed.arg(failure));
        setNotice(VmText::kImportFailed.arg(failure), true);
        co_return;
    }
    // Nothing is replaced before the user says yes.
    m_importText = text;
    m_importName = QFileInfo(*path).fileName();
    emit importPendingChanged();
}

QString VaultViewModel::importQuestion() const
{
    return m_importText ? VmText::kImportQuestion.arg(m_importName) : QString();
}

void VaultViewModel::cancelImport()
{
    if (!m_importText)
        return;
    m_importText.reset();
    emit importPendingChanged();
}

void VaultViewModel::confirmImport()
{
    confirmImportTask();
}

QCoro::Task<> VaultViewModel::confirmImportTask()
{
    if (!m_importText)
        co_return;
    const QString text = *std::exchange(m_importText, std::nullopt);
    emit importPendingChanged();
    QPointer<VaultViewModel> self(this);
    std::exception_ptr failure;
    try {
        co_await ensureSession().importEnvelope(text, QString());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        // The main screen says so; the vault stays as it was.
        const QString why = VmText::kImportFailed.arg(describeCurrentError(failure, VmText::kUnknownError));
        setErrorMessage(why);
        setNotice(why, true);
        co_return;
    }
    lock();
    co_await loadEnvelope();
    if (self)
        setErrorMessage(VmText::kImported);
}
