/*
 * Wraps descriptors and the read and write loops around them, and builds on these a file move that
 * never replaces its destination. Functions here report failure through std::error_code, filled
 * from errno in the generic category. A move first tries a rename; only when the two paths lie on
 * different file systems does it copy through a temporary file beside the destination. That copy
 * goes through a fixed order: write, flush, close, rename into place, remove the source.
 */
#include "quillfern/platform/posix_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
    // Forgotten even when the close fails: Linux has released the number by then, and closing it
    // again could hit a file another thread has just opened. EINTR counts as success for the same
    // reason.
    fd_ = -1;
    if (rc != 0 && errno != EINTR)
        return {errno, std::generic_category()};
    return {};
}

UniqueFd createExclusive(const std::filesystem::path& path, std::error_code& ec, unsigned mode)
{
    // The process umask can still take permission bits away from the mode.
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
        // End of file is no error: the caller sees a count below size with ec clear. After a read
        // error the count still covers the bytes that arrived before it.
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
        // The offset advances with what has arrived, and the descriptor's own position is neither
        // used nor moved.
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

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// Renames within one file system without replacing anything at `to`. Where the file system has no
// such rename, a hard link (which never replaces either) followed by removing `from`.
std::error_code renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    // EINVAL and ENOSYS mean that the file system or the kernel lacks this kind of rename.
    // Anything else is a real answer, such as EEXIST for a taken name or EXDEV, which
    // moveFileWithoutReplacing() acts on.
    if (errno != EINVAL && errno != ENOSYS)
        return lastError();
    if (::link(from.c_str(), to.c_str()) != 0)
        return lastError();
    ::unlink(from.c_str());
    return {};
}

std::error_code flushFolder(const std::filesystem::path& dir)
{
    // A rename changes the folder, not the file, so making it last through a crash takes a sync of
    // the folder itself.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return lastError();
    return {};
}

std::error_code copyAcross(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code ec;
    UniqueFd in = openForReading(from, ec);
    if (!in)
        return ec;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return lastError();
    if (!S_ISREG(st.st_mode))
        return std::make_error_code(std::errc::invalid_argument);
    // A bare file name has an empty parent path, which stands for the current folder.
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    std::filesystem::path partial;
    UniqueFd out;
    std::random_device random;
    // Only a name that is already taken leads to another try; other errors end the copy at once.
    // After 16 taken names ec still holds file_exists.
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", unsigned(random()));
        std::string name(".");
        // Cut to 200 bytes so that the whole name stays below the usual limit of 255: with two
        // dots, 8 hex digits and ".partial" it is at most 218.
        name += to.filename().string().substr(0, 200);
        name += '.';
        name += suffix;
        name += ".partial";
        partial = folder / name;
        out = createExclusive(partial, ec, st.st_mode & 0777);
        if (!out && ec != std::errc::file_exists)
            return ec;
    }
    if (!out)
        return ec;
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        const std::size_t got = readFully(in.get(), buffer.data(), buffer.size(), ec);
        if (!ec && got > 0)
            writeFully(out.get(), buffer.data(), got, ec);
        // A short count means end of file. A file of 2.5 MiB takes three rounds; one of exactly 2
        // MiB also takes three, the last reading nothing.
        if (ec || got < buffer.size())
            break;
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (!ec && ::fdatasync(out.get()) != 0)
        ec = lastError();
    // Closes in either case, but an earlier error is kept over one from the close.
    if (std::error_code closed = out.close(); !ec)
        ec = closed;
    // The partial file lies in the destination's folder, so this stays within one file system. It
    // fails with file_exists if something took the name during the copy.
    if (!ec)
        ec = renameWithoutReplacing(partial, to);
    if (ec) {
        ::unlink(partial.c_str());
        return ec;
    }
    // Comes before the source is removed, so that the new name is written out while the old file
    // still exists.
    flushFolder(folder);
    ::unlink(from.c_str());
    return {};
}

} // namespace

std::error_code moveFileWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code ec = renameWithoutReplacing(from, to);
    if (ec == std::errc::cross_device_link)
        return copyAcross(from, to);
    return ec;
}

} // namespace quillfern::platform
