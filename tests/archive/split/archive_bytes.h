#pragma once
// Builds archive files byte by byte for the splitter and lenient extractor tests, so that each test
// can bend exactly one rule of the layout.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::test {

struct ArchiveResource {
    std::string role;                  // "photo", "pairedVideo" or anything else
    std::string originalFilename;
    std::string uniformTypeIdentifier;
    std::vector<std::uint8_t> bytes;   // appended to the payload in table order
    std::optional<std::uint64_t> offset; // default: where its bytes land in the payload
    std::optional<std::uint64_t> length; // default: bytes.size()
    std::optional<std::string> sha256;   // default: the digest of bytes
};

struct ArchiveBytes {
    std::uint16_t major = 1;
    std::uint16_t minor = 0;
    std::uint32_t flags = 0;
    std::optional<std::string> format = std::string("Quillfern Kestrum");
    std::uint16_t manifestMajor = 1;
    std::uint16_t manifestMinor = 0;
    std::vector<ArchiveResource> resources;
    std::optional<std::string> manifestText;        // replaces the generated manifest
    std::optional<std::uint64_t> manifestLength;    // replaces the header's length field
    std::vector<std::uint8_t> trailing;             // after the payload

    // A valid photo + paired video archive of the given bytes and names.
    static ArchiveBytes livePhoto(std::vector<std::uint8_t> photo, std::vector<std::uint8_t> video,
                                  std::string photoName = "IMG_0001.HEIC", std::string videoName = "IMG_0001.MOV");

    std::string manifest() const;
    std::vector<std::uint8_t> bytes() const;
    std::filesystem::path writeTo(const std::filesystem::path& path) const;
};

// Bytes that start like a JPEG (FF D8 FF) and carry `size` bytes in total.
std::vector<std::uint8_t> jpegLikeBytes(std::size_t size, std::uint32_t seed = 7);

} // namespace quillfern::test
