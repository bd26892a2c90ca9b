#pragma once
// Whether a file is a QuickTime/MP4 movie, judged by its top-level boxes. The viewer hands its paired
// video to a player that sniffs content: a playlist or a manifest in the video's place would make it
// fetch what that names, so only a file whose boxes lead to a movie's own box is played.
#include "quillfern/livephoto/metadata_source.h"

#include <filesystem>

namespace quillfern {

// How many top-level boxes are walked at most before the movie's own box must have come.
inline constexpr int kMaxBoxesBeforeMovie = 64;

// Walks the top-level boxes of `source` from its start (through the box reader, box_reader.h),
// until a "ftyp" or a "moov" box: true then. Boxes before it must be of the kinds real movies have
// there (a "uuid", "junk", "wide", "free" or "mdat" box, say), whatever their size bytes, and hold
// together (size 1: a 64-bit size follows the type; size 0: the box runs to the end of the file, so
// only the movie's own box may have it). Anything else, the file's end, or more than
// kMaxBoxesBeforeMovie boxes before it, gives false. Reads only within the source's size.
bool startsAsQuickTimeMovie(MetadataByteSource& source);

enum class PairedVideo {
    movie,        // a QuickTime/MP4 movie that keeps its media to itself
    notAMovie,    // not a movie, its boxes do not hold together or nest too deep, or it cannot be read
    refersOutside // a reference movie, or a track whose data lies elsewhere (movie_references.h)
};

// What a regular file on disk is, as a paired video: a movie by its leading boxes, whose boxes nest
// no deeper than a demuxer can follow (boxesNestTooDeep()), and which keeps its media to itself
// (movieReferences()).
PairedVideo pairedVideoKind(const std::filesystem::path& file);

// pairedVideoKind(file) is PairedVideo::movie.
bool isQuickTimeMovie(const std::filesystem::path& file);

} // namespace quillfern
