#include "movie_boxes.h"

#include "quillfern/livephoto/box_reader.h"
#include "quillfern/livephoto/movie_references.h"

#include <string_view>
#include <system_error>

namespace quillfern {

namespace {

// The kinds of box found before a movie's own box in real files. Text reads as a box header too
// ("#EXTM3U " as a box "M3U " of 591,747,156 bytes), and so does a manifest behind a few bytes that
// are not text ("\t\t\t\t<MPD"): only these kinds count, whatever their size bytes are.
bool knownLeadingKind(const Box& box)
{
    for (std::string_view known : {"ftyp", "moov", "mdat", "free", "skip", "wide", "junk", "uuid", "pnot", "PICT", "udta"})
        if (box.is(known))
            return true;
    return false;
}

} // namespace

bool startsAsQuickTimeMovie(MetadataByteSource& source)
{
    BoxReader reader(source, kMaxBoxesBeforeMovie);
    BoxRange top = reader.topLevel();
    Box box;
    while (reader.next(top, box)) {
        if (!knownLeadingKind(box))
            return false;
        if (box.is("ftyp") || box.is("moov"))
            return true;
    }
    return false;
}

PairedVideo pairedVideoKind(const std::filesystem::path& file)
{
    std::error_code ec;
    MetadataFileSource source(file, ec);
    // The player's demuxer, in this process, walks nested boxes by calling itself.
    if (!source.open() || !startsAsQuickTimeMovie(source) || boxesNestTooDeep(source))
        return PairedVideo::notAMovie;
    // A reference movie, or a track whose data lies elsewhere, would make the player open what it
    // names.
    switch (movieReferences(source)) {
    case MovieReferences::selfContained:
        return PairedVideo::movie;
    case MovieReferences::outside:
        return PairedVideo::refersOutside;
    case MovieReferences::cannotTell:
        break;
    }
    return PairedVideo::notAMovie;
}

bool isQuickTimeMovie(const std::filesystem::path& file)
{
    return pairedVideoKind(file) == PairedVideo::movie;
}

} // namespace quillfern
