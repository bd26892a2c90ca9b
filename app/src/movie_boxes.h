#pragma once
// Whether a file is a QuickTime/MP4 movie, judged by its top-level boxes. The viewer hands its paired
// video to a player that sniffs content: a playlist or a manifest in the video's place would make it
// fetch what that names, so only a file whose boxes lead to a movie's own box is played.
#include "quillfern/livephoto/metadata_source.h"

#include <filesystem>

namespace quillfern {

// How many top-level boxes are walked at most before the movie's own box must have come.
inline constexpr int kMaxBoxesBeforeMovie = 64;

// Walks the top-level boxes of `source` from its start, until a "ftyp" or a "moov"
// box: true then. Boxes before it may be of any kind (a "uuid", "junk", "wide", "free" or "mdat" box,
// say), but each must have a type of four printable characters (when its size is printable as well,
// the header could be text, and only the kinds real movies have count) and a size that holds its own header
// (with a "uuid" box's 16-byte type) and ends within the file (size 1: a 64-bit size follows the type; size 0: the box runs to the end
// of the file, so only the movie's own box may have it). Anything else, the file's end, or more than
// kMaxBoxesBeforeMovie boxes before it, gives false. Reads only within the source's size.
bool startsAsQuickTimeMovie(MetadataByteSource& source);

// The same for a regular file on disk, which must also keep its media to itself (no reference movie,
// no data reference outside the file: movieReachesOutsideItself); false when it cannot be read.
bool isQuickTimeMovie(const std::filesystem::path& file);

} // namespace quillfern
