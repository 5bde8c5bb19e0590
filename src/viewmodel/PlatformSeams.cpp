// Production stand-ins for the fingerprint check and the backup file dialogs.
#include "VaultViewModel.h"

#include "Errors.h"
#include "ViewModelTexts.h"

#include <QFileDialog>

QCoro::Task<bool> UnavailableBiometricGate::evaluate(QString)
{
    throw AppError(VmText::kNoTouchID);
    co_return false;
}

std::optional<QString> QtFileDialogs::saveFile(const QString& suggestedName)
{
    const QString path = QFileDialog::getSaveFileName(nullptr, QString(), suggestedName);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QString> QtFileDialogs::openFile()
{
    const QString path = QFileDialog::getOpenFileName(nullptr, QString(), QString(),
                                                      QStringLiteral("JSON (*.json)"));
    if (path.isEmpty())
        return std::nullopt;
    return path;
}
