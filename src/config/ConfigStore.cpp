#include "ConfigStore.h"

#include "Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::function<void(const QString&)>& beforeReplaceHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

QString systemMessage(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Writes all of `data` to `fd`, retrying short writes and interrupts.
bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

QString ConfigStore::directory()
{
    static const QString dir = [] {
#ifdef Q_OS_MACOS
        // Qt's config location there is ~/Library/Preferences; the program's
        // files belong in ~/Library/Application Support.
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
#endif
        const QString path = base + QStringLiteral("/Kestrune");
        QDir().mkpath(path); // a failure shows up as a failed save
        return path;
    }();
    return dir;
}

QString ConfigStore::filePath()
{
    static const QString path = directory() + QStringLiteral("/config.json");
    return path;
}

void ConfigStore::save(const StorageConfig& cfg)
{
    const QByteArray data = QJsonDocument(cfg.toJson()).toJson(QJsonDocument::Compact);
    const QString target = filePath();
    const QByteArray targetName = QFile::encodeName(target);

    // mkstemp creates the file 0600; fchmod pins it there whatever the umask,
    // so the tokens are never readable by others, not even for a moment.
    QByteArray tempName = targetName + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tempName.data());
    if (fd < 0)
        throw FileError(QStringLiteral("无法写入配置文件：%1").arg(systemMessage(errno)));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tempName.constData());
        throw FileError(QStringLiteral("无法写入配置文件：%1").arg(systemMessage(err)));
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        fail(errno);
    if (!writeAll(fd, data))
        fail(errno);
    if (::fsync(fd) != 0)
        fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tempName.constData());
        throw FileError(QStringLiteral("无法写入配置文件：%1").arg(systemMessage(err)));
    }

    if (auto& hook = beforeReplaceHook())
        hook(QFile::decodeName(tempName));

    if (::rename(tempName.constData(), targetName.constData()) != 0) {
        const int err = errno;
        ::unlink(tempName.constData());
        throw FileError(QStringLiteral("无法写入配置文件：%1").arg(systemMessage(err)));
    }
    if (::chmod(targetName.constData(), S_IRUSR | S_IWUSR) != 0)
        throw FileError(QStringLiteral("无法设置配置文件权限：%1").arg(systemMessage(errno)));
}

StorageConfig ConfigStore::load()
{
    StorageConfig cfg;
    QFile file(filePath());
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        QJsonParseError err {};
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
        if (err.error == QJsonParseError::NoError && doc.isObject()) {
            try {
                cfg = StorageConfig::fromJson(doc.object());
            } catch (const KrError&) {
                cfg = StorageConfig();
            }
        }
    }
    cfg.vault = QStringLiteral("default");
    return cfg;
}

void ConfigStore::remove()
{
    QFile::remove(filePath());
}

void ConfigStore::setBeforeReplaceHook(std::function<void(const QString&)> hook)
{
    beforeReplaceHook() = std::move(hook);
}
