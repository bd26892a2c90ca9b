#pragma once
// Where the metadata readers take their bytes from: a file read through one bounded window
// (metadata boxes and segments lie close together, so most reads come from memory, and memory use
// does not grow with the file), or a buffer in memory (tests, fuzzing). Qt-free.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "quillfern/platform/posix_file.h"

namespace quillfern {

class MetadataByteSource {
public:
    virtual ~MetadataByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly `length` bytes at `offset`; false when they are not all there.
    virtual bool read(std::uint64_t offset, void* buffer, std::size_t length) = 0;
};

class MetadataMemorySource final : public MetadataByteSource {
public:
    MetadataMemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* buffer, std::size_t length) override;

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

class MetadataFileSource final : public MetadataByteSource {
public:
    // Opens a regular file for reading; `ec` tells why when the result is not open().
    MetadataFileSource(const std::filesystem::path& path, std::error_code& ec);
    bool open() const { return static_cast<bool>(fd_); }
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* buffer, std::size_t length) override;

private:
    static constexpr std::size_t kWindowSize = 16 * 1024;
    platform::UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> window_;
    std::uint64_t windowStart_ = 0;
};

} // namespace quillfern
