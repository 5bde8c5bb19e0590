// The local copy's files on their own: one folder per target, found again under the
// names earlier versions gave it, private files written whole, the base as other
// programs and older versions wrote it, the history, and the lock between programs.
#include "Errors.h"
#include "LocalCopyKit.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The folder name earlier versions gave a root: the text as typed, blanks trimmed.
QString earlierKey(const QString& provider, const QString& typed)
{
    // The trimmed text keeps its slashes, so a root typed with a trailing slash hashes to another
    // name than the same root without one. Blanks around it make no difference. The first 24 hex
    // digits of the digest, 12 bytes, become the folder name.
    const QByteArray id = (provider + u'\n' + typed.trimmed() + QStringLiteral("\ndefault")).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(24));
}

// Lays down a base file by hand, without LocalCopy, so that a test can place it under an earlier
// folder name and choose its age. The envelope goes into the JSON unescaped: pass only text
// without quotes or backslashes, as the digits used below.
void writeBase(const QString& folder, const QString& envelope, const QDateTime& when)
{
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/base.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(R"({"envelope":"%1","location":"g1","version":"v1"})").arg(envelope).toUtf8());
    file.close();
    // The content is closed first, so that no later flush moves the modification time set here.
    // ReadWrite keeps what was written, whereas WriteOnly alone would truncate the file.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
}

} // namespace

// The tests that touch the disk work in a QTemporaryDir of their own, a new one for each data row,
// so that no copy made by one is found by another. A second LocalCopy on the same folder and
// target stands in for another program or a later start.
class TestSessionLocalCopy : public QObject {
    Q_OBJECT
private slots:
    void targetsGetTheirOwnFolder();
    void rootSpellingsShareAFolder();
    // Qt Test calls a slot ending in _data before the test of the same name and then runs that
    // test once for each row it added.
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
    void lockExcludesAnotherHolder();
    void unwritableFolderRaises();
};

// Three of the configurations differ from the first in a single argument, so a key that ignored
// the provider, the root or the third argument would make two of them collide.
void TestSessionLocalCopy::targetsGetTheirOwnFolder()
{
    const QList<StorageConfig> distinct {
        target("github", "https://api.example.test"),
        target("gitee", "https://api.example.test"),
        target("github", "https://other.example.test"),
        target("github", "https://api.example.test", "work"),
        target("http", "https://dav.example.test"),
    };
    // Equal keys collapse in a set, so its size reaches that of the list only if no two targets
    // share a key.
    QSet<QString> keys;
    for (const auto& c : distinct)
        keys.insert(LocalCopy::targetKey(c));
    QCOMPARE(keys.size(), distinct.size());
    // A new token is the same vault.
    StorageConfig a = target("github", "https://api.example.test"), b = a;
    a.github.token = QStringLiteral("one");
    b.github.token = QStringLiteral("two");
    QCOMPARE(LocalCopy::targetKey(a), LocalCopy::targetKey(b));
    // The key ends up as a folder name on disk, so the token must not show in it. The letters o
    // and n are no hex digits, so a digest cannot contain "one" by chance.
    QVERIFY(!LocalCopy::targetKey(a).contains(QStringLiteral("one")));
}

// The storage sends "x", "x/" and "x//" to one API root: the local copy, with the
// changes waiting in it, must not move when the settings gain or lose a slash.
void TestSessionLocalCopy::rootSpellingsShareAFolder()
{
    for (const QString provider : {"gitee", "github", "gitea"}) {
        const QString key = LocalCopy::targetKey(target(provider, "https://api.example.test/v5"));
        // Slashes are dropped at both ends, so one in front of the root is covered as well as one
        // or two behind it.
        for (const QString spelling : {"https://api.example.test/v5/", "https://api.example.test/v5//", "/https://api.example.test/v5"})
            QCOMPARE(LocalCopy::targetKey(target(provider, spelling)), key);
        // The same folder as before for a root written without slashes.
        const QByteArray id = (provider + "\nhttps://api.example.test/v5\ndefault").toUtf8();
        // Computes the digest independently of targetKey. A change to the hashed text, its
        // separators or the length of 24 would move existing users to an empty folder, away from
        // the changes waiting in the old one.
        QCOMPARE(key, QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(24)));
    }
    // A custom store's address names a document: with a slash it is another one.
    StorageConfig a = target("http", "https://dav.example.test"), b = a;
    b.http.read += u'/';
    QVERIFY(LocalCopy::targetKey(a) != LocalCopy::targetKey(b));
}

// Each folder in madeWith gets its own index as envelope, so the expected value tells which of
// them was picked: "0" for the first, "1" for the second.
void TestSessionLocalCopy::earlierFoldersAreFound_data()
{
    QTest::addColumn<QStringList>("madeWith"); // roots earlier versions made folders for, oldest first
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("expected"); // envelope of the copy found
    const QString root = QStringLiteral("https://gitee.com/api/v5");
    QTest::newRow("made with a slash, still there") << QStringList {root + u'/'} << root + u'/' << "0";
    QTest::newRow("made with a slash, since removed") << QStringList {root + u'/'} << root << "0";
    QTest::newRow("made without, since added") << QStringList {root} << root + u'/' << "0";
    // The earlier name was made from the trimmed text, so the configured root has to be trimmed
    // too before the folder can be found.
    QTest::newRow("made with blanks around") << QStringList {u' ' + root + u' '} << u' ' + root + u' ' << "0";
    // Both spellings were used in turn: the copy written last is the one in use.
    QTest::newRow("both, the slash last") << QStringList {root, root + u'/'} << root << "1";
    // The folder of the slashed root matches the configured spelling exactly, yet it holds "0" and
    // is a minute older. The plain one, with "1", has to win: age decides, not spelling.
    QTest::newRow("both, the plain one last") << QStringList {root + u'/', root} << root + u'/' << "1";
    QTest::newRow("none") << QStringList {} << root << "<none>";
}

void TestSessionLocalCopy::earlierFoldersAreFound()
{
    QFETCH(QStringList, madeWith);
    QFETCH(QString, configured);
    QFETCH(QString, expected);
    QTemporaryDir data;
    // The bases are dated from an hour ago, 60 seconds apart. Their order thus rests on the times
    // set here and not on how fast the loop writes, and none lies in the future.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (qsizetype i = 0; i < madeWith.size(); ++i)
        writeBase(data.filePath("vaults/" + earlierKey("gitee", madeWith[i])), QString::number(i), start.addSecs(60 * i));
    StorageConfig cfg = target("gitee", configured);
    LocalCopy copy(data.path(), cfg);
    QCOMPARE(copy.base() ? copy.base()->envelope : QStringLiteral("<none>"), expected);
    // With nothing to take over, the copy uses the current key, so a fresh target never starts out
    // under an earlier name.
    if (expected == u"<none>")
        QCOMPARE(QFileInfo(copy.folder()).fileName(), LocalCopy::targetKey(cfg));
}

// Writes one file of each kind, base, pending and history, and then walks the whole folder, so
// that the mode is checked on what is really on disk and not on a list of expected names.
void TestSessionLocalCopy::filesArePrivateAndAtomic()
{
    QTemporaryDir data;
    ::umask(022); // a permissive umask must not leak into the copy
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    copy.setBase({QStringLiteral("{\"sealed\":1}"), QStringLiteral("v1"), QStringLiteral("gist-1")});
    copy.setPending(QStringLiteral("{\"sealed\":2}"));
    copy.addHistory(QStringLiteral("{\"sealed\":0}"));
    QCOMPARE(modeOf(copy.folder()), 0700);
    // The parent that holds the copies of all targets must be closed to others as well, since its
    // listing would show which keys exist.
    QCOMPARE(modeOf(QFileInfo(copy.folder()).path()), 0700);
    int files = 0;
    // Hidden is needed to see a leftover temporary file whose name starts with a dot, and
    // Subdirectories to reach the history entries.
    QDirIterator it(copy.folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QCOMPARE(modeOf(path), 0600);
        QVERIFY2(!path.contains(QStringLiteral(".tmp")) && !path.endsWith(u'~'), qPrintable(path));
        ++files;
    }
    // Base, pending and one history entry. Anything left behind by writing them would raise the
    // count, whatever its name.
    QCOMPARE(files, 3);
}

// The first copy is destroyed at the end of the inner block, so all that the second one returns
// has to come from the files.
void TestSessionLocalCopy::baseAndPendingRoundTrip()
{
    QTemporaryDir data;
    const StorageConfig cfg = target("gitea", "https://git.example.test/api/v1");
    {
        LocalCopy copy(data.path(), cfg);
        // Constructing a LocalCopy must not count as having one: exists() turns true only once
        // something has been stored.
        QVERIFY(!copy.exists());
        QVERIFY(!copy.base());
        copy.setBase({QStringLiteral("E1"), QStringLiteral("ver"), QStringLiteral("loc")});
        copy.setPending(QStringLiteral("E2"));
    }
    LocalCopy again(data.path(), cfg);
    QVERIFY(again.exists());
    QCOMPARE(again.base()->envelope, QStringLiteral("E1"));
    QCOMPARE(again.base()->version, QStringLiteral("ver"));
    QCOMPARE(again.base()->location, QStringLiteral("loc"));
    QCOMPARE(*again.pending(), QStringLiteral("E2"));
    again.clearPending();
    QVERIFY(!again.pending());
    // Clearing the pending envelope removes just that. The base is still there, so the copy still
    // exists.
    QVERIFY(again.exists());
}

// Covers what base() accepts: only a complete JSON object with a string envelope gives a base, and
// the other members fall back to defaults. In rows where present is false the remaining columns
// are not compared, as the test returns before them.
void TestSessionLocalCopy::baseFileReads_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("envelope");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QString>("prior");

    QTest::newRow("as an older version wrote it")
        << QByteArray(R"({"confirmed":true,"envelope":"{\"data\":\"QUJD\"}","location":"g1","version":"v1"})") << true
        << QStringLiteral("{\"data\":\"QUJD\"}") << "v1" << "g1" << true << QString();
    QTest::newRow("unconfirmed with its prior")
        << QByteArray(R"({"confirmed":false,"envelope":"E2","location":"g","prior":"E1","version":"v2"})") << true
        << "E2" << "v2" << "g" << false << "E1";
    // The two characters arrive by different routes: the doubled backslash leaves a JSON escape in
    // the file, while the single one is resolved by the compiler and puts the character itself
    // there. Both must decode to the same kind of text.
    QTest::newRow("any order, blanks, escapes")
        << QByteArray("{ \"version\" : \"v\" ,\n \"envelope\": \"\\u5bc6\\n\u6587\", \"confirmed\" : false }") << true
        << QStringLiteral("密\n文") << "v" << QString() << false << QString();
    QTest::newRow("no confirmed member counts as confirmed")
        << QByteArray(R"({"envelope":"E","version":"v"})") << true << "E" << "v" << QString() << true << QString();
    // The string "false" is not the boolean false. Reading it as unconfirmed would give the base a
    // state the file does not clearly state.
    QTest::newRow("confirmed not a boolean counts as confirmed")
        << QByteArray(R"({"confirmed":"false","envelope":"E"})") << true << "E" << QString() << QString() << true
        << QString();
    QTest::newRow("version not a string is empty")
        << QByteArray(R"({"envelope":"E","version":7})") << true << "E" << QString() << QString() << true << QString();
    QTest::newRow("envelope not a string") << QByteArray(R"({"envelope":null})") << false << QString() << QString()
                                           << QString() << true << QString();
    QTest::newRow("no envelope") << QByteArray(R"({"version":"v"})") << false << QString() << QString() << QString()
                                 << true << QString();
    QTest::newRow("an array") << QByteArray(R"(["E"])") << false << QString() << QString() << QString() << true
                              << QString();
    // The envelope is complete before the cut, but the object is not. A partly written file must
    // be refused whole instead of yielding the members that survived.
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
    QFile f(copy.folder() + QStringLiteral("/base.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(file);
    f.close();
    // This read happens before any setBase on this object, so it can only come from the bytes
    // placed above.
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
    // A prior belongs to an unconfirmed base only. The row with prior "E1" gets it back, while for
    // a confirmed base an empty one is expected whatever was passed in.
    QCOMPARE(back->prior, base->confirmed ? QString() : base->prior);
}

// Two copies on one folder act as two programs. Whatever a copy remembers of an earlier read must
// give way as soon as the file is replaced or removed by either of them.
void TestSessionLocalCopy::baseWrittenElsewhereIsReadAgain()
{
    QTemporaryDir data;
    const StorageConfig cfg = target("github", "https://api.example.test");
    LocalCopy mine(data.path(), cfg), theirs(data.path(), cfg);
    theirs.setBase({QStringLiteral("E1"), QStringLiteral("v1"), QStringLiteral("g")});
    QCOMPARE(mine.base()->envelope, QStringLiteral("E1"));
    // The repeated read finds the file unchanged and must give the same answer, whether or not it
    // is parsed again.
    QCOMPARE(mine.base()->envelope, QStringLiteral("E1"));
    // Same length, same second: only the file's identity tells the two apart.
    for (int i = 2; i < 6; ++i) {
        // The values run from E2 to E5 and v2 to v5, so the file keeps its size through all four
        // writes.
        const QString e = QStringLiteral("E%1").arg(i);
        theirs.setBase({e, QStringLiteral("v%1").arg(i), QStringLiteral("g")});
        QCOMPARE(mine.base()->envelope, e);
        QCOMPARE(mine.base()->version, QStringLiteral("v%1").arg(i));
    }
    // Our own write is read back, not an older read.
    mine.setBase({QStringLiteral("E9"), QStringLiteral("v9"), QStringLiteral("g"), false, QStringLiteral("E5")});
    QCOMPARE(mine.base()->envelope, QStringLiteral("E9"));
    QVERIFY(!mine.base()->confirmed);
    // This object wrote E5 itself as its last base, and must still see the newer file with E5 as
    // the prior.
    QCOMPARE(theirs.base()->prior, QStringLiteral("E5"));
    // Removed: gone for every reader.
    QVERIFY(QFile::remove(mine.folder() + QStringLiteral("/base.json")));
    QVERIFY(!mine.base());
    QVERIFY(!theirs.base());
}

// With the limit of 20, entries E0 to E24 are added. The five oldest go, leaving E24 first and E5
// last. The loop runs fast enough for entries to share a timestamp, so their order cannot rest on
// the clock alone.
void TestSessionLocalCopy::historyKeepsTheNewestTwenty()
{
    QTemporaryDir data;
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    for (int i = 0; i < LocalCopy::kHistoryLimit + 5; ++i)
        copy.addHistory(QStringLiteral("E%1").arg(i));
    const QList<QString> h = copy.history();
    QCOMPARE(h.size(), LocalCopy::kHistoryLimit);
    QCOMPARE(h.first(), QStringLiteral("E%1").arg(LocalCopy::kHistoryLimit + 4));
    QCOMPARE(h.last(), QStringLiteral("E5"));
}

// Entry names are a timestamp down to the millisecond, a dash and a three-digit sequence, so
// sorting by name sorts by age. The names lie in 2099 to be ahead of the real clock, and a new
// entry must still sort after them.
void TestSessionLocalCopy::historyKeepsWriteOrderWhenTheClockGoesBack_data()
{
    QTest::addColumn<QStringList>("existing"); // names in the history folder, oldest first
    QTest::addColumn<QString>("newName");      // the name the next entry gets

    QStringList ahead;
    // The zero padding keeps name order equal to age: without it, 10 would sort before 2.
    for (int i = 0; i < LocalCopy::kHistoryLimit; ++i)
        ahead << QStringLiteral("20990101T000000000-%1.json").arg(i, 3, 10, QLatin1Char('0'));
    // Written while the clock was ahead; the clock is now back at the true time.
    QTest::newRow("a full history from a clock ahead") << ahead << "20990101T000000000-020.json";
    // After 999 the sequence has no room left, so the timestamp moves on by one millisecond and
    // the sequence restarts. From 23:59:59.999 that step carries into the next day.
    QTest::newRow("the sequence at its end")
        << QStringList {"20990101T235959999-998.json", "20990101T235959999-999.json"}
        << "20990102T000000000-000.json";
    // The .log file is no history entry, but its name still counts when the newest stamp is
    // sought. The new entry takes that stamp with sequence 001, not the one following the older
    // .json file.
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
    copy.addHistory(QStringLiteral("made the folder"));
    const QString dir = copy.folder() + QStringLiteral("/history/");
    // addHistory was called only to create the folder. Its entry bears the present time and has to
    // go, so that the row's names alone decide the next one.
    for (const QString& name : QDir(dir).entryList(QDir::Files))
        QVERIFY(QFile::remove(dir + name));
    for (const QString& name : existing) {
        QFile f(dir + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The content repeats the file name, so the envelopes returned by history() show which
        // file each came from.
        f.write(("old " + name).toUtf8());
    }
    // Taken before the new write and limited to .json, so the first name is the oldest entry, the
    // last is the newest, and a .log file is not counted.
    const QStringList kept = QDir(dir).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);

    copy.addHistory(QStringLiteral("new"));
    QVERIFY2(QFile::exists(dir + newName), qPrintable(QDir(dir).entryList(QDir::Files).join(u' ')));
    QList<QString> h = copy.history();
    QCOMPARE(h.first(), QStringLiteral("new"));
    // For the full history this is min(21, 20) = 20, for the two entries at the end of the
    // sequence 3, and for the row with the log 2.
    QCOMPARE(h.size(), qMin<qsizetype>(kept.size() + 1, LocalCopy::kHistoryLimit));
    // The oldest ones go, never the one just written.
    if (kept.size() + 1 > LocalCopy::kHistoryLimit)
        QVERIFY(!QFile::exists(dir + kept.first()));
    QCOMPARE(h.at(1), QStringLiteral("old ") + kept.last());
    // A second write has to follow the name just derived, not the clock, which is still behind it.
    copy.addHistory(QStringLiteral("newer"));
    h = copy.history();
    QCOMPARE(h.mid(0, 3), (QList<QString> {"newer", "new", QStringLiteral("old ") + kept.last()}));
}

// Both holders live in one process here, so the lock has to tell LocalCopy objects apart and not
// just processes. It also counts: each successful tryLock needs its own unlock.
void TestSessionLocalCopy::lockExcludesAnotherHolder()
{
    QTemporaryDir data;
    const StorageConfig cfg = target("github", "https://api.example.test");
    LocalCopy one(data.path(), cfg), two(data.path(), cfg);
    QVERIFY(one.tryLock());
    QVERIFY(one.tryLock()); // nested in one holder
    QVERIFY(!two.tryLock());
    // Lets a caller tell a lock that is merely busy, where waiting helps, from one that could not
    // be taken because of the disk.
    QVERIFY(!two.lockFailure()); // held: no failure of the disk
    one.unlock();
    // The first unlock only undoes the nested tryLock, so one still holds the lock until its
    // second unlock.
    QVERIFY(!two.tryLock());
    one.unlock();
    QVERIFY(two.tryLock());
    QVERIFY(!one.tryLock());
    QVERIFY(!one.lockFailure());
    two.unlock();
}

void TestSessionLocalCopy::unwritableFolderRaises()
{
    QTemporaryDir data;
    // A file where the folder of copies should be: no folder can be made there.
    QFile blocker(data.filePath(QStringLiteral("vaults")));
    // Opening for writing is enough to create the file. It may stay empty, as its mere presence
    // takes the name.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Construction stands outside the try block: it must not throw on an unusable folder, and the
    // error comes with the first write.
    LocalCopy copy(data.path(), target("github", "https://api.example.test"));
    bool raised = false;
    try {
        copy.setPending(QStringLiteral("E"));
    } catch (const FileError& e) {
        raised = true;
        // The message has to name the path, so that a user can see which folder is in the way.
        QVERIFY2(e.description().contains(QStringLiteral("vaults")), qPrintable(e.description()));
    }
    QVERIFY(raised);
    // The failed write must not leave the envelope behind as if it were stored, and asking for it
    // reports none instead of throwing.
    QVERIFY(!copy.pending());
}

// No application object is created, so the tests here, and the code they call, must do without an
// event loop.
QTEST_APPLESS_MAIN(TestSessionLocalCopy)
#include "test_session_local_copy.moc"
