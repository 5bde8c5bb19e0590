// Production stand-ins for the fingerprint check and the backup file dialogs.
#include "VaultViewModel.h"

#include "Errors.h"
#include "ViewModelTexts.h"

#include <QDir>
#include <QFileDialog>
#include <QWindow>

QString UnavailableBiometricGate::unavailableReason()
{
    return VmText::kNoQuickUnlock;
}

QCoro::Task<bool> UnavailableBiometricGate::evaluate(QString)
{
    throw AppError(VmText::kNoQuickUnlock);
    co_return false;
}

std::optional<QString> QtFileDialogs::run(bool save, const QString& suggestedName, const QString& filter)
{
    QFileDialog dialog;
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // In the user's home, not wherever the program was started from.
    dialog.setDirectory(QDir::homePath());
    if (save)
        dialog.selectFile(suggestedName);
    else
        dialog.setNameFilter(filter);
    // The panel stays on top of everything; a dialog that is not its child opens behind it.
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (m_parent) {
        dialog.winId();
        dialog.windowHandle()->setTransientParent(m_parent);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    const QString path = dialog.selectedFiles().first();
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QString> QtFileDialogs::saveFile(const QString& suggestedName)
{
    return run(true, suggestedName, QString());
}

std::optional<QString> QtFileDialogs::openFile()
{
    return run(false, QString(), QStringLiteral("JSON (*.json)"));
}

std::optional<QString> QtFileDialogs::openImportFile()
{
    return run(false, QString(), QStringLiteral("CSV、XML、JSON (*.csv *.xml *.json);;所有文件 (*)"));
}

std::optional<QString> QtFileDialogs::openImage()
{
    return run(false, QString(), QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.bmp *.webp);;所有文件 (*)"));
}
