#include "PanelLauncher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits.h>
#include <unistd.h>

namespace {

constexpr const char* kPanelName = "kestrune-panel";

// The folder of this program's file, symbolic links resolved; empty when unknown.
std::string selfDirectory()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    const std::string self(path, size_t(n));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

} // namespace

std::vector<std::string> panelCandidates(const std::string& selfDir)
{
    if (selfDir.empty())
        return {};
    return {selfDir + "/" KR_PANEL_FROM_BINDIR, selfDir + "/" + kPanelName};
}

int execPanel(char** argv)
{
    const std::vector<std::string> candidates = panelCandidates(selfDirectory());
    int lastError = ENOENT;
    for (const std::string& path : candidates) {
        ::execv(path.c_str(), argv);
        // Only a missing file sends us on to the next place; anything else is the answer.
        lastError = errno;
        if (lastError != ENOENT && lastError != ENOTDIR)
            break;
    }
    const std::string where = candidates.empty() ? std::string(kPanelName) : candidates.front();
    std::fprintf(stderr, "kestrune：无法启动托盘面板 %s：%s\n", where.c_str(), std::strerror(lastError));
    return 1;
}
