// Production stand-ins for the fingerprint check and the backup file dialogs.
#include "VaultViewModel.h"

#include "Errors.h"
#include "ViewModelTexts.h"

#include <QDir>
#include <QFileDialog>
#include <QWindow>

QString UnavailableBiometricGate::unavailableReason()
{
    return VmText::kNoTouchID;
}

QCoro::Task<bool> UnavailableBiometricGate::evaluate(QString)
{
    throw AppError(VmText::kNoTouchID);
    co_return false;
}

std::optional<QString> QtFileDialogs::run(bool save, const QString& suggestedName, bool image)
{
    QFileDialog dialog;
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // In the user's home, not wherever the program was started from.
    dialog.setDirectory(QDir::homePath());
    if (save)
        dialog.selectFile(suggestedName);
    else if (image)
        dialog.setNameFilter(QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.bmp *.webp);;所有文件 (*)"));
    else
        dialog.setNameFilter(QStringLiteral("JSON (*.json)"));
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
    return run(true, suggestedName);
}

std::optional<QString> QtFileDialogs::openFile()
{
    return run(false, QString());
}

std::optional<QString> QtFileDialogs::openImage()
{
    return run(false, QString(), true);
}
