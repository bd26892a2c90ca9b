#include "quillfern/livephoto/movie_references.h"

#include <cstring>
#include <system_error>

namespace quillfern {

namespace {

std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint64_t be64(const std::uint8_t* p)
{
    return std::uint64_t(be32(p)) << 32 | be32(p + 4);
}

struct Box {
    char type[4]{};
    std::uint64_t payload = 0; // first byte after the header
    std::uint64_t end = 0;     // one past the last byte

    bool is(const char (&name)[5]) const { return std::memcmp(type, name, 4) == 0; }
};

// Walks the boxes of one container [begin, end) while counting every box of the whole walk. Fewer
// than 8 bytes left over end a container (QuickTime writes a 4-byte zero terminator in some); a
// size of 0 runs to the container's end.
class Walk {
public:
    explicit Walk(MetadataByteSource& source) : source_(source) {}

    bool damaged() const { return damaged_; }

    // The next box of the container whose walk is at `next` and ends at `end`; false at the end
    // or on damage (then damaged() is true).
    bool next(std::uint64_t& next, std::uint64_t end, Box& box)
    {
        if (next >= end || end - next < 8)
            return false;
        if (++count_ > kMaxMovieReferenceBoxes)
            return fail();
        std::uint8_t header[16];
        if (!source_.read(next, header, 8))
            return fail();
        std::uint64_t size = be32(header);
        std::uint64_t headerSize = 8;
        if (size == 1) {
            if (end - next < 16 || !source_.read(next + 8, header + 8, 8))
                return fail();
            size = be64(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = end - next;
        }
        if (size < headerSize || size > end - next)
            return fail();
        std::memcpy(box.type, header + 4, 4);
        box.payload = next + headerSize;
        box.end = next + size;
        next = box.end;
        return true;
    }

    // The 4 bytes of version and flags at the start of a full box's payload.
    bool flags(const Box& box, std::uint32_t& value)
    {
        std::uint8_t bytes[4];
        if (box.end - box.payload < 4 || !source_.read(box.payload, bytes, 4))
            return fail();
        value = be32(bytes) & 0xFFFFFF;
        return true;
    }

private:
    bool fail()
    {
        damaged_ = true;
        return false;
    }

    MetadataByteSource& source_;
    int count_ = 0;
    bool damaged_ = false;
};

constexpr std::uint32_t kSelfContained = 0x000001;

// A "dref": version and flags, an entry count, then the entries, each a full box whose flags say
// whether its data is in this file.
bool drefReachesOutside(Walk& walk, const Box& dref)
{
    if (dref.end - dref.payload < 8)
        return true;
    std::uint64_t at = dref.payload + 8;
    Box entry;
    while (walk.next(at, dref.end, entry)) {
        std::uint32_t flags = 0;
        if (!walk.flags(entry, flags) || !(flags & kSelfContained))
            return true;
    }
    return walk.damaged();
}

// Searches a container of the movie box down to its data references.
bool containerReachesOutside(Walk& walk, const Box& container)
{
    std::uint64_t at = container.payload;
    Box child;
    while (walk.next(at, container.end, child)) {
        if (child.is("rmra") || child.is("cmov"))
            return true;
        if (child.is("dref")) {
            if (drefReachesOutside(walk, child))
                return true;
        } else if (child.is("trak") || child.is("mdia") || child.is("minf") || child.is("dinf")) {
            if (containerReachesOutside(walk, child))
                return true;
        }
    }
    return walk.damaged();
}

} // namespace

bool movieReachesOutsideItself(MetadataByteSource& source)
{
    Walk walk(source);
    std::uint64_t at = 0;
    Box box;
    while (walk.next(at, source.size(), box)) {
        if (box.is("moov"))
            return containerReachesOutside(walk, box); // a player reads the first one only
    }
    return walk.damaged();
}

bool movieReachesOutsideItself(const std::filesystem::path& movie)
{
    std::error_code ec;
    MetadataFileSource source(movie, ec);
    return !source.open() || movieReachesOutsideItself(source);
}

} // namespace quillfern
