#pragma once
// The Kestrum archive layout: the fixed 24-byte header, the manifest model, the verification result
// records and the constants of format version 1.0. The JSON coding lives in manifest.cpp so that
// this header stays light (no JSON library here).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern {

// The eight signature bytes "QFRNKSTM" that begin every archive.
inline constexpr std::array<std::uint8_t, 8> kestrumSignature{'Q', 'F', 'R', 'N', 'K', 'S', 'T', 'M'};
inline constexpr std::size_t kKestrumHeaderSize = 24;
// Largest manifest a reader accepts and a writer produces (16 MiB).
inline constexpr std::uint64_t kKestrumMaxManifestLength = 0x1000000;
// Payload bytes are streamed in chunks of this size (4 MiB).
inline constexpr std::size_t kKestrumChunkSize = 4 * 1024 * 1024;
inline constexpr std::string_view kKestrumFormatName = "Quillfern Kestrum";
inline constexpr std::uint16_t kKestrumMajorVersion = 1;
inline constexpr std::uint16_t kKestrumMinorVersion = 0;
// The only status text a verification report carries.
inline constexpr std::string_view kKestrumVerifiedStatus = "VERIFIED";

// Capture time of an asset. The manifest stores whole seconds in UTC. Microsecond ticks keep every
// date of years 0000-9999 representable (nanosecond ticks overflow after 2262).
using KestrumDate = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

struct KestrumHeader {
    std::uint16_t majorVersion = 0;
    std::uint16_t minorVersion = 0;
    std::uint32_t flags = 0;
    std::uint64_t manifestLength = 0;

    bool operator==(const KestrumHeader&) const = default;

    // Exactly 24 bytes: signature, then the four fields little-endian.
    static std::array<std::uint8_t, kKestrumHeaderSize> encoded(std::uint16_t majorVersion, std::uint16_t minorVersion,
                                                                std::uint32_t flags, std::uint64_t manifestLength);
    // Decodes the first 24 bytes. Fewer bytes: archiveCorrupted("The fixed header is truncated.");
    // another signature: invalidKestrumMagic. Version, flags and length are not judged here.
    static KestrumHeader decode(std::span<const std::uint8_t> data);
};

// Little-endian byte helpers of the header.
void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint16_t value);
void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value);
void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value);
void appendLittleEndian(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
// Reads an unsigned 16-, 32- or 64-bit value from the first bytes of `bytes`, lowest byte first.
template <typename T> T readLittleEndian(std::span<const std::uint8_t> bytes)
{
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value = static_cast<T>(value | (static_cast<T>(bytes[i]) << (8 * i)));
    return value;
}

struct KestrumVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    bool operator==(const KestrumVersion&) const = default;
};

// Geographic coordinates in degrees; also the location of a LivePhotoAsset.
struct KestrumLocation {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const KestrumLocation&) const = default;
};

struct KestrumAssetMetadata {
    std::optional<KestrumDate> creationDate;
    std::optional<KestrumLocation> location;
    bool operator==(const KestrumAssetMetadata&) const = default;
};

enum class KestrumResourceRole { photo, pairedVideo };

// All roles in order: photo, pairedVideo.
inline constexpr std::array<KestrumResourceRole, 2> allKestrumResourceRoles{KestrumResourceRole::photo,
                                                                            KestrumResourceRole::pairedVideo};
// "photo" / "pairedVideo".
std::string_view rawValue(KestrumResourceRole role);
// The role of an exact raw value; any other text gives no value.
std::optional<KestrumResourceRole> kestrumResourceRoleFromRawValue(std::string_view raw);

struct KestrumManifestResource {
    KestrumResourceRole role = KestrumResourceRole::photo;
    std::string phAssetResourceType;   // "photo" or "pairedVideo"
    std::string originalFilename;
    std::string uniformTypeIdentifier;
    std::uint64_t offset = 0;          // relative to the payload start
    std::uint64_t length = 0;
    std::string sha256;                // 64 lower-case hex characters
    bool operator==(const KestrumManifestResource&) const = default;
};

struct KestrumManifest {
    std::string format;
    KestrumVersion version;
    KestrumAssetMetadata asset;
    std::vector<KestrumManifestResource> resources;
    bool operator==(const KestrumManifest&) const = default;
};

// Manifest JSON as the writer stores it: UTF-8, pretty-printed, keys of every object sorted,
// "/" unescaped, dates as UTC internet date-times with whole seconds and "Z", absent optionals
// omitted. A non-finite coordinate or text that is not UTF-8 cannot be encoded:
// invalidManifest("The manifest could not be encoded: ...").
std::vector<std::uint8_t> encodeKestrumManifest(const KestrumManifest& manifest);

// Decodes manifest JSON of any layout. Wrong JSON types, integers out of range, of the wrong sign
// or with a fraction, unknown roles and dates that are not internet date-times make it
// undecodable: invalidManifest("The manifest JSON is invalid: <what is wrong>."). Unknown keys are
// ignored. Does not validate the rules of the resource table (the reader does).
KestrumManifest decodeKestrumManifest(std::span<const std::uint8_t> json);

// Internet date-time text (RFC 3339) of a date: UTC, whole seconds (any fraction dropped), "Z".
std::string formatKestrumDate(KestrumDate date);
// Parses an internet date-time with "Z" or a numeric offset and no fractional seconds.
std::optional<KestrumDate> parseKestrumDate(std::string_view text);

// One resource as verification found it: the digest is the one computed from the file.
struct KestrumVerifiedResource {
    KestrumResourceRole role = KestrumResourceRole::photo;
    std::uint64_t length = 0;
    std::string sha256;
    bool operator==(const KestrumVerifiedResource&) const = default;
};

struct KestrumVerificationReport {
    std::string status; // "VERIFIED"
    std::vector<KestrumVerifiedResource> resources;
    bool operator==(const KestrumVerificationReport&) const = default;
};

} // namespace quillfern
