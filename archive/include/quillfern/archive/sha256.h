#pragma once
// SHA-256 helpers (OpenSSL EVP): a running digest, the lower-case hex text of a digest, the digest of
// a file range read in bounded chunks with cancellation, and the size of a regular file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "quillfern/platform/cancellation.h"
#include "quillfern/platform/posix_file.h"

namespace quillfern {

// Every caller streams files in chunks of this size (4 MiB).
inline constexpr std::size_t kSha256ChunkSize = 4 * 1024 * 1024;

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running SHA-256: create, feed bytes any number of times, finalize once.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&& other) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    // Finishes the digest; the hasher must not be fed again afterwards.
    Sha256Digest finalize();

private:
    void* ctx_ = nullptr; // EVP_MD_CTX*
};

// The 32 bytes of a digest, each as two lower-case hex digits ("%02x"), in order.
std::vector<std::string> hexByteStrings(const Sha256Digest& digest);
// The 64-character digest text: hexByteStrings joined without separator.
std::string sha256Hex(const Sha256Digest& digest);
// Digest text of a byte buffer in memory.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

// Feeds every byte of `bytes` into the running digest; an empty buffer changes nothing.
void updateSHA256(Sha256Hasher& hasher, std::span<const std::uint8_t> bytes);

// Size of the file at `path` (a final symlink is not followed). A failure to read its attributes is
// thrown as std::filesystem::filesystem_error; anything but a regular file gives
// QuillfernError::ioFailure("Expected a regular file at <name>.").
std::uint64_t regularFileSize(const std::filesystem::path& path);

// Digest text of `length` bytes of the file starting at `offset`, read in chunks of `chunkSize`
// bytes. Throws ioFailure for chunkSize < 1 (before touching the file), operationCancelled when
// `cancel` is cancelled before a chunk, resourceLengthMismatch("The file ended with N bytes left to
// hash.") when the file ends early, and std::filesystem::filesystem_error for open/seek/read errors.
// The descriptor is closed on every path.
std::string fileRangeSHA256Hex(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
                               std::int64_t chunkSize, const platform::CancellationToken& cancel = {});

// Closes a descriptor and ignores any error of the close.
void closeQuietly(platform::UniqueFd& fd) noexcept;

} // namespace quillfern
