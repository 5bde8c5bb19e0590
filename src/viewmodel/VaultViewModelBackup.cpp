// Backup export and import of the sealed envelope.
#include "VaultViewModel.h"

#include "BackupFile.h"
#include "Errors.h"
#include "VaultEnvelope.h"
#include "ViewModelTexts.h"
#include "WorkerTask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

// Writes the records of an unlocked session to a sealed envelope file, and replaces the vault with
// the envelope from such a file. Import runs in two steps: importBackupTask reads and checks the
// file and parks its text in m_importText, then confirmImport or cancelImport takes it out again.
// A set m_importText is what makes an import pending, so importPendingChanged follows each change
// of it.
void VaultViewModel::exportBackup()
{
    if (!m_session || !m_session->isUnlocked())
        return;
    const QString suggested = QStringLiteral("kestrune-") + config().vault + QStringLiteral(".enc.json");
    const std::optional<QString> path = m_fileDialogs->saveFile(suggested);
    // Asked a second time because the session may have locked while the dialog was open.
    if (!path || path->isEmpty() || !m_session->isUnlocked())
        return;
    const bool written = attemptNow(
        [this, &path] {
            // The records on screen, sealed now with the session password.
            BackupFile::write(*path, m_session->exportEnvelope());
        },
        onMainScreen(VmText::kExportFailed));
    if (!written)
        return;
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
        // The decoding runs in this assignment, so utf8.hasError() has a verdict only after it.
        text = utf8(bytes);
        // Whatever is wrong with the text, the user hears that it is no envelope.
        const auto check = [&] {
            // readAll reports no failure of its own and returns what it got, so the file's error
            // state is tested as well.
            if (file.error() != QFileDevice::NoError || utf8.hasError() || !VaultEnvelope::fromJson(bytes).isSupported())
                throw AppError(VmText::kNotEnvelope);
        };
        attemptNow(check, [&failure](const QString&) { failure = VmText::kNotEnvelope; });
    }
    if (!failure.isEmpty()) {
        // onMainScreen returns a handler; calling it directly gives these failures the same
        // wording as one caught by attempt.
        onMainScreen(VmText::kImportFailed)(failure);
        co_return;
    }
    // Nothing is replaced before the user says yes.
    m_importText = text;
    m_importName = QFileInfo(*path).fileName();
    emit importPendingChanged();
}

QString VaultViewModel::importQuestion() const
{
    // The text decides, not the name: m_importName keeps its old value after a cancel or a
    // confirm.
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
    // The pending text is taken out before the first wait, so a second confirm finds nothing and
    // returns.
    const QString text = *std::exchange(m_importText, std::nullopt);
    emit importPendingChanged();
    QPointer<VaultViewModel> self(this);
    // A failure is told on the main screen; the vault stays as it was.
    if (!co_await attempt(ensureSession().importEnvelope(text, QString()), onMainScreen(VmText::kImportFailed)))
        co_return;
    // The vault now holds another envelope, so what was open is locked before that envelope is
    // loaded.
    lock();
    co_await loadEnvelope();
    // Set after loadEnvelope, so that it is the message left standing.
    if (self)
        setErrorMessage(VmText::kImported);
}
