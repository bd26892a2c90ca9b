#pragma once
// Whether a QuickTime/MP4 movie takes media from anywhere but its own file. A reference movie (a
// "moov" that holds "rmra" alternatives) and a track whose data reference ("dref" entry of type
// "url ", "alis", "rsrc" or any other) lacks the self-contained flag make a player open other files
// or fetch addresses, chosen by whoever made the movie. Walks box headers only, every size checked
// against its parent box and the file. Qt-free, so that fuzz targets can build it alone.
#include <cstdint>
#include <filesystem>

#include "quillfern/livephoto/metadata_source.h"

namespace quillfern {

// How many boxes are looked at, in all, before the answer is "cannot tell".
inline constexpr int kMaxMovieReferenceBoxes = 100000;

// True when the first "moov" box of `source` holds a reference movie ("rmra"), a compressed movie
// header ("cmov", whose content cannot be checked without unpacking it) or a data reference entry
// without the self-contained flag (0x000001); also true when the boxes up to and inside that
// "moov" are damaged (a size smaller than its header or past its parent, a data reference too short
// for its flags) or more than kMaxMovieReferenceBoxes of them would have to be walked: such a
// movie cannot be shown to keep to itself. False for a movie without any of these, and for a file
// whose well-formed top-level boxes hold no "moov". Reads only within the source's size.
bool movieReachesOutsideItself(MetadataByteSource& source);

// The same for a regular file on disk; true when it cannot be read.
bool movieReachesOutsideItself(const std::filesystem::path& movie);

} // namespace quillfern
