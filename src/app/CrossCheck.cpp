/*
 * Seals one fixed record and prints the envelope as JSON, or opens an envelope file and prints the
 * title and secret of its first record. Both directions use the same fixed passphrase, so what one
 * prints the other can open. Exceptions become lines starting with "FAIL: ", which printLine turns
 * into a failing exit status.
 */
#include "CrossCheck.h"

#include "CommandLine.h"

#include "Errors.h"
#include "VaultCrypto.h"

#include <QFile>
#include <QStringDecoder>

namespace {

const QString kPassPhrase = QStringLiteral("lumen frog");

QString failLine(const std::exception& e)
{
    if (auto* kr = dynamic_cast<const KrError*>(&e))
        return QStringLiteral("FAIL: ") + kr->diagnostic();
    return QStringLiteral("FAIL: ") + QString::fromUtf8(e.what());
}

// The whole file, or nothing when it cannot be read or is not UTF-8.
QByteArray readUtf8File(const QString& path)
{
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {};
    // The decoded text serves only as a check; the raw bytes are returned. Stateless makes a
    // character cut off at the end of the file an error instead of keeping it for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return {};
    return bytes;
}

} // namespace

void makeEnvelope()
{
    try {
        VaultRecord record = VaultRecord::make();
        record.title = QStringLiteral("Cross");
        record.secret = QStringLiteral("amber-willow");
        const VaultEnvelope envelope = VaultCrypto::seal({record}, kPassPhrase);
        printLine(QString::fromUtf8(envelope.toJson()));
    } catch (const std::exception& e) {
        printLine(failLine(e));
    }
}

void openEnvelope(const QString& path)
{
    const QByteArray text = readUtf8File(path);
    // A file that could not be read shows as 0 bytes here, and the empty text still goes to
    // fromJson.
    printLine(QStringLiteral("input bytes: ") + QString::number(text.size()));
    try {
        const QList<VaultRecord> records = VaultCrypto::open(VaultEnvelope::fromJson(text), kPassPhrase);
        if (records.isEmpty())
            printLine(QStringLiteral("title=none secret=none"));
        else
            printLine(QStringLiteral("title=") + records.first().title + QStringLiteral(" secret=") + records.first().secret);
    } catch (const std::exception& e) {
        printLine(failLine(e));
    }
}
