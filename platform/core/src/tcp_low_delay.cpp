#include "quillfern/platform/tcp_low_delay.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace quillfern::platform {

int enableLowDelayOnTcpSockets()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    const int own = ::dirfd(dir);
    int changed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        // A descriptor may close (and its number be reused) while this runs: every step below only
        // reads, or sets an option that is harmless on any TCP socket.
        struct stat info {};
        if (::fstat(int(fd), &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(int(fd), SOL_SOCKET, SO_PROTOCOL, &value, &length) != 0 || value != IPPROTO_TCP)
            continue;
        length = sizeof value;
        if (::getsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0 || value != 0)
            continue;
        const int on = 1;
        if (::setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
            ++changed;
    }
    ::closedir(dir);
    return changed;
}

} // namespace quillfern::platform
