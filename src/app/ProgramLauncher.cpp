#include "ProgramLauncher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits.h>
#include <unistd.h>

namespace {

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

std::vector<std::string> programCandidates(const std::string& selfDir, const char* name)
{
    if (selfDir.empty())
        return {};
    return {selfDir + "/" KR_LIBEXEC_FROM_BINDIR "/" + name, selfDir + "/" + name};
}

int execProgram(const char* name, const char* what, char** argv)
{
    const std::vector<std::string> candidates = programCandidates(selfDirectory(), name);
    int lastError = ENOENT;
    for (const std::string& path : candidates) {
        ::execv(path.c_str(), argv);
        // Only a missing file sends us on to the next place; anything else is the answer.
        lastError = errno;
        if (lastError != ENOENT && lastError != ENOTDIR)
            break;
    }
    const std::string where = candidates.empty() ? std::string(name) : candidates.front();
    std::fprintf(stderr, "kestrune：无法启动%s %s：%s\n", what, where.c_str(), std::strerror(lastError));
    return 1;
}
