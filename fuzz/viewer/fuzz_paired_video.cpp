// Feeds arbitrary bytes to the viewer's check of a paired video's top-level boxes, in memory and as a
// file on disk. The check reads only within the input, looks at a bounded number of box headers, and
// accepts only an input in which a "ftyp" or "moov" box header stands at a box boundary.
#include "movie_boxes.h"

#include "quillfern/livephoto/box_reader.h"
#include "quillfern/livephoto/movie_references.h"

#include "checked_source.h"
#include "fuzz_input_files.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Every read lies within the input, and the walk only moves forward.
    quillfern::fuzzing::CheckedSource source(data, size, quillfern::fuzzing::CheckedSource::Order::forwardOnly);
    const bool movie = quillfern::startsAsQuickTimeMovie(source);
    const int reads = source.reads;
    const std::uint64_t lastOffset = source.lastOffset;
    const std::uint64_t previousOffset = source.previousOffset;
    // At most two reads (a header and a 64-bit size) per box walked.
    if (reads > 2 * quillfern::kMaxBoxesBeforeMovie)
        std::abort();
    // Accepted: the header read last (or before a 64-bit size, read last) is a movie's own box.
    const auto movieBoxAt = [&](std::uint64_t offset) {
        return reads > 0 && offset + 8 <= size
            && (std::memcmp(data + offset + 4, "ftyp", 4) == 0 || std::memcmp(data + offset + 4, "moov", 4) == 0);
    };
    if (movie && !movieBoxAt(lastOffset) && !movieBoxAt(previousOffset))
        std::abort();

    // The file variant gives the same answer, for a movie that also keeps its media to itself.
    const fs::path file = quillfern::fuzzing::writeInput("video.mov", data, size);
    quillfern::MetadataMemorySource memory(data, size);
    const quillfern::MovieReferences references = quillfern::movieReferences(memory);
    const bool followable = movie && !quillfern::boxesNestTooDeep(memory);
    if (quillfern::isQuickTimeMovie(file) != (followable && references == quillfern::MovieReferences::selfContained))
        std::abort();
    // A movie is refused as referring elsewhere only when it does.
    if ((quillfern::pairedVideoKind(file) == quillfern::PairedVideo::refersOutside)
        != (followable && references == quillfern::MovieReferences::outside))
        std::abort();
    return 0;
}
