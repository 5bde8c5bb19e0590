#include "LocalCopy.h"
#include "LocalCopyFiles.h"

#include "Errors.h"
#include "RecordsJson.h"
#include "VaultStorage.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QTimeZone>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace LocalCopyFiles;

namespace {

// The address as folders were named by before it was normalised: as typed, blanks trimmed.
QString typedRoot(const StorageConfig& cfg)
{
    switch (cfg.kind()) {
    case Provider::Github:
        return cfg.github.api;
    case Provider::Gitea:
        return cfg.gitea.api;
    case Provider::Http:
        return cfg.http.read;
    case Provider::Gitee:
    case Provider::Unknown:
        break;
    }
    return cfg.gitee.api;
}

QString keyOf(const StorageConfig& cfg, const QString& root)
{
    // The API root, not the token: a new token for the same account keeps the copy.
    const QByteArray id = (cfg.provider + u'\n' + root + u'\n' + cfg.vault).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(24));
}

// Why nothing can be written in `folder` (0: no such reason found), for a call that
// does not leave its errno. `space`: a full disk counts.
int folderRefusal(const QString& folder, bool space)
{
    const QByteArray native = QFile::encodeName(folder);
    struct statvfs fs;
    if (::statvfs(native.constData(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY)
            return EROFS;
        if (space && fs.f_bavail == 0)
            return ENOSPC;
    }
    if (::access(native.constData(), W_OK) != 0)
        return errno;
    return 0;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

// Moves `from` to `to` unless `to` exists (false, errno EEXIST). A file system without
// the exclusive rename gets a plain one after a look: names there are checked, not raced.
// History names: a UTC stamp to the millisecond and a sequence number.
const QRegularExpression kHistoryStem(QStringLiteral("^(\\d{8}T\\d{9})-(\\d{3})$"));
const QString kStampFormat = QStringLiteral("yyyyMMdd'T'HHmmsszzz");

} // namespace

LocalCopy::LocalCopy(const QString& dataDir, const StorageConfig& cfg)
    : m_folder(folderFor(dataDir, cfg))
{
}

LocalCopy::~LocalCopy() = default;

QString LocalCopy::targetKey(const StorageConfig& cfg)
{
    // The root as the storage sends requests to it: "x" and "x/" are one store.
    return keyOf(cfg, VaultStorage::apiRoot(cfg));
}

QString LocalCopy::folderFor(const QString& dataDir, const StorageConfig& cfg)
{
    const QDir vaults(QDir(dataDir).filePath(QStringLiteral("vaults")));
    // Copies made before the root was normalised are named by the root as typed; for a
    // gist or Gitea root also the other spelling, "x/" for "x", which may hold changes
    // saved while the settings said so. Of those that exist, the one written last is in use.
    QStringList keys {targetKey(cfg), keyOf(cfg, typedRoot(cfg).trimmed())};
    if (cfg.kind() != Provider::Http)
        keys << keyOf(cfg, VaultStorage::apiRoot(cfg) + u'/');
    keys.removeDuplicates();
    QString chosen = keys.first();
    QDateTime newest;
    for (const QString& key : std::as_const(keys)) {
        for (const QString& name : {kBase, kPending, kChangeLog}) {
            const QFileInfo file(vaults.filePath(key + u'/' + name));
            if (file.exists() && (!newest.isValid() || file.lastModified() > newest)) {
                newest = file.lastModified();
                chosen = key;
            }
        }
    }
    return vaults.filePath(chosen);
}

void LocalCopy::ensureFolderAt(const QString& folder)
{
    // The folder of copies and its history folder; the data folder above with its parents.
    const QString top = QFileInfo(folder).path();
    const QStringList parts = QDir::cleanPath(QFileInfo(top).absolutePath()).split(u'/', Qt::SkipEmptyParts);
    QString path;
    struct stat st;
    // A folder that is there is no failure, whatever mkdir() says about the disk.
    const auto make = [&st](const QByteArray& native) {
        if (::mkdir(native.constData(), 0700) == 0 || errno == EEXIST)
            return true;
        const int error = errno;
        if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
        errno = error;
        return false;
    };
    for (const QString& part : parts) {
        path += u'/' + part;
        if (!make(QFile::encodeName(path)))
            throw systemError(QStringLiteral("创建文件夹"), path);
    }
    for (const QString& dir : {top, folder, folder + u'/' + kHistoryDir}) {
        const QByteArray native = QFile::encodeName(dir);
        if (!make(native))
            throw systemError(QStringLiteral("创建文件夹"), dir);
        if (::stat(native.constData(), &st) != 0)
            throw systemError(QStringLiteral("创建文件夹"), dir);
        if (!S_ISDIR(st.st_mode))
            throw systemError(QStringLiteral("创建文件夹"), dir, ENOTDIR);
        // Only when it differs: a read-only disk is then reported by the write that needs it.
        if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
            throw systemError(QStringLiteral("设置权限"), dir);
    }
}

namespace {

LocalCopy::FileStamp stampOf(const struct stat& st)
{
    return LocalCopy::FileStamp {quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
                                 qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

} // namespace

std::optional<LocalCopy::FileStamp> LocalCopy::placeFileAt(const QString& folder, const QString& name,
                                                          const QByteArray& bytes, bool replace)
{
    ensureFolderAt(folder);
    const QString path = folder + u'/' + name;
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + ".XXXXXX";
    // Private from its first byte, whatever the umask.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        throw systemError(QStringLiteral("写入"), path);
    bool placed = false;
    const auto cleanUp = qScopeGuard([&] {
        if (fd >= 0)
            ::close(fd);
        if (!placed)
            ::unlink(temp.constData());
    });
    struct stat st;
    if (::fchmod(fd, 0600) != 0)
        throw systemError(QStringLiteral("设置权限"), path);
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0 || ::fstat(fd, &st) != 0)
        throw systemError(QStringLiteral("写入"), path);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        throw systemError(QStringLiteral("写入"), path);
    if (replace ? ::rename(temp.constData(), target.constData()) != 0 : !renameNew(temp, target)) {
        if (!replace && errno == EEXIST)
            return std::nullopt;
        throw systemError(QStringLiteral("写入"), path);
    }
    placed = true;
    return stampOf(st); // a rename keeps the inode and its modification time
}

LocalCopy::FileStamp LocalCopy::writeFile(const QString& name, const QByteArray& bytes) const
{
    return *placeFile(name, bytes, true);
}

std::optional<QByteArray> LocalCopy::readFile(const QString& name) const
{
    QFile file(m_folder + u'/' + name);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(fileError(QStringLiteral("读取"), file.fileName(), file.errorString()));
    return file.readAll();
}

std::optional<LocalCopy::FileStamp> LocalCopy::baseStamp() const
{
    return fileStamp(kBase);
}

std::optional<LocalCopy::FileStamp> LocalCopy::pendingStamp() const
{
    return fileStamp(kPending);
}

std::optional<LocalCopy::Base> LocalCopy::base() const
{
    // The base is megabytes long and read at every load, unlock and write: it is parsed
    // again only when the file on disk is no longer the one last read or written here.
    const std::optional<FileStamp> stamp = fileStamp(kBase);
    if (!stamp)
        return std::nullopt;
    if (m_baseCache && m_baseCache->stamp == *stamp)
        return m_baseCache->base;
    const auto bytes = readFile(kBase);
    if (!bytes)
        return std::nullopt;
    static const QList<QLatin1String> names = {QLatin1String("envelope"), QLatin1String("version"),
                                               QLatin1String("location"), QLatin1String("confirmed"),
                                               QLatin1String("prior")};
    std::optional<QList<RecordsJson::MemberValue>> members;
    try {
        members = RecordsJson::readObjectMembers(bytes->constData(), bytes->size(), names, QString());
    } catch (const KrError&) {
    }
    using Kind = RecordsJson::MemberValue::Kind;
    // A damaged file is treated as absent; the remote is read anyway.
    if (!members || (*members)[0].kind != Kind::String)
        return std::nullopt;
    auto text = [&](int i) { return (*members)[i].kind == Kind::String ? std::move((*members)[i].string) : QString(); };
    const RecordsJson::MemberValue& confirmed = (*members)[3];
    Base base {text(0), text(1), text(2), !(confirmed.kind == Kind::Other && confirmed.literal == "false"), text(4)};
    // Stamped before the read: a file replaced meanwhile is read again next time.
    m_baseCache = BaseCache {*stamp, base};
    return base;
}

namespace {

// The base file's text. Members in the order QJsonDocument writes them, so older copies
// and this one read alike.
QByteArray baseJson(const LocalCopy::Base& base)
{
    QByteArray json;
    json.reserve(base.envelope.size() + base.prior.size() + base.version.size() + base.location.size() + 96);
    json += base.confirmed ? "{\"confirmed\":true,\"envelope\":" : "{\"confirmed\":false,\"envelope\":";
    RecordsJson::appendString(json, base.envelope);
    json += ",\"location\":";
    RecordsJson::appendString(json, base.location);
    if (!base.confirmed) {
        json += ",\"prior\":";
        RecordsJson::appendString(json, base.prior);
    }
    json += ",\"version\":";
    RecordsJson::appendString(json, base.version);
    json += '}';
    return json;
}

} // namespace

LocalCopy::FileStamp LocalCopy::setBase(const Base& base)
{
    m_baseCache.reset();
    const FileStamp stamp = writeFile(kBase, baseJson(base));
    m_baseCache = BaseCache {stamp, base};
    return stamp;
}

std::function<LocalCopy::FileStamp()> LocalCopy::baseWriter(const Base& base) const
{
    return [folder = m_folder, base] { return *placeFileAt(folder, kBase, baseJson(base), true); };
}

void LocalCopy::baseWritten(const FileStamp& stamp, const Base& base)
{
    m_baseCache = BaseCache {stamp, base};
}

std::optional<LocalCopy::FileStamp> LocalCopy::fileStamp(const QString& name) const
{
    struct stat st;
    if (::stat(QFile::encodeName(m_folder + u'/' + name).constData(), &st) != 0)
        return std::nullopt;
    // Every write replaces the file by a rename (a new inode); an append moves its size and time.
    return stampOf(st);
}

std::optional<QString> LocalCopy::pending() const
{
    const auto bytes = readFile(kPending);
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(*bytes);
}

LocalCopy::FileStamp LocalCopy::setPending(const QString& envelope)
{
    return setPending(envelope.toUtf8());
}

LocalCopy::FileStamp LocalCopy::setPending(const QByteArray& envelopeUtf8)
{
    const FileStamp stamp = writeFile(kPending, envelopeUtf8);
    // Only after the new envelope is in place: a log left by a crash here names the
    // envelope just replaced, so it is never applied twice.
    QFile::remove(m_folder + u'/' + kChangeLog);
    return stamp;
}

void LocalCopy::clearPending()
{
    QFile::remove(m_folder + u'/' + kPending);
    QFile::remove(m_folder + u'/' + kChangeLog);
}

std::optional<LocalCopy::ChangeLog> LocalCopy::changeLog() const
{
    return parseChangeLog(readFile(kChangeLog));
}

namespace LocalCopyFiles {

QString fileError(const QString& what, const QString& path, const QString& reason)
{
    return QStringLiteral("本地副本%1失败：%2（%3）").arg(what, path, reason);
}

// What the user can act on: a read-only or full disk in plain words, else the system's own.
QString reasonOf(int error)
{
    switch (error) {
    case EROFS:
        return QStringLiteral("磁盘只读");
    case EACCES:
    case EPERM:
        return QStringLiteral("文件夹只读或没有写入权限");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("磁盘空间不足");
    default:
        return QString::fromLocal8Bit(strerror(error));
    }
}

FileError systemError(const QString& what, const QString& path, int error)
{
    return FileError(fileError(what, path, reasonOf(error)));
}

// The failed call's own reason, from errno.
FileError systemError(const QString& what, const QString& path)
{
    return systemError(what, path, errno);
}

bool renameNew(const QByteArray& from, const QByteArray& to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    struct stat st;
    if (::lstat(to.constData(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

std::optional<LocalCopy::ChangeLog> parseChangeLog(const std::optional<QByteArray>& bytes)
{
    using ChangeLog = LocalCopy::ChangeLog;
    if (!bytes)
        return std::nullopt;
    QList<QByteArray> lines = bytes->split('\n');
    lines.removeLast(); // the text after the last newline: empty, or a torn append
    if (lines.isEmpty())
        return std::nullopt;
    QList<QByteArray> header = lines.takeFirst().split(' ');
    if (header.value(0) != kChangeLogHeader)
        return std::nullopt;
    ChangeLog log;
    for (qsizetype i = 1; i < header.size(); ++i)
        log.anchors << QString::fromLatin1(header[i]);
    for (QByteArray& line : lines)
        if (!line.isEmpty())
            log.entries.append(std::move(line));
    return log;
}
} // namespace

void LocalCopy::appendChange(const QString& anchor, const QByteArray& entry)
{
    ensureFolder();
    const QString path = m_folder + u'/' + kChangeLog;
    const QByteArray native = QFile::encodeName(path);
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 3; ++tries) {
        fd = ::open(native.constData(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            break;
        fd = ::open(native.constData(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        throw systemError(QStringLiteral("写入"), path);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw systemError(QStringLiteral("写入"), path);
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        throw systemError(QStringLiteral("设置权限"), path);
    // Whole lines only stay: a line torn by a crash (that save never returned) is cut,
    // so this append can never end it and bring it back.
    qint64 whole = st.st_size;
    char chunk[4096];
    while (whole > 0) {
        const qint64 from = qMax<qint64>(0, whole - qint64(sizeof chunk));
        const ssize_t n = ::pread(fd, chunk, size_t(whole - from), from);
        if (n != whole - from)
            throw systemError(QStringLiteral("读取"), path, n < 0 ? errno : EIO);
        if (const void* newline = ::memrchr(chunk, '\n', size_t(n))) {
            whole = from + (static_cast<const char*>(newline) - chunk) + 1;
            break;
        }
        whole = from;
    }
    // Any failure from here leaves the log as its whole lines were: a save reported failed
    // is never replayed. A log with no whole line (one this call began) goes.
    bool done = false;
    const auto undo = qScopeGuard([&] {
        if (done)
            return;
        if (whole == 0) {
            ::unlink(native.constData());
        } else if (::ftruncate(fd, whole) == 0) {
            ::fdatasync(fd);
        }
    });
    if (whole != st.st_size && ::ftruncate(fd, whole) != 0)
        throw systemError(QStringLiteral("写入"), path);
    QByteArray bytes;
    if (whole == 0)
        bytes = kChangeLogHeader + ' ' + anchor.toLatin1() + '\n'; // no whole line: a new log
    bytes += entry;
    bytes += '\n';
    if (!writeAll(fd, bytes) || ::fdatasync(fd) != 0)
        throw systemError(QStringLiteral("写入"), path);
    if (whole == 0)
        syncFolder(); // a new file's name is as durable as its content
    done = true;
}

void LocalCopy::addChangeLogAnchor(const QString& anchor)
{
    const auto bytes = readFile(kChangeLog);
    if (!bytes)
        return;
    const qsizetype end = bytes->indexOf('\n');
    if (end < 0 || !bytes->startsWith(kChangeLogHeader + ' '))
        return;
    writeFile(kChangeLog, bytes->left(end) + ' ' + anchor.toLatin1() + bytes->mid(end));
}

std::optional<LocalCopy::FileStamp> LocalCopy::changeLogStamp() const
{
    return fileStamp(kChangeLog);
}

void LocalCopy::setChangeLogAside()
{
    const QString from = m_folder + u'/' + kChangeLog;
    if (!QFile::exists(from))
        return;
    ensureFolder();
    for (;;) {
        const QString to = m_folder + u'/' + historyName(QStringLiteral(".log"));
        if (renameNew(QFile::encodeName(from), QFile::encodeName(to)))
            return;
        if (errno != EEXIST)
            throw systemError(QStringLiteral("写入"), to);
    }
}

void LocalCopy::syncFolder() const
{
    const int fd = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QString LocalCopy::historyName(const QString& suffix) const
{
    // Names sort in the order written, even after the clock went back: a new name sorts
    // after the newest there is. Pruning and history() go by that order.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString stamp = now.toString(kStampFormat);
    int sequence = 0;
    const QStringList names = QDir(m_folder + u'/' + kHistoryDir)
                                  .entryList({QStringLiteral("*.json"), QStringLiteral("*.log")}, QDir::Files,
                                             QDir::Name | QDir::Reversed);
    for (const QString& name : names) {
        const QRegularExpressionMatch newest = kHistoryStem.match(QFileInfo(name).completeBaseName());
        if (!newest.hasMatch())
            continue;
        const QString last = newest.captured(1);
        if (last >= stamp) {
            const int next = newest.captured(2).toInt() + 1;
            if (next <= 999) {
                stamp = last;
                sequence = next;
            } else {
                QDateTime t = QDateTime::fromString(last, kStampFormat);
                t.setTimeZone(QTimeZone::utc());
                stamp = t.isValid() ? t.addMSecs(1).toString(kStampFormat) : last;
            }
        }
        break;
    }
    return kHistoryDir + u'/' + stamp + u'-' + QString::number(sequence).rightJustified(3, u'0') + suffix;
}

void LocalCopy::addHistory(const QString& envelope)
{
    const QByteArray bytes = envelope.toUtf8();
    // Another program may take the same name at the same moment: the first keeps it.
    while (!placeFile(historyName(QStringLiteral(".json")), bytes, false)) {
    }
    QDir dir(m_folder + u'/' + kHistoryDir);
    const QStringList names = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name | QDir::Reversed);
    for (qsizetype i = kHistoryLimit; i < names.size(); ++i)
        dir.remove(names[i]);
}

QList<QString> LocalCopy::history() const
{
    QDir dir(m_folder + u'/' + kHistoryDir);
    QList<QString> out;
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name | QDir::Reversed))
        if (auto bytes = readFile(kHistoryDir + u'/' + name))
            out.append(QString::fromUtf8(*bytes));
    return out;
}

bool LocalCopy::tryLock()
{
    if (m_lockDepth > 0) {
        ++m_lockDepth;
        return true;
    }
    m_lockFailure.reset();
    try {
        ensureFolder();
    } catch (const FileError& e) {
        m_lockFailure = e;
        return false;
    }
    if (!m_lock) {
        m_lock = std::make_unique<QLockFile>(m_folder + QStringLiteral("/lock"));
        // A write holds it for at most a request's time-out; a crashed holder is detected by pid.
        m_lock->setStaleLockTime(120000);
    }
    errno = 0;
    if (m_lock->tryLock(0)) {
        m_lockDepth = 1;
        return true;
    }
    const int saved = errno;
    const QString path = m_lock->fileName();
    int error = 0;
    if (m_lock->error() == QLockFile::LockFailedError) {
        // Held, or a stale lock that cannot be removed because nothing can be written here.
        error = folderRefusal(m_folder, false);
        if (error == 0)
            return false;
    } else {
        error = folderRefusal(m_folder, true);
        if (error == 0 && saved != EEXIST)
            error = saved;
    }
    m_lockFailure = error == 0 ? FileError(fileError(QStringLiteral("加锁"), path, QStringLiteral("无法创建锁文件")))
                               : systemError(QStringLiteral("加锁"), path, error);
    return false;
}

void LocalCopy::unlock()
{
    if (m_lockDepth > 0 && --m_lockDepth == 0)
        m_lock->unlock();
}

LocalCopy::PendingLock::~PendingLock()
{
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
}

std::unique_ptr<LocalCopy::PendingLock> LocalCopy::lockPending(int timeoutMs) const
{
    ensureFolder();
    const QString path = m_folder + QStringLiteral("/pending.lock");
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw systemError(QStringLiteral("加锁"), path);
    auto lock = std::make_unique<PendingLock>(fd); // closes the file on every way out
    QDeadlineTimer deadline(timeoutMs);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired())
            throw FileError(fileError(QStringLiteral("加锁"), path, QStringLiteral("另一个程序占用")));
        QThread::msleep(5);
    }
    return lock;
}
