#pragma once
// Whether a box-structured file (QuickTime/MP4 movie, HEIF/AVIF picture, Motion JPEG 2000, JPX)
// takes media from anywhere but its own file. A reference movie (a "moov" that holds "rmra"
// alternatives), a data reference entry ("dref" entry of type "url ", "alis", "rsrc" or any other) of
// a track or of a "meta" box that lacks the self-contained flag, and a JPX data reference table
// ("dtbl") make a player or a viewer open other files or fetch addresses, chosen by whoever made the
// file. Walks box headers only, through the one box reader (box_reader.h). Qt-free, so that fuzz
// targets can build it alone.
#include <filesystem>

#include "quillfern/livephoto/metadata_source.h"

namespace quillfern {

enum class MovieReferences {
    // Nothing in the file names media elsewhere.
    selfContained,
    // A reference movie, a data reference without the self-contained flag, or a data reference table.
    outside,
    // The boxes cannot be shown to keep to themselves: damaged (a size smaller than its header or
    // past its parent, a data reference too short for its flags, a box of the chain below out of
    // its place), a compressed movie header ("cmov", whose content cannot be checked without
    // unpacking it), more boxes than a walk looks at, or a file that cannot be read.
    cannotTell,
};

// Walks every top-level box of `source`; of those, the first "moov" along the only chain that
// leads to data references (moov > trak > mdia > minf > dinf > dref), and each top-level "meta", as
// well as the "meta" of the movie and of its tracks (meta > dinf > dref). A box of that chain (or an
// "rmra", "cmov" or "dtbl") anywhere else counts as out of place. A file whose well-formed boxes hold
// none of these is self-contained. Reads only within the source's size.
MovieReferences movieReferences(MetadataByteSource& source);
MovieReferences movieReferences(const std::filesystem::path& file);

// True unless movieReferences() says self-contained: such a file cannot be shown to keep to itself.
bool movieReachesOutsideItself(MetadataByteSource& source);
bool movieReachesOutsideItself(const std::filesystem::path& file);

} // namespace quillfern
