// The local copy's change log (whole lines only, a torn line cut off, a failed append
// undone, folded into the pending envelope), and every write of the copy refused by a
// read-only or full disk or a folder of another user.
#include "Errors.h"
#include "LocalCopyKit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <dlfcn.h>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// The disk's answer to the next fdatasync() calls of this program: 0 is the real call,
// else it fails with this errno (a disk that lost the write-back, as Linux reports it).
static std::atomic<int> g_fdatasyncFails {0};

extern "C" int fdatasync(int fd)
{
    if (const int error = g_fdatasyncFails.load()) {
        errno = error;
        return -1;
    }
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

void appendBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::Append));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Every file under `dir` with its content.
QMap<QString, QByteArray> snapshot(const QString& dir)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(path.mid(dir.size()), fileBytes(path));
    }
    return out;
}

// What a call on the copy did: "ok", "false" (tryLock), or the FileError's message.
QString outcome(const std::function<bool()>& call)
{
    try {
        return call() ? QStringLiteral("ok") : QStringLiteral("false");
    } catch (const FileError& e) {
        return QStringLiteral("FileError: ") + e.description();
    } catch (const std::exception& e) {
        return QStringLiteral("other: ") + QString::fromLocal8Bit(e.what());
    }
}

// Runs `check` in a child process as the user nobody, whose permission bits count
// (as root they are ignored); returns what it printed.
QString asNobody(const std::function<QString()>& check)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return QStringLiteral("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const gid_t nogroup = 65534;
        QByteArray text;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0
            || ::setresuid(65534, 65534, 65534) != 0 || ::geteuid() != 65534)
            text = "could not drop privileges";
        else
            text = check().toUtf8();
        for (qsizetype done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.constData() + done, size_t(text.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return QString::fromUtf8(text);
}

} // namespace

class TestSessionChangeLog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void changeLogKeepsWholeLinesOnly();
    void appendCutsATornLine_data();
    void appendCutsATornLine();
    void failedAppendLeavesTheLogAsItWas();
    void diskRefusalsSayWhy_data();
    void diskRefusalsSayWhy();
    void changeLogEndsWithThePendingEnvelope();

private:
    bool m_canMount = false;
};

void TestSessionChangeLog::initTestCase()
{
    // As root, the disks the tests mount stay in a mount namespace of this process alone.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0
        && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        m_canMount = true;
}

void TestSessionChangeLog::changeLogKeepsWholeLinesOnly()
{
    QTemporaryDir data;
    ::umask(022);
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    QVERIFY(!copy.changeLog() && !copy.changeLogStamp());
    copy.appendChange(QStringLiteral("iv-1"), "{\"e\":1}");
    const QString path = copy.folder() + QStringLiteral("/changes.log");
    QCOMPARE(modeOf(path), 0600);
    // A crash in the middle of an append: the torn line is no change, and the next
    // append cuts it off instead of running on from it.
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write("{\"e\":");
    }
    QCOMPARE(copy.changeLog()->entries, (QList<QByteArray> {"{\"e\":1}"}));
    const auto before = copy.changeLogStamp();
    copy.appendChange(QStringLiteral("iv-other"), "{\"e\":3}");
    QVERIFY(copy.changeLogStamp() != before);
    auto log = copy.changeLog();
    QCOMPARE(log->anchors, QStringList {"iv-1"}); // the first append named what it applies to
    QCOMPARE(log->entries, (QList<QByteArray> {"{\"e\":1}", "{\"e\":3}"}));
    copy.addChangeLogAnchor(QStringLiteral("iv-2"));
    log = copy.changeLog();
    QCOMPARE(log->anchors, (QStringList {"iv-1", "iv-2"}));
    QCOMPARE(log->entries.size(), 2);
    QCOMPARE(modeOf(path), 0600);
}

void TestSessionChangeLog::appendCutsATornLine_data()
{
    QTest::addColumn<QByteArray>("torn");      // what a killed append left after the line "{"e":1}"
    QTest::addColumn<bool>("headerOnly");      // the log is only that torn text: the first append died
    QTest::newRow("a cut entry") << QByteArray("{\"e\":") << false;
    QTest::newRow("a whole entry without its newline") << QByteArray("{\"e\":2}") << false;
    QTest::newRow("a long entry, beyond one read") << QByteArray("{\"e\":\"") + QByteArray(9000, 'a') << false;
    QTest::newRow("the header cut") << QByteArray("on iv-") << true;
    QTest::newRow("the header without its newline") << QByteArray("on iv-0") << true;
}

void TestSessionChangeLog::appendCutsATornLine()
{
    QFETCH(QByteArray, torn);
    QFETCH(bool, headerOnly);
    QTemporaryDir data;
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    const QString path = copy.folder() + QStringLiteral("/changes.log");
    copy.setPending(QStringLiteral("P")); // makes the folder
    if (!headerOnly) {
        copy.appendChange(QStringLiteral("iv-1"), QByteArray(5000, 'x')); // a whole line longer than one read
        copy.appendChange(QStringLiteral("iv-1"), "{\"e\":1}");
    }
    appendBytes(path, torn);
    const QList<QByteArray> before = headerOnly ? QList<QByteArray>() : QList<QByteArray> {QByteArray(5000, 'x'), "{\"e\":1}"};
    QCOMPARE(copy.changeLog() ? copy.changeLog()->entries : QList<QByteArray>(), before);

    // The torn line stays dropped: the save that wrote it never returned.
    copy.appendChange(QStringLiteral("iv-9"), "{\"e\":3}");
    const auto log = copy.changeLog();
    QVERIFY(log);
    QCOMPARE(log->entries, before + QList<QByteArray> {"{\"e\":3}"});
    QCOMPARE(log->anchors, QStringList {headerOnly ? "iv-9" : "iv-1"});
}

void TestSessionChangeLog::failedAppendLeavesTheLogAsItWas()
{
    QTemporaryDir data;
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    const QString path = copy.folder() + QStringLiteral("/changes.log");
    const auto failing = [&](const QByteArray& entry) {
        g_fdatasyncFails = EIO;
        const auto restore = qScopeGuard([] { g_fdatasyncFails = 0; });
        return outcome([&] {
            copy.appendChange(QStringLiteral("iv-1"), entry);
            return true;
        });
    };

    // The first save: no log was there, none is left to replay.
    QString result = failing("{\"e\":0}");
    QVERIFY2(result.startsWith(QStringLiteral("FileError: ")) && result.contains(QStringLiteral("changes.log")),
             qPrintable(result));
    QVERIFY(!copy.changeLogStamp());
    QVERIFY(!copy.changeLog());

    // A later save: written, but not made durable. Reported failed, so it is not in the log.
    copy.appendChange(QStringLiteral("iv-1"), "{\"e\":1}");
    const QByteArray kept = fileBytes(path);
    appendBytes(path, "{\"e\":"); // and a torn line before it
    result = failing("{\"e\":2}");
    QVERIFY2(result.startsWith(QStringLiteral("FileError: ")), qPrintable(result));
    QCOMPARE(fileBytes(path), kept);
    QCOMPARE(copy.changeLog()->entries, QList<QByteArray> {"{\"e\":1}"});

    copy.appendChange(QStringLiteral("iv-1"), "{\"e\":3}");
    QCOMPARE(copy.changeLog()->entries, (QList<QByteArray> {"{\"e\":1}", "{\"e\":3}"}));
}

void TestSessionChangeLog::diskRefusalsSayWhy_data()
{
    QTest::addColumn<QString>("disk");     // how the disk refuses
    QTest::addColumn<QString>("reason");   // what the message must say
    QTest::addColumn<QStringList>("calls"); // the calls that need the disk to write
    const QStringList all {"setBase", "setPending", "appendChange", "addHistory", "addChangeLogAnchor",
                           "setChangeLogAside", "tryLock", "lockPending"};
    QTest::newRow("read-only disk") << "ro" << "磁盘只读" << all;
    // A rename and an existing lock file need no space.
    QTest::newRow("full disk") << "full" << "磁盘空间不足"
                               << QStringList {"setBase", "setPending", "appendChange", "addHistory",
                                               "addChangeLogAnchor", "tryLock"};
    QTest::newRow("data folder of another user") << "owner" << "文件夹只读或没有写入权限" << all;
}

void TestSessionChangeLog::diskRefusalsSayWhy()
{
    QFETCH(QString, disk);
    QFETCH(QString, reason);
    QFETCH(QStringList, calls);
    if (::geteuid() != 0)
        QSKIP("needs root: to mount a small disk, or to give the folder to another user");
    if (disk != u"owner" && !m_canMount)
        QSKIP("no private mount namespace here");

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray mountPoint = QFile::encodeName(root.path());
    bool mounted = false;
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(mountPoint.constData(), MNT_DETACH);
    });
    if (disk != u"owner") {
        QVERIFY2(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=256k,mode=0755") == 0, strerror(errno));
        mounted = true;
    }
    const QString dataDir = root.path() + QStringLiteral("/data");
    const StorageConfig cfg = target("github", "https://api.example.test");
    {
        LocalCopy copy(dataDir, cfg);
        copy.setBase({QStringLiteral("{\"sealed\":1}"), QStringLiteral("v1"), QStringLiteral("g")});
        copy.setPending(QStringLiteral("{\"sealed\":2}"));
        copy.appendChange(QStringLiteral("iv-2"), "{\"e\":1}");
        copy.addHistory(QStringLiteral("{\"sealed\":0}"));
        copy.lockPending();
    }
    const QMap<QString, QByteArray> before = snapshot(dataDir);

    if (disk == u"ro") {
        QVERIFY2(::mount(nullptr, mountPoint.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
                 strerror(errno));
    } else if (disk == u"full") {
        QFile filler(root.path() + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
    } else {
        // Readable to all, writable to its owner only: root.
        QVERIFY(::chmod(mountPoint.constData(), 0755) == 0);
        QDirIterator it(dataDir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QVERIFY(::chmod(QFile::encodeName(dataDir).constData(), 0755) == 0);
        while (it.hasNext()) {
            const QString path = it.next();
            QVERIFY(::chmod(QFile::encodeName(path).constData(), QFileInfo(path).isDir() ? 0755 : 0644) == 0);
        }
    }

    const auto run = [&] {
        LocalCopy copy(dataDir, cfg);
        const QByteArray large(64 * 1024, 'L'); // beyond any page a file already has
        const QHash<QString, std::function<bool()>> table {
            {"setBase", [&] { copy.setBase({QString::fromLatin1(large), "v2", "g"}); return true; }},
            {"setPending", [&] { copy.setPending(large); return true; }},
            {"appendChange", [&] { copy.appendChange(QStringLiteral("iv-2"), large); return true; }},
            {"addHistory", [&] { copy.addHistory(QString::fromLatin1(large)); return true; }},
            {"addChangeLogAnchor", [&] { copy.addChangeLogAnchor(QStringLiteral("iv-3")); return true; }},
            {"setChangeLogAside", [&] { copy.setChangeLogAside(); return true; }},
            {"tryLock",
             [&] {
                 // Not taken, and not for another holder: the disk's reason is told.
                 if (copy.tryLock())
                     return true;
                 if (copy.lockFailure())
                     throw *copy.lockFailure();
                 return false;
             }},
            {"lockPending", [&] { return copy.lockPending(0) != nullptr; }},
        };
        QStringList lines;
        for (const QString& call : calls)
            lines << call + QStringLiteral(": ") + outcome(table.value(call));
        return lines.join(u'\n');
    };
    const QString results = disk == u"owner" ? asNobody(run) : run();
    const QStringList lines = results.split(u'\n');
    QCOMPARE(lines.size(), calls.size());
    for (const QString& line : lines) {
        QVERIFY2(line.contains(QStringLiteral(": FileError: 本地副本")) && line.contains(reason), qPrintable(results));
    }
    // Nothing was changed, and no temporary file was left behind.
    QMap<QString, QByteArray> after = snapshot(dataDir);
    QCOMPARE(after.keys(), before.keys());
    QVERIFY(after == before);
}

void TestSessionChangeLog::changeLogEndsWithThePendingEnvelope()
{
    QTemporaryDir data;
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    copy.setBase({QStringLiteral("{\"sealed\":1}"), QStringLiteral("v1"), QStringLiteral("gist-1")});
    copy.appendChange(QStringLiteral("iv-1"), "{\"e\":1}");
    // Written or cleared, the pending envelope holds what the log held.
    copy.setPending(QStringLiteral("{\"sealed\":2}"));
    QVERIFY(!copy.changeLog());
    copy.appendChange(QStringLiteral("iv-2"), "{\"e\":2}");
    copy.clearPending();
    QVERIFY(!copy.changeLog() && !copy.pending() && copy.base());
    // Set aside: out of the way, kept in the history folder, not taken for an envelope.
    copy.appendChange(QStringLiteral("iv-3"), "{\"e\":3}");
    copy.setChangeLogAside();
    QVERIFY(!copy.changeLog());
    QCOMPARE(QDir(copy.folder() + QStringLiteral("/history")).entryList({QStringLiteral("*.log")}).size(), 1);
    QVERIFY(copy.history().isEmpty());
}

QTEST_APPLESS_MAIN(TestSessionChangeLog)
#include "test_session_change_log.moc"
