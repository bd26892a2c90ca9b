#pragma once
// Archives for the viewer tests, written with the real writer from the real-device fixtures.
#include "quillfern/archive/writer.h"
#include "quillfern/platform/private_temp.h"
#include "../../workspace/workspace_test_util.h"
#include "test_support.h"

#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace quillfern::test {

inline std::filesystem::path livePhotoHeic() { return realFixture("heic/live-image.heic"); }
inline std::filesystem::path trainMov() { return realFixture("lychee-iphone6s-jpeg/train.mov"); }

// Writes a verified archive of `photo` and `video` at dir/name.
inline std::filesystem::path writeArchive(const TempDir& dir, const std::string& name,
                                          const std::filesystem::path& photo = livePhotoHeic(),
                                          const std::filesystem::path& video = trainMov(),
                                          const std::string& photoType = "public.heic")
{
    KestrumArchiveInput input;
    input.photo = {KestrumResourceRole::photo, "photo", photo.filename().string(), photoType, photo};
    input.pairedVideo = {KestrumResourceRole::pairedVideo, "pairedVideo", video.filename().string(),
                         "com.apple.quicktime-movie", video};
    const auto output = dir / name;
    KestrumWriter::write(input, output);
    return output;
}

// An HLS playlist of one segment at `segment` (an address or a path).
inline std::string hlsPlaylist(const std::string& segment)
{
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n" + segment
         + "\n#EXT-X-ENDLIST\n";
}

// The root element of a DASH manifest of one video at `baseUrl`, without its end tag "</MPD>".
inline std::string dashManifestOpening(const std::string& baseUrl)
{
    return "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" mediaPresentationDuration=\"PT2S\" "
           "minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period><AdaptationSet "
           "mimeType=\"video/mp4\"><Representation id=\"1\" bandwidth=\"100000\" width=\"96\" height=\"64\" "
           "codecs=\"avc1.42c00d\"><BaseURL>"
         + baseUrl + "</BaseURL></Representation></AdaptationSet></Period>";
}

// A DASH manifest of one video at `baseUrl`.
inline std::string dashManifest(const std::string& baseUrl)
{
    return "<?xml version=\"1.0\"?>\n" + dashManifestOpening(baseUrl) + "</MPD>\n";
}

// A file that is a QuickTime movie by its top-level boxes and, to the letter, a DASH manifest of one
// video at `baseUrl`: box 1 has the size bytes 09 09 09 09 (tabs, so its header is not all
// printable) and the type "<MPD", the manifest's root element; box 2, of the same size, is "ftyp";
// the rest is blanks up to the closing "</MPD>". Every byte is XML, the blanks too (a hole would read
// as NUL bytes, which no XML parser takes): 303 MB on disk.
inline void writeDashPolyglot(const std::filesystem::path& file, const std::string& baseUrl)
{
    constexpr std::uint64_t boxSize = 0x09090909;
    const std::string first = "\t\t\t\t" + dashManifestOpening(baseUrl);
    const std::string second = std::string("\t\t\t\tftypqt  ") + "    " + "qt  ";
    const std::string blanks(1 << 20, ' ');
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    auto blanksUpTo = [&](std::uint64_t written) {
        for (; written < boxSize; written += std::min<std::uint64_t>(blanks.size(), boxSize - written))
            out.write(blanks.data(), std::streamsize(std::min<std::uint64_t>(blanks.size(), boxSize - written)));
    };
    out << first;
    blanksUpTo(first.size());
    out << second;
    blanksUpTo(second.size());
    out << "</MPD>\n";
    if (!out.flush())
        throw std::runtime_error("the polyglot could not be written");
}

// Files left below the viewer's temporary document folder.
inline std::size_t leftoverDocumentEntries()
{
    const auto root = platform::privateTempDirectory() / "QuillfernLegacyDocument";
    std::error_code ec;
    if (!std::filesystem::exists(root, ec))
        return 0;
    std::size_t count = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        ++count;
    return count;
}

// Saves what `widget` shows as `name` in $QUILLFERN_SCREENSHOT_DIR when that is set.
inline void saveScreenshot(QWidget& widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("QUILLFERN_SCREENSHOT_DIR");
    if (!folder.isEmpty())
        widget.grab().save(folder + QLatin1Char('/') + name);
}

} // namespace quillfern::test
