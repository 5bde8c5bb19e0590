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
#include <utility>

namespace {

std::function<void(const QString&)>& beforeReplaceHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

QString& loadNotice()
{
    static QString notice;
    return notice;
}

// Why the folder is not safe to keep tokens in, or empty when it is: it must be
// ours and writable by nobody else (a stranger could swap the file).
QString unsafeFolder(const QString& dir)
{
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return {};
    if (st.st_uid != ::geteuid())
        return QStringLiteral("配置文件夹不属于当前用户：%1").arg(dir);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("配置文件夹可被其他用户写入：%1").arg(dir);
    return {};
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
        // Only the user may list or enter the folder; a failure shows up as a failed save.
        QDir().mkpath(base);
        ::mkdir(QFile::encodeName(path).constData(), S_IRWXU);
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
    const QString unsafe = unsafeFolder(directory());
    if (!unsafe.isEmpty())
        throw FileError(QStringLiteral("拒绝保存配置：") + unsafe);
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

    // The mode was set on the descriptor above; a chmod by path here would follow
    // a symlink planted in the file's place.
    if (::rename(tempName.constData(), targetName.constData()) != 0) {
        const int err = errno;
        ::unlink(tempName.constData());
        throw FileError(QStringLiteral("无法写入配置文件：%1").arg(systemMessage(err)));
    }
}

QString ConfigStore::takeLoadNotice()
{
    return std::exchange(loadNotice(), QString());
}

StorageConfig ConfigStore::load()
{
    StorageConfig cfg;
    cfg.vault = QStringLiteral("default");
    const QString path = filePath();
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return cfg; // none yet, or unreadable
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    QString refused = unsafeFolder(directory());
    if (refused.isEmpty() && (!stated || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()))
        refused = QStringLiteral("配置文件不属于当前用户：%1").arg(path);
    if (!refused.isEmpty()) {
        ::close(fd);
        loadNotice() = QStringLiteral("已拒绝读取配置：") + refused;
        return cfg;
    }
    QFile file;
    QByteArray bytes;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        bytes = file.readAll();
    else
        ::close(fd);
    file.close();

    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
        try {
            cfg = StorageConfig::fromJson(doc.object());
            cfg.vault = QStringLiteral("default");
            return cfg;
        } catch (const KrError&) {
        }
    }
    // Kept aside, not overwritten by the next save: the tokens in it may be all the user has.
    const QString aside = path + QStringLiteral(".unreadable");
    if (::rename(name.constData(), QFile::encodeName(aside).constData()) == 0)
        loadNotice() = QStringLiteral("配置文件无法读取，已另存为 %1，请重新填写设置").arg(aside);
    else
        loadNotice() = QStringLiteral("配置文件无法读取，已使用默认设置");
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
