/*
 * Turns the fields of an ArchiveBytes into archive bytes: a 24-byte header, the manifest text, the
 * resource bytes in table order and the trailing bytes. writeTo() stores what bytes() returns, and
 * bytes() asks manifest() for the text first because the header carries its length. The optional
 * fields change only what the header or manifest declares, not the payload, so a test can make the
 * two disagree.
 */
#include "archive_bytes.h"

#include "quillfern/archive/sha256.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

namespace quillfern::test {

ArchiveBytes ArchiveBytes::livePhoto(std::vector<std::uint8_t> photo, std::vector<std::uint8_t> video,
                                     std::string photoName, std::string videoName)
{
    ArchiveBytes a;
    a.resources.push_back({"photo", std::move(photoName), "public.heic", std::move(photo), {}, {}, {}});
    a.resources.push_back({"pairedVideo", std::move(videoName), "com.apple.quicktime-movie", std::move(video), {}, {}, {}});
    return a;
}

std::string ArchiveBytes::manifest() const
{
    if (manifestText)
        return *manifestText;
    nlohmann::json doc = nlohmann::json::object();
    if (format)
        doc["format"] = *format;
    doc["version"] = {{"major", manifestMajor}, {"minor", manifestMinor}};
    doc["asset"] = nlohmann::json::object();
    auto table = nlohmann::json::array();
    // Offsets count from the start of the payload. The running sum follows the stored sizes even
    // when an offset or length is overridden: 5000 bytes and then 12000 give offsets 0 and 5000.
    std::uint64_t at = 0;
    for (const auto& r : resources) {
        table.push_back({{"role", r.role},
                         {"phAssetResourceType", r.role},
                         {"originalFilename", r.originalFilename},
                         {"uniformTypeIdentifier", r.uniformTypeIdentifier},
                         {"offset", r.offset.value_or(at)},
                         {"length", r.length.value_or(r.bytes.size())},
                         {"sha256", r.sha256.value_or(sha256Hex(r.bytes))}});
        at += r.bytes.size();
    }
    doc["resources"] = table;
    return doc.dump(2);
}

std::vector<std::uint8_t> ArchiveBytes::bytes() const
{
    const std::string text = manifest();
    std::vector<std::uint8_t> out{'Q', 'F', 'R', 'N', 'K', 'S', 'T', 'M'};
    // Writes the low byte first: 0x0102 in two bytes becomes 02 01.
    auto put = [&](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(major, 2);
    put(minor, 2);
    put(flags, 4);
    put(manifestLength.value_or(text.size()), 8);
    out.insert(out.end(), text.begin(), text.end());
    for (const auto& r : resources)
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
}

std::filesystem::path ArchiveBytes::writeTo(const std::filesystem::path& path) const
{
    writeFile(path, bytes());
    return path;
}

std::vector<std::uint8_t> jpegLikeBytes(std::size_t size, std::uint32_t seed)
{
    auto bytes = patternBytes(size, seed);
    const std::uint8_t soi[] = {0xFF, 0xD8, 0xFF, 0xE0};
    // The signature overwrites and does not extend, so the size stays as asked; a size under 4
    // gets just the first bytes of it.
    for (std::size_t i = 0; i < sizeof soi && i < bytes.size(); ++i)
        bytes[i] = soi[i];
    return bytes;
}

} // namespace quillfern::test
