#pragma once
// Helpers of the archive tests: hand-made archives and error descriptions.
#include "quillfern/archive/error.h"
#include "quillfern/archive/manifest.h"
#include "quillfern/archive/sha256.h"

#include "test_support.h"

#include <cstring>
#include <filesystem>
#include <span>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::test {

// The description of the QuillfernError that `body` throws, or "no error" / the other exception's text.
inline std::string describe(const std::function<void()>& body)
{
    try {
        body();
    } catch (const QuillfernError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

// A valid archive built by hand, ready to be broken in one place before it is written.
struct HandMadeArchive {
    std::vector<std::uint8_t> photo = patternBytes(10, 7);
    std::vector<std::uint8_t> video = patternBytes(30, 8);
    KestrumHeader header{1, 0, 0, 0};           // its manifestLength is ignored:
    std::optional<std::uint64_t> manifestLength; // when set, written instead of the manifest's size
    KestrumManifest manifest;
    std::string manifestText; // when set, used instead of the encoded manifest
    std::vector<std::uint8_t> trailing;

    HandMadeArchive()
    {
        manifest.format = std::string(kKestrumFormatName);
        manifest.version = {1, 0};
        manifest.resources = {
            {KestrumResourceRole::photo, "photo", "IMG_0001.JPG", "public.jpeg", 0, photo.size(), sha256Hex(photo)},
            {KestrumResourceRole::pairedVideo, "pairedVideo", "IMG_0001.MOV", "com.apple.quicktime-movie",
             photo.size(), video.size(), sha256Hex(video)},
        };
    }

    std::vector<std::uint8_t> bytes() const
    {
        std::vector<std::uint8_t> m;
        if (manifestText.empty())
            m = encodeKestrumManifest(manifest);
        else
            m.assign(manifestText.begin(), manifestText.end());
        KestrumHeader h = header;
        h.manifestLength = manifestLength.value_or(m.size());
        auto head = KestrumHeader::encoded(h.majorVersion, h.minorVersion, h.flags, h.manifestLength);
        std::vector<std::uint8_t> out(head.size() + m.size() + photo.size() + video.size() + trailing.size());
        std::size_t at = 0;
        for (std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(head), std::span<const std::uint8_t>(m),
                                                   std::span<const std::uint8_t>(photo),
                                                   std::span<const std::uint8_t>(video),
                                                   std::span<const std::uint8_t>(trailing)}) {
            if (!part.empty())
                std::memcpy(out.data() + at, part.data(), part.size());
            at += part.size();
        }
        return out;
    }

    std::filesystem::path writeTo(const std::filesystem::path& path) const
    {
        writeFile(path, bytes());
        return path;
    }
};

} // namespace quillfern::test
