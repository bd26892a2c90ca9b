#pragma once
// Thin RAII wrappers over POSIX descriptors, used wherever Quillfern creates or reads files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace quillfern::platform {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and reports a close failure (which can mean lost writes on some file systems).
    std::error_code close();

private:
    int fd_ = -1;
};

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC for writing. Fails with EEXIST
// (errc::file_exists) when anything, including a dangling symlink, is already at the path.
UniqueFd createExclusive(const std::filesystem::path& path, std::error_code& ec, unsigned mode = 0644);
// Opens an existing file read-only with O_CLOEXEC (following symlinks, as users' files may be links).
UniqueFd openForReading(const std::filesystem::path& path, std::error_code& ec);

// Reads until `size` bytes arrived or end of file; returns the number read. Retries EINTR.
std::size_t readFully(int fd, void* buffer, std::size_t size, std::error_code& ec);
// Positional variant of readFully.
std::size_t preadFully(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::error_code& ec);
// Writes all `size` bytes or fails. Retries EINTR and short writes.
bool writeFully(int fd, const void* buffer, std::size_t size, std::error_code& ec);

// Moves the regular file `from` to `to`, never replacing anything already at `to` (file_exists
// then). Within one file system it is one rename. Across file systems the bytes are copied to a new
// file with a temporary name beside `to`, flushed to disk, renamed into place on the destination's
// file system, and only then is `from` removed; a failure removes the copy and leaves `from` alone.
std::error_code moveFileWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace quillfern::platform
