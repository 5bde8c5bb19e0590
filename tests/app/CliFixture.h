#pragma once

// What the command tests share: a machine (private home folders) that runs the real
// program on a pipe or on a terminal, and the loopback gist service it talks to.

#include "GistServer.h"
#include "StorageConfig.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline const QString kToken = QStringLiteral("ghp_cli_token");
inline const QByteArray kMaster = "correct horse ⚡ battery";

struct Result {
    int code = -1;
    QByteArray out;
    QByteArray err;
    QString outText() const { return QString::fromUtf8(out); }
    QString errText() const { return QString::fromUtf8(err); }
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
    QString configFile() const { return m_home.filePath(QStringLiteral("config/Kestrune/config.json")); }
    QString dataDir() const { return m_home.filePath(QStringLiteral("data")); }

    void configure(const StorageConfig& cfg) const
    {
        QDir().mkpath(QFileInfo(configFile()).path());
        QFile f(configFile());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(cfg.toJson()).toJson(QJsonDocument::Compact));
        f.close();
        QVERIFY(::chmod(QFile::encodeName(configFile()).constData(), 0600) == 0);
    }

    // Every file under the data folder with its content's hash.
    QMap<QString, QByteArray> dataSnapshot() const
    {
        QMap<QString, QByteArray> out;
        QDirIterator it(dataDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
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
        proc.setProcessEnvironment(environment());
        proc.start(qEnvironmentVariable("KR_BINARY"), args);
        if (!proc.waitForStarted())
            return;
        proc.write(input);
        proc.closeWriteChannel();
    }

    // Runs the program; `input` is its whole standard input (not a terminal).
    Result run(const QStringList& args, const QByteArray& input = kMaster + '\n') const
    {
        QProcess proc;
        QSignalSpy finished(&proc, &QProcess::finished);
        start(proc, args, input);
        Result r;
        if (proc.state() == QProcess::NotRunning)
            return r;
        // The loopback server answers from this thread, so wait with the event loop running.
        if (!finished.wait(240000)) {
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
        std::vector<char*> cargv, cenv;
        for (QByteArray& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (QByteArray& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);

        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        Result r;
        if (pid < 0)
            return r;
        if (pid == 0) {
            execve(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        QByteArray shown;
        qsizetype next = 0;
        int status = 0;
        QElapsedTimer t;
        t.start();
        bool ended = false;
        while (t.elapsed() < 240000) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                shown.append(buf, n);
            if (next < answers.size() && QString::fromUtf8(shown).trimmed().endsWith(answers[next].first.trimmed())) {
                // The program turns echo off before it reads: wait until it asks.
                QTest::qWait(150);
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
    QTemporaryDir m_home;
};

// A run on a pseudo-terminal: standard input, output and error are the terminal.
struct TerminalRun {
    int code = -1;
    QByteArray transcript; // everything the terminal showed
};

// Runs the program on a terminal of its own; each time the terminal shows the next
// prompt of `dialogue`, its answer is typed with a line end.
inline TerminalRun runOnTerminal(const Machine& m, const QStringList& args, const QList<QPair<QByteArray, QByteArray>>& dialogue)
{
    // Everything exec needs is made before the fork.
    const QByteArray program = qgetenv("KR_BINARY");
    QList<QByteArray> argStore {program};
    for (const QString& a : args)
        argStore << a.toUtf8();
    QList<QByteArray> envStore;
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
    if (pid < 0)
        return r;
    if (pid == 0) {
        ::execve(program.constData(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    int step = 0;
    qsizetype seenUpTo = 0;
    int status = 0;
    bool exited = false;
    QElapsedTimer clock;
    clock.start();
    while (!exited && clock.elapsed() < 240000) {
        QTest::qWait(20); // the loopback server answers from this thread
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(master, buf, sizeof buf)) > 0)
            r.transcript.append(buf, n);
        if (step < dialogue.size()) {
            const qsizetype at = r.transcript.indexOf(dialogue[step].first, seenUpTo);
            if (at >= 0) {
                const QByteArray answer = dialogue[step].second + '\n';
                if (::write(master, answer.constData(), size_t(answer.size())) != answer.size())
                    break;
                seenUpTo = at + dialogue[step].first.size();
                ++step;
            }
        }
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return r;
}

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

inline QStringList titlesOf(const Result& listJson)
{
    QStringList titles;
    for (const QJsonValue& v : QJsonDocument::fromJson(listJson.out).array())
        titles << v.toObject().value(QStringLiteral("title")).toString();
    titles.sort();
    return titles;
}

#define RUN_OK(machine, ...)                                                                     \
    [&] {                                                                                        \
        const Result r_ = (machine).run(__VA_ARGS__);                                            \
        if (r_.code != 0)                                                                        \
            qWarning().noquote() << "exit" << r_.code << "stderr:" << r_.errText();              \
        return r_;                                                                               \
    }()

// The loopback gist service the machines share, made afresh for each test function.
class CliServer {
protected:
    // Once a program: the program under test is there.
    static void checkProgram()
    {
        QVERIFY2(QFileInfo(qEnvironmentVariable("KR_BINARY")).isExecutable(), "KR_BINARY names no program");
    }
    // Before each test function: a service with no gists and no requests yet.
    void startServer()
    {
        m_server = std::make_unique<GistServer>(GistServer::Mode::GitHub);
        m_server->setToken(kToken);
        QVERIFY(m_server->start());
    }
    StorageConfig githubConfig() const
    {
        StorageConfig cfg;
        cfg.provider = QStringLiteral("github");
        cfg.github.api = m_server->baseUrl();
        cfg.github.token = kToken;
        return cfg;
    }
    // The one vault gist's file content at the server, or "" when there is none.
    QString storedEnvelope() const
    {
        for (const auto& g : m_server->gists()) {
            for (const QString& content : g.files)
                return content;
        }
        return QString();
    }

    std::unique_ptr<GistServer> m_server;
};
