#pragma once

#include <string>
#include <sys/types.h>

// A private X server (Xvfb) for tests that need a real one: key grabs, input focus, XTest.
// Started before any Qt application exists, so it uses no Qt.
class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer();

    // Starts the server and waits until it takes connections; false when Xvfb is missing
    // or does not come up.
    bool start();
    // ":N", once started.
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};
