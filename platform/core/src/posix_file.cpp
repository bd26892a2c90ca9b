#include "quillfern/platform/posix_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillfern::platform {

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::error_code UniqueFd::close()
{
    if (fd_ < 0)
        return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR)
        return {errno, std::generic_category()};
    return {};
}

UniqueFd createExclusive(const std::filesystem::path& path, std::error_code& ec, unsigned mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    ec.clear();
    return UniqueFd(fd);
}

UniqueFd openForReading(const std::filesystem::path& path, std::error_code& ec)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    ec.clear();
    return UniqueFd(fd);
}

std::size_t readFully(int fd, void* buffer, std::size_t size, std::error_code& ec)
{
    ec.clear();
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec.assign(errno, std::generic_category());
            break;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t preadFully(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::error_code& ec)
{
    ec.clear();
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec.assign(errno, std::generic_category());
            break;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool writeFully(int fd, const void* buffer, std::size_t size, std::error_code& ec)
{
    ec.clear();
    auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, in + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec.assign(errno, std::generic_category());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace quillfern::platform
