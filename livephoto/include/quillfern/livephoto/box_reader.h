#pragma once
// The one reader of box headers (ISO base media: QuickTime, MP4, HEIF/AVIF, Motion JPEG 2000, JPX).
// Every walk of a movie's or a picture's boxes goes through it, so that its limits hold for all of
// them: each size is checked against its parent box and the source, a walk looks at no more than
// kMaxBoxesWalked boxes in all, and no box is entered deeper than kMaxBoxDepth. Reads only box
// headers (and the few bytes a caller asks for); the media data is never read. Qt-free, so that
// fuzz targets can build it alone.
#include <array>
#include <cstdint>
#include <string_view>

#include "quillfern/livephoto/metadata_source.h"

namespace quillfern {

// How many boxes one walk looks at, in all, before it counts as damaged.
inline constexpr int kMaxBoxesWalked = 100000;
// How deep a walk enters boxes: the top level is depth 0. Real movies nest about 8 deep (moov > trak
// > mdia > minf > stbl > stsd > sample entry > its boxes); a data reference entry (moov > trak >
// mdia > minf > dinf > dref > entry) is at depth 6.
inline constexpr int kMaxBoxDepth = 32;

struct Box {
    std::array<char, 4> type{};
    std::uint64_t start = 0;   // the first byte of the header
    std::uint64_t payload = 0; // the first byte after the header
    std::uint64_t end = 0;     // one past the last byte
    int depth = 0;             // 0 for a top-level box

    std::string_view kind() const { return {type.data(), type.size()}; }
    bool is(std::string_view name) const { return kind() == name; }
};

// The boxes still to be walked in one container (or at the top level of the source).
struct BoxRange {
    std::uint64_t next = 0;
    std::uint64_t end = 0;
    int depth = 0;
};

class BoxReader {
public:
    // `maxBoxes`: how many boxes this walk may look at, at most kMaxBoxesWalked.
    explicit BoxReader(MetadataByteSource& source, int maxBoxes = kMaxBoxesWalked);

    MetadataByteSource& source() { return source_; }
    // True once a box did not fit its place, a read failed, or a limit was passed; every later
    // call then gives false.
    bool damaged() const { return damaged_; }
    // How many boxes this walk has looked at.
    int boxesSeen() const { return count_; }

    // The top-level boxes of the source.
    BoxRange topLevel() const { return {0, source_.size(), 0}; }
    // The children of `box`, starting `skip` bytes into its payload (a full box's version and
    // flags, an entry count). Damage when `box` is at kMaxBoxDepth or its payload is shorter than
    // `skip`: the range is empty then.
    BoxRange children(const Box& box, std::uint64_t skip = 0);
    // The children of a "meta" box, in either of its forms: QuickTime's, whose first child follows
    // the header, or the ISO full box's, with 4 bytes of version and flags before it.
    BoxRange metaChildren(const Box& meta);

    // The next box of `range`; false at its end or on damage. Fewer than 8 bytes left over end a
    // container (QuickTime writes a 4-byte zero terminator in some). A size of 1 means a 64-bit size
    // after the type; a size of 0 runs to the end of the container; a "uuid" box's 16-byte type
    // belongs to its header. A size smaller than the header or past the container is damage.
    bool next(BoxRange& range, Box& box);

    // The 24 flag bits after the version byte at the start of a full box's payload.
    bool fullBoxFlags(const Box& box, std::uint32_t& flags);

    // `length` bytes at `offset`, which must lie within the source; a failed read is damage.
    bool read(std::uint64_t offset, void* buffer, std::size_t length);

private:
    bool fail();

    MetadataByteSource& source_;
    int maxBoxes_;
    int count_ = 0;
    bool damaged_ = false;
};

// Whether boxes nest deeper than kMaxBoxDepth anywhere in the boxes of `source` that a demuxer
// parses (every top-level box but media data and free space). A demuxer that knows many kinds of
// container walks each of them by calling itself, and runs out of stack on boxes nested some ten
// thousand deep, whatever their kind: so every box whose payload, from its start or after the
// fields some containers have before their children (a full box's version and flags, an entry
// count, an audio or visual sample entry's fields), is made wholly of boxes of printable kinds counts
// as a container here. True also when more than kMaxBoxesWalked boxes would have to be looked at.
bool boxesNestTooDeep(MetadataByteSource& source);

} // namespace quillfern
