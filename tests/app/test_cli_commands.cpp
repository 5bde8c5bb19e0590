// The user commands run as the real program against the loopback gist server and
// the WebDAV nginx, with two private home folders standing for two machines.

#include "../storage/Await.h"
#include "GistServer.h"
#include "NginxDav.h"
#include "ImportFormats.h"
#include "StorageConfig.h"
#include "Totp.h"
#include "VaultCrypto.h"
#include "VaultSession.h"
#include "GistStorage.h"
#include "VaultStorage.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <QElapsedTimer>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the program named by KR_BINARY as child processes and judges it from outside: exit code,
// output streams, local files and what the servers hold. Each Machine is a private home folder, so
// two of them on one configuration act as two computers sharing a vault. The gist server answers
// from the test's own thread, which is why every wait for a child has to keep the event loop
// running. It is made anew before each test function and data row, while the WebDAV server lives
// for the whole run and gets a new file name per vault. Dialogues run on a pseudo-terminal, where
// prompts are answered as they appear.
const QString kToken = QStringLiteral("ghp_cli_token");
// Holds a character outside ASCII, so every unlock also shows that the password passes through
// standard input or a terminal as UTF-8.
const QByteArray kMaster = "correct horse ⚡ battery";

struct Result {
    // Stays -1 when the program did not start or did not end in time, and becomes -2 when it was
    // ended by a signal or crash. Neither can be mistaken for an exit code of the program.
    int code = -1;
    QByteArray out;
    QByteArray err;
    QString outText() const { return QString::fromUtf8(out); }
    QString errText() const { return QString::fromUtf8(err); }
    // Drops the empty part after the final line end, so "a\nb\n" gives two lines and empty output
    // gives none. An empty line before that is kept.
    QStringList lines() const
    {
        QStringList l = outText().split(u'\n');
        if (!l.isEmpty() && l.last().isEmpty())
            l.removeLast();
        return l;
    }
};

// One machine: its own settings and data folders.
class Machine {
public:
    QString home() const { return m_home.path(); }
    // The path has to agree with XDG_CONFIG_HOME as set for the child processes, which is the
    // "config" folder of this home.
    QString configFile() const { return m_home.filePath(QStringLiteral("config/Kestrune/config.json")); }
    QString dataDir() const { return m_home.filePath(QStringLiteral("data")); }

    void configure(const StorageConfig& cfg) const
    {
        QDir().mkpath(QFileInfo(configFile()).path());
        QFile f(configFile());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(cfg.toJson()).toJson(QJsonDocument::Compact));
        f.close();
        // A settings file that others may read makes the program print a notice on standard error,
        // which would break the tests that expect that stream to be empty.
        QVERIFY(::chmod(QFile::encodeName(configFile()).constData(), 0600) == 0);
    }

    // Every file under the data folder with its content's hash.
    QMap<QString, QByteArray> dataSnapshot() const
    {
        // Keyed by path, so two snapshots compare equal whatever order the folder walk returns. An
        // added, removed or changed file makes them differ.
        QMap<QString, QByteArray> out;
        QDirIterator it(dataDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Lock files say that a program ran, not that data changed, so they stay out of the
            // comparison.
            if (path.endsWith(QStringLiteral(".lock")))
                continue;
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                out.insert(path, QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256));
        }
        return out;
    }

    QProcessEnvironment environment() const
    {
        // Starts from the environment of the test run and replaces the folders that lead to
        // settings and data, so a command cannot reach the real user's vault.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir());
        // Commands need no display at all.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        return env;
    }

    // Starts the program; `input` is its whole standard input (not a terminal).
    void start(QProcess& proc, const QStringList& args, const QByteArray& input) const
    {
        // The caller must look at the process state afterwards, since a failed start returns
        // without a message. On success the whole input is written at once.
        proc.setProcessEnvironment(environment());
        proc.start(qEnvironmentVariable("KR_BINARY"), args);
        if (!proc.waitForStarted())
            return;
        proc.write(input);
        // Closing the channel gives the program an end of file after the input. A command that
        // wants one line more than it was given then fails at once instead of waiting.
        proc.closeWriteChannel();
    }

    // Runs the program; `input` is its whole standard input (not a terminal).
    Result run(const QStringList& args, const QByteArray& input = kMaster + '\n') const
    {
        QProcess proc;
        // Connected before the start, so that a program which ends very quickly is not missed.
        QSignalSpy finished(&proc, &QProcess::finished);
        start(proc, args, input);
        Result r;
        // Two cases end here with code -1, one of them being a program that could not be started;
        // waiting for a finished signal would then take the full time.
        if (proc.state() == QProcess::NotRunning)
            return r;
        // The loopback server answers from this thread, so wait with the event loop running.
        if (!finished.wait(240000)) {
            // On a timeout the child is killed and waited for before proc goes out of scope, and
            // the result keeps its code of -1.
            proc.kill();
            proc.waitForFinished();
            return r;
        }
        r.code = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -2;
        r.out = proc.readAllStandardOutput();
        r.err = proc.readAllStandardError();
        return r;
    }

    // Runs the program on a pseudo-terminal: standard input, output and error are the
    // terminal. Each time the output so far ends with a prompt of `answers` (in order),
    // its answer is typed. Returns everything the terminal showed.
    Result runOnTerminal(const QStringList& args, const QList<std::pair<QString, QByteArray>>& answers) const
    {
        // Builds the environment by hand as a list of strings, because execve needs plain C
        // arrays. It leaves out the display variables and every XDG_ one, then adds this machine's
        // own folders.
        QList<QByteArray> env;
        const QProcessEnvironment sys = QProcessEnvironment::systemEnvironment();
        for (const QString& k : sys.keys()) {
            if (k == u"DISPLAY" || k == u"WAYLAND_DISPLAY" || k == u"QT_QPA_PLATFORM" || k == u"HOME"
                || k.startsWith(QStringLiteral("XDG_")))
                continue;
            env << (k + u'=' + sys.value(k)).toLocal8Bit();
        }
        env << ("HOME=" + home()).toLocal8Bit() << ("XDG_CONFIG_HOME=" + m_home.filePath("config")).toLocal8Bit()
            << ("XDG_DATA_HOME=" + dataDir()).toLocal8Bit();
        QList<QByteArray> argv {qEnvironmentVariable("KR_BINARY").toLocal8Bit()};
        for (const QString& a : args)
            argv << a.toLocal8Bit();
        // These arrays point into the strings of argv and env, so both lists must stay unchanged
        // from here to the execve call. They are built before the fork to leave the child nothing
        // but that call.
        std::vector<char*> cargv, cenv;
        for (QByteArray& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (QByteArray& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);

        // The parent's end of the terminal. What the program prints is read from it, and what is
        // written to it arrives as typed input.
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        Result r;
        if (pid < 0)
            return r;
        // The child replaces itself at once. If that fails it leaves through _exit, which skips
        // the exit handlers and buffers copied from the test process; 127 is the usual code for a
        // program that could not be run.
        if (pid == 0) {
            execve(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        QByteArray shown;
        // Index of the next prompt to be answered. Prompts are taken strictly in order, so a later
        // one is not looked for until the one before it has its answer.
        qsizetype next = 0;
        int status = 0;
        QElapsedTimer t;
        t.start();
        bool ended = false;
        while (t.elapsed() < 240000) {
            char buf[4096];
            // The terminal is set to non-blocking, so a negative result may simply mean that
            // nothing has arrived yet; the loop then goes on to serve the event loop.
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                shown.append(buf, n);
            // The prompt has to be the very end of the output so far. Both sides are trimmed, so
            // blanks after the colon do not matter. This differs from the function of the same
            // name outside the class, which finds a prompt anywhere after the last one it
            // answered.
            if (next < answers.size() && QString::fromUtf8(shown).trimmed().endsWith(answers[next].first.trimmed())) {
                // The program turns echo off before it reads: wait until it asks.
                QTest::qWait(150);
                // The line end stands for the Enter key. An empty answer therefore still sends one
                // line, which is how the deletion test declines by pressing Enter.
                const QByteArray line = answers[next].second + '\n';
                [[maybe_unused]] const auto w = ::write(master, line.constData(), size_t(line.size()));
                ++next;
            }
            if (!ended && ::waitpid(pid, &status, WNOHANG) == pid)
                ended = true;
            if (ended && n <= 0)
                break;
            // The loopback servers answer from this thread.
            QTest::qWait(10);
        }
        ::close(master);
        // After the time limit the child is killed and then collected, so no process is left
        // behind. The result goes back with code -1 and without the text.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return r;
        }
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        r.out = shown;
        return r;
    }

private:
    // Removes the folder together with the Machine, so paths taken from home() must not be used
    // after that.
    QTemporaryDir m_home;
};

// A run on a pseudo-terminal: standard input, output and error are the terminal.
struct TerminalRun {
    int code = -1;
    QByteArray transcript; // everything the terminal showed
};

// Runs the program on a terminal of its own; each time the terminal shows the next
// prompt of `dialogue`, its answer is typed with a line end.
TerminalRun runOnTerminal(const Machine& m, const QStringList& args, const QList<QPair<QByteArray, QByteArray>>& dialogue)
{
    // Everything exec needs is made before the fork.
    const QByteArray program = qgetenv("KR_BINARY");
    // Arguments and environment are held here as bytes, because the pointer arrays below refer to
    // them until the child has started the program.
    QList<QByteArray> argStore {program};
    for (const QString& a : args)
        argStore << a.toUtf8();
    QList<QByteArray> envStore;
    // Uses the same environment as the piped runs, so a terminal run sees the same settings and
    // data folders.
    for (const QString& e : m.environment().toStringList())
        envStore << e.toUtf8();
    std::vector<char*> argv, envp;
    for (QByteArray& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    TerminalRun r;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // Without a child there is nothing to wait for; the code stays at -1.
    if (pid < 0)
        return r;
    if (pid == 0) {
        ::execve(program.constData(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    int step = 0;
    // Where the search for the next prompt starts: just behind the last one answered. Without it a
    // prompt that repeats, or one whose text is part of a longer prompt, could be found again in
    // old output and be answered too early.
    qsizetype seenUpTo = 0;
    int status = 0;
    bool exited = false;
    QElapsedTimer clock;
    clock.start();
    while (!exited && clock.elapsed() < 240000) {
        QTest::qWait(20); // the loopback server answers from this thread
        // The exit is looked up before the read, so in the last round the inner loop still
        // collects what the program printed before it ended.
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(master, buf, sizeof buf)) > 0)
            r.transcript.append(buf, n);
        // At most one prompt is answered per round. The answer goes out as soon as the prompt text
        // has arrived, even when more text already follows it.
        if (step < dialogue.size()) {
            const qsizetype at = r.transcript.indexOf(dialogue[step].first, seenUpTo);
            if (at >= 0) {
                const QByteArray answer = dialogue[step].second + '\n';
                // A short or failed write ends the dialogue; the program is then killed below,
                // since it would wait for input that does not come.
                if (::write(master, answer.constData(), size_t(answer.size())) != answer.size())
                    break;
                seenUpTo = at + dialogue[step].first.size();
                ++step;
            }
        }
    }
    // Reached after the time limit or a failed write. The child is ended by a signal, so the code
    // below becomes -2.
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return r;
}

// A file that cannot be opened gives a marker text and not an empty result, so a missing file does
// not compare equal to an empty one.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Takes the output of "list --json". Titles are sorted because records stored within one second
// may be listed in either order; expected lists have to be sorted as well. Output that is not a
// JSON array gives an empty list.
QStringList titlesOf(const Result& listJson)
{
    QStringList titles;
    for (const QJsonValue& v : QJsonDocument::fromJson(listJson.out).array())
        titles << v.toObject().value(QStringLiteral("title")).toString();
    titles.sort();
    return titles;
}

// Runs a command that is expected to succeed and prints its standard error when it does not. It
// does not fail the test by itself, so callers still compare the code. The macro is variadic
// because the preprocessor splits a braced argument list at its commas; __VA_ARGS__ puts it
// together again.
#define RUN_OK(machine, ...)                                                                     \
    [&] {                                                                                        \
        const Result r_ = (machine).run(__VA_ARGS__);                                            \
        if (r_.code != 0)                                                                        \
            qWarning().noquote() << "exit" << r_.code << "stderr:" << r_.errText();              \
        return r_;                                                                               \
    }()

} // namespace

// QtTest calls initTestCase once, init before each function and each data row, and cleanupTestCase
// at the end. Slots ending in _data feed the function of the same name.
class TestCliCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void twoMachinesMerge_data();
    void twoMachinesMerge();
    void commandTable();
    void checkModesComeFirst();
    void usageErrorsTouchNothing_data();
    void usageErrorsTouchNothing();
    void wrongPasswordWritesNothing();
    void failingServerKeepsTheChangeForSync();
    void commandBesideAnOpenSessionKeepsBoth();
    void withoutSettingsSaysHowToConfigure();
    void noVaultYet();
    void passwordFile();
    void exportAndImport();
    void importFromOtherPrograms();
    void exportAfterACrashHoldsTheLoggedSaves();
    void importAsksOnATerminal();
    void configOthersMayReadIsClosedAndTold();
    void changesSayWhatTheyStored();
    void rmAsksOnATerminal();
    void configFromTheTerminal();
    void passwdReachesEveryMachine();
    void passwdKilledAtEachStep_data();
    void passwdKilledAtEachStep();
    void unknownMembersSurviveEditsAndMerges();
    void oneTimeCodes();

private:
    // Reads the address of the current server, and init replaces that server. A configuration from
    // here is therefore good for the running test function or row and should not be kept longer.
    StorageConfig githubConfig() const
    {
        StorageConfig cfg;
        cfg.provider = QStringLiteral("github");
        cfg.github.api = m_server->baseUrl();
        cfg.github.token = kToken;
        return cfg;
    }
    // Reads and writes use the same address, so what one machine puts there is what the other
    // gets. The name decides which vault it is.
    StorageConfig davConfig(const QString& name) const
    {
        StorageConfig cfg;
        cfg.provider = QStringLiteral("http");
        cfg.http.read = m_dav.baseUrl() + QStringLiteral("/") + name;
        cfg.http.write = cfg.http.read;
        cfg.http.method = QStringLiteral("PUT");
        return cfg;
    }
    // Every request that is not a GET, as method and path. An empty list is how a test shows that
    // a command changed nothing at the service.
    QStringList writes() const
    {
        QStringList out;
        for (const auto& r : m_server->requests()) {
            if (r.method != "GET")
                out << QString::fromLatin1(r.method) + u' ' + r.path;
        }
        return out;
    }
    // The one vault gist's file content at the server, or "" when there is none.
    QString storedEnvelope() const
    {
        // Returns the first file found, which is enough because the tests keep one vault gist with
        // one file on the server.
        for (const auto& g : m_server->gists()) {
            for (const QString& content : g.files)
                return content;
        }
        return QString();
    }

    std::unique_ptr<GistServer> m_server;
    NginxDav m_dav;
    // Counts the WebDAV vaults made so far. The number goes into the file name, since nginx keeps
    // its files for the whole run.
    int m_davVaults = 0;
};

void TestCliCommands::initTestCase()
{
    // Checked first, because without the program every later test would fail with a less clear
    // message.
    QVERIFY2(QFileInfo(qEnvironmentVariable("KR_BINARY")).isExecutable(), "KR_BINARY names no program");
    QString error;
    QVERIFY2(m_dav.start(&error), qPrintable(error));
}

// A new server means no gists, no recorded requests and no injected failures from the test before.
// The token must equal the one githubConfig writes.
void TestCliCommands::init()
{
    m_server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
    m_server->setToken(kToken);
    QVERIFY(m_server->start());
}

void TestCliCommands::cleanupTestCase()
{
    m_dav.stop();
}

// The same story runs on both kinds of storage, since they store and merge through different
// requests.
void TestCliCommands::twoMachinesMerge_data()
{
    QTest::addColumn<bool>("dav");
    QTest::newRow("gist") << false;
    QTest::newRow("webdav") << true;
}

// Two machines change one vault in turn, neither being told of the other's writes, and both must
// end with every record. The last edit is by A on a record B created, so the merge has to join
// changes to records as well as additions.
void TestCliCommands::twoMachinesMerge()
{
    QFETCH(bool, dav);
    const StorageConfig cfg = dav ? davConfig(QStringLiteral("merge-%1.json").arg(++m_davVaults)) : githubConfig();
    Machine a, b;
    a.configure(cfg);
    b.configure(cfg);

    // The first add creates the vault; the other machine then adds to it.
    QCOMPARE(RUN_OK(a, {"add", "--title", "Alpha", "--username", "a@x"}).code, 0);
    QCOMPARE(RUN_OK(b, {"add", "--title", "Beta", "--generate"}).code, 0);
    // Both now change from a state the other has already moved past.
    QCOMPARE(RUN_OK(a, {"add", "--title", "Gamma"}).code, 0);
    QCOMPARE(RUN_OK(b, {"add", "--title", "Delta"}).code, 0);
    QCOMPARE(RUN_OK(a, {"edit", "Beta", "--category", "from-a"}).code, 0);

    // Both sentences are right here: which one a machine prints depends on whether the other wrote
    // after its last look. The pattern still refuses any other output.
    const QRegularExpression synced(QStringLiteral("^(已同步|已合并其他设备的更改：.+)\n$"));
    for (const Machine* m : {&a, &b}) {
        const Result r = RUN_OK(*m, {"sync"});
        QCOMPARE(r.code, 0);
        QVERIFY2(synced.match(r.outText()).hasMatch(), r.out.constData());
    }
    const QStringList all {"Alpha", "Beta", "Delta", "Gamma"};
    for (const Machine* m : {&a, &b}) {
        const Result listed = RUN_OK(*m, {"list", "--json"});
        QCOMPARE(listed.code, 0);
        QCOMPARE(titlesOf(listed), all);
    }
    QCOMPARE(RUN_OK(b, {"show", "beta", "--field", "category"}).lines(), QStringList{QStringLiteral("from-a")});
    // A gist service could end up with a second gist if each machine created its own vault. One
    // gist shows that both wrote to the same one.
    if (!dav)
        QCOMPARE(m_server->gists().size(), 1);
}

// Each row runs after the ones above it, on one machine and one vault.
void TestCliCommands::commandTable()
{
    // Three records prepare the table: one with a known secret, one with notes of two lines and no
    // secret, and one with a generated secret whose id is taken from the JSON answer. The rows
    // then search, edit and delete them in order, so moving or removing a row changes what later
    // rows see.
    Machine m;
    m.configure(githubConfig());
    // Standard input carries two lines here: the master password first, then the secret that
    // --secret-stdin asks for.
    QVERIFY(RUN_OK(m, {"add", "--title", "GitHub", "--username", "lin", "--url", "https://github.com", "--secret-stdin"},
                   kMaster + "\ngh-Secret-1\n")
                .code == 0);
    QVERIFY(RUN_OK(m, {"add", "--title", "GitHub Enterprise", "--category", "工作", "--notes", "第一行\n第二行"}).code == 0);
    const Result added = RUN_OK(m, {"add", "--title", "邮箱", "--generate", "--json"});
    QCOMPARE(added.code, 0);
    const QJsonObject addedJson = QJsonDocument::fromJson(added.out).object();
    const QString mailId = addedJson.value("id").toString();
    // Ids are printed in capital letters. A later row asks for the same id in lower case and must
    // still find it.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")).match(mailId).hasMatch());
    QVERIFY(!addedJson.contains("secret"));

    struct Row {
        const char* name;
        QStringList args;
        QByteArray input;
        int code;
        QString out;      // regular expression over the whole standard output
        QString errHas;   // text standard error must hold ("" = must be empty)
    };
    const QByteArray pw = kMaster + '\n';
    // The code column separates two kinds of failure: 1 for a command that could not do its work,
    // such as a query that matches nothing, and 2 for a command line that is wrong.
    const QList<Row> rows {
        // Stamps have whole seconds, so records added within one second may come in either order.
        {"list", {"list"}, pw, 0,
         QStringLiteral("(?m)\\A(?=[\\s\\S]*^邮箱\t\t\t\t%1$)"
                        "(?=[\\s\\S]*^GitHub Enterprise\t工作\t\t\t[0-9A-F-]{36}$)"
                        "(?=[\\s\\S]*^GitHub\t\tlin\thttps://github.com\t[0-9A-F-]{36}$)(?:[^\n]*\n){3}\\z")
             .arg(mailId),
         ""},
        {"show masks the secret", {"show", "github"}, pw, 0,
         QStringLiteral("^标题：GitHub\n分类：\n账号：lin\n密码：••••••••\n网址：https://github.com\n备注：\n更新：\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\nID：[0-9A-F-]{36}\n$"),
         ""},
        {"secret alone for a pipe", {"show", "GitHub", "--field", "secret"}, pw, 0, QStringLiteral("^gh-Secret-1\n$"), ""},
        {"id in lower case", {"show", mailId.toLower(), "--field", "title"}, pw, 0, QStringLiteral("^邮箱\n$"), ""},
        {"generated secret", {"show", mailId, "--field", "secret"}, pw, 0,
         QStringLiteral("^[A-Za-z0-9!@#$%^&*()\\-_=+\\[\\]{}?]{20}\n$"), ""},
        {"show json", {"show", "enterprise", "--json"}, pw, 0,
         QStringLiteral("^\\{.*\"hasSecret\":false.*\"notes\":\"第一行\\\\n第二行\".*\\}\n$"), ""},
        {"ambiguous query", {"show", "hub"}, pw, 1, QStringLiteral("^$"), "“hub”匹配到 2 条记录"},
        {"no match", {"show", "gitlab"}, pw, 1, QStringLiteral("^$"), "没有与“gitlab”匹配的记录"},
        {"edit says what it stored", {"edit", "GitHub", "--username", "lin2", "--title", "GitHub.com"}, pw, 0,
         QStringLiteral("^已保存：GitHub.com  [0-9A-F-]{36}\n$"), ""},
        {"edit kept the secret", {"show", "github.com", "--field", "secret"}, pw, 0, QStringLiteral("^gh-Secret-1\n$"), ""},
        {"edit changed the account", {"show", "github.com", "--field", "username"}, pw, 0, QStringLiteral("^lin2\n$"), ""},
        // Not on a terminal: no question, and the way back is told.
        {"rm", {"rm", "enterprise"}, pw, 0, QStringLiteral("^已删除：GitHub Enterprise  [0-9A-F-]{36}\n$"),
         "kestrune undelete"},
        {"rm of a gone record", {"rm", "enterprise"}, pw, 1, QStringLiteral("^$"), "没有与“enterprise”匹配的记录"},
        {"list after rm", {"list", "--json"}, pw, 0,
         QStringLiteral("\\A\\[(?=.*\"title\":\"GitHub.com\")(?=.*\"title\":\"邮箱\")\\{[^{}]*\\},\\{[^{}]*\\}\\]\n\\z"), ""},
        {"sync", {"sync"}, pw, 0, QStringLiteral("^已同步\n$"), ""},
        {"generate needs no vault", {"generate"}, "", 0, QStringLiteral("^.{20}\n$"), ""},
        {"generate shortest", {"generate", "--length", "8"}, "", 0, QStringLiteral("^.{8}\n$"), ""},
        {"generate longest without symbols", {"generate", "--length=128", "--no-symbols"}, "", 0,
         QStringLiteral("^[A-Za-z0-9]{128}\n$"), ""},
        {"generate too short", {"generate", "--length", "7"}, "", 2, QStringLiteral("^$"), "8 到 128"},
        {"no password on stdin", {"list"}, "", 1, QStringLiteral("^$"), "请输入主密码"},
        {"secret line missing", {"add", "--title", "x", "--secret-stdin"}, pw, 1, QStringLiteral("^$"), "没有密码 / 密钥"},
        {"help", {"--help"}, "", 0, QStringLiteral("^用法：kestrune.*show QUERY.*"), ""},
        {"version", {"--version"}, "", 0, QStringLiteral("^kestrune \\d+\\.\\d+\\.\\d+\n$"), ""},
    };
    for (const Row& row : rows) {
        // Called directly and not through RUN_OK, because many rows expect a failure that should
        // not be reported as a warning.
        const Result r = m.run(row.args, row.input);
        const QString what = QString::fromLatin1(row.name) + QStringLiteral(": ") + r.errText();
        QVERIFY2(r.code == row.code, qPrintable(what + QStringLiteral(" exit %1").arg(r.code)));
        // The dot has to match line ends too, since the pattern for the help text reaches over
        // many lines. Most patterns carry their own anchors, so extra output fails them.
        const QRegularExpression re(row.out, QRegularExpression::DotMatchesEverythingOption);
        QVERIFY2(re.match(r.outText()).hasMatch(), qPrintable(what + QStringLiteral(" out: ") + r.outText()));
        // An empty expectation means that standard error must be empty, not that it goes
        // unchecked. An unexpected warning therefore fails the row.
        if (row.errHas.isEmpty())
            QVERIFY2(r.err.isEmpty(), qPrintable(what));
        else
            QVERIFY2(r.errText().contains(row.errHas), qPrintable(what));
        // The secret never reaches a stream it was not asked for.
        if (!row.args.contains(QStringLiteral("secret")))
            QVERIFY2(!r.out.contains("gh-Secret-1") && !r.err.contains("gh-Secret-1"), row.name);
    }
    // The ambiguous query names both candidates with their ids.
    const Result ambiguous = m.run({"show", "git"});
    QCOMPARE(ambiguous.code, 0); // "GitHub.com" is now the only title with "git"
    // Its title differs in case alone from "GitHub.com", which an earlier row made by renaming.
    // Titles need not be unique, so the add succeeds and the next query has two exact matches.
    const Result two = m.run({"add", "--title", "github.COM"});
    QCOMPARE(two.code, 0);
    const Result clash = m.run({"show", "GITHUB.com"});
    QCOMPARE(clash.code, 1);
    // Counts the candidate lines, each made of two blanks, a title, two blanks and an id. Case is
    // ignored because the two titles are spelt differently.
    QCOMPARE(clash.errText().count(QRegularExpression(QStringLiteral("\n  github?\\.com  [0-9A-F-]{36}"),
                                                      QRegularExpression::CaseInsensitiveOption)),
             2);
}

void TestCliCommands::checkModesComeFirst()
{
    // The settings are valid, so the lack of requests below comes from the check mode itself and
    // not from a missing configuration.
    Machine m;
    m.configure(githubConfig());
    // A check switch anywhere wins over a command word, exactly as before there were commands.
    const Result r = m.run({"show", "x", "--selftest"});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.outText().startsWith(QStringLiteral("roundtrip: true\n")), r.out.constData());
    QVERIFY(m_server->requests().isEmpty());
}

// Each row is a different way to get the line wrong, from an unknown word to a format that does
// not exist. None may reach the point where settings, password or network matter.
void TestCliCommands::usageErrorsTouchNothing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown first argument") << QStringList{"frobnicate"};
    QTest::newRow("a panel-looking option") << QStringList{"--tray"};
    QTest::newRow("missing title") << QStringList{"add", "--username", "x"};
    QTest::newRow("two secrets") << QStringList{"add", "--title", "t", "--generate", "--secret-stdin"};
    QTest::newRow("show without query") << QStringList{"show"};
    QTest::newRow("unknown field") << QStringList{"show", "x", "--field", "password"};
    QTest::newRow("stray operand") << QStringList{"sync", "now"};
    QTest::newRow("dry run without a format") << QStringList{"import", "x.csv", "--dry-run"};
    QTest::newRow("unknown import format") << QStringList{"import", "--from", "lastpass", "x.csv"};
    QTest::newRow("unknown export format") << QStringList{"export", "--format", "pdf", "x.pdf"};
}

void TestCliCommands::usageErrorsTouchNothing()
{
    QFETCH(QStringList, args);
    Machine m;
    m.configure(githubConfig());
    const Result r = m.run(args);
    // Exit code 2 is for a wrong command line. Together with the missing data folder and the empty
    // request list it shows that the arguments are judged before any work starts.
    QCOMPARE(r.code, 2);
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.errText().contains(QStringLiteral("kestrune --help")), r.err.constData());
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY(!QFileInfo::exists(m.dataDir()));
}

// Takes the state of the server and of the data folder before four commands with a wrong password,
// two that would change the vault and two that read or send it. Both states must be the same
// afterwards, and the right password must still open the vault.
void TestCliCommands::wrongPasswordWritesNothing()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "One"}).code, 0);
    const QString before = storedEnvelope();
    const auto localBefore = m.dataSnapshot();
    QVERIFY(!before.isEmpty());
    // Drops the requests made by the first add, so that the later check for writes covers the
    // refused commands alone.
    m_server->clearRequests();

    for (const QStringList& args : {QStringList{"list"}, QStringList{"add", "--title", "Two"},
                                    QStringList{"rm", "One"}, QStringList{"sync"}}) {
        // The password is wrong but well formed, so a command has to try to open the vault before
        // it can refuse.
        const Result r = m.run(args, "not the password\n");
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.errText().contains(QStringLiteral("密码")), r.err.constData());
    }
    QCOMPARE(writes(), QStringList());
    QCOMPARE(storedEnvelope(), before);
    QCOMPARE(m.dataSnapshot(), localBefore);
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), QStringList{"One"});
}

// Follows a change that cannot be sent. It is kept on the machine that made it, stays invisible to
// the other, survives a failed sync, and goes out once the service works again.
void TestCliCommands::failingServerKeepsTheChangeForSync()
{
    Machine a, b;
    a.configure(githubConfig());
    b.configure(githubConfig());
    QCOMPARE(RUN_OK(a, {"add", "--title", "Kept"}).code, 0);

    // Every write fails for a while: the change stays on this machine.
    m_server->injectStatus("PATCH", QString(), 500, 1000);
    // Updating a gist is a PATCH and creating one a POST. Both are refused, so the change cannot
    // arrive by creating a second gist either.
    m_server->injectStatus("POST", QString(), 500, 1000);
    const Result offline = a.run({"add", "--title", "Later"});
    // The add still counts as a success, because the record is kept locally. The trouble is told
    // on standard error, along with the command that sends it later.
    QCOMPARE(offline.code, 0);
    QVERIFY2(offline.errText().contains(QStringLiteral("同步失败")), offline.err.constData());
    QVERIFY(offline.errText().contains(QStringLiteral("kestrune sync")));
    QCOMPARE(titlesOf(RUN_OK(b, {"list", "--json"})), QStringList{"Kept"});
    QCOMPARE(titlesOf(RUN_OK(a, {"list", "--json"})), (QStringList{"Kept", "Later"}));
    const Result failedSync = a.run({"sync"});
    // Here sending is the whole purpose, so the same refusal that was a warning for add makes sync
    // fail.
    QCOMPARE(failedSync.code, 1);
    QVERIFY(failedSync.errText().contains(QStringLiteral("同步失败")));

    // The server is back: sync sends what waited.
    m_server->clearInjections();
    // The other machine writes first, so the waiting change meets a vault that has moved on and
    // has to be merged, not just uploaded.
    QCOMPARE(RUN_OK(b, {"add", "--title", "OtherSide"}).code, 0);
    const Result resent = RUN_OK(a, {"sync"});
    QCOMPARE(resent.code, 0);
    QVERIFY2(resent.outText().startsWith(QStringLiteral("已")), resent.out.constData());
    QCOMPARE(titlesOf(RUN_OK(b, {"list", "--json"})), (QStringList{"Kept", "Later", "OtherSide"}));
}

void TestCliCommands::commandBesideAnOpenSessionKeepsBoth()
{
    Machine a, b;
    a.configure(githubConfig());
    b.configure(githubConfig());
    QCOMPARE(RUN_OK(a, {"add", "--title", "Kept"}).code, 0);
    // The panel's session on the same machine: the same data folder as the commands.
    VaultSession panel(githubConfig(), QDir(a.dataDir()).filePath(QStringLiteral("Kestrune")));
    // The session runs in this process while the commands run in their own. It must be loaded
    // before it can be unlocked, and await runs the event loop that the server needs to answer.
    testing::await(panel.load());
    testing::await(panel.unlock(QString::fromUtf8(kMaster)));
    QCOMPARE(panel.records().size(), 1);

    // The service refuses every write for a while; both programs change the vault.
    m_server->injectStatus("PATCH", QString(), 500, 1000);
    m_server->injectStatus("POST", QString(), 500, 1000);
    VaultRecord fromPanel = VaultRecord::make();
    fromPanel.title = QStringLiteral("FromPanel");
    panel.saveRecord(fromPanel);
    // Waits until the save has been dealt with. With the service refusing writes this ends with
    // the change still pending, as the next check shows, and not with an upload.
    QVERIFY(testing::await(panel.flush(20000)));
    QVERIFY(panel.hasPending());
    const Result offline = a.run({"add", "--title", "FromCommand"});
    QCOMPARE(offline.code, 0);
    QVERIFY2(offline.errText().contains(QStringLiteral("同步失败")), offline.err.constData());
    // The panel's next change keeps the command's, which it never saw.
    VaultRecord later = VaultRecord::make();
    later.title = QStringLiteral("PanelLater");
    panel.saveRecord(later);
    QVERIFY(testing::await(panel.flush(20000)));
    const QStringList all {"FromCommand", "FromPanel", "Kept", "PanelLater"};
    // The session shows the command's record although it has not read it from the service, so it
    // must have come through the shared data folder. The other machine still sees the first record
    // alone, which confirms that nothing was uploaded.
    QStringList seen;
    for (const auto& r : panel.records())
        seen << r.title;
    seen.sort();
    QCOMPARE(seen, all);
    QCOMPARE(titlesOf(RUN_OK(b, {"list", "--json"})), QStringList{"Kept"});

    // The service is back: the command's sync stores both programs' changes.
    m_server->clearInjections();
    // One sync by the command sends the changes of both programs, because they wait in the same
    // data folder.
    QCOMPARE(RUN_OK(a, {"sync"}).code, 0);
    QCOMPARE(titlesOf(RUN_OK(b, {"list", "--json"})), all);
    // The session does not know yet that the command has sent its changes. After its own sync it
    // must find nothing left to send.
    testing::await(panel.sync());
    QCOMPARE(panel.syncState(), VaultSession::SyncState::Synced);
    QVERIFY(!panel.hasPending());
}

void TestCliCommands::withoutSettingsSaysHowToConfigure()
{
    // No configure call: this machine has no settings file. Each command has to say what to do
    // first, and the last check shows that failing did not create a file with default settings.
    Machine m;
    for (const QStringList& args : {QStringList{"list"}, QStringList{"add", "--title", "x"}, QStringList{"sync"}}) {
        const Result r = m.run(args);
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.errText().startsWith(QStringLiteral("请先配置存储")), r.err.constData());
        QVERIFY(r.errText().contains(QStringLiteral("设置")));
    }
    QVERIFY(!QFileInfo::exists(m.configFile()));
}

// Commands that need an existing vault must fail on an empty service and leave it empty. The first
// vault comes from a command that adds something, not from reading or syncing.
void TestCliCommands::noVaultYet()
{
    Machine m;
    m.configure(githubConfig());
    const QString backup = m.home() + QStringLiteral("/b.json");
    for (const QStringList& args :
         {QStringList{"list"}, QStringList{"show", "x"}, QStringList{"sync"}, QStringList{"export", backup}}) {
        const Result r = m.run(args);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.errText().contains(QStringLiteral("没有可解密的密文")), r.err.constData());
    }
    // A failed export must not leave a file that looks like a backup.
    QVERIFY(!QFileInfo::exists(backup));
    QCOMPARE(writes(), QStringList());
    QVERIFY(m_server->gists().isEmpty());
}

void TestCliCommands::passwordFile()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Filed"}).code, 0);
    const QString file = m.home() + QStringLiteral("/pw");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The second line is there to be ignored; the first alone is the password.
    f.write(kMaster + "\nignored\n");
    f.close();

    // The mode is set explicitly, so the refusal does not depend on the umask of the test run.
    // Standard input is empty, so the command has no other source for the password.
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
    Result r = m.run({"list", "--password-file", file}, "");
    QCOMPARE(r.code, 1);
    QVERIFY2(r.errText().contains(QStringLiteral("600")), r.err.constData());

    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0600) == 0);
    r = m.run({"list", "--password-file", file}, "");
    QCOMPARE(r.code, 0);
    // The row starts with the title and a tab, which is the first column of the plain list.
    QVERIFY(r.outText().startsWith(QStringLiteral("Filed\t")));
    // With the password from the file, standard input's first line is the secret.
    QCOMPARE(RUN_OK(m, {"edit", "Filed", "--secret-stdin", "--password-file", file}, "from-stdin\n").code, 0);
    QCOMPARE(RUN_OK(m, {"show", "Filed", "--field", "secret"}).lines(), QStringList{"from-stdin"});
}

// Goes from export to import and back to the older state. The record added after the export must
// be gone at the end, since importing a backup replaces the vault and does not merge into it.
void TestCliCommands::exportAndImport()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Backed up"}).code, 0);
    const QString backup = m.home() + QStringLiteral("/kestrune-default.enc.json");
    // No password: the backup is the sealed envelope, byte for byte what the provider holds.
    QCOMPARE(RUN_OK(m, {"export", backup}, QByteArray()).code, 0);
    // The empty input shows that no password was needed: the stored envelope is copied without
    // being opened.
    QCOMPARE(readAll(backup), storedEnvelope().toUtf8());
    QCOMPARE(QFileInfo(backup).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    QFile f(backup);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject env = QJsonDocument::fromJson(f.readAll()).object();
    QCOMPARE(env.value("cipher").toString(), QStringLiteral("AES-256-GCM"));
    // The records are part of the sealed content, so the outer JSON must not have a member for
    // them.
    QVERIFY(!env.contains("records"));
    f.close();

    QCOMPARE(RUN_OK(m, {"add", "--title", "After backup"}).code, 0);
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"After backup", "Backed up"}));

    const Result bad = m.run({"import", m.home() + QStringLiteral("/missing.json"), "--yes"});
    QCOMPARE(bad.code, 1);
    // The wrong password is met while opening the backup, before anything is replaced; the list
    // further down still shows both records.
    const Result wrong = m.run({"import", backup, "--yes"}, "wrong\n");
    QCOMPARE(wrong.code, 1);
    // Piped input cannot be asked: without --yes nothing is read and nothing replaced.
    const Result unasked = m.run({"import", backup});
    QCOMPARE(unasked.code, 2);
    QVERIFY2(unasked.errText().contains(QStringLiteral("--yes")), qPrintable(unasked.errText()));
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"After backup", "Backed up"}));

    const QByteArray exported = readAll(backup);
    // A fresh Machine without settings fails to export onto a path that already holds a good
    // backup. The comparison below shows that the old file was not emptied or replaced.
    QCOMPARE(Machine().run({"export", backup}).code, 1); // no settings there
    QCOMPARE(readAll(backup), exported);

    const Result imported = RUN_OK(m, {"import", backup, "--yes"});
    QCOMPARE(imported.code, 0);
    QCOMPARE(imported.lines(), QStringList{QStringLiteral("导入成功，请用该备份的主密码解锁")});
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), QStringList{"Backed up"});
}

// Another program's export comes in as added records, after a preview; plain exports for them.
void TestCliCommands::importFromOtherPrograms()
{
    Machine m;
    m.configure(githubConfig());
    // Has the same title, account and address as the first row of the file but another secret, so
    // it is the record that counts as already present.
    QCOMPARE(RUN_OK(m, {"add", "--title", "Mail", "--username", "ann", "--url", "https://mail.example", "--secret-stdin"},
                    kMaster + "\nold-secret\n")
                 .code,
             0);
    const QString csv = m.home() + QStringLiteral("/passwords.csv");
    {
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("\xEF\xBB\xBFname,url,username,password,note\r\n"
                "Mail,https://mail.example,ann,new-secret,\r\n"
                "Bank,https://bank.example,bob,\"b,1\",\"two\r\nlines\"\r\n"
                "Shop,https://shop.example,cy,s1,\r\n"
                "broken row\r\n"
                "Shop,https://shop.example,cy,s1,\r\n");
    }
    // Kept to show that neither the preview nor the refused files change the stored vault by a
    // single byte.
    const QString before = storedEnvelope();

    const Result dry = RUN_OK(m, {"import", "--from", "auto", csv, "--dry-run"});
    QCOMPARE(dry.code, 0);
    QVERIFY2(dry.outText().contains(QStringLiteral("将新增 2 条记录")), qPrintable(dry.outText()));
    QVERIFY2(dry.outText().contains(QStringLiteral("1 条与库中记录相同")), qPrintable(dry.outText()));
    QVERIFY2(dry.outText().contains(QStringLiteral("第 6 行：有 1 个字段")), qPrintable(dry.outText()));
    QVERIFY2(dry.outText().contains(QStringLiteral("第 7 行")), qPrintable(dry.outText())); // the repeated row
    QCOMPARE(storedEnvelope(), before);

    // Piped input is never taken for a yes; a file that is no export costs nothing.
    QCOMPARE(m.run({"import", "--from", "chromium-csv", csv}).code, 2);
    const QString broken = m.home() + QStringLiteral("/broken.csv");
    {
        QFile f(broken);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("name,url,username,password\nA,u,a,\"open\n");
    }
    // Standard input is empty, so the message about the quote can come only if the file is checked
    // before a password is asked for.
    const Result bad = m.run({"import", "--from", "auto", broken, "--yes"}, QByteArray());
    QCOMPARE(bad.code, 1);
    QVERIFY2(bad.errText().contains(QStringLiteral("第 2 行：引号没有闭合")), qPrintable(bad.errText()));
    QCOMPARE(storedEnvelope(), before);

    const Result imported = RUN_OK(m, {"import", "--from", "chromium-csv", csv, "--yes"});
    QCOMPARE(imported.code, 0);
    QVERIFY2(imported.outText().contains(QStringLiteral("已导入 2 条记录")), qPrintable(imported.outText()));
    // The file with passwords in clear still lies on the disk after the import, and the user is
    // told so on standard error.
    QVERIFY2(imported.errText().contains(QStringLiteral("明文")), qPrintable(imported.errText()));
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"Bank", "Mail", "Shop"}));
    QCOMPARE(RUN_OK(m, {"show", "Bank", "--field", "secret"}).outText(), QStringLiteral("b,1\n"));
    // Without --update a matching record keeps its own fields, so the secret from the file is not
    // taken.
    QCOMPARE(RUN_OK(m, {"show", "Mail", "--field", "secret"}).outText(), QStringLiteral("old-secret\n"));
    QVERIFY(QFileInfo::exists(csv)); // the user's file, untouched

    // Chosen: the matching records take the file's fields.
    const Result updated = RUN_OK(m, {"import", "--from", "auto", csv, "--yes", "--update"});
    // One record and not three: after the first import Bank and Shop already equal their rows, and
    // Mail alone still differs in its secret.
    QVERIFY2(updated.outText().contains(QStringLiteral("已导入 1 条记录")), qPrintable(updated.outText()));
    QCOMPARE(RUN_OK(m, {"show", "Mail", "--field", "secret"}).outText(), QStringLiteral("new-secret\n"));
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"Bank", "Mail", "Shop"}));

    // The way out: every record, in clear, the user's alone.
    for (const char* format : {"keepass-xml", "csv"}) {
        const QString out = m.home() + QStringLiteral("/out.") + QLatin1String(format);
        const Result exported = RUN_OK(m, {"export", "--format", format, out});
        QCOMPARE(exported.code, 0);
        QVERIFY2(exported.outText().contains(QStringLiteral("不加密")), qPrintable(exported.outText()));
        // Removes the owner's read and write bits from the permissions; what is left must be
        // empty. Qt reports the rights of the owner and of the current user separately, so both
        // pairs are taken out.
        QCOMPARE(QFileInfo(out).permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::Permissions());
        // Reads the export back with the format left to detection, so each format must be
        // recognisable as well as complete. Titles and secrets are compared in pairs, including
        // the secret with a comma in it.
        const Transfer::Parsed back = Transfer::parse(readAll(out), Transfer::Format::Auto);
        QStringList titles;
        for (const Transfer::Entry& e : back.entries)
            titles << e.record.title + u'=' + e.record.secret;
        titles.sort();
        QCOMPARE(titles, (QStringList{"Bank=b,1", "Mail=new-secret", "Shop=s1"}));
    }
    // A plain export needs the master password.
    QCOMPARE(m.run({"export", "--format", "csv", m.home() + QStringLiteral("/x.csv")}, "wrong\n").code, 1);
    // The password is refused before the file is created, so nothing is left at the path.
    QVERIFY(!QFileInfo::exists(m.home() + QStringLiteral("/x.csv")));
}

// Kills the program between the local save and the upload, then checks that an export does not
// quietly leave the logged change out. The export needs the password exactly while such a log
// exists.
void TestCliCommands::exportAfterACrashHoldsTheLoggedSaves()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Stored"}).code, 0);

    // The next save is in the change log when its upload hangs, and the program is killed.
    m_server->injectHold("PATCH", QString());
    QProcess killed;
    m.start(killed, {"add", "--title", "Logged"}, kMaster + '\n');
    // Once the server holds the PATCH, the program is past its local save and waiting for an
    // answer. Killing it earlier could mean that no log had been written.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 120000);
    QString log;
    QDirIterator it(m.dataDir(), {QStringLiteral("changes.log")}, QDir::Files, QDirIterator::Subdirectories);
    if (it.hasNext())
        log = it.next();
    QVERIFY2(!log.isEmpty(), "no change log while the upload hangs");
    // SIGKILL cannot be caught, so the program has no chance to finish or tidy up, as in a real
    // crash.
    QVERIFY(::kill(pid_t(killed.processId()), SIGKILL) == 0);
    QVERIFY(killed.waitForFinished());
    QVERIFY(QFileInfo::exists(log));
    const QString stored = storedEnvelope();
    // One record on the server confirms that the second add did not arrive and exists in the log
    // alone.
    QCOMPARE(VaultSession::checkEnvelope(stored, QString::fromUtf8(kMaster)).size(), 1);

    // Opens a backup with the master password and returns its sorted titles, so the check covers
    // what can be restored and not just that a file exists.
    const auto titlesIn = [](const QString& path) {
        QStringList titles;
        for (const VaultRecord& r : VaultSession::checkEnvelope(QString::fromUtf8(readAll(path)), QString::fromUtf8(kMaster)))
            titles << r.title;
        titles.sort();
        return titles;
    };
    const QString backup = m.home() + QStringLiteral("/kestrune-default.enc.json");
    // Without the password the saved change cannot go into the backup: no backup, and a failure.
    const Result refused = m.run({"export", backup}, QByteArray());
    // Failing is right here: a copy of the envelope without the logged change would look complete
    // and miss a save.
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.errText().contains(QStringLiteral("更改日志")) && refused.errText().contains(QStringLiteral("主密码")),
             refused.err.constData());
    QVERIFY(!QFileInfo::exists(backup));
    const Result wrong = m.run({"export", backup}, "not the password\n");
    QCOMPARE(wrong.code, 1);
    QVERIFY(!QFileInfo::exists(backup));

    // With it, the backup holds every save, the logged one too, and stays private.
    QCOMPARE(RUN_OK(m, {"export", backup}).code, 0);
    QCOMPARE(titlesIn(backup), (QStringList {"Logged", "Stored"}));
    QCOMPARE(QFileInfo(backup).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    // The change log is folded in; the next export needs no password again.
    QVERIFY(!QFileInfo::exists(log));
    // Removed so that the file checked next must come from the second export, the one without a
    // password.
    QVERIFY(QFile::remove(backup));
    QCOMPARE(RUN_OK(m, {"export", backup}, QByteArray()).code, 0);
    QCOMPARE(titlesIn(backup), (QStringList {"Logged", "Stored"}));
}

// A settings file others could read is closed to 0600, read, and the user told once.
void TestCliCommands::configOthersMayReadIsClosedAndTold()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Any"}).code, 0);
    // Done after the first add, so the folder is in normal use and the mode is the one thing that
    // changed.
    QVERIFY(::chmod(QFile::encodeName(m.configFile()).constData(), 0644) == 0);
    const Result first = m.run({"list"});
    QCOMPARE(first.code, 0);
    QVERIFY2(first.errText().contains(QStringLiteral("已改为仅本人可读写（0600）")), qPrintable(first.errText()));
    QCOMPARE(QFileInfo(m.configFile()).permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                         | QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::Permissions());
    // The first command repaired the mode, so the second finds nothing to tell. An empty standard
    // error shows that the notice is not repeated.
    const Result again = m.run({"list"});
    QCOMPARE(again.code, 0);
    QCOMPARE(again.errText(), QString());
}

// Answers the questions of both kinds of import on a terminal, first with "n" and then with "y".
// After each refusal the list is read again to show that nothing was stored.
void TestCliCommands::importAsksOnATerminal()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Backed up"}).code, 0);
    const QString backup = m.home() + QStringLiteral("/kestrune-default.enc.json");
    QCOMPARE(RUN_OK(m, {"export", backup}, QByteArray()).code, 0);
    QCOMPARE(RUN_OK(m, {"add", "--title", "After backup"}).code, 0);
    // Prompts are compared as UTF-8 bytes, because the terminal transcript is kept as bytes.
    const QByteArray question = QStringLiteral("输入 y 确认：").toUtf8();
    const QByteArray prompt = QStringLiteral("主密码：").toUtf8();

    // Told what goes and what comes, then "no": nothing replaced.
    const TerminalRun no = runOnTerminal(m, {"import", backup}, {{prompt, kMaster}, {question, "n"}});
    const QString shown = QString::fromUtf8(no.transcript);
    // A declined import returns 1, so a script can tell it from one that was carried out.
    QCOMPARE(no.code, 1);
    QVERIFY2(shown.contains(QStringLiteral("备份：1 条记录，最近修改于 ")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("（文件日期 ")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("当前：2 条记录，最近修改于 ")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("未导入：存储中的密文没有改动")), qPrintable(shown));
    QVERIFY(!shown.contains(QString::fromUtf8(kMaster))); // asked without echo
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"After backup", "Backed up"}));

    const TerminalRun yes = runOnTerminal(m, {"import", backup}, {{prompt, kMaster}, {question, "y"}});
    QCOMPARE(yes.code, 0);
    QVERIFY2(yes.transcript.contains(QStringLiteral("导入成功，请用该备份的主密码解锁").toUtf8()), yes.transcript.constData());
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), QStringList{"Backed up"});

    // Another program's export: the preview, then the question; "no" adds nothing.
    const QString csv = m.home() + QStringLiteral("/firefox.csv");
    {
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\",\"timeCreated\",\"timeLastUsed\",\"timePasswordChanged\"\n"
                "\"https://forum.example\",\"me\",\"pw\",,,\"{1}\",\"1\",\"1\",\"1\"\n");
    }
    const QByteArray other = QStringLiteral("导入这些记录吗？输入 y 确认：").toUtf8();
    const TerminalRun declined = runOnTerminal(m, {"import", "--from", "firefox-csv", csv}, {{prompt, kMaster}, {other, "n"}});
    QCOMPARE(declined.code, 1);
    QVERIFY2(declined.transcript.contains(QStringLiteral("将新增 1 条记录").toUtf8()), declined.transcript.constData());
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), QStringList{"Backed up"});
    const TerminalRun accepted = runOnTerminal(m, {"import", "--from", "firefox-csv", csv}, {{prompt, kMaster}, {other, "y"}});
    QCOMPARE(accepted.code, 0);
    // Records from another program are added beside the existing one, unlike the backup import
    // above, which replaced the vault.
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), (QStringList{"Backed up", "forum.example"}));
}

void TestCliCommands::changesSayWhatTheyStored()
{
    Machine m;
    m.configure(githubConfig());
    // Group 1 is the title and group 2 the id, with two blanks between them. The title may itself
    // contain a blank, as the one added here does.
    const QRegularExpression saved(QStringLiteral("^已保存：(.+)  ([0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12})\n$"));
    const Result added = RUN_OK(m, {"add", "--title", "邮箱 工作", "--generate"});
    QCOMPARE(added.code, 0);
    const auto a = saved.match(added.outText());
    QVERIFY2(a.hasMatch(), added.out.constData());
    QCOMPARE(a.captured(1), QStringLiteral("邮箱 工作"));
    const QString id = a.captured(2);
    QCOMPARE(RUN_OK(m, {"show", id, "--field", "title"}).lines(), QStringList{QStringLiteral("邮箱 工作")});

    const Result edited = RUN_OK(m, {"edit", id, "--title", "邮箱"});
    const auto e = saved.match(edited.outText());
    QVERIFY2(e.hasMatch(), edited.out.constData());
    QCOMPARE(e.captured(1), QStringLiteral("邮箱"));
    // Renaming must keep the id, since that is what lets other machines and scripts recognise the
    // record.
    QCOMPARE(e.captured(2), id);
    // The secret it generated is not among what it says.
    const QString secret = RUN_OK(m, {"show", id, "--field", "secret"}).lines().value(0);
    // The secret is checked for being non-empty first, because every text contains the empty
    // string and the search would then say nothing useful.
    QVERIFY(!secret.isEmpty() && !added.outText().contains(secret) && !added.errText().contains(secret));

    // export names the file it wrote.
    const QString backup = m.home() + QStringLiteral("/b.enc.json");
    const Result exported = RUN_OK(m, {"export", backup}, QByteArray());
    QCOMPARE(exported.lines(), QStringList{QStringLiteral("已导出到 ") + backup});
    QVERIFY(QFile::exists(backup));
}

void TestCliCommands::rmAsksOnATerminal()
{
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Keep"}).code, 0);
    QCOMPARE(RUN_OK(m, {"add", "--title", "Drop"}).code, 0);
    const QString master = QString::fromUtf8(kMaster);

    struct Row {
        const char* name;
        QStringList args;
        // Sent as one line. The empty answer in the second row is a real answer, a bare Enter, and
        // must count as no.
        QByteArray answer; // empty: no question expected
        int code;
        QStringList titlesAfter;
        QString shows;
    };
    // The rows share one vault and run in order: two refusals leave both records, the third row
    // deletes Drop, and the last deletes Keep without a question.
    const QList<Row> rows {
        {"no keeps it", {"rm", "Drop"}, "n", 1, {"Drop", "Keep"}, QStringLiteral("未删除")},
        {"an empty answer keeps it", {"rm", "Drop"}, "", 1, {"Drop", "Keep"}, QStringLiteral("未删除")},
        {"yes deletes and tells the way back", {"rm", "Drop"}, "y", 0, {"Keep"}, QStringLiteral("kestrune undelete")},
        {"--yes does not ask", {"rm", "Keep", "--yes"}, QByteArray(), 0, {}, QStringLiteral("已删除：Keep")},
    };
    for (const Row& row : rows) {
        QList<std::pair<QString, QByteArray>> answers {{QStringLiteral("主密码："), kMaster}};
        // The row with --yes gets no answer for a question. Should the program ask after all, the
        // run would wait for input until the time limit and fail on its exit code.
        if (row.name != QByteArrayLiteral("--yes does not ask"))
            answers.append({QStringLiteral("[y/N]"), row.answer});
        const Result r = m.runOnTerminal(row.args, answers);
        const QString shown = r.outText();
        QVERIFY2(r.code == row.code, qPrintable(QString::fromLatin1(row.name) + u' ' + shown));
        QVERIFY2(shown.contains(row.shows), qPrintable(shown));
        // The question names the record; the typed password never shows.
        if (answers.size() > 1)
            QVERIFY2(shown.contains(QStringLiteral("删除“%1”（").arg(row.args.at(1))), qPrintable(shown));
        else
            QVERIFY2(!shown.contains(QStringLiteral("[y/N]")), qPrintable(shown));
        QVERIFY(!shown.contains(master));
        QStringList titles = titlesOf(RUN_OK(m, {"list", "--json"}));
        QCOMPARE(titles, row.titlesAfter);
    }
}

// Sets up a machine with commands alone, from the printed defaults to a working vault, then checks
// what may be shown, what is refused and what draws a warning.
void TestCliCommands::configFromTheTerminal()
{
    Machine m;
    // Without a file: the defaults, one key a line, in the order of the keys.
    const Result fresh = RUN_OK(m, {"config"}, QByteArray());
    QCOMPARE(fresh.lines(),
             (QStringList{"provider\tgitee", "gitee.api\thttps://gitee.com/api/v5", "gitee.token\t",
                          "github.api\thttps://api.github.com", "github.token\t", "gitea.api\t", "gitea.token\t",
                          "http.read\t", "http.write\t", "http.method\tPUT", "http.headers\t"}));
    // Printing the defaults must not write them to disk.
    QVERIFY(!QFileInfo::exists(m.configFile()));

    // A terminal-only setup: provider, address, token from standard input.
    Result r = RUN_OK(m, {"config", "set", "provider", "github"}, QByteArray());
    QCOMPARE(r.lines(), QStringList{QStringLiteral("配置已保存到本机（权限 600）")});
    QVERIFY2(r.errText().contains(QStringLiteral("还需设置：github.token")), r.err.constData());
    // Qt keeps its permission flags in hex digits: 0x7000 for the owner, 0x0700 for the current
    // user, 0x0070 for the group and 0x0007 for others. The mask 0x0077 therefore picks the rights
    // of group and others, which must be empty.
    QCOMPARE(QFileInfo(m.configFile()).permissions() & 0x0077, QFileDevice::Permissions());
    QCOMPARE(RUN_OK(m, {"config", "set", "github.api", m_server->baseUrl()}, QByteArray()).code, 0);
    // The value "-" means that the token comes from standard input, so it does not appear among
    // the program's arguments.
    r = RUN_OK(m, {"config", "set", "github.token", "-"}, kToken.toUtf8() + "\n");
    QCOMPARE(r.code, 0);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QVERIFY(!r.outText().contains(kToken));
    QFile file(m.configFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Reads the file with the same StorageConfig code that configure uses for writing, so the keys
    // set one by one are shown to form a whole configuration.
    const StorageConfig stored = StorageConfig::fromJson(QJsonDocument::fromJson(file.readAll()).object());
    file.close();
    QCOMPARE(stored.provider, QStringLiteral("github"));
    QCOMPARE(stored.github.api, m_server->baseUrl());
    QCOMPARE(stored.github.token, kToken);
    // The vault works with what was set here.
    QCOMPARE(RUN_OK(m, {"add", "--title", "Set up"}).code, 0);
    QCOMPARE(titlesOf(RUN_OK(m, {"list", "--json"})), QStringList{"Set up"});

    // Tokens and header values are never shown; header names are.
    QCOMPARE(RUN_OK(m, {"config", "set", "http.headers", "{\"Authorization\": \"Bearer sekrit\"}"}, QByteArray()).code, 0);
    const Result shown = RUN_OK(m, {"config"}, QByteArray());
    QVERIFY(shown.lines().contains(QStringLiteral("github.token\t••••••••")));
    QVERIFY(shown.lines().contains(QStringLiteral("http.headers\t{\"Authorization\":\"••••••••\"}")));
    // The masks above could be printed beside the real value, so the values are searched for as
    // well.
    QVERIFY(!shown.outText().contains(kToken) && !shown.outText().contains(QStringLiteral("sekrit")));

    // Refused values change nothing in the file.
    const QByteArray before = readAll(m.configFile());
    struct Bad {
        QStringList args;
        QString says;
    };
    // Each value fails in its own way: an unknown provider, text that is not JSON, a header value
    // whose "\n" becomes a real line break once the JSON is read, a method with a blank in it, and
    // a token announced on an input that is empty.
    for (const Bad& bad : {Bad {{"config", "set", "provider", "s3"}, QStringLiteral("存储方式只能是")},
                           Bad {{"config", "set", "http.headers", "{not json"}, QStringLiteral("请求头 JSON 无效")},
                           Bad {{"config", "set", "http.headers", "{\"X-A\": \"a\\nb\"}"}, QStringLiteral("自定义请求头无效")},
                           Bad {{"config", "set", "http.method", "GE T"}, QStringLiteral("写入方法无效")},
                           Bad {{"config", "set", "gitee.token", "-"}, QStringLiteral("标准输入中没有 gitee.token")}}) {
        const Result refused = m.run(bad.args, QByteArray());
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.errText().contains(bad.says), refused.err.constData());
        // Compared by bytes after each refusal, so even a rewrite with the same settings in
        // another layout would be noticed.
        QCOMPARE(readAll(m.configFile()), before);
    }
    // An address in clear gets the settings screen's warning.
    r = RUN_OK(m, {"config", "set", "github.api", "http://vault.example.org/api"}, QByteArray());
    QVERIFY2(r.errText().contains(QStringLiteral("未加密的 http://")), r.err.constData());

    // On a terminal a token from "-" is asked for without echo.
    const Result tty = m.runOnTerminal({"config", "set", "gitea.token", "-"}, {{QStringLiteral("gitea.token："), "tty-token-123"}});
    // The dialogue waits for a prompt that names the key. The token must not appear in what the
    // terminal showed, yet has to be in the file.
    QCOMPARE(tty.code, 0);
    QVERIFY2(!tty.outText().contains(QStringLiteral("tty-token-123")), tty.out.constData());
    QVERIFY(readAll(m.configFile()).contains("tty-token-123"));
}

namespace {
// Also has a character outside ASCII, so changing the password is tried with UTF-8 on both sides.
const QByteArray kNewMaster = "new staple ⚡ orchard";
const QString kChangedElsewhere = QStringLiteral("主密码已在其他设备上修改，请输入新的主密码");
}

// A changes the master password from the terminal; B had saved while offline.
void TestCliCommands::passwdReachesEveryMachine()
{
    // A changes the password while B and C each hold a change sealed under the former one. They
    // take the two possible ways back: B starts with the former password and is asked for the new
    // one, C starts with the new one and is asked for the former.
    Machine a, b, c;
    for (const Machine* m : {&a, &b, &c})
        m->configure(githubConfig());
    QCOMPARE(RUN_OK(a, {"add", "--title", "Alpha"}).code, 0);
    // Reading the vault once gives B and C a local copy under the former password before the
    // change takes place.
    QCOMPARE(titlesOf(RUN_OK(b, {"list", "--json"})), QStringList {"Alpha"});
    QCOMPARE(titlesOf(RUN_OK(c, {"list", "--json"})), QStringList {"Alpha"});
    // B and C save while the provider refuses writes: the changes stay on each machine.
    m_server->injectStatus("PATCH", QString(), 500, 1000);
    // Exit code 0 although the service refuses the write, since the record is kept locally.
    QCOMPARE(RUN_OK(b, {"add", "--title", "FromB"}).code, 0);
    QCOMPARE(RUN_OK(c, {"add", "--title", "FromC"}).code, 0);
    m_server->clearInjections();

    // Two new passwords that differ change nothing.
    const QString before = storedEnvelope();
    // Three lines: the current password, the new one, and its repetition, which differs here.
    const Result mismatch = a.run({"passwd"}, kMaster + "\n" + kNewMaster + "\nother\n");
    QCOMPARE(mismatch.code, 1);
    QVERIFY2(mismatch.errText().contains(QStringLiteral("两次输入不一致")), mismatch.err.constData());
    QCOMPARE(storedEnvelope(), before);
    // Current, then new twice, from standard input's lines.
    const Result changed = RUN_OK(a, {"passwd"}, kMaster + "\n" + kNewMaster + "\n" + kNewMaster + "\n");
    QCOMPARE(changed.code, 0);
    QCOMPARE(changed.lines(), QStringList {QStringLiteral("主密码已修改")});
    // One record, because the changes of B and C have not reached the service yet. It opens with
    // the new password, and the list with the former one fails below.
    QCOMPARE(VaultSession::checkEnvelope(storedEnvelope(), QString::fromUtf8(kNewMaster)).size(), 1);
    QCOMPARE(RUN_OK(a, {"list", "--json"}, kNewMaster + "\n").code, 0);
    QCOMPARE(a.run({"list"}, kMaster + "\n").code, 1);

    // B with its former password, piped: said, and nothing written.
    const QString changedText = storedEnvelope();
    // Piped input has no further line to answer with, so the command can merely say what happened
    // and fail.
    const Result former = b.run({"list", "--json"}, kMaster + "\n");
    QCOMPARE(former.code, 1);
    QVERIFY2(former.errText().contains(kChangedElsewhere), former.err.constData());
    QCOMPARE(storedEnvelope(), changedText);
    // On a terminal B is asked for the new one, and its unsent change goes out with it.
    const TerminalRun online = runOnTerminal(b, {"sync"}, {{"主密码：", kMaster}, {"新主密码：", kNewMaster}});
    QCOMPARE(online.code, 0);
    QVERIFY2(QString::fromUtf8(online.transcript).contains(kChangedElsewhere), online.transcript.constData());
    // Read from A, so B's record must have reached the service under the new password.
    QCOMPARE(titlesOf(RUN_OK(a, {"list", "--json"}, kNewMaster + "\n")), (QStringList {"Alpha", "FromB"}));

    // C types the new password at once: its change, sealed with the former one, is kept
    // and said when piped, and merged once the former password is given on a terminal.
    const Result kept = RUN_OK(c, {"list", "--json"}, kNewMaster + "\n");
    // The new password opens the vault from the service, so listing succeeds without C's own
    // change, which is still sealed under the former password. The message on standard error keeps
    // it from being forgotten.
    QCOMPARE(kept.code, 0);
    QCOMPARE(titlesOf(kept), (QStringList {"Alpha", "FromB"}));
    QVERIFY2(kept.errText().contains(QStringLiteral("尚未合并的更改")), kept.err.constData());
    // The first prompt takes the new password; the second asks for the former one, which is needed
    // once to open the waiting change.
    const TerminalRun merged = runOnTerminal(c, {"sync"}, {{"主密码：", kNewMaster}, {"原主密码：", kMaster}});
    QCOMPARE(merged.code, 0);
    QVERIFY2(QString::fromUtf8(merged.transcript).contains(QStringLiteral("本机有未同步的更改，请输入原主密码以合并")),
             merged.transcript.constData());
    QCOMPARE(titlesOf(RUN_OK(a, {"list", "--json"}, kNewMaster + "\n")), (QStringList {"Alpha", "FromB", "FromC"}));
    QCOMPARE(titlesOf(RUN_OK(c, {"list", "--json"}, kNewMaster + "\n")), (QStringList {"Alpha", "FromB", "FromC"}));
}

// `kestrune passwd` killed at each step: the remote and this machine hold the old vault
// or the new one, whole, and the next command says which password opens it.
void TestCliCommands::passwdKilledAtEachStep_data()
{
    using Fault = HttpReply::Fault;
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<Fault>("fault");
    // Says whether the new vault reaches the server in the end. This decides which of the two
    // passwords must open it afterwards and which must be refused.
    QTest::addColumn<bool>("landed");
    QTest::addColumn<QString>("notice");
    // While it reads the vault before sealing it anew: nothing of the change exists yet.
    QTest::newRow("killed before the write") << QByteArray("GET") << Fault::Silent << false << QString();
    // While the new vault is on the wire and never arrives.
    QTest::newRow("killed writing, not landed")
        << QByteArray("PATCH") << Fault::Silent << false << QStringLiteral("上次修改主密码没有完成：请用原主密码解锁");
    // While the new vault is on the wire and arrives after the program died.
    QTest::newRow("killed writing, landed")
        << QByteArray("PATCH") << Fault::Held << true << QStringLiteral("上次修改主密码已完成：请用新主密码解锁");
}

void TestCliCommands::passwdKilledAtEachStep()
{
    QFETCH(QByteArray, method);
    QFETCH(HttpReply::Fault, fault);
    QFETCH(bool, landed);
    QFETCH(QString, notice);
    Machine m;
    m.configure(githubConfig());
    QCOMPARE(RUN_OK(m, {"add", "--title", "Alpha"}).code, 0);
    QCOMPARE(RUN_OK(m, {"add", "--title", "Beta"}).code, 0);
    const QString before = storedEnvelope();
    // Limits the fault to this one gist, so requests to other paths are answered as usual.
    const QString id = m_server->gists().first().id;
    // The two adds have already made requests of the same kind. If they stayed in the list, the
    // wait below would be over before passwd had sent anything.
    m_server->clearRequests();
    if (fault == HttpReply::Fault::Held)
        m_server->injectHold(method, "/gists/" + id);
    else
        m_server->injectFault(method, "/gists/" + id, fault);
    QProcess killed;
    m.start(killed, {"passwd"}, kMaster + "\n" + kNewMaster + "\n" + kNewMaster + "\n");
    // The request is seen either in the list of requests or as a held one. The method has to match
    // in the list, because passwd may make other requests before the one that is to be
    // interrupted.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(m_server->requests().cbegin(), m_server->requests().cend(),
                                         [&](const auto& r) { return r.method == method; })
                                 || m_server->heldCount() == 1,
                             120000);
    QVERIFY(::kill(pid_t(killed.processId()), SIGKILL) == 0);
    QVERIFY(killed.waitForFinished());
    // Released after the program is dead. A held write takes effect now, which gives the case of a
    // change that was stored although nobody was left to read the answer.
    m_server->releaseHeld();
    m_server->clearInjections();

    // From here on the two passwords go by their role, so the same checks serve every row.
    const QByteArray opens = landed ? kNewMaster : kMaster, refused = landed ? kMaster : kNewMaster;
    const QString remote = storedEnvelope();
    QCOMPARE(VaultSession::checkEnvelope(remote, QString::fromUtf8(opens)).size(), 2);
    // When the write did not land, the stored text must be unchanged to the byte, not just hold
    // the same records.
    if (!landed)
        QCOMPARE(remote, before);
    const Result next = m.run({"list", "--json"}, opens + "\n");
    QCOMPARE(next.code, 0);
    QCOMPARE(titlesOf(next), (QStringList {"Alpha", "Beta"}));
    if (notice.isEmpty())
        QVERIFY2(!next.errText().contains(QStringLiteral("修改主密码")), next.err.constData());
    else
        QVERIFY2(next.errText().contains(notice), next.err.constData());
    // The other password has to fail: the vault is under one password or the other, not under
    // both.
    QCOMPARE(m.run({"list"}, refused + "\n").code, 1);
    // Settled: the next command says nothing more, and saves go on under that password.
    const Result added = RUN_OK(m, {"add", "--title", "Gamma"}, opens + "\n");
    QCOMPARE(added.code, 0);
    QVERIFY2(!added.errText().contains(QStringLiteral("修改主密码")), added.err.constData());
    // Alpha, Beta and the new Gamma, opened with the same password, show that the service was
    // written again without changing which password holds.
    QCOMPARE(VaultSession::checkEnvelope(storedEnvelope(), QString::fromUtf8(opens)).size(), 3);
}

// Records carrying members a newer version wrote: `edit` on two machines, one behind
// the other, keeps every member as it was, and the two changes meet in the merge.
void TestCliCommands::unknownMembersSurviveEditsAndMerges()
{
    const QString password = QString::fromUtf8(kMaster);
    QList<VaultRecord> seeded;
    for (const char* title : {"Alpha", "Beta", "Gamma"}) {
        VaultRecord r = VaultRecord::make();
        r.title = QLatin1String(title);
        r.secret = QStringLiteral("s-") + r.title;
        seeded << r;
    }
    seeded[0].unknown = R"("passkey":"cred-1 \u00e9")";
    seeded[0].otp = QStringLiteral("otpauth://totp/Alpha?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA512");
    seeded[1].unknown = R"("ext":{"a":[1, 2.50],"b":null})";
    seeded[2].unknown = R"("tags":["x",{"y":true}],"z":0)";
    // The vault is placed on the server directly, since edit offers no option for unknown members
    // or for the one-time key.
    m_server->addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                      {{VaultStorage::fileName(QStringLiteral("default")),
                        QString::fromUtf8(VaultCrypto::seal(seeded, password).toJson(true))}});
    Machine a, b;
    a.configure(githubConfig());
    b.configure(githubConfig());
    QCOMPARE(RUN_OK(b, {"list"}).code, 0); // b's local copy: the vault as seeded
    QCOMPARE(RUN_OK(a, {"edit", "Alpha", "--notes", "from a"}).code, 0);
    // B still works from the seeded state while A has already changed Alpha, so this write has to
    // be merged with A's.
    QCOMPARE(RUN_OK(b, {"edit", "Gamma", "--url", "https://b.example"}).code, 0);
    QCOMPARE(RUN_OK(a, {"sync"}).code, 0);

    const QList<VaultRecord> stored = VaultCrypto::open(VaultEnvelope::fromJson(storedEnvelope().toUtf8()), password);
    QCOMPARE(stored.size(), 3);
    // Compared by position, so the records must also keep their order through both edits and the
    // merge. The ids are checked first to show that the right pairs are compared.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(stored[i].id, seeded[i].id);
        QCOMPARE(stored[i].unknown, seeded[i].unknown);
        QCOMPARE(stored[i].otp, seeded[i].otp);
    }
    QCOMPARE(stored[0].notes, QStringLiteral("from a"));
    QCOMPARE(stored[2].url, QStringLiteral("https://b.example"));
    // a's local copy followed the merge: its next edit keeps b's change and every member.
    QCOMPARE(RUN_OK(a, {"edit", "Beta", "--username", "beta-user"}).code, 0);
    const QList<VaultRecord> again = VaultCrypto::open(VaultEnvelope::fromJson(storedEnvelope().toUtf8()), password);
    QCOMPARE(again[1].username, QStringLiteral("beta-user"));
    QCOMPARE(again[2].url, QStringLiteral("https://b.example"));
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(again[i].unknown, seeded[i].unknown);
        QCOMPARE(again[i].otp, seeded[i].otp);
    }
}

// `otp` prints the current code (with --json also the seconds left); `list` never shows
// the key, `show` masks it like the secret, and an edit keeps it.
void TestCliCommands::oneTimeCodes()
{
    const QString password = QString::fromUtf8(kMaster);
    const QString key = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    VaultRecord withCode = VaultRecord::make();
    withCode.title = QStringLiteral("GitHub");
    withCode.secret = QStringLiteral("gh-secret");
    // Algorithm and number of digits differ from the usual SHA1 and six, so a program that ignored
    // these parts of the address would print a wrong code.
    withCode.otp = QStringLiteral("otpauth://totp/GitHub:lin?secret=%1&algorithm=SHA256&digits=8").arg(key);
    VaultRecord without = VaultRecord::make();
    without.title = QStringLiteral("Wiki");
    m_server->addGist(VaultStorage::vaultTag(QStringLiteral("default")),
                      {{VaultStorage::fileName(QStringLiteral("default")),
                        QString::fromUtf8(VaultCrypto::seal({withCode, without}, password).toJson(true))}});
    Machine m;
    m.configure(githubConfig());
    const TotpKey totp = Totp::parse(withCode.otp);
    // Collects the codes for every second between two moments. The command runs at an unknown time
    // in between, and a new period may begin meanwhile: from second 59 to second 61, with periods
    // of 30 seconds, both the code of the second period and that of the third are right.
    auto codesAround = [&](qint64 from, qint64 to) {
        QStringList out;
        for (qint64 t = from; t <= to; ++t)
            out << Totp::code(totp, t);
        return out;
    };

    // Taken before the command starts, and the end is taken after it has finished, so the moment
    // at which the code was made lies between them.
    qint64 before = QDateTime::currentSecsSinceEpoch();
    const Result plain = RUN_OK(m, {"otp", "github"});
    QCOMPARE(plain.code, 0);
    QCOMPARE(plain.lines().size(), 1);
    QVERIFY2(codesAround(before, QDateTime::currentSecsSinceEpoch()).contains(plain.lines().first()), plain.out.constData());
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{8}$")).match(plain.lines().first()).hasMatch());

    before = QDateTime::currentSecsSinceEpoch();
    const Result json = RUN_OK(m, {"otp", "GitHub", "--json"});
    QCOMPARE(json.code, 0);
    const QJsonObject obj = QJsonDocument::fromJson(json.out).object();
    QVERIFY(codesAround(before, QDateTime::currentSecsSinceEpoch()).contains(obj.value("code").toString()));
    // The seconds left run from 30 at the start of a period down to 1. Zero would belong to the
    // next period already.
    QVERIFY(obj.value("secondsLeft").toInt() >= 1 && obj.value("secondsLeft").toInt() <= 30);
    // Two members, the code and the seconds, so neither the key nor the record's other fields come
    // along.
    QCOMPARE(obj.size(), 2);

    const Result none = m.run({"otp", "wiki"});
    QCOMPARE(none.code, 1);
    QVERIFY2(none.errText().contains(QStringLiteral("“Wiki”没有两步验证")), none.err.constData());

    // The key never leaves in clear unless asked for by name.
    for (const QStringList& args : {QStringList {"list"}, QStringList {"list", "--json"}, QStringList {"show", "github"},
                                    QStringList {"show", "github", "--json"}}) {
        // Two searches, since the key could appear alone or inside its whole address.
        const Result r = RUN_OK(m, args);
        QCOMPARE(r.code, 0);
        QVERIFY2(!r.out.contains(key.toLatin1()) && !r.out.contains("otpauth"), r.out.constData());
    }
    QVERIFY(RUN_OK(m, {"show", "github"}).outText().contains(QStringLiteral("\n两步验证：••••••••\n")));
    // A record without a key gets no masked line, so a mask tells the user that something is
    // really there.
    QVERIFY(!RUN_OK(m, {"show", "wiki"}).outText().contains(QStringLiteral("两步验证")));
    QVERIFY(RUN_OK(m, {"show", "github", "--json"}).outText().contains(QStringLiteral("\"hasOtp\":true")));
    // Asking for the field by name returns the stored address unchanged, which is what another
    // authenticator would need.
    QCOMPARE(RUN_OK(m, {"show", "github", "--field", "otp"}).lines(), QStringList {withCode.otp});
    // Not a text option: a key typed on the command line would stay in the shell's history.
    QCOMPARE(m.run({"edit", "github", "--otp", key}).code, 2);

    QCOMPARE(RUN_OK(m, {"edit", "github", "--notes", "n"}).code, 0);
    const QList<VaultRecord> stored = VaultCrypto::open(VaultEnvelope::fromJson(storedEnvelope().toUtf8()), password);
    // The edit touched the notes alone. The key is compared in the stored vault itself, not in
    // what show prints.
    QCOMPARE(stored.at(0).otp, withCode.otp);
    QCOMPARE(stored.at(0).notes, QStringLiteral("n"));
}

// Runs on a QCoreApplication, so no display is needed; it still provides the event loop on which
// the gist server answers.
QTEST_GUILESS_MAIN(TestCliCommands)
#include "test_cli_commands.moc"
