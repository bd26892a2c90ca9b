#pragma once
// Copying bytes into a file that is being written, and making it durable (not part of the public
// interface). Shared by the writer, the splitter and extraction.
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// Makes a file durable while it is still being written. Every `every` bytes reported written, a
// helper thread flushes the file (unless a flush is still running), so the disk makes the bytes
// durable while later ones are copied and the final flushToDisk() waits for the last of them only.
// The kernel reports a failed write-back to one flush of the file only: the first error a flush
// met is kept and returned by finish(), so it cannot be lost to the final flush.
class FlushBehind {
public:
    // `fd` must stay open until finish() or the destructor. Without a helper thread (none could be
    // started) nothing is flushed early.
    FlushBehind(int fd, std::uint64_t every);
    ~FlushBehind(); // as finish()
    FlushBehind(const FlushBehind&) = delete;
    FlushBehind& operator=(const FlushBehind&) = delete;

    // `bytes` have been written so far.
    void written(std::uint64_t bytes);
    // Waits for the flush asked for last, and returns the first error of any flush.
    std::error_code finish();

private:
    void run();

    const int fd_;
    const std::uint64_t every_;
    std::uint64_t next_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false; // guarded by mutex_
    bool stop_ = false;      // guarded by mutex_
    std::error_code error_;  // guarded by mutex_
    std::thread thread_;
};

} // namespace quillfern::detail
