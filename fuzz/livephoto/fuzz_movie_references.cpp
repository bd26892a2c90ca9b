// Feeds arbitrary bytes to the check of whether a movie takes media from outside its own file, in
// memory and as a file on disk. Every read lies within the input, the walk looks at a bounded number
// of box headers, and an input without the "moov" type anywhere can only be refused as damaged.
#include "quillfern/livephoto/movie_references.h"

#include "checked_source.h"
#include "fuzz_input_files.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    quillfern::fuzzing::CheckedSource source(data, size);
    const bool outside = quillfern::movieReachesOutsideItself(source);
    // A box header, maybe its 64-bit size, and a data reference entry's flags per box.
    if (source.reads > 3 * quillfern::kMaxMovieReferenceBoxes + 3)
        std::abort();
    // Without a "moov" there is nothing to refer elsewhere: only damage gives true, and damage is
    // met only where a box does not fit its place, so an input of whole 8-byte "free" boxes is fine.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (outside && bytes.find("moov") == std::string_view::npos && size % 8 == 0) {
        bool allFree = true;
        for (std::size_t at = 0; at < size && allFree; at += 8)
            allFree = std::memcmp(data + at, "\0\0\0\x08" "free", 8) == 0;
        if (allFree)
            std::abort();
    }

    // The file variant gives the same answer.
    const fs::path file = quillfern::fuzzing::writeInput("movie.mov", data, size);
    if (quillfern::movieReachesOutsideItself(file) != outside)
        std::abort();
    return 0;
}
