// Preloaded (LD_PRELOAD) into the program under test: when the program exits, copies
// /proc/self/maps to the file named by KR_MAPS_OUT, so a test sees every library the
// process had mapped by its end, those opened at run time included. A process may read
// its own maps even when it has made itself undumpable, which the program does.
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((destructor)) void copyMapsAtExit()
{
    const char* out = std::getenv("KR_MAPS_OUT");
    if (!out || !*out)
        return;
    const int in = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    const int to = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in >= 0 && to >= 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(in, buffer, sizeof buffer)) > 0) {
            if (::write(to, buffer, size_t(n)) != n)
                break;
        }
    }
    if (in >= 0)
        ::close(in);
    if (to >= 0)
        ::close(to);
}

} // namespace
