// history, restore and undelete run as the real program against the loopback gist
// server, with private home folders standing for machines.

#include "GistServer.h"
#include "StorageConfig.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

namespace {

// Starts the program named by KR_BINARY once per command and checks its exit code and output. Each
// machine is a temporary folder holding its own home, config and data, so two machines meet only
// through the gist server, which runs inside this test process. init() supplies a new server for
// each test, and configure() must write the settings before the first run(). Within a test the
// vault carries over from one command to the next, so the order of the commands matters.
const QByteArray kMaster = "correct horse ⚡ battery";

struct Result {
    // Stays -1 if the program did not start or ran out of time, and becomes -2 after a crash.
    // Neither matches an exit code expected here.
    int code = -1;
    QString out, err;
    // Dropping empty parts keeps the final newline from counting as a line: "a\nb\n" gives 2 and
    // empty output gives 0.
    QStringList lines() const { return out.split(u'\n', Qt::SkipEmptyParts); }
};

class Machine {
public:
    // Returns void because QVERIFY leaves the surrounding function with a bare return.
    void configure(const StorageConfig& cfg) const
    {
        const QString file = m_home.filePath(QStringLiteral("config/Kestrune/config.json"));
        // QFile creates the file but not the folders above it.
        QDir().mkpath(QFileInfo(file).path());
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(cfg.toJson()).toJson(QJsonDocument::Compact));
        f.close();
        // The file holds the access token. The mode is set explicitly because the umask decides
        // what a newly created file gets.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0600) == 0);
    }
    // Standard input is not a terminal: its first line is the master password.
    Result run(const QStringList& args, const QByteArray& input = kMaster + '\n') const
    {
        QProcess proc;
        // Starts from the real environment so that library and search paths survive, then replaces
        // what would lead to the user's own files.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        proc.setProcessEnvironment(env);
        QSignalSpy finished(&proc, &QProcess::finished);
        proc.start(qEnvironmentVariable("KR_BINARY"), args);
        Result r;
        if (!proc.waitForStarted())
            return r;
        proc.write(input);
        // After the input the program reads end of file, so a further question cannot leave it
        // waiting for an answer.
        proc.closeWriteChannel();
        // The loopback server answers from this thread: wait with the event loop running.
        if (!finished.wait(240000)) {
            proc.kill();
            // Reaps the killed child before proc goes out of scope.
            proc.waitForFinished();
            return r;
        }
        // exitCode() has no meaning after a crash, so that case gets its own value.
        r.code = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -2;
        r.out = QString::fromUtf8(proc.readAllStandardOutput());
        r.err = QString::fromUtf8(proc.readAllStandardError());
        return r;
    }

private:
    QTemporaryDir m_home;
};

} // namespace

class TestCliHistory : public QObject {
    Q_OBJECT
private slots:
    void init();
    void removedHereUndeletedThere();
    void historyListsWhatChanged();
    void restoreAsksAndKeepsNewRecords();
    void unknownAndUnreadableVersions();

private:
    StorageConfig cfg() const
    {
        StorageConfig c;
        c.provider = QStringLiteral("github");
        // Needs the running server for its address, so call cfg() only after init(). The token has
        // to be the one given to setToken().
        c.github.api = m_server->baseUrl();
        c.github.token = QStringLiteral("ghp_cli");
        return c;
    }
    std::unique_ptr<GistServer> m_server;
};

// Qt Test calls this before each test function, so no gist or revision is left from the previous
// one.
void TestCliHistory::init()
{
    m_server = std::make_unique<GistServer>();
    QVERIFY(m_server->start());
    m_server->setToken(QStringLiteral("ghp_cli"));
    // Moves the server's clock on by the seconds from 1700000000 to now: at 1750000000 that would
    // be 50000000.
    m_server->advanceClock(int(QDateTime::currentSecsSinceEpoch() - 1700000000));
}

void TestCliHistory::removedHereUndeletedThere()
{
    Machine a, b;
    a.configure(cfg());
    b.configure(cfg());
    // This command creates the vault and gets the password on two lines. Later commands open an
    // existing vault and get it once.
    QCOMPARE(a.run({"add", "--title", "网银", "--generate"}, kMaster + '\n' + kMaster + '\n').code, 0);
    QCOMPARE(a.run({"add", "--title", "邮箱", "--generate"}).code, 0);
    // The secret is generated, so it has to be read now to have something to compare after the
    // undelete.
    const Result secret = a.run({"show", "网银", "--field", "secret"});
    QCOMPARE(secret.code, 0);
    const Result rm = a.run({"rm", "网银"});
    QCOMPARE(rm.code, 0);
    QVERIFY2(rm.err.contains(QStringLiteral("kestrune undelete")), qPrintable(rm.err));
    QCOMPARE(a.run({"list"}).lines().size(), 1);

    // The other machine never held the vault; the trash comes from the gist's revisions.
    const Result back = b.run({"undelete", "网银"});
    QCOMPARE(back.code, 0);
    QVERIFY2(back.out.startsWith(QStringLiteral("已恢复：网银")), qPrintable(back.out + back.err));
    // Read on the first machine, this shows that the undelete reached the server and brought back
    // the old secret, not a newly generated one.
    QCOMPARE(a.run({"show", "网银", "--field", "secret"}).out, secret.out);
    // Nothing of that name is left to undelete.
    const Result again = b.run({"undelete", "网银"});
    QCOMPARE(again.code, 1);
    QVERIFY2(again.err.contains(QStringLiteral("最近删除中没有")), qPrintable(again.err));
}

void TestCliHistory::historyListsWhatChanged()
{
    Machine a;
    a.configure(cfg());
    QCOMPARE(a.run({"add", "--title", "one", "--generate"}, kMaster + '\n' + kMaster + '\n').code, 0);
    QCOMPARE(a.run({"add", "--title", "two", "--generate"}).code, 0);
    QCOMPARE(a.run({"rm", "one"}).code, 0);
    const Result h = a.run({"history"});
    QCOMPARE(h.code, 0);
    QStringList stored;
    // Columns are separated by tabs. The third names where the version is stored, and everything
    // from the fourth on is the summary, so rows from other places are left out.
    for (const QString& line : h.lines())
        if (line.section(u'\t', 2, 2) == u"GitHub")
            stored << line.section(u'\t', 3);
    // Newest first: the removal, then the second add. value() gives an empty string when rows are
    // missing, so the comparison fails instead of the index asserting.
    QCOMPARE(stored.value(0), QStringLiteral("新增 0，修改 0，删除 1"));
    QCOMPARE(stored.value(1), QStringLiteral("新增 1，修改 0，删除 0"));
    // Pages count from 1, and 0 is an error, not the first page.
    QCOMPARE(a.run({"history", "--page", "0"}).code, 1);
}

void TestCliHistory::restoreAsksAndKeepsNewRecords()
{
    Machine a;
    a.configure(cfg());
    QCOMPARE(a.run({"add", "--title", "old", "--generate"}, kMaster + '\n' + kMaster + '\n').code, 0);
    // Must be read before the next command: at this moment the newest version holds only "old".
    // Its first 10 characters are enough to name it later.
    const QString version = m_server->gists().first().version();
    QCOMPARE(a.run({"rm", "old"}).code, 0);
    QCOMPARE(a.run({"add", "--title", "new", "--generate"}).code, 0);

    // Not a terminal and no --yes: nothing changes.
    const Result refused = a.run({"restore", version.left(10)});
    // The missing confirmation has its own code, 2, apart from the 1 used for an unknown or
    // unreadable version.
    QCOMPARE(refused.code, 2);
    QCOMPARE(a.run({"list"}).lines().size(), 1);

    const Result restored = a.run({"restore", version.left(10), "--yes"});
    QCOMPARE(restored.code, 0);
    // A plain restore merges: "old" comes back and "new" stays, hence one added, none removed and
    // two entries in the list.
    QVERIFY2(restored.out.contains(QStringLiteral("新增 1，修改 0，删除 0")), qPrintable(restored.out + restored.err));
    QCOMPARE(a.run({"list"}).lines().size(), 2);
    // The way back is named: the version that held the state before.
    const QString undo = restored.err.section(QStringLiteral("撤销：kestrune restore "), 1).section(u' ', 0, 0);
    QVERIFY(!undo.isEmpty());
    // With --exact, records the version does not have are dropped, so "new" goes and one entry is
    // left.
    QCOMPARE(a.run({"restore", version.left(10), "--yes", "--exact"}).code, 0);
    QCOMPARE(a.run({"list"}).lines().size(), 1);
    QVERIFY(a.run({"list"}).out.contains(QStringLiteral("old")));
}

void TestCliHistory::unknownAndUnreadableVersions()
{
    Machine a;
    a.configure(cfg());
    QCOMPARE(a.run({"add", "--title", "x", "--generate"}, kMaster + '\n' + kMaster + '\n').code, 0);
    // A copy made before the edits; it keeps the original envelope text that is written back
    // further down.
    const auto gist = m_server->gists().first();
    m_server->editFile(gist.id, gist.files.firstKey(), QStringLiteral("not an envelope"));
    // Read between the two edits, while the unreadable text is still the newest version.
    const QString junk = m_server->gists().first().version();
    // Put the vault back on top so the session opens.
    m_server->editFile(gist.id, gist.files.firstKey(), gist.files.first());
    const Result bad = a.run({"restore", junk.left(10), "--yes"});
    QCOMPARE(bad.code, 1);
    QVERIFY2(bad.err.contains(QStringLiteral("无法读取：不是密文")), qPrintable(bad.err));
    // Has the form of a shortened version but matches none. Both failures exit with 1, so only the
    // message tells them apart.
    const Result unknown = a.run({"restore", "0000000000", "--yes"});
    QCOMPARE(unknown.code, 1);
    QVERIFY2(unknown.err.contains(QStringLiteral("找不到版本")), qPrintable(unknown.err));
}

QTEST_GUILESS_MAIN(TestCliHistory)
#include "test_cli_history.moc"
