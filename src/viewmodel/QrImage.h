#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

// The texts of the QR codes in an image file, read by zbarimg (Debian's zbar-tools) as a
// separate process: a damaged or hostile image can at worst end that process, never the
// panel. A fixed argument list, no shell; the path is made absolute so that it never
// reads as an option. Throws AppError with the user's message when zbarimg is missing,
// cannot read the image or finds no QR code in it.
namespace QrImage {
inline constexpr int kTimeoutMs = 20000;
QCoro::Task<QStringList> read(QString path, int timeoutMs = kTimeoutMs);
}
