#include "TerminalInput.h"

#include "Errors.h"

#include <QByteArray>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's settings while echo is off, put back if the user interrupts.
struct termios g_saved;
volatile sig_atomic_t g_echoOff = 0;

void restoreEchoAndDie(int sig)
{
    if (g_echoOff)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

std::optional<QByteArray> readRawLine(FILE* in)
{
    char* line = nullptr;
    size_t capacity = 0;
    const ssize_t n = getline(&line, &capacity, in);
    if (n < 0) {
        std::free(line);
        return std::nullopt;
    }
    QByteArray bytes(line, n);
    // The buffer may have held a secret.
    explicit_bzero(line, capacity);
    std::free(line);
    return bytes;
}

} // namespace

QString chompLine(const QByteArray& raw)
{
    QByteArray line = raw;
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

TerminalInput::TerminalInput() : m_terminal(isatty(STDIN_FILENO) == 1) {}

std::optional<QString> TerminalInput::nextLine()
{
    const auto raw = readRawLine(stdin);
    if (!raw)
        return std::nullopt;
    return chompLine(*raw);
}

std::optional<QString> TerminalInput::ask(const QString& prompt)
{
    if (!m_terminal)
        return nextLine();

    struct termios quiet;
    bool echoOff = false;
    constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    void (*previous[3])(int) = {SIG_DFL, SIG_DFL, SIG_DFL};
    bool handlersSet = false;
    if (tcgetattr(STDIN_FILENO, &g_saved) == 0) {
        quiet = g_saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        for (int i = 0; i < 3; ++i)
            previous[i] = signal(kSignals[i], restoreEchoAndDie);
        handlersSet = true;
        g_echoOff = 1;
        echoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (!echoOff)
            g_echoOff = 0;
    }
    // The prompt only once echo is off: switching it off drops what was typed so far, so
    // an answer typed as soon as the prompt shows would be lost and the read would wait.
    const QByteArray p = prompt.toUtf8();
    std::fwrite(p.constData(), 1, size_t(p.size()), stderr);
    std::fflush(stderr);
    const auto line = nextLine();
    if (echoOff) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
        g_echoOff = 0;
    }
    if (handlersSet) {
        for (int i = 0; i < 3; ++i)
            signal(kSignals[i], previous[i]);
    }
    if (!line) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    return line;
}

std::optional<QString> TerminalInput::askVisible(const QString& prompt)
{
    const QByteArray p = prompt.toUtf8();
    std::fwrite(p.constData(), 1, size_t(p.size()), stderr);
    std::fflush(stderr);
    return nextLine();
}

QString readPasswordFile(const QString& path)
{
    const QByteArray native = path.toLocal8Bit();
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw AppError(QStringLiteral("无法读取密码文件：%1").arg(path));
    // The file that was opened is the one judged, not whatever the name points at later.
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                    (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    if (!ok) {
        ::close(fd);
        throw AppError(QStringLiteral("密码文件必须是当前用户的普通文件，权限 600：%1").arg(path));
    }
    FILE* in = fdopen(fd, "r");
    if (!in) {
        ::close(fd);
        throw AppError(QStringLiteral("无法读取密码文件：%1").arg(path));
    }
    const auto raw = readRawLine(in);
    std::fclose(in);
    return raw ? chompLine(*raw) : QString();
}
