/*
 * Forks and execs an X server, reads the display number it reports over a pipe, and keeps that as
 * the name clients connect to. The destructor ends and reaps the child by the pid start() stored,
 * also when start() failed after the fork.
 */
#include "XvfbServer.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

bool XvfbServer::start()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    m_pid = ::fork();
    if (m_pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (m_pid == 0) {
        ::close(fds[0]);
        // Its warnings about the socket folder are no test's business.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        const std::string fd = std::to_string(fds[1]);
        // The server picks a free display number and writes it to the pipe once it listens.
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-dpi", "96",
                 "-nolisten", "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p {fds[0], POLLIN, 0};
    // Each wait lasts up to 20 s. With the parent's write end closed, a child that exits early
    // gives end of file here, so a missing Xvfb does not cost the full timeout.
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (number.empty())
        return false;
    m_display = ":" + number;
    return true;
}

XvfbServer::~XvfbServer()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; without the retry the child could stay a zombie.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}
