/*
 * Bounds-checked reads at any offset of a memory block or a regular file, where a read gives the
 * whole range or false. The file source takes the size once, when it opens, and keeps a window of
 * bytes already read, so that small reads close together share one disk read.
 */
#include "quillfern/livephoto/metadata_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstring>

namespace quillfern {

bool MetadataMemorySource::read(std::uint64_t offset, void* buffer, std::size_t length)
{
    // Subtracting after the first test cannot wrap around, while offset + length could.
    if (offset > size_ || size_ - offset < length)
        return false;
    if (length != 0)
        std::memcpy(buffer, data_ + offset, length);
    return true;
}

MetadataFileSource::MetadataFileSource(const std::filesystem::path& path, std::error_code& ec)
{
    // Non-blocking, so that a named pipe given as a photo or movie cannot stall the open; such a file is
    // refused below, and the flag means nothing for regular files.
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd_) {
        ec = std::error_code(errno, std::generic_category());
        return;
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        // errno is saved before the reset, which may change it by closing the descriptor.
        ec = std::error_code(errno, std::generic_category());
        fd_.reset();
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
        fd_.reset();
        return;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

bool MetadataFileSource::read(std::uint64_t offset, void* buffer, std::size_t length)
{
    if (!fd_ || offset > size_ || size_ - offset < length)
        return false;
    if (length == 0)
        return true;
    std::error_code ec;
    // More than the window is meant to hold, so it goes straight to the caller's buffer and leaves
    // the window as it is.
    if (length > kWindowSize)
        return platform::preadFully(fd_.get(), buffer, length, offset, ec) == length && !ec;
    if (offset < windowStart_ || offset - windowStart_ + length > window_.size()) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, size_ - offset));
        window_.resize(want);
        const std::size_t got = platform::preadFully(fd_.get(), window_.data(), want, offset, ec);
        // A failed read empties the window, so old bytes cannot serve a later call. A file that
        // has shrunk gives a short window, and false below if the range is not covered.
        window_.resize(ec ? 0 : got);
        windowStart_ = offset;
        if (window_.size() < length)
            return false;
    }
    std::memcpy(buffer, window_.data() + (offset - windowStart_), length);
    return true;
}

} // namespace quillfern
