#pragma once
// Verifying a copy while it is made (not part of the public interface).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillfern/archive/sha256.h"
#include "quillfern/platform/cancellation.h"

namespace quillfern::detail {

// Hashes ranges of an output file that lie back to back from `start` (one digest per range, as a
// verification of the file does), reading them back from the file through a descriptor of its own
// as soon as the writer reports them written: one helper thread reads into a small ring of buffers
// and another hashes them, so that the hashing keeps up with the copy. finish() waits for the rest
// and returns the digests. Nothing is read past what was reported written, nor past the ranges.
// When no thread can be started, finish() reads and hashes everything itself.
class CopyVerifier {
public:
    CopyVerifier(int fd, std::filesystem::path path, std::uint64_t start, std::vector<std::uint64_t> lengths,
                 const platform::CancellationToken& cancel);
    ~CopyVerifier(); // stops the helper threads and waits for them
    CopyVerifier(const CopyVerifier&) = delete;
    CopyVerifier& operator=(const CopyVerifier&) = delete;

    // `bytes` from `start` on are now in the file.
    void advance(std::uint64_t bytes);

    struct Result {
        std::vector<std::string> digests;  // empty text for a range the file did not fill
        std::vector<std::uint64_t> hashed; // bytes hashed of each range
    };
    // Called after the last advance(): hashes what is left and returns the digests. Throws the error
    // of a failed read, or operationCancelled when `cancel` was cancelled before a read.
    Result finish();

private:
    // Four buffers of 1 MiB.
    static constexpr std::size_t kSlotSize = 1024 * 1024;
    static constexpr std::size_t kSlots = 4;

    struct Slot {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
        bool full = false; // filled by the reading side, not yet hashed
        bool end = false;  // nothing follows
    };

    // The next read from `position`: at most one buffer, up to `target` and the end of its range.
    std::size_t nextReadSize(std::uint64_t position, std::uint64_t target) const;
    std::size_t readAt(std::uint64_t position, std::size_t size, std::uint8_t* into); // throws
    void hash(const std::uint8_t* data, std::size_t size);
    void closeFilledRanges();
    void readLoop();
    void hashLoop();
    void stopThreads();

    const int fd_;
    const std::filesystem::path path_;
    const std::uint64_t start_;
    const std::vector<std::uint64_t> lengths_;
    std::vector<std::uint64_t> ends_; // end of each range, from `start` on
    std::uint64_t total_ = 0;
    platform::CancellationToken cancel_;
    std::vector<Slot> slots_;

    // Hashing side.
    Result result_;
    std::size_t range_ = 0;     // the range being hashed
    std::uint64_t inRange_ = 0; // bytes hashed of it
    Sha256Hasher hasher_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0; // guarded by mutex_
    bool finished_ = false;     // guarded by mutex_
    bool stop_ = false;         // guarded by mutex_
    std::atomic<bool> stopping_ = false;
    std::exception_ptr error_; // set by the reading side before it hands out the end
    std::thread reader_;
    std::thread hasher_thread_;
};

} // namespace quillfern::detail
