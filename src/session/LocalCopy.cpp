#include "LocalCopy.h"

#include "Errors.h"
#include "RecordsJson.h"
#include "VaultStorage.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QScopeGuard>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kBase = QStringLiteral("base.json");
const QString kPending = QStringLiteral("pending.json");
const QString kHistoryDir = QStringLiteral("history");
const QString kChangeLog = QStringLiteral("changes.log");
const QByteArray kChangeLogHeader = "on";

// The address as folders were named by before it was normalised: as typed, blanks trimmed.
QString typedRoot(const StorageConfig& cfg)
{
    if (cfg.provider == u"github")
        return cfg.github.api;
    if (cfg.provider == u"gitea")
        return cfg.gitea.api;
    if (cfg.provider == u"http")
        return cfg.http.read;
    return cfg.gitee.api;
}

QString keyOf(const StorageConfig& cfg, const QString& root)
{
    // The API root, not the token: a new token for the same account keeps the copy.
    const QByteArray id = (cfg.provider + u'\n' + root + u'\n' + cfg.vault).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(24));
}

QString fileError(const QString& what, const QString& path, const QString& reason)
{
    return QStringLiteral("本地副本%1失败：%2（%3）").arg(what, path, reason);
}

// The failed call's own reason, from errno.
FileError systemError(const QString& what, const QString& path)
{
    return FileError(fileError(what, path, QString::fromLocal8Bit(strerror(errno))));
}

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
    if (cfg.provider != u"http")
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

void LocalCopy::ensureFolder() const
{
    for (const QString& path : {QFileInfo(m_folder).path(), m_folder, m_folder + u'/' + kHistoryDir}) {
        if (!QDir().mkpath(path))
            throw FileError(fileError(QStringLiteral("创建文件夹"), path, QStringLiteral("无法创建")));
        if (::chmod(QFile::encodeName(path).constData(), 0700) != 0)
            throw systemError(QStringLiteral("设置权限"), path);
    }
}

namespace {

LocalCopy::FileStamp stampOf(const struct stat& st)
{
    return LocalCopy::FileStamp {quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
                                 qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

} // namespace

LocalCopy::FileStamp LocalCopy::writeFile(const QString& name, const QByteArray& bytes) const
{
    ensureFolder();
    const QString path = m_folder + u'/' + name;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileError(fileError(QStringLiteral("写入"), path, file.errorString()));
    // On the descriptor before any byte is written: the content never sits in a wider file.
    if (::fchmod(file.handle(), 0600) != 0) {
        file.cancelWriting();
        throw systemError(QStringLiteral("设置权限"), path);
    }
    struct stat st;
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0
        || ::fstat(file.handle(), &st) != 0 || !file.commit())
        throw FileError(fileError(QStringLiteral("写入"), path, file.errorString()));
    return stampOf(st); // a rename keeps the inode and its modification time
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
    std::optional<QList<records_json::MemberValue>> members;
    try {
        members = records_json::readObjectMembers(bytes->constData(), bytes->size(), names, QString());
    } catch (const KrError&) {
    }
    using Kind = records_json::MemberValue::Kind;
    // A damaged file is treated as absent; the remote is read anyway.
    if (!members || (*members)[0].kind != Kind::String)
        return std::nullopt;
    auto text = [&](int i) { return (*members)[i].kind == Kind::String ? std::move((*members)[i].string) : QString(); };
    const records_json::MemberValue& confirmed = (*members)[3];
    Base base {text(0), text(1), text(2), !(confirmed.kind == Kind::Other && confirmed.literal == "false"), text(4)};
    // Stamped before the read: a file replaced meanwhile is read again next time.
    m_baseCache = BaseCache {*stamp, base};
    return base;
}

LocalCopy::FileStamp LocalCopy::setBase(const Base& base)
{
    // Members in the order QJsonDocument writes them, so older copies and this one read alike.
    QByteArray json;
    json.reserve(base.envelope.size() + base.prior.size() + base.version.size() + base.location.size() + 96);
    json += base.confirmed ? "{\"confirmed\":true,\"envelope\":" : "{\"confirmed\":false,\"envelope\":";
    records_json::appendString(json, base.envelope);
    json += ",\"location\":";
    records_json::appendString(json, base.location);
    if (!base.confirmed) {
        json += ",\"prior\":";
        records_json::appendString(json, base.prior);
    }
    json += ",\"version\":";
    records_json::appendString(json, base.version);
    json += '}';
    m_baseCache.reset();
    const FileStamp stamp = writeFile(kBase, json);
    m_baseCache = BaseCache {stamp, base};
    return stamp;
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
    const auto bytes = readFile(kChangeLog);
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

void LocalCopy::appendChange(const QString& anchor, const QByteArray& entry)
{
    ensureFolder();
    const QString path = m_folder + u'/' + kChangeLog;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw systemError(QStringLiteral("写入"), path);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st;
    if (::fstat(fd, &st) != 0 || ::fchmod(fd, 0600) != 0)
        throw systemError(QStringLiteral("设置权限"), path);
    QByteArray bytes;
    if (st.st_size == 0) {
        bytes = kChangeLogHeader + ' ' + anchor.toLatin1() + '\n';
    } else {
        // A torn line from a crash ends here, so this entry starts a line of its own.
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last != '\n')
            bytes += '\n';
    }
    bytes += entry;
    bytes += '\n';
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw systemError(QStringLiteral("写入"), path);
        done += n;
    }
    if (::fdatasync(fd) != 0)
        throw systemError(QStringLiteral("写入"), path);
    if (st.st_size == 0)
        syncFolder(); // a new file's name is as durable as its content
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
    const QString to = m_folder + u'/' + historyName(QStringLiteral(".log"));
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw systemError(QStringLiteral("写入"), to);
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
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz"));
    // A sequence number keeps names in write order within one millisecond.
    QString name;
    for (int n = 0; name.isEmpty() || QFile::exists(m_folder + u'/' + name); ++n)
        name = kHistoryDir + u'/' + stamp + u'-' + QString::number(n).rightJustified(3, u'0') + suffix;
    return name;
}

void LocalCopy::addHistory(const QString& envelope)
{
    writeFile(historyName(QStringLiteral(".json")), envelope.toUtf8());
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
    ensureFolder();
    if (!m_lock) {
        m_lock = std::make_unique<QLockFile>(m_folder + QStringLiteral("/lock"));
        // A write holds it for at most a request's time-out; a crashed holder is detected by pid.
        m_lock->setStaleLockTime(120000);
    }
    if (!m_lock->tryLock(0))
        return false;
    m_lockDepth = 1;
    return true;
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
