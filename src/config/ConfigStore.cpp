#include "ConfigStore.h"

#include "Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

namespace {

QString octal(mode_t mode)
{
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

// Where "config.json" really lives: the folder (open, judged) and the name in it.
// A link (stow, chezmoi) is followed to its target; the target is used only in a
// folder that is the user's and that nobody else may write, where nobody can swap it.
struct Place {
    int dirFd = -1;
    QString dir;
    QByteArray name;
    bool viaLink = false;
    // Why it may not be used; empty when it may.
    QString refused;
    // The folder could not be opened (none yet): errno.
    int missing = 0;

    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place()
    {
        if (dirFd >= 0)
            ::close(dirFd);
    }
    QString path() const { return dir + u'/' + QFile::decodeName(name); }
};

void locate(Place& place)
{
    QString path = ConfigStore::filePath();
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        if (hops == 8) {
            place.refused = QStringLiteral("配置文件的链接层数过多：%1").arg(ConfigStore::filePath());
            return;
        }
        // One step at a time: a loop must end in the count above, not in a resolver.
        QByteArray target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
        if (n <= 0 || n >= target.size()) {
            place.refused = QStringLiteral("无法读取配置文件的链接：%1").arg(path);
            return;
        }
        target.truncate(n);
        path = QDir::cleanPath(QFileInfo(path).absoluteDir().absoluteFilePath(QFile::decodeName(target)));
        place.viaLink = true;
    }
    const QFileInfo info(path);
    place.name = QFile::encodeName(info.fileName());
    char* real = ::realpath(QFile::encodeName(info.absolutePath()).constData(), nullptr);
    if (!real) {
        place.missing = errno;
        place.dir = info.absolutePath();
        return;
    }
    place.dir = QFile::decodeName(real);
    std::free(real);
    place.dirFd = ::open(QFile::encodeName(place.dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (place.dirFd < 0) {
        place.missing = errno;
        return;
    }

    // A stranger who may write the folder could swap the file: the folder must be
    // ours and closed to others. Our own folder, left group-writable by an older
    // version's umask, is closed first; a link's target folder is the user's
    // business and is only judged.
    struct stat st {};
    if (::fstat(place.dirFd, &st) != 0) {
        place.refused = QStringLiteral("无法查看配置文件夹：%1").arg(systemMessage(errno));
        return;
    }
    const QString what = place.viaLink ? QStringLiteral("配置文件链接所指的文件夹") : QStringLiteral("配置文件夹");
    if (st.st_uid != ::geteuid()) {
        place.refused = QStringLiteral("%1不属于当前用户：%2").arg(what, place.dir);
        return;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !place.viaLink && ::fchmod(place.dirFd, S_IRWXU) == 0)
        st.st_mode = S_IFDIR | S_IRWXU;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        place.refused = QStringLiteral("%1可被其他用户写入：%2").arg(what, place.dir);
}

// Why the open file `fd` may not be read as the settings; empty when it may.
QString unsafeFile(int fd, const QString& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return QStringLiteral("配置文件不是普通文件：%1").arg(path);
    if (st.st_uid != ::geteuid())
        return QStringLiteral("配置文件不属于当前用户：%1").arg(path);
    return {};
}

void addNotice(const QString& text)
{
    QString& notice = loadNotice();
    notice = notice.isEmpty() ? text : notice + u'\n' + text;
}

} // namespace

void ConfigStore::save(const StorageConfig& cfg)
{
    const QByteArray data = QJsonDocument(cfg.toJson()).toJson(QJsonDocument::Compact);
    Place place;
    locate(place);
    if (!place.refused.isEmpty())
        throw FileError(QStringLiteral("拒绝保存配置：") + place.refused);
    if (place.dirFd < 0)
        throw FileError(QStringLiteral("无法写入配置文件：%1").arg(systemMessage(place.missing)));

    // A fresh name beside the target, made 0600 by O_EXCL's mode and pinned there by
    // fchmod whatever the umask: the tokens are never readable by others, not even
    // for a moment. Relative to the judged folder, so no path can be swapped under us.
    QByteArray tempName;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        tempName = place.name + ".tmp-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        fd = ::openat(place.dirFd, tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        throw FileError(QStringLiteral("无法写入配置文件：%1").arg(systemMessage(errno)));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlinkat(place.dirFd, tempName.constData(), 0);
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
        ::unlinkat(place.dirFd, tempName.constData(), 0);
        throw FileError(QStringLiteral("无法写入配置文件：%1").arg(systemMessage(err)));
    }

    if (auto& hook = beforeReplaceHook())
        hook(place.dir + u'/' + QFile::decodeName(tempName));

    // At the link's target, when there is one: the link stays and keeps pointing at it.
    if (::renameat(place.dirFd, tempName.constData(), place.dirFd, place.name.constData()) != 0) {
        const int err = errno;
        ::unlinkat(place.dirFd, tempName.constData(), 0);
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
    Place place;
    locate(place);
    if (!place.refused.isEmpty()) {
        addNotice(QStringLiteral("已拒绝读取配置：") + place.refused);
        return cfg;
    }
    if (place.dirFd < 0)
        return cfg; // no folder yet
    const QString path = place.path();
    const int fd = ::openat(place.dirFd, place.name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            addNotice(QStringLiteral("无法读取配置文件：%1（%2）").arg(path, systemMessage(errno)));
        return cfg;
    }
    const QString refused = unsafeFile(fd, path);
    if (!refused.isEmpty()) {
        ::close(fd);
        addNotice(QStringLiteral("已拒绝读取配置：") + refused);
        return cfg;
    }
    // Left readable by others (an older version, a copy): the tokens may have been
    // seen, so the user is told, and the file is closed from now on.
    QString opened; // told after what the content tells
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) {
        if (::fchmod(fd, S_IRUSR | S_IWUSR) == 0)
            opened = QStringLiteral("配置文件曾可被其他用户读取（权限 %1），已改为仅本人可读写（0600）；如有疑虑，请更换其中的令牌")
                         .arg(octal(st.st_mode));
        else
            opened = QStringLiteral("配置文件可被其他用户读取（权限 %1），且无法改为 0600：%2")
                         .arg(octal(st.st_mode), systemMessage(errno));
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
            if (!opened.isEmpty())
                addNotice(opened);
            return cfg;
        } catch (const KrError&) {
        }
    }
    // Kept aside, not overwritten by the next save: the tokens in it may be all the user has.
    const QString aside = path + QStringLiteral(".unreadable");
    const QByteArray asideName = place.name + ".unreadable";
    if (::renameat(place.dirFd, place.name.constData(), place.dirFd, asideName.constData()) == 0)
        addNotice(QStringLiteral("配置文件无法读取，已另存为 %1，请重新填写设置").arg(aside));
    else
        addNotice(QStringLiteral("配置文件无法读取，已使用默认设置"));
    if (!opened.isEmpty())
        addNotice(opened);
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
