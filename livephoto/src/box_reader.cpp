#include "quillfern/livephoto/box_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillfern {

namespace {

std::uint64_t bigEndian(const std::uint8_t* bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

} // namespace

BoxReader::BoxReader(MetadataByteSource& source, int maxBoxes)
    : source_(source), maxBoxes_(std::min(maxBoxes, kMaxBoxesWalked))
{
}

bool BoxReader::fail()
{
    damaged_ = true;
    return false;
}

BoxRange BoxReader::children(const Box& box, std::uint64_t skip)
{
    if (box.depth >= kMaxBoxDepth || box.end - box.payload < skip) {
        fail();
        return {box.end, box.end, box.depth + 1};
    }
    return {box.payload + skip, box.end, box.depth + 1};
}

BoxRange BoxReader::metaChildren(const Box& meta)
{
    std::uint8_t peek[8];
    if (meta.end - meta.payload >= 8 && read(meta.payload, peek, 8)) {
        const std::string_view second(reinterpret_cast<const char*>(peek + 4), 4);
        const bool quickTimeForm = second == "hdlr" || second == "keys" || second == "ilst";
        if (!quickTimeForm && bigEndian(peek, 4) == 0)
            return children(meta, 4);
    }
    return children(meta);
}

bool BoxReader::next(BoxRange& range, Box& box)
{
    if (damaged_ || range.next >= range.end || range.end - range.next < 8)
        return false;
    if (++count_ > maxBoxes_)
        return fail();
    std::uint8_t header[16];
    if (!read(range.next, header, 8))
        return false;
    const std::uint64_t left = range.end - range.next;
    std::uint64_t size = bigEndian(header, 4);
    std::uint64_t headerSize = 8;
    if (size == 1) {
        if (left < 16 || !read(range.next + 8, header + 8, 8))
            return fail();
        size = bigEndian(header + 8, 8);
        headerSize = 16;
    } else if (size == 0) {
        size = left;
    }
    if (std::memcmp(header + 4, "uuid", 4) == 0)
        headerSize += 16;
    if (size < headerSize || size > left)
        return fail();
    std::memcpy(box.type.data(), header + 4, 4);
    box.start = range.next;
    box.payload = range.next + headerSize;
    box.end = range.next + size;
    box.depth = range.depth;
    range.next = box.end;
    return true;
}

bool BoxReader::fullBoxFlags(const Box& box, std::uint32_t& flags)
{
    std::uint8_t bytes[4];
    if (box.end - box.payload < 4)
        return fail();
    if (!read(box.payload, bytes, 4))
        return false;
    flags = static_cast<std::uint32_t>(bigEndian(bytes + 1, 3));
    return true;
}

bool BoxReader::read(std::uint64_t offset, void* buffer, std::size_t length)
{
    if (damaged_)
        return false;
    if (offset > source_.size() || source_.size() - offset < length || !source_.read(offset, buffer, length))
        return fail();
    return true;
}

namespace {

// Where the children of a container begin in its payload: at once, after a full box's version and
// flags, after those and an entry count ("stsd", "dref"), after an audio sample entry's fields
// (versions 0, 1 and 2) and after a visual sample entry's.
constexpr std::uint64_t kChildOffsets[] = {0, 4, 8, 28, 44, 64, 78};

// Four characters of text, or QuickTime's user data kinds that start with "©".
bool printableKind(const Box& box)
{
    for (char c : box.type) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte > 0x7e) && byte != 0xa9)
            return false;
    }
    return true;
}

class NestingCheck {
public:
    explicit NestingCheck(MetadataByteSource& source) : source_(source) {}

    // True when boxes below `box` nest deeper than kMaxBoxDepth, or the walk would be too long.
    // Calls itself once a level, at most kMaxBoxDepth deep.
    bool tooDeep(const Box& box)
    {
        for (std::uint64_t offset : kChildOffsets) {
            std::vector<Box> children;
            if (!childrenAt(box, offset, children))
                continue;
            if (budget_ <= 0 || box.depth + 1 > kMaxBoxDepth)
                return true;
            for (const Box& child : children)
                if (tooDeep(child))
                    return true;
            return false;
        }
        return budget_ <= 0;
    }

private:
    // The boxes that fill the payload of `box` from `offset` to its end, all of printable kinds.
    bool childrenAt(const Box& box, std::uint64_t offset, std::vector<Box>& children)
    {
        if (budget_ <= 0 || box.end - box.payload < offset + 8)
            return false;
        BoxReader probe(source_, budget_);
        BoxRange range{box.payload + offset, box.end, box.depth + 1};
        Box child;
        bool printable = true;
        while (printable && probe.next(range, child)) {
            printable = printableKind(child);
            children.push_back(child);
        }
        budget_ -= probe.boxesSeen();
        return printable && !children.empty() && !probe.damaged();
    }

    MetadataByteSource& source_;
    int budget_ = kMaxBoxesWalked;
};

} // namespace

bool boxesNestTooDeep(MetadataByteSource& source)
{
    BoxReader reader(source);
    BoxRange top = reader.topLevel();
    NestingCheck check(source);
    Box box;
    while (reader.next(top, box)) {
        if (box.is("mdat") || box.is("free") || box.is("skip") || box.is("wide"))
            continue;
        if (check.tooDeep(box))
            return true;
    }
    return reader.damaged();
}

} // namespace quillfern
