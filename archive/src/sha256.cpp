#include "quillfern/archive/sha256.h"

#include "quillfern/archive/error.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <memory>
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
        throw QuillfernError::ioFailure("Expected a regular file at " + path.filename().string() + ".");
    return static_cast<std::uint64_t>(st.st_size);
}

void closeQuietly(platform::UniqueFd& fd) noexcept { (void)fd.close(); }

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
    const std::size_t bufferSize = static_cast<std::size_t>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(chunkSize), length, kSha256ChunkSize}));
    std::unique_ptr<std::uint8_t[]> buffer(bufferSize ? new std::uint8_t[bufferSize] : nullptr);
    std::uint64_t position = offset;
    std::uint64_t remaining = length;
    while (remaining > 0) {
        if (cancel.isCancelled())
            throw QuillfernError::operationCancelled();
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bufferSize));
        std::size_t got = platform::preadFully(fd.get(), buffer.get(), want, position, ec);
        if (ec)
            throw fs::filesystem_error("Cannot read the file", path, ec);
        if (got == 0)
            throw QuillfernError::resourceLengthMismatch("The file ended with " + std::to_string(remaining)
                                                         + " bytes left to hash.");
        hasher.update(buffer.get(), got);
        position += got;
        remaining -= got;
    }
    std::string text = sha256Hex(hasher.finalize());
    closeQuietly(fd);
    return text;
}

} // namespace quillfern
