// Feeds arbitrary bytes, as a photo file, through the whole Exif path: the JPEG segment scan or
// libheif for HEIF, Exiv2's Exif decoding (and its own file readers for other formats), the Apple
// maker-note reader, and the capture-date reading of the date and offset tags.
#include "quillfern/livephoto/pairing_metadata.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The readers take a path: every input is written to one private file first.
const std::filesystem::path& scratchFile()
{
    static const std::filesystem::path path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("fuzz-exif-" + std::to_string(::getpid()) + ".img");
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace reader = quillfern::FinderLivePhotoPairReader;
    FILE* file = std::fopen(scratchFile().c_str(), "wb");
    if (!file)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);

    const auto identifier = reader::imageContentIdentifier(scratchFile());
    // An identifier is always a part of the file, so never longer than it.
    if (identifier && identifier->size() > size)
        std::abort();
    const auto withOffset = reader::exifCaptureDate(scratchFile(), true);
    const auto anyDate = reader::exifCaptureDate(scratchFile(), false);
    // A date with an offset is also a date without the requirement.
    if (withOffset && (!anyDate || *anyDate != *withOffset))
        std::abort();
    return 0;
}
