// Feeds arbitrary text to the capture-date parsers: the EXIF date ("yyyy:MM:dd HH:mm:ss") with an
// EXIF offset text, the QuickTime internet date-time, and the archive manifest's date. The input is
// split at its first NUL byte: before it the date, after it the offset.
#include "quillfern/archive/manifest.h"
#include "quillfern/livephoto/pairing_metadata.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace reader = quillfern::FinderLivePhotoPairReader;
    using namespace std::chrono;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view date = input.substr(0, split);
    const std::string_view offsetText = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const auto offset = reader::timeZoneFromEXIFOffset(offsetText);
    if (offset && (*offset > hours(18) || *offset < -hours(18) || *offset % minutes(1) != seconds(0)))
        std::abort();
    (void)reader::dateFromEXIFString(date, offset);
    (void)reader::dateFromEXIFString(date, std::nullopt);

    // A parsed date written as a manifest date reads back as the same second (within the four-digit
    // years the manifest writes).
    for (const auto parsed : {reader::dateFromQuickTimeString(date), quillfern::parseKestrumDate(date)}) {
        if (!parsed)
            continue;
        const year_month_day day(floor<days>(*parsed));
        if (day.year() < year(1) || day.year() > year(9999))
            continue;
        const auto back = quillfern::parseKestrumDate(quillfern::formatKestrumDate(*parsed));
        if (!back || *back != floor<seconds>(*parsed))
            std::abort();
    }
    return 0;
}
