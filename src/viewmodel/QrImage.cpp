/*
 * Runs zbarimg on an image file and turns its standard output into a list of texts. The steps go
 * program, file, start, time limit, exit status, and a failure at one of them ends the read with
 * an AppError. Only a normal exit with code 0 gets as far as the parsing.
 */
#include "QrImage.h"

#include "Errors.h"

#include <QCoroProcess>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {
const QString kNoReader = QStringLiteral("无法读取二维码：没有找到 zbarimg（软件包 zbar-tools）");
const QString kUnreadable = QStringLiteral("无法读取二维码：图片无法打开");
const QString kNoCode = QStringLiteral("图片中没有找到二维码");
// zbarimg's exit status when it read the image and found no code in it.
constexpr int kNothingFound = 4;
}

namespace QrImage {

QCoro::Task<QStringList> read(QString path, int timeoutMs)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (program.isEmpty())
        throw AppError(kNoReader);
    const QFileInfo file(path);
    if (!file.isFile() || !file.isReadable())
        throw AppError(kUnreadable);
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // QR codes only, their text as it is, one a line; no display and no D-Bus message.
    const QStringList args {QStringLiteral("--quiet"), QStringLiteral("--raw"), QStringLiteral("--nodbus"),
                            QStringLiteral("-Sdisable"), QStringLiteral("-Sqrcode.enable"), file.absoluteFilePath()};
    const bool started = co_await qCoro(process).start(program, args);
    if (!started)
        throw AppError(kNoReader);
    const bool finished = co_await qCoro(process).waitForFinished(std::chrono::milliseconds(timeoutMs));
    if (!finished) {
        process.kill();
        // Blocks for up to a second so that the killed process has ended before `process` is
        // destroyed on the way out.
        process.waitForFinished(1000);
        throw AppError(kUnreadable);
    }
    if (process.exitStatus() != QProcess::NormalExit)
        throw AppError(kUnreadable);
    // Has to come before the test for non-zero codes, which would report this one as an unreadable
    // picture.
    if (process.exitCode() == kNothingFound)
        throw AppError(kNoCode);
    if (process.exitCode() != 0)
        throw AppError(kUnreadable);
    QStringList texts;
    // Output "a\nb\n" splits into "a", "b" and an empty piece, which is dropped.
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.isEmpty())
            texts << text;
    }
    if (texts.isEmpty())
        throw AppError(kNoCode);
    co_return texts;
}

} // namespace QrImage
