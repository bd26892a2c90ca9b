/*
 * Reads an output file back while it is still being written and hashes it range by range. The
 * writer reports progress through advance(); readLoop() waits for enough reported bytes and fills
 * the slots in ring order, and hashLoop() empties them in the same order. A slot's full flag,
 * changed under mutex_, decides which thread may touch the rest of the slot, so reading and
 * hashing run outside the lock. finish() marks the input as complete and joins both threads before
 * it looks at error_ and result_, or does the same work itself when no threads are running.
 */
#include "copy_verifier.h"

#include "quillfern/archive/error.h"
#include "quillfern/platform/posix_file.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace quillfern::detail {

CopyVerifier::CopyVerifier(int fd, fs::path path, std::uint64_t start, std::vector<std::uint64_t> lengths,
                           const platform::CancellationToken& cancel)
    : fd_(fd), path_(std::move(path)), start_(start), lengths_(std::move(lengths)), cancel_(cancel), slots_(kSlots)
{
    for (std::uint64_t length : lengths_) {
        total_ += length;
        // Running totals relative to start_: lengths 5, 0, 3 give ends 5, 5, 8.
        ends_.push_back(total_);
    }
    for (auto& slot : slots_)
        slot.data.reset(new std::uint8_t[kSlotSize]);
    result_.digests.resize(lengths_.size());
    result_.hashed.resize(lengths_.size());
    // Empty ranges at the front are closed here because hash() only runs when bytes arrive. This
    // must precede the thread start, after which the hashing side owns these fields.
    closeFilledRanges();
    try {
        reader_ = std::thread([this] { readLoop(); });
        hasher_thread_ = std::thread([this] { hashLoop(); });
    } catch (const std::system_error&) {
        // Nothing has been read yet: finish() does all the work.
        stopThreads();
        std::lock_guard guard(mutex_);
        stop_ = false;
    }
}

CopyVerifier::~CopyVerifier() { stopThreads(); }

void CopyVerifier::stopThreads()
{
    // Atomic and set outside the lock because readAt() checks it without holding mutex_; stop_ is
    // what wakes a thread waiting on changed_.
    stopping_ = true;
    {
        std::lock_guard guard(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (reader_.joinable())
        reader_.join();
    if (hasher_thread_.joinable())
        hasher_thread_.join();
    stopping_ = false;
}

void CopyVerifier::advance(std::uint64_t bytes)
{
    {
        std::lock_guard guard(mutex_);
        written_ = bytes;
    }
    changed_.notify_all();
}

std::size_t CopyVerifier::nextReadSize(std::uint64_t position, std::uint64_t target) const
{
    // The first end strictly above position, so a position on a boundary counts to the next
    // non-empty range: with ends 5, 5, 8, position 5 finds 8. Needs position below total_,
    // otherwise there is no element to dereference.
    const auto rangeEnd = *std::upper_bound(ends_.begin(), ends_.end(), position);
    // Stopping at the range end means hash() never receives bytes of two ranges in one call.
    return static_cast<std::size_t>(std::min<std::uint64_t>({kSlotSize, target - position, rangeEnd - position}));
}

std::size_t CopyVerifier::readAt(std::uint64_t position, std::size_t size, std::uint8_t* into)
{
    if (cancel_.isCancelled() || stopping_)
        throw QuillfernError::operationCancelled();
    std::error_code ec;
    const std::size_t got = platform::preadFully(fd_, into, size, start_ + position, ec);
    if (ec)
        throw fs::filesystem_error("Cannot read the file", path_, ec);
    if (got == 0)
        throw QuillfernError::resourceLengthMismatch("The file ended with " + std::to_string(total_ - position)
                                                     + " bytes left to hash.");
    return got;
}

void CopyVerifier::hash(const std::uint8_t* data, std::size_t size)
{
    hasher_.update(data, size);
    inRange_ += size;
    result_.hashed[range_] = inRange_;
    closeFilledRanges();
}

void CopyVerifier::closeFilledRanges()
{
    // A loop, since empty ranges may follow the one just filled; each gets the digest of no bytes.
    while (range_ < lengths_.size() && inRange_ == lengths_[range_]) {
        result_.digests[range_] = sha256Hex(hasher_.finalize());
        result_.hashed[range_] = inRange_;
        // A finalized hasher must not be fed again, so the next range starts with a new one.
        hasher_ = Sha256Hasher();
        ++range_;
        inRange_ = 0;
    }
}

void CopyVerifier::readLoop()
{
    std::uint64_t position = 0;
    for (std::size_t i = 0;; i = (i + 1) % slots_.size()) {
        Slot& slot = slots_[i];
        std::uint64_t target = 0;
        bool end = false;
        {
            std::unique_lock lock(mutex_);
            // Reads go in whole buffers while the copy is running.
            changed_.wait(lock, [&] {
                const std::uint64_t ready = std::min(written_, total_);
                // With 1.5 MiB of 4 MiB written, the first slot is filled and the next waits until
                // 2 MiB are reported, or until finish() allows a shorter read.
                return stop_
                    || (!slot.full
                        && (finished_ || ready >= position + kSlotSize || (ready == total_ && ready > position)));
            });
            if (stop_)
                return;
            target = std::min(written_, total_);
            end = finished_ && position >= target;
        }
        // A slot that is not full belongs to this side; the hashing side looks at it once it is.
        slot.end = end;
        slot.size = 0;
        if (!end) {
            try {
                slot.size = readAt(position, nextReadSize(position, target), slot.data.get());
            } catch (...) {
                // An exception leaving the thread would end the program, so it is kept for
                // finish(). The slot is still handed over, marked as the end, or hashLoop() would
                // wait forever.
                error_ = std::current_exception();
                slot.end = true;
            }
        }
        {
            std::lock_guard guard(mutex_);
            slot.full = true;
        }
        changed_.notify_all();
        if (slot.end)
            return;
        // Advances by what was really read, so a short read is continued in the next slot.
        position += slot.size;
    }
}

void CopyVerifier::hashLoop()
{
    for (std::size_t i = 0;; i = (i + 1) % slots_.size()) {
        Slot& slot = slots_[i];
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || slot.full; });
            if (stop_)
                return;
        }
        if (slot.end)
            return;
        hash(slot.data.get(), slot.size);
        {
            std::lock_guard guard(mutex_);
            slot.full = false;
        }
        changed_.notify_all();
    }
}

CopyVerifier::Result CopyVerifier::finish()
{
    {
        std::lock_guard guard(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
    // A failed thread start joins reader_ again in the constructor, so joinable here means both
    // threads were started.
    if (reader_.joinable()) {
        // The hashing side ends at the end the reading side hands out.
        hasher_thread_.join();
        reader_.join();
    } else {
        std::uint64_t target = 0;
        {
            std::lock_guard guard(mutex_);
            target = std::min(written_, total_);
        }
        for (std::uint64_t position = 0; position < target;) {
            const std::size_t got = readAt(position, nextReadSize(position, target), slots_[0].data.get());
            hash(slots_[0].data.get(), got);
            position += got;
        }
    }
    if (error_)
        std::rethrow_exception(error_);
    return result_;
}

} // namespace quillfern::detail
