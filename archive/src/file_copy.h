#pragma once
// Copying bytes into a file that is being written, and making it durable (not part of the public
// interface). Shared by the writer, the splitter and extraction.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

namespace quillfern::detail {

// Copies from the current position of a source descriptor to the current position of the output,
// one chunk per call. The copy runs inside the kernel (copy_file_range) and falls back to a buffer of
// one chunk where that is not possible (another file system, a source that is no regular file).
// Each chunk written is handed to the disk at once (sync_file_range, write-out only), so the final
// flushToDisk() waits for the last chunk rather than for the whole file.
class ChunkCopier {
public:
    // `output` must stay open for the copier's life; its current position is where the copy goes.
    explicit ChunkCopier(int output);
    ChunkCopier(const ChunkCopier&) = delete;
    ChunkCopier& operator=(const ChunkCopier&) = delete;

    // Copies up to `want` bytes (at most one chunk of 4 MiB) from `source` and returns how many were
    // copied: fewer only when the source ended, 0 when it had nothing left. A read or write error
    // sets `ec`; bytes copied before it are counted in the result.
    std::size_t copy(int source, std::size_t want, std::error_code& ec);

private:
    std::size_t copyInKernel(int source, std::size_t want, std::error_code& ec);
    std::size_t copyThroughBuffer(int source, std::size_t want, std::error_code& ec);
    void startWriteOut(std::uint64_t offset, std::size_t length) const;

    int output_;
    std::uint64_t position_ = 0; // of the output
    bool inKernel_ = true;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

// Makes the written data of `fd` (and the size it needs to be read back) durable: fdatasync.
std::error_code flushToDisk(int fd);

// Flushes a file on a helper thread while the caller goes on: the writer starts it once the copy has
// ended, while the last bytes are still being hashed, so the final flushToDisk() has little left to
// do. The kernel reports a failed write-back to one flush of the file only: finish() returns the
// error this flush met, so that it cannot be lost to the final flush.
class BackgroundFlush {
public:
    // `fd` must stay open until finish() or the destructor.
    explicit BackgroundFlush(int fd) : fd_(fd) {}
    ~BackgroundFlush(); // waits for the flush
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    // Starts the flush (once). When no thread can be started, nothing is flushed early.
    void start();
    // Waits for the flush and returns its error.
    std::error_code finish();

private:
    const int fd_;
    std::error_code error_; // written by the helper thread until it is joined
    std::thread thread_;
};

} // namespace quillfern::detail
