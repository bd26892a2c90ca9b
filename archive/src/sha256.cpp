#include "quillfern/archive/sha256.h"

#include "quillfern/archive/error.h"
#include "quillfern/platform/display_form.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillfern {

Sha256Hasher::Sha256Hasher()
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        throw std::bad_alloc();
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("SHA-256 is not available");
    }
    ctx_ = ctx;
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept
{
    if (this != &other) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Sha256Hasher::update(const void* data, std::size_t size)
{
    if (size == 0)
        return;
    if (!ctx_ || EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

Sha256Digest Sha256Hasher::finalize()
{
    Sha256Digest digest{};
    unsigned int size = 0;
    if (!ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &size) != 1 || size != digest.size())
        throw std::runtime_error("SHA-256 finalization failed");
    return digest;
}

std::vector<std::string> hexByteStrings(const Sha256Digest& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(digest.size());
    for (std::uint8_t b : digest)
        out.push_back({digits[b >> 4], digits[b & 0x0f]});
    return out;
}

std::string sha256Hex(const Sha256Digest& digest)
{
    std::string text;
    text.reserve(64);
    for (const auto& part : hexByteStrings(digest))
        text += part;
    return text;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes)
{
    Sha256Hasher hasher;
    hasher.update(bytes);
    return sha256Hex(hasher.finalize());
}

void updateSHA256(Sha256Hasher& hasher, std::span<const std::uint8_t> bytes) { hasher.update(bytes); }

std::uint64_t regularFileSize(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw fs::filesystem_error("Cannot read the attributes of the file", path,
                                   std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode) || st.st_size < 0)
        throw QuillfernError::ioFailure("Expected a regular file at " + platform::displayLineUtf8(path.filename().string())
                                        + ".");
    return static_cast<std::uint64_t>(st.st_size);
}

void closeQuietly(platform::UniqueFd& fd) noexcept { (void)fd.close(); }

namespace {

struct ReadResult {
    std::size_t got = 0;
    std::error_code ec;
};

// Reads a file range in order on a helper thread into a small ring of buffers, so that the caller
// hashes one buffer while the next ones are read: hashing then runs at the digest's own speed
// instead of also paying for every read. With one buffer, or when no thread can be started, it
// reads inline.
class ReadAhead {
public:
    ReadAhead(int fd, std::uint64_t offset, std::uint64_t length, std::size_t slotSize, std::size_t slotCount)
        : fd_(fd), position_(offset), remaining_(length), slotSize_(slotSize), slots_(slotCount)
    {
        for (auto& slot : slots_)
            slot.data.reset(new std::uint8_t[slotSize]);
        if (slotCount < 2)
            return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // Read inline in next().
        }
    }

    ~ReadAhead()
    {
        {
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next buffer in file order and what its read gave (0 bytes: the file ended).
    std::pair<const std::uint8_t*, ReadResult> next()
    {
        Slot& slot = slots_[consumer_];
        if (!thread_.joinable()) {
            slot.result = readInto(slot);
            return {slot.data.get(), slot.result};
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot.full; });
        return {slot.data.get(), slot.result};
    }

    // Gives the buffer returned by next() back for reading.
    void release()
    {
        {
            std::lock_guard guard(mutex_);
            slots_[consumer_].full = false;
        }
        changed_.notify_all();
        consumer_ = (consumer_ + 1) % slots_.size();
    }

private:
    struct Slot {
        std::unique_ptr<std::uint8_t[]> data;
        ReadResult result;
        bool full = false;
    };

    ReadResult readInto(Slot& slot)
    {
        ReadResult r;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, slotSize_));
        r.got = platform::preadFully(fd_, slot.data.get(), want, position_, r.ec);
        position_ += r.got;
        remaining_ -= r.got;
        return r;
    }

    void run()
    {
        for (std::size_t i = 0;; i = (i + 1) % slots_.size()) {
            Slot& slot = slots_[i];
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || !slot.full; });
                if (stop_)
                    return;
            }
            const ReadResult r = readInto(slot);
            {
                std::lock_guard guard(mutex_);
                slot.result = r;
                slot.full = true;
            }
            changed_.notify_all();
            if (r.ec || r.got == 0 || remaining_ == 0)
                return;
        }
    }

    const int fd_;
    std::uint64_t position_;  // reader side only
    std::uint64_t remaining_; // reader side only
    const std::size_t slotSize_;
    std::vector<Slot> slots_;
    std::size_t consumer_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread thread_;
};

// Read-ahead buffers: four of 1 MiB, so the whole ring is one 4 MiB chunk.
constexpr std::size_t kReadAheadSlotSize = 1024 * 1024;
constexpr std::size_t kReadAheadSlots = 4;

} // namespace

std::string fileRangeSHA256Hex(const fs::path& path, std::uint64_t offset, std::uint64_t length,
                               std::int64_t chunkSize, const platform::CancellationToken& cancel)
{
    if (chunkSize < 1)
        throw QuillfernError::ioFailure("The SHA-256 chunk size must be positive.");
    std::error_code ec;
    platform::UniqueFd fd = platform::openForReading(path, ec);
    if (!fd)
        throw fs::filesystem_error("Cannot open the file for reading", path, ec);
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        throw fs::filesystem_error("Cannot seek in the file", path, std::make_error_code(std::errc::invalid_argument));
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(fd.get(), static_cast<off_t>(offset), 0, POSIX_FADV_SEQUENTIAL);
#endif
    Sha256Hasher hasher;
    if (length > 0) {
        // Cancellation is checked before every buffer, at least once per chunk.
        const std::size_t slotSize = static_cast<std::size_t>(
            std::min<std::uint64_t>({static_cast<std::uint64_t>(chunkSize), length, kReadAheadSlotSize}));
        ReadAhead reader(fd.get(), offset, length, slotSize, length > slotSize ? kReadAheadSlots : 1);
        std::uint64_t remaining = length;
        while (remaining > 0) {
            if (cancel.isCancelled())
                throw QuillfernError::operationCancelled();
            const auto [data, r] = reader.next();
            if (r.ec)
                throw fs::filesystem_error("Cannot read the file", path, r.ec);
            if (r.got == 0)
                throw QuillfernError::resourceLengthMismatch("The file ended with " + std::to_string(remaining)
                                                             + " bytes left to hash.");
            hasher.update(data, r.got);
            remaining -= r.got;
            reader.release();
        }
    }
    std::string text = sha256Hex(hasher.finalize());
    closeQuietly(fd);
    return text;
}

} // namespace quillfern
