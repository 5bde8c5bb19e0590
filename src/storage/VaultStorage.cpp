/*
 * Routes reads and writes of the vault envelope to the client of the configured provider.
 * readEnvelope() and writeEnvelope() are short forms that go through readVersioned() and
 * writeVersioned(), which build a backend with backendFor() for that one call and await its task.
 * No backend is kept between calls, so versions and locations travel only through arguments and
 * results. fileName() stands apart and turns a vault name into the envelope's file name.
 */
#include "VaultStorage.h"

#include "GistStorage.h"
#include "GiteaStorage.h"
#include "HttpStorage.h"
#include "StorageShared.h"

#include <QTextBoundaryFinder>

QString VaultStorage::fileName(const QString& vault)
{
    // Whole user-perceived characters, so a letter keeps its combining marks.
    QString kept;
    int count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, vault);
    qsizetype start = 0;
    // The limit counts kept characters, not UTF-16 units, and dropped ones use up nothing: "My
    // Vault!" keeps the seven of "MyVault".
    while (count < 32) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        const QStringView cluster = QStringView(vault).mid(start, next - start);
        start = next;
        if (cluster.isEmpty())
            continue;
        char32_t first = cluster.at(0).unicode();
        if (cluster.size() > 1 && cluster.at(0).isHighSurrogate() && cluster.at(1).isLowSurrogate())
            first = QChar::surrogateToUcs4(cluster.at(0), cluster.at(1));
        // The first code point decides for the whole cluster, so an "e" followed by a combining
        // accent passes as a letter.
        if (QChar::isLetterOrNumber(first) || cluster == u"-" || cluster == u"_") {
            kept += cluster;
            ++count;
        }
    }
    if (kept.isEmpty())
        kept = QStringLiteral("default");
    return QStringLiteral("kestrune-") + kept + QStringLiteral(".enc.json");
}

QCoro::Task<std::optional<QString>> VaultStorage::readEnvelope(StorageConfig cfg)
{
    // No known version is passed: a "not modified" answer has no text, and this return type could
    // not tell it from an empty store.
    const RemoteRead read = co_await readVersioned(std::move(cfg));
    co_return read.text;
}

QCoro::Task<> VaultStorage::writeEnvelope(StorageConfig cfg, QString envelopeText)
{
    // std::nullopt sets no condition; an empty string would instead demand that the provider holds
    // no envelope yet.
    co_await writeVersioned(std::move(cfg), std::move(envelopeText), std::nullopt);
}

std::unique_ptr<StorageBackend> VaultStorage::backendFor(const StorageConfig& cfg)
{
    switch (StorageShared::providerOf(cfg)) {
    case Provider::Http:
        return std::make_unique<HttpStorage>(cfg);
    case Provider::Gitea:
        return std::make_unique<GiteaStorage>(cfg);
    case Provider::Gitee:
    case Provider::Github:
    case Provider::Unknown:
        break;
    }
    return std::make_unique<GistStorage>(cfg);
}

QCoro::Task<RemoteRead> VaultStorage::readVersioned(StorageConfig cfg, QString knownVersion, QString location)
{
    const std::unique_ptr<StorageBackend> backend = backendFor(cfg);
    // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<RemoteRead> reading = backend->read(std::move(knownVersion), std::move(location));
    co_return co_await std::move(reading);
}

QCoro::Task<RemoteWrite> VaultStorage::writeVersioned(StorageConfig cfg, QString envelopeText,
                                                      std::optional<QString> expectedVersion, QString location)
{
    const std::unique_ptr<StorageBackend> backend = backendFor(cfg);
    QCoro::Task<RemoteWrite> writing
        = backend->write(std::move(envelopeText), std::move(expectedVersion), std::move(location));
    co_return co_await std::move(writing);
}
