#pragma once
// Archives written byte by byte in the tests: the 24-byte header, a manifest and a payload, so that
// every field can be set right or wrong on purpose.
#include <cstdint>
#include <string>
#include <vector>

namespace quillfern::test {

using Bytes = std::vector<std::uint8_t>;

// The fixed header: signature, major, minor, flags and manifest length, little-endian.
inline Bytes kestrumHeader(std::uint16_t major, std::uint16_t minor, std::uint32_t flags, std::uint64_t manifestLength,
                           const std::string& signature = "QFRNKSTM") {
    Bytes out(signature.begin(), signature.end());
    const auto put = [&out](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    put(major, 2);
    put(minor, 2);
    put(flags, 4);
    put(manifestLength, 8);
    return out;
}

// One resource entry; offset and length are written as given (raw JSON text).
inline std::string resourceEntry(const std::string& role, const std::string& originalFilename,
                                 const std::string& uniformTypeIdentifier, const std::string& offset,
                                 const std::string& length) {
    const std::string type = role == "pairedVideo" ? "pairedVideo" : "photo";
    return "{\"length\": " + length + ", \"offset\": " + offset + ", \"originalFilename\": \"" + originalFilename +
           "\", \"phAssetResourceType\": \"" + type + "\", \"role\": \"" + role +
           "\", \"sha256\": \"" + std::string(64, '0') + "\", \"uniformTypeIdentifier\": \"" + uniformTypeIdentifier +
           "\"}";
}

inline std::string resourceEntry(const std::string& role, const std::string& originalFilename,
                                 const std::string& uniformTypeIdentifier, std::uint64_t offset, std::uint64_t length) {
    return resourceEntry(role, originalFilename, uniformTypeIdentifier, std::to_string(offset), std::to_string(length));
}

inline std::string manifestWith(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& entry : entries) {
        list += (list.empty() ? "" : ", ") + entry;
    }
    return "{\"asset\": {\"creationDate\": \"2024-05-01T08:30:00Z\"}, \"format\": \"Quillfern Kestrum\", "
           "\"resources\": [" + list + "], \"version\": {\"major\": 1, \"minor\": 0}}";
}

// Header + manifest + payload.
inline Bytes kestrumArchive(const std::string& manifest, const Bytes& payload, std::uint16_t minor = 0) {
    Bytes out = kestrumHeader(1, minor, 0, manifest.size());
    out.insert(out.end(), manifest.begin(), manifest.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A well-formed archive of a photo and a paired video (the hashes are not filled in: nothing here
// checks them).
inline Bytes livePhotoArchive(const Bytes& photo, const std::string& photoName, const std::string& photoType,
                              const Bytes& video = Bytes(64, 0x42)) {
    const std::string manifest = manifestWith({resourceEntry("photo", photoName, photoType, 0, photo.size()),
                                               resourceEntry("pairedVideo", "IMG_0001.MOV", "com.apple.quicktime-movie",
                                                             photo.size(), video.size())});
    Bytes payload = photo;
    payload.insert(payload.end(), video.begin(), video.end());
    return kestrumArchive(manifest, payload);
}

} // namespace quillfern::test
