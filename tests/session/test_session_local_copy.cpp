/*
 * Exercises the on-disk copy of a vault through its public calls and also through raw reads and
 * edits of the files it keeps, so the tests pin the file format as well as the behaviour. Folder
 * naming comes first, then base and pending envelopes, history, the change log and locks, mostly
 * by reopening the same data folder with a second object or spoiling a file between two calls.
 * Disk failures are real where they can be: a tmpfs is filled or remounted read-only, or the calls
 * run in a forked child without privileges. Failed write-back is simulated by an fdatasync defined
 * here, steered by one process-wide variable that must return to 0 afterwards.
 */
#include "Errors.h"
#include "LocalCopy.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The disk's answer to the next fdatasync() calls of this program: 0 is the real call,
// else it fails with this errno (a disk that lost the write-back, as Linux reports it).
static std::atomic<int> g_fdatasyncFails {0};

// A definition in the executable is found before the one in libc, so calls that reach fdatasync
// through the dynamic linker land here. The signature and C linkage must match for that to work.
extern "C" int fdatasync(int fd)
{
    // The failing path skips the real call, so bytes written before it can still be seen in the
    // file. That is the state a caller has to undo: data present, but not reported durable.
    if (const int error = g_fdatasyncFails.load()) {
        errno = error;
        return -1;
    }
    using Real = int (*)(int);
    // RTLD_NEXT looks past this definition; calling fdatasync by name here would recurse without
    // end. The static makes the lookup happen once.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}

namespace {

// Gives the permission bits alone: a regular file's st_mode of 0100600 comes back as 0600. A
// failed stat gives -1, which equals no mode, so a comparison with it fails instead of passing by
// chance.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

StorageConfig target(const QString& provider, const QString& api, const QString& vault = QStringLiteral("default"))
{
    StorageConfig c;
    c.provider = provider;
    c.vault = vault;
    c.gitee.api = c.github.api = c.gitea.api = api;
    c.http.read = api + QStringLiteral("/vault.json");
    return c;
}

// A file that cannot be opened reads as a marker text, which keeps it apart from an empty file
// when contents are compared.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

// QVERIFY and QCOMPARE return from this helper, not from the test that called it; the failure is
// recorded but the caller runs on. The bytes reach the file when f is destroyed at the end.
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
    // Hidden and system entries are included so that a leftover dot file shows up too. Folders are
    // not listed, so an added empty folder goes unnoticed.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Keys are paths relative to dir with the leading slash kept, such as "/vaults/...". The
        // map sorts them, so two snapshots can be compared key list to key list.
        out.insert(path.mid(dir.size()), fileBytes(path));
    }
    return out;
}

// What a call on the copy did: "ok", "false" (tryLock), or the FileError's message.
QString outcome(const std::function<bool()>& call)
{
    // The result is text because it may have to cross a pipe from a child process, where an
    // exception cannot go. The prefix tells a FileError from any other standard exception, so a
    // test can insist on the right kind.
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
    // The child leaves by _exit, so neither exit handlers nor destructors of the caller's objects,
    // such as its QTemporaryDir, run a second time and remove files the parent still needs.
    if (pid == 0) {
        ::close(fds[0]);
        // Groups go first: once the user id is dropped, the process may no longer change them.
        // Real, effective and saved ids are all set, so root cannot be taken back, and the check
        // runs only if every step worked.
        const gid_t nogroup = 65534;
        QByteArray text;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0
            || ::setresuid(65534, 65534, 65534) != 0 || ::geteuid() != 65534)
            text = "could not drop privileges";
        else
            text = check().toUtf8();
        // A write to a pipe may take fewer bytes than offered, so the loop goes on from where the
        // last one stopped.
        for (qsizetype done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.constData() + done, size_t(text.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; with it open, the read loop would never see
    // the end of the data.
    QByteArray text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, n);
    ::close(fds[0]);
    // Waiting comes after reading. The other way round, a child with more text than the pipe holds
    // would block in write while the parent blocked here.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit status is not looked at: a child that died early leaves too little text, and the
    // caller notices by counting lines.
    return QString::fromUtf8(text);
}

} // namespace

// Qt Test runs the private slots in declared order, initTestCase before the others, and feeds a
// test from the slot of the same name ending in _data. Tests that touch the disk make their own
// temporary folder, so they do not depend on each other's files.
class TestSessionLocalCopy : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void targetsGetTheirOwnFolder();
    void rootSpellingsShareAFolder();
    void earlierFoldersAreFound_data();
    void earlierFoldersAreFound();
    void filesArePrivateAndAtomic();
    void baseAndPendingRoundTrip();
    void baseFileReads_data();
    void baseFileReads();
    void baseWrittenElsewhereIsReadAgain();
    void historyKeepsTheNewestTwenty();
    void historyKeepsWriteOrderWhenTheClockGoesBack_data();
    void historyKeepsWriteOrderWhenTheClockGoesBack();
    void changeLogKeepsWholeLinesOnly();
    void appendCutsATornLine_data();
    void appendCutsATornLine();
    void failedAppendLeavesTheLogAsItWas();
    void diskRefusalsSayWhy_data();
    void diskRefusalsSayWhy();
    void changeLogEndsWithThePendingEnvelope();
    void lockExcludesAnotherHolder();
    void unwritableFolderRaises();

private:
    // Stays false without root or when the namespace could not be set up; rows that need a mounted
    // disk are then skipped, leaving the machine's own mounts alone.
    bool m_canMount = false;
};

// Both steps are needed before any mount. A new namespace begins as a copy whose mounts may still
// be shared with the old one, so "/" is made private recursively; otherwise a test's tmpfs could
// propagate back to the system.
void TestSessionLocalCopy::initTestCase()
{
    // As root, the disks the tests mount stay in a mount namespace of this process alone.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0
        && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        m_canMount = true;
}

void TestSessionLocalCopy::targetsGetTheirOwnFolder()
{
    // The second, third and fourth entries differ from the first in one thing: provider, API root
    // or vault name. The last is a custom store, keyed by its document address.
    const QList<StorageConfig> distinct {
        target("github", "https://api.example.test"),
        target("gitee", "https://api.example.test"),
        target("github", "https://other.example.test"),
        target("github", "https://api.example.test", "work"),
        target("http", "https://dav.example.test"),
    };
    QSet<QString> keys;
    for (const auto& c : distinct)
        keys.insert(LocalCopy::targetKey(c));
    // Equal keys collapse in the set, so five targets must leave five keys; two that collided
    // would share one folder and overwrite each other's envelopes.
    QCOMPARE(keys.size(), distinct.size());
    // A new token is the same vault.
    StorageConfig a = target("github", "https://api.example.test"), b = a;
    // If the token counted, replacing an expired one would lead to another folder and leave
    // pending changes behind in the old one.
    a.github.token = QStringLiteral("one");
    b.github.token = QStringLiteral("two");
    QCOMPARE(LocalCopy::targetKey(a), LocalCopy::targetKey(b));
    QVERIFY(!LocalCopy::targetKey(a).contains(QStringLiteral("one")));
}

// The storage sends "x", "x/" and "x//" to one API root: the local copy, with the
// changes waiting in it, must not move when the settings gain or lose a slash.
void TestSessionLocalCopy::rootSpellingsShareAFolder()
{
    for (const QString provider : {"gitee", "github", "gitea"}) {
        // The root without extra slashes is the reference; one or two slashes after it, or one
        // before it, must give the same key.
        const QString key = LocalCopy::targetKey(target(provider, "https://api.example.test/v5"));
        for (const QString spelling : {"https://api.example.test/v5/", "https://api.example.test/v5//", "/https://api.example.test/v5"})
            QCOMPARE(LocalCopy::targetKey(target(provider, spelling)), key);
        // The same folder as before for a root written without slashes.
        const QByteArray id = (provider + "\nhttps://api.example.test/v5\ndefault").toUtf8();
        // Pins the exact formula: SHA-256 over provider, root and vault name joined by newlines,
        // cut to 24 hex digits, which is 12 of its 32 bytes. A change to the separator, order or
        // length would rename the folder of every target.
        QCOMPARE(key, QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(24)));
    }
    // A custom store's address names a document: with a slash it is another one.
    StorageConfig a = target("http", "https://dav.example.test"), b = a;
    b.http.read += u'/';
    QVERIFY(LocalCopy::targetKey(a) != LocalCopy::targetKey(b));
}

namespace {

// The folder name earlier versions gave a root: the text as typed, blanks trimmed.
QString earlierKey(const QString& provider, const QString& typed)
{
    // Unlike the present key, this one keeps slashes: "root" and "root/" give two names. The vault
    // part is fixed to "default", matching what target() uses when no vault is passed.
    const QByteArray id = (provider + u'\n' + typed.trimmed() + QStringLiteral("\ndefault")).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(24));
}

void writeBase(const QString& folder, const QString& envelope, const QDateTime& when)
{
    // The envelope is put into the JSON unescaped, so it must hold no quotes or backslashes; the
    // callers pass plain digits.
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/base.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(R"({"envelope":"%1","location":"g1","version":"v1"})").arg(envelope).toUtf8());
    file.close();
    // The time is set in a second opening, after the content has been flushed by close; a later
    // write would replace it with the present time. ReadWrite keeps the content, where WriteOnly
    // would truncate it.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
}

} // namespace

// The folder made from entry i of madeWith gets the envelope "i", so the expected text names the
// folder that must be found: "1" is the second one made, and therefore the newer.
void TestSessionLocalCopy::earlierFoldersAreFound_data()
{
    QTest::addColumn<QStringList>("madeWith"); // roots earlier versions made folders for, oldest first
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("expected"); // envelope of the copy found
    const QString root = QStringLiteral("https://gitee.com/api/v5");
    QTest::newRow("made with a slash, still there") << QStringList {root + u'/'} << root + u'/' << "0";
    QTest::newRow("made with a slash, since removed") << QStringList {root + u'/'} << root << "0";
    QTest::newRow("made without, since added") << QStringList {root} << root + u'/' << "0";
    QTest::newRow("made with blanks around") << QStringList {u' ' + root + u' '} << u' ' + root + u' ' << "0";
    // Both spellings were used in turn: the copy written last is the one in use.
    QTest::newRow("both, the slash last") << QStringList {root, root + u'/'} << root << "1";
    // The configured spelling matches folder "0" exactly, yet "1" is expected: the later
    // modification time decides, not the closer name.
    QTest::newRow("both, the plain one last") << QStringList {root + u'/', root} << root + u'/' << "1";
    QTest::newRow("none") << QStringList {} << root << "<none>";
}

void TestSessionLocalCopy::earlierFoldersAreFound()
{
    QFETCH(QStringList, madeWith);
    QFETCH(QString, configured);
    QFETCH(QString, expected);
    QTemporaryDir data;
    // Starting an hour back and stepping by a minute keeps all times in the past and clearly
    // apart, even where a file system stores them coarsely: entry 0 is at the start, entry 1 is 60
    // seconds later.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (qsizetype i = 0; i < madeWith.size(); ++i)
        writeBase(data.filePath("vaults/" + earlierKey("gitee", madeWith[i])), QString::number(i), start.addSecs(60 * i));
    StorageConfig cfg = target("gitee", configured);
    LocalCopy copy(data.path(), cfg);
    QCOMPARE(copy.base() ? copy.base()->envelope : QStringLiteral("<none>"), expected);
    // With no earlier folder to take over, the copy must use the present key, not the name derived
    // from the text as typed.
    if (expected == u"<none>")
        QCOMPARE(QFileInfo(copy.folder()).fileName(), LocalCopy::targetKey(cfg));
}

void TestSessionLocalCopy::filesArePrivateAndAtomic()
{
    QTemporaryDir data;
    ::umask(022); // a permissive umask must not leak into the copy
    // With this umask, default modes would end up as 0644 for files and 0755 for folders, so the
    // private modes checked below have to be asked for explicitly. The umask is process-wide and
    // is not put back.
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    copy.setBase({QStringLiteral("{\"sealed\":1}"), QStringLiteral("v1"), QStringLiteral("gist-1")});
    copy.setPending(QStringLiteral("{\"sealed\":2}"));
    copy.addHistory(QStringLiteral("{\"sealed\":0}"));
    QCOMPARE(modeOf(copy.folder()), 0700);
    // The parent that holds the copies of all targets must be closed as well, since its listing
    // alone would show which targets exist.
    QCOMPARE(modeOf(QFileInfo(copy.folder()).path()), 0700);
    int files = 0;
    QDirIterator it(copy.folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QCOMPARE(modeOf(path), 0600);
        QVERIFY2(!path.contains(QStringLiteral(".tmp")) && !path.endsWith(u'~'), qPrintable(path));
        ++files;
    }
    // One base, one pending envelope and one history entry. A lock or temporary file left behind
    // would make it four, whatever its name.
    QCOMPARE(files, 3);
}

void TestSessionLocalCopy::baseAndPendingRoundTrip()
{
    QTemporaryDir data;
    const StorageConfig cfg = target("gitea", "https://git.example.test/api/v1");
    {
        LocalCopy copy(data.path(), cfg);
        // Building the object must not count as having a copy; that begins with the first write.
        QVERIFY(!copy.exists());
        QVERIFY(!copy.base());
        copy.setBase({QStringLiteral("E1"), QStringLiteral("ver"), QStringLiteral("loc")});
        copy.setPending(QStringLiteral("E2"));
    }
    // The first object is gone by now, so these values can only come from the files.
    LocalCopy again(data.path(), cfg);
    QVERIFY(again.exists());
    QCOMPARE(again.base()->envelope, QStringLiteral("E1"));
    QCOMPARE(again.base()->version, QStringLiteral("ver"));
    QCOMPARE(again.base()->location, QStringLiteral("loc"));
    QCOMPARE(*again.pending(), QStringLiteral("E2"));
    again.clearPending();
    QVERIFY(!again.pending());
    // Clearing the pending envelope leaves the base in place, and the base alone is enough for a
    // copy to exist.
    QVERIFY(again.exists());
}

void TestSessionLocalCopy::baseFileReads_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("envelope");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QString>("prior");

    // The envelope is itself JSON text stored as a JSON string, so its inner quotes are escaped in
    // the file and must come back plain.
    QTest::newRow("as an older version wrote it")
        << QByteArray(R"({"confirmed":true,"envelope":"{\"data\":\"QUJD\"}","location":"g1","version":"v1"})") << true
        << QStringLiteral("{\"data\":\"QUJD\"}") << "v1" << "g1" << true << QString();
    QTest::newRow("unconfirmed with its prior")
        << QByteArray(R"({"confirmed":false,"envelope":"E2","location":"g","prior":"E1","version":"v2"})") << true
        << "E2" << "v2" << "g" << false << "E1";
    QTest::newRow("any order, blanks, escapes")
        << QByteArray("{ \"version\" : \"v\" ,\n \"envelope\": \"\\u5bc6\\n\u6587\", \"confirmed\" : false }") << true
        << QStringLiteral("密\n文") << "v" << QString() << false << QString();
    QTest::newRow("no confirmed member counts as confirmed")
        << QByteArray(R"({"envelope":"E","version":"v"})") << true << "E" << "v" << QString() << true << QString();
    // The text "false" is not the boolean false. Only a real JSON false marks a base as
    // unconfirmed; anything else reads as confirmed.
    QTest::newRow("confirmed not a boolean counts as confirmed")
        << QByteArray(R"({"confirmed":"false","envelope":"E"})") << true << "E" << QString() << QString() << true
        << QString();
    // A wrong type in a side member costs that member alone, and the number 7 is not turned into
    // "7". An unusable envelope, as in the next rows, makes the whole base absent.
    QTest::newRow("version not a string is empty")
        << QByteArray(R"({"envelope":"E","version":7})") << true << "E" << QString() << QString() << true << QString();
    QTest::newRow("envelope not a string") << QByteArray(R"({"envelope":null})") << false << QString() << QString()
                                           << QString() << true << QString();
    QTest::newRow("no envelope") << QByteArray(R"({"version":"v"})") << false << QString() << QString() << QString()
                                 << true << QString();
    QTest::newRow("an array") << QByteArray(R"(["E"])") << false << QString() << QString() << QString() << true
                              << QString();
    // The envelope is complete here, but the document is not valid JSON, so nothing is taken from
    // it. The remaining columns of such rows are placeholders, as the test stops once it has seen
    // that no base is present.
    QTest::newRow("cut short") << QByteArray(R"({"envelope":"E","ver)") << false << QString() << QString()
                               << QString() << true << QString();
    QTest::newRow("empty file") << QByteArray() << false << QString() << QString() << QString() << true << QString();
}

void TestSessionLocalCopy::baseFileReads()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, present);
    QTemporaryDir data;
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    copy.setPending(QStringLiteral("P")); // makes the folder
    // Written past the class on purpose, so that the reader meets exactly these bytes, including
    // ones setBase would not produce.
    QFile f(copy.folder() + QStringLiteral("/base.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(file);
    f.close();
    const std::optional<LocalCopy::Base> base = copy.base();
    QCOMPARE(base.has_value(), present);
    if (!present)
        return;
    QTEST(base->envelope, "envelope");
    QTEST(base->version, "version");
    QTEST(base->location, "location");
    QTEST(base->confirmed, "confirmed");
    QTEST(base->prior, "prior");

    // What setBase writes reads back the same.
    copy.setBase(*base);
    LocalCopy again(data.path(), target("github", "https://api.example.test"));
    const std::optional<LocalCopy::Base> back = again.base();
    QVERIFY(back);
    QCOMPARE(back->envelope, base->envelope);
    QCOMPARE(back->version, base->version);
    QCOMPARE(back->location, base->location);
    QCOMPARE(back->confirmed, base->confirmed);
    // The prior envelope matters only while a base is unconfirmed, so it is not expected back from
    // a confirmed one. The row with "confirmed":false and prior "E1" must return "E1".
    QCOMPARE(back->prior, base->confirmed ? QString() : base->prior);
}

void TestSessionLocalCopy::baseWrittenElsewhereIsReadAgain()
{
    QTemporaryDir data;
    const StorageConfig cfg = target("github", "https://api.example.test");
    // Two objects on one folder stand for two programs; what one has read must not hide what the
    // other writes.
    LocalCopy mine(data.path(), cfg), theirs(data.path(), cfg);
    theirs.setBase({QStringLiteral("E1"), QStringLiteral("v1"), QStringLiteral("g")});
    QCOMPARE(mine.base()->envelope, QStringLiteral("E1"));
    // Repeats the read with the file unchanged, so that an answer kept from the first read is
    // checked as well as a fresh one.
    QCOMPARE(mine.base()->envelope, QStringLiteral("E1"));
    // Same length, same second: only the file's identity tells the two apart.
    for (int i = 2; i < 6; ++i) {
        // Runs from E2 to E5, all two characters long, so neither the file size nor a time in
        // whole seconds reveals the change.
        const QString e = QStringLiteral("E%1").arg(i);
        theirs.setBase({e, QStringLiteral("v%1").arg(i), QStringLiteral("g")});
        QCOMPARE(mine.base()->envelope, e);
        QCOMPARE(mine.base()->version, QStringLiteral("v%1").arg(i));
    }
    // Our own write is read back, not an older read.
    mine.setBase({QStringLiteral("E9"), QStringLiteral("v9"), QStringLiteral("g"), false, QStringLiteral("E5")});
    QCOMPARE(mine.base()->envelope, QStringLiteral("E9"));
    QVERIFY(!mine.base()->confirmed);
    QCOMPARE(theirs.base()->prior, QStringLiteral("E5"));
    // Removed: gone for every reader.
    QVERIFY(QFile::remove(mine.folder() + QStringLiteral("/base.json")));
    // Both objects have already read E9 and must still notice the removal instead of answering
    // from that read.
    QVERIFY(!mine.base());
    QVERIFY(!theirs.base());
}

void TestSessionLocalCopy::historyKeepsTheNewestTwenty()
{
    QTemporaryDir data;
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    // Five entries too many: with a limit of 20, E0 to E24 are written and E0 to E4 must go. The
    // list is newest first, so it starts at E24 and ends at E5.
    for (int i = 0; i < LocalCopy::kHistoryLimit + 5; ++i)
        copy.addHistory(QStringLiteral("E%1").arg(i));
    const QList<QString> h = copy.history();
    QCOMPARE(h.size(), LocalCopy::kHistoryLimit);
    QCOMPARE(h.first(), QStringLiteral("E%1").arg(LocalCopy::kHistoryLimit + 4));
    QCOMPARE(h.last(), QStringLiteral("E5"));
}

void TestSessionLocalCopy::lockExcludesAnotherHolder()
{
    QTemporaryDir data;
    const StorageConfig cfg = target("github", "https://api.example.test");
    // Both holders live in one process, so the lock has to belong to the object. A lock owned by
    // the process, such as an fcntl record lock, would let the second one in.
    LocalCopy one(data.path(), cfg), two(data.path(), cfg);
    QVERIFY(one.tryLock());
    QVERIFY(one.tryLock()); // nested in one holder
    QVERIFY(!two.tryLock());
    QVERIFY(!two.lockFailure()); // held: no failure of the disk
    one.unlock();
    // Locks are counted: two successful tryLock calls need two unlock calls, and after the first
    // of them the other holder is still kept out.
    QVERIFY(!two.tryLock());
    one.unlock();
    QVERIFY(two.tryLock());
    QVERIFY(!one.tryLock());
    // A refusal because of another holder must leave lockFailure empty; callers tell "try again
    // later" from "the disk refused" by it.
    QVERIFY(!one.lockFailure());
    two.unlock();
}

void TestSessionLocalCopy::unwritableFolderRaises()
{
    QTemporaryDir data;
    // A file where the folder of copies should be: no folder can be made there.
    QFile blocker(data.filePath(QStringLiteral("vaults")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    bool raised = false;
    try {
        copy.setPending(QStringLiteral("E"));
    } catch (const FileError& e) {
        raised = true;
        QVERIFY2(e.description().contains(QStringLiteral("vaults")), qPrintable(e.description()));
    }
    QVERIFY(raised);
    // The failed envelope must not be served from memory either: what was not stored is not
    // pending.
    QVERIFY(!copy.pending());
}

void TestSessionLocalCopy::changeLogKeepsWholeLinesOnly()
{
    QTemporaryDir data;
    ::umask(022);
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    // With no log there is neither content nor a stamp, so a caller can tell "no log" from an
    // empty one.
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
    // Taken while the torn text is still in the file. The next append cuts 5 bytes and adds a line
    // of 8, and the stamp must show that something happened.
    const auto before = copy.changeLogStamp();
    copy.appendChange(QStringLiteral("iv-other"), "{\"e\":3}");
    QVERIFY(copy.changeLogStamp() != before);
    auto log = copy.changeLog();
    // The anchor passed to appendChange counts only when that call starts the log, so "iv-other"
    // appears nowhere. Later anchors are added by addChangeLogAnchor, which keeps the entries as
    // they are.
    QCOMPARE(log->anchors, QStringList {"iv-1"}); // the first append named what it applies to
    QCOMPARE(log->entries, (QList<QByteArray> {"{\"e\":1}", "{\"e\":3}"}));
    copy.addChangeLogAnchor(QStringLiteral("iv-2"));
    log = copy.changeLog();
    QCOMPARE(log->anchors, (QStringList {"iv-1", "iv-2"}));
    QCOMPARE(log->entries.size(), 2);
    QCOMPARE(modeOf(path), 0600);
}

void TestSessionLocalCopy::changeLogEndsWithThePendingEnvelope()
{
    QTemporaryDir data;
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    copy.setBase({QStringLiteral("{\"sealed\":1}"), QStringLiteral("v1"), QStringLiteral("gist-1")});
    copy.appendChange(QStringLiteral("iv-1"), "{\"e\":1}");
    // Written or cleared, the pending envelope holds what the log held.
    copy.setPending(QStringLiteral("{\"sealed\":2}"));
    // Entries left after this point would be applied a second time to an envelope that already
    // contains them.
    QVERIFY(!copy.changeLog());
    copy.appendChange(QStringLiteral("iv-2"), "{\"e\":2}");
    copy.clearPending();
    QVERIFY(!copy.changeLog() && !copy.pending() && copy.base());
    // Set aside: out of the way, kept in the history folder, not taken for an envelope.
    copy.appendChange(QStringLiteral("iv-3"), "{\"e\":3}");
    copy.setChangeLogAside();
    QVERIFY(!copy.changeLog());
    // The log goes into the history folder under another extension, and history() must pass over
    // it, since its lines are changes and not a sealed envelope.
    QCOMPARE(QDir(copy.folder() + QStringLiteral("/history")).entryList({QStringLiteral("*.log")}).size(), 1);
    QVERIFY(copy.history().isEmpty());
}

void TestSessionLocalCopy::historyKeepsWriteOrderWhenTheClockGoesBack_data()
{
    QTest::addColumn<QStringList>("existing"); // names in the history folder, oldest first
    QTest::addColumn<QString>("newName");      // the name the next entry gets

    QStringList ahead;
    // Twenty names with one shared time and the sequence numbers 000 to 019. The present clock is
    // far behind 2099, so a name taken from it would sort as the oldest and be pruned at once; the
    // next name must be 020.
    for (int i = 0; i < LocalCopy::kHistoryLimit; ++i)
        ahead << QStringLiteral("20990101T000000000-%1.json").arg(i, 3, 10, QLatin1Char('0'));
    // Written while the clock was ahead; the clock is now back at the true time.
    QTest::newRow("a full history from a clock ahead") << ahead << "20990101T000000000-020.json";
    // After 999 the sequence cannot grow within its three digits, so the time moves on by one
    // millisecond: 23:59:59.999 becomes 00:00:00.000 of the next day, and the sequence starts
    // again at 000.
    QTest::newRow("the sequence at its end")
        << QStringList {"20990101T235959999-998.json", "20990101T235959999-999.json"}
        << "20990102T000000000-000.json";
    // The newest name decides whatever its extension: the March log beats the January envelope,
    // and the new entry follows it with sequence 001.
    QTest::newRow("a change log set aside is newer")
        << QStringList {"20990101T000000000-000.json", "20990301T000000000-000.log"}
        << "20990301T000000000-001.json";
}

void TestSessionLocalCopy::historyKeepsWriteOrderWhenTheClockGoesBack()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, newName);
    QTemporaryDir data;
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    // This entry serves only to create the history folder; it is removed again so that the names
    // from the row are the whole content.
    copy.addHistory(QStringLiteral("made the folder"));
    const QString dir = copy.folder() + QStringLiteral("/history/");
    for (const QString& name : QDir(dir).entryList(QDir::Files))
        QVERIFY(QFile::remove(dir + name));
    for (const QString& name : existing) {
        QFile f(dir + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(("old " + name).toUtf8());
    }
    // Sorting by name gives oldest first, because the names begin with fixed-width time and
    // sequence. Logs are left out, as history() does not return them.
    const QStringList kept = QDir(dir).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);

    copy.addHistory(QStringLiteral("new"));
    QVERIFY2(QFile::exists(dir + newName), qPrintable(QDir(dir).entryList(QDir::Files).join(u' ')));
    QList<QString> h = copy.history();
    QCOMPARE(h.first(), QStringLiteral("new"));
    // Twenty existing entries stay at 20, as one is dropped; two become 3, and one becomes 2.
    QCOMPARE(h.size(), qMin<qsizetype>(kept.size() + 1, LocalCopy::kHistoryLimit));
    // The oldest ones go, never the one just written.
    if (kept.size() + 1 > LocalCopy::kHistoryLimit)
        QVERIFY(!QFile::exists(dir + kept.first()));
    QCOMPARE(h.at(1), QStringLiteral("old ") + kept.last());
    copy.addHistory(QStringLiteral("newer"));
    h = copy.history();
    // A second write right after the first must again sort in front, although the clock still lags
    // behind both names.
    QCOMPARE(h.mid(0, 3), (QList<QString> {"newer", "new", QStringLiteral("old ") + kept.last()}));
}

void TestSessionLocalCopy::appendCutsATornLine_data()
{
    QTest::addColumn<QByteArray>("torn");      // what a killed append left after the line "{"e":1}"
    QTest::addColumn<bool>("headerOnly");      // the log is only that torn text: the first append died
    QTest::newRow("a cut entry") << QByteArray("{\"e\":") << false;
    // The entry is valid JSON, yet it must be dropped: the newline written last is what marks an
    // entry as complete.
    QTest::newRow("a whole entry without its newline") << QByteArray("{\"e\":2}") << false;
    QTest::newRow("a long entry, beyond one read") << QByteArray("{\"e\":\"") + QByteArray(9000, 'a') << false;
    QTest::newRow("the header cut") << QByteArray("on iv-") << true;
    // Without its newline the header is torn like any other line, so the next append has to start
    // the log anew and write its own anchor.
    QTest::newRow("the header without its newline") << QByteArray("on iv-0") << true;
}

void TestSessionLocalCopy::appendCutsATornLine()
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
    // A log made of a torn header alone may read as absent or as having no entries; the test
    // accepts both.
    QCOMPARE(copy.changeLog() ? copy.changeLog()->entries : QList<QByteArray>(), before);

    // The torn line stays dropped: the save that wrote it never returned.
    copy.appendChange(QStringLiteral("iv-9"), "{\"e\":3}");
    const auto log = copy.changeLog();
    QVERIFY(log);
    QCOMPARE(log->entries, before + QList<QByteArray> {"{\"e\":3}"});
    // Where whole lines survive, the log keeps its first anchor and the "iv-9" passed now is
    // ignored. Where only a torn header was there, the log begins again with "iv-9".
    QCOMPARE(log->anchors, QStringList {headerOnly ? "iv-9" : "iv-1"});
}

void TestSessionLocalCopy::failedAppendLeavesTheLogAsItWas()
{
    QTemporaryDir data;
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    const QString path = copy.folder() + QStringLiteral("/changes.log");
    const auto failing = [&](const QByteArray& entry) {
        g_fdatasyncFails = EIO;
        // Puts the real call back on every way out of the lambda, so later appends and later tests
        // do not inherit the failure.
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
    // The append had created the file before the sync failed, so undoing it means removing the
    // file, not leaving one with just a header.
    QVERIFY(!copy.changeLogStamp());
    QVERIFY(!copy.changeLog());

    // A later save: written, but not made durable. Reported failed, so it is not in the log.
    copy.appendChange(QStringLiteral("iv-1"), "{\"e\":1}");
    // Taken before the torn text is added, so the comparison below demands two things at once: the
    // torn tail is cut, and the failed entry behind it is gone too.
    const QByteArray kept = fileBytes(path);
    appendBytes(path, "{\"e\":"); // and a torn line before it
    result = failing("{\"e\":2}");
    QVERIFY2(result.startsWith(QStringLiteral("FileError: ")), qPrintable(result));
    QCOMPARE(fileBytes(path), kept);
    QCOMPARE(copy.changeLog()->entries, QList<QByteArray> {"{\"e\":1}"});

    // The log must stay usable after the failure: the next append follows directly on the last
    // entry that was reported saved.
    copy.appendChange(QStringLiteral("iv-1"), "{\"e\":3}");
    QCOMPARE(copy.changeLog()->entries, (QList<QByteArray> {"{\"e\":1}", "{\"e\":3}"}));
}

void TestSessionLocalCopy::diskRefusalsSayWhy_data()
{
    QTest::addColumn<QString>("disk");     // how the disk refuses
    QTest::addColumn<QString>("reason");   // what the message must say
    QTest::addColumn<QStringList>("calls"); // the calls that need the disk to write
    // These names are the keys of the table in the test and run in this order, one after another
    // on the same copy.
    const QStringList all {"setBase", "setPending", "appendChange", "addHistory", "addChangeLogAnchor",
                           "setChangeLogAside", "tryLock", "lockPending"};
    QTest::newRow("read-only disk") << "ro" << "磁盘只读" << all;
    // A rename and an existing lock file need no space.
    QTest::newRow("full disk") << "full" << "磁盘空间不足"
                               << QStringList {"setBase", "setPending", "appendChange", "addHistory",
                                               "addChangeLogAnchor", "tryLock"};
    QTest::newRow("data folder of another user") << "owner" << "文件夹只读或没有写入权限" << all;
}

void TestSessionLocalCopy::diskRefusalsSayWhy()
{
    QFETCH(QString, disk);
    QFETCH(QString, reason);
    QFETCH(QStringList, calls);
    if (::geteuid() != 0)
        QSKIP("needs root: to mount a small disk, or to give the folder to another user");
    // The row with another owner needs no mount, only the right to change user, so it runs even
    // without a namespace.
    if (disk != u"owner" && !m_canMount)
        QSKIP("no private mount namespace here");

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray mountPoint = QFile::encodeName(root.path());
    bool mounted = false;
    // Declared after the temporary folder, so it runs before that folder is removed; a mount point
    // in use cannot be deleted. The flag is captured by reference because the mount comes later,
    // and MNT_DETACH works even if a file there is still open.
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(mountPoint.constData(), MNT_DETACH);
    });
    if (disk != u"owner") {
        // Small enough to fill quickly, yet with room for the files of the setup.
        QVERIFY2(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=256k,mode=0755") == 0, strerror(errno));
        mounted = true;
    }
    const QString dataDir = root.path() + QStringLiteral("/data");
    const StorageConfig cfg = target("github", "https://api.example.test");
    {
        LocalCopy copy(dataDir, cfg);
        copy.setBase({QStringLiteral("{\"sealed\":1}"), QStringLiteral("v1"), QStringLiteral("g")});
        // The pending envelope is written before the log is started, because setPending drops the
        // log, and the log calls tested below need one to work on.
        copy.setPending(QStringLiteral("{\"sealed\":2}"));
        copy.appendChange(QStringLiteral("iv-2"), "{\"e\":1}");
        copy.addHistory(QStringLiteral("{\"sealed\":0}"));
        copy.lockPending();
    }
    // Taken after the block has closed the copy and while the disk still accepts writes. A file
    // still open for writing would also make the read-only remount fail.
    const QMap<QString, QByteArray> before = snapshot(dataDir);

    if (disk == u"ro") {
        QVERIFY2(::mount(nullptr, mountPoint.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
                 strerror(errno));
    } else if (disk == u"full") {
        QFile filler(root.path() + QStringLiteral("/filler"));
        // Unbuffered, so each write reports at once whether the disk took it; the first short or
        // failed one ends the loop. The filler lies beside the data folder and stays out of the
        // snapshots.
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
    } else {
        // Readable to all, writable to its owner only: root.
        QVERIFY(::chmod(mountPoint.constData(), 0755) == 0);
        // Folders need the execute bit for anyone to reach what is inside. With everything
        // readable, a refusal can come only from writing, which is the case whose message is
        // checked.
        QDirIterator it(dataDir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QVERIFY(::chmod(QFile::encodeName(dataDir).constData(), 0755) == 0);
        while (it.hasNext()) {
            const QString path = it.next();
            QVERIFY(::chmod(QFile::encodeName(path).constData(), QFileInfo(path).isDir() ? 0755 : 0644) == 0);
        }
    }

    const auto run = [&] {
        // Built inside the lambda, so in the child it is created after the change of user and
        // opens its files with the rights of nobody.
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
                 // tryLock reports by its return value, so the stored failure is thrown here to
                 // get the same "FileError: " line as the other calls. A plain false would mean
                 // another holder and fails the check.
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
    // Root passes over permission bits, so the row with another owner has to run in the child; the
    // mounted disks refuse root as well.
    const QString results = disk == u"owner" ? asNobody(run) : run();
    const QStringList lines = results.split(u'\n');
    // Each call yields one line, so this also catches a child that stopped halfway or could not
    // drop its privileges.
    QCOMPARE(lines.size(), calls.size());
    for (const QString& line : lines) {
        QVERIFY2(line.contains(QStringLiteral(": FileError: 本地副本")) && line.contains(reason), qPrintable(results));
    }
    // Nothing was changed, and no temporary file was left behind.
    QMap<QString, QByteArray> after = snapshot(dataDir);
    // Comparing the names first makes a file that was added or lost visible in the failure text;
    // the next line then compares the bytes.
    QCOMPARE(after.keys(), before.keys());
    QVERIFY(after == before);
}

// Runs without a QCoreApplication, so the calls tested here have no event loop to rely on. The
// .moc file is included below because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(TestSessionLocalCopy)
#include "test_session_local_copy.moc"
