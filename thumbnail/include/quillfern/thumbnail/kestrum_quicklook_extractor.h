#pragma once
// The thumbnailer's own reader of ".kestrum" archives: the fixed header, the manifest and the byte
// range of the photo. It shares nothing with the application but the file layout, checks no hashes
// and never looks at the paired video.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quillfern {

// Every failure the thumbnailer reports itself. what() is "Quillfern thumbnail: " + message.
class KestrumQuickLookError : public std::runtime_error {
public:
    explicit KestrumQuickLookError(const std::string& message);
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Random access to the bytes of an archive.
class ArchiveBytes {
public:
    virtual ~ArchiveBytes() = default;
    // The length the archive had when it was opened.
    virtual std::uint64_t size() const = 0;
    // Reads up to `count` bytes at `offset`; fewer only at the end of the data. Read errors throw
    // std::system_error.
    virtual std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) const = 0;
};

// Archive bytes held by the caller (fuzzing, tests).
class ArchiveBuffer final : public ArchiveBytes {
public:
    ArchiveBuffer(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) const override;

private:
    const unsigned char* data_;
    std::size_t size_;
};

// An archive file opened read-only. The file must be a regular file; its size is taken once.
class ArchiveFile final : public ArchiveBytes {
public:
    // Fails with std::system_error when the file cannot be examined or opened, and with
    // KestrumQuickLookError when it is not a regular file ("could not determine archive size") or is
    // shorter than the fixed header ("truncated fixed header").
    explicit ArchiveFile(const std::filesystem::path& path);
    ~ArchiveFile() override;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    std::uint64_t size() const override { return size_; }
    std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) const override;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Where the photo lies in the archive and what kind of image file it is.
struct KestrumPhotoLocation {
    std::uint64_t start = 0;   // absolute file offset
    std::uint64_t length = 0;  // never 0
    // "jpg", "png", "tif", "heic" or "avif" from the photo's first bytes; otherwise the lower-case
    // extension of the original file name, or one guessed from the type identifier, or "img".
    std::string extension;
};

struct KestrumQuickLookExtractor {
    static constexpr std::uint64_t fixedHeaderLength = 24;
    static constexpr std::uint16_t supportedMajorVersion = 1;
    static constexpr std::uint64_t largestManifestLength = 0x1000000;
    static constexpr std::size_t sniffingWindow = 32;

    // Checks the header and the manifest in a fixed order and locates the first "photo" resource.
    // Throws KestrumQuickLookError with the first failing check's message; read errors pass through.
    static KestrumPhotoLocation locatePhoto(const ArchiveBytes& archive);

    // The image file extension of a photo: its first bytes (at most `sniffingWindow`, never past the
    // photo's end) decide; then the original file name; then the type identifier.
    static std::string stagingImageExtension(const ArchiveBytes& archive, std::uint64_t start, std::uint64_t length,
                                             const std::string& originalFilename,
                                             const std::string& uniformTypeIdentifier);
};

} // namespace quillfern
