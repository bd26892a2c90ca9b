// Feeds arbitrary bytes to the check of whether a movie takes media from outside its own file, in
// memory and as a file on disk. Every read lies within the input, the walk looks at a bounded number
// of box headers, however deep they nest, and an input of whole "free" boxes keeps to itself.
#include "quillfern/livephoto/movie_references.h"

#include "quillfern/livephoto/box_reader.h"

#include "checked_source.h"
#include "fuzz_input_files.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    quillfern::fuzzing::CheckedSource source(data, size);
    const quillfern::MovieReferences answer = quillfern::movieReferences(source);
    const bool outside = answer != quillfern::MovieReferences::selfContained;
    // A box header, maybe its 64-bit size, and a data reference entry's flags or the first bytes of
    // a "meta" box per box.
    if (source.reads > 3 * quillfern::kMaxBoxesWalked + 3)
        std::abort();
    // Damage is met only where a box does not fit its place, and "free" boxes refer nowhere: an
    // input of whole 8-byte "free" boxes is fine.
    bool allFree = size % 8 == 0;
    for (std::size_t at = 0; at < size && allFree; at += 8)
        allFree = std::memcmp(data + at, "\0\0\0\x08" "free", 8) == 0;
    if (outside && allFree)
        std::abort();

    // How deep the boxes nest is judged within a bounded walk too: the top-level walk and all the
    // looks for children share kMaxBoxesWalked boxes each, a header and maybe a 64-bit size a box.
    quillfern::fuzzing::CheckedSource nesting(data, size);
    const bool deep = quillfern::boxesNestTooDeep(nesting);
    if (nesting.reads > 4 * quillfern::kMaxBoxesWalked + 4)
        std::abort();
    // Free space is not looked into: an input of whole "free" boxes nests nowhere.
    if (deep && allFree)
        std::abort();

    // The file variant gives the same answer.
    const fs::path file = quillfern::fuzzing::writeInput("movie.mov", data, size);
    if (quillfern::movieReferences(file) != answer || quillfern::movieReachesOutsideItself(file) != outside)
        std::abort();
    return 0;
}
