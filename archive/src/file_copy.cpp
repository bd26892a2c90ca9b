/*
 * Copies a file chunk by chunk at the descriptors' current positions, inside the kernel where
 * possible and through a buffer otherwise, and asks for each chunk to be written out early.
 * position_ follows the output offset across both ways of copying. The flush helpers then wait for
 * the data to reach the disk, either directly or on a second thread.
 */
#include "file_copy.h"

#include "quillfern/archive/manifest.h"
#include "quillfern/platform/posix_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillfern::detail {

ChunkCopier::ChunkCopier(int output) : output_(output)
{
    const off_t at = ::lseek(output, 0, SEEK_CUR);
    // lseek gives -1 on a descriptor that cannot seek; counting then starts at 0.
    position_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

std::size_t ChunkCopier::copy(int source, std::size_t want, std::error_code& ec)
{
    ec.clear();
    want = std::min(want, kKestrumChunkSize);
    const std::uint64_t start = position_;
    std::size_t done = inKernel_ ? copyInKernel(source, want, ec) : 0;
    // If the kernel copy gives up partway, say after 1 MiB of 4, the buffer copies from the
    // remaining 3 MiB.
    if (!inKernel_ && !ec)
        done += copyThroughBuffer(source, want - done, ec);
    if (done > 0)
        startWriteOut(start, done);
    // May be above zero even with ec set, when an error follows a partial copy.
    return done;
}

std::size_t ChunkCopier::copyInKernel(int source, std::size_t want, std::error_code& ec)
{
    std::size_t done = 0;
    while (done < want) {
        const ssize_t n = ::copy_file_range(source, nullptr, output_, nullptr, want - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            position_ += static_cast<std::uint64_t>(n);
            continue;
        }
        // Zero means the source has no more bytes, which is not an error.
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        // Not possible between these two descriptors: copy through the buffer from here on. The
        // positions of both descriptors are still where the last successful call left them.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF
            || errno == ETXTBSY) {
            // Stays off for later calls too, so the refused call is not tried again for each
            // chunk.
            inKernel_ = false;
            break;
        }
        ec.assign(errno, std::generic_category());
        break;
    }
    return done;
}

std::size_t ChunkCopier::copyThroughBuffer(int source, std::size_t want, std::error_code& ec)
{
    if (want == 0)
        return 0;
    if (!buffer_)
        buffer_.reset(new std::uint8_t[kKestrumChunkSize]);
    const std::size_t got = platform::readFully(source, buffer_.get(), want, ec);
    if (ec || got == 0)
        return 0;
    if (!platform::writeFully(output_, buffer_.get(), got, ec))
        return 0;
    position_ += got;
    return got;
}

void ChunkCopier::startWriteOut(std::uint64_t offset, std::size_t length) const
{
    // Only a hint to begin writing now; the flush at the end reports any error.
    (void)::sync_file_range(output_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::error_code flushToDisk(int fd)
{
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR)
            return {errno, std::generic_category()};
    }
    return {};
}

BackgroundFlush::~BackgroundFlush() { (void)finish(); }

void BackgroundFlush::start()
{
    if (thread_.joinable())
        return;
    try {
        thread_ = std::thread([this] { error_ = flushToDisk(fd_); });
    } catch (const std::system_error&) {
        // Only the final flush, then.
    }
}

std::error_code BackgroundFlush::finish()
{
    if (thread_.joinable())
        thread_.join();
    // Read only after the join, because the thread writes error_.
    return error_;
}

} // namespace quillfern::detail
