#include "movie_boxes.h"

#include "quillfern/livephoto/movie_references.h"

#include <string_view>
#include <system_error>

namespace quillfern {

namespace {

std::uint64_t bigEndian(const unsigned char* bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

bool printableType(const unsigned char* type)
{
    for (int i = 0; i < 4; ++i) {
        if (type[i] < 0x20 || type[i] > 0x7e)
            return false;
    }
    return true;
}

bool printableHeader(const unsigned char* header)
{
    return printableType(header) && printableType(header + 4);
}

// The kinds of box found before a movie's own box in real files.
bool knownLeadingKind(std::string_view kind)
{
    static constexpr std::string_view kKinds[] = {"ftyp", "moov", "mdat", "free", "skip", "wide",
                                                  "junk", "uuid", "pnot", "PICT", "udta"};
    for (std::string_view known : kKinds)
        if (kind == known)
            return true;
    return false;
}

} // namespace

bool startsAsQuickTimeMovie(MetadataByteSource& source)
{
    const std::uint64_t fileSize = source.size();
    std::uint64_t offset = 0;
    for (int walked = 0; walked < kMaxBoxesBeforeMovie; ++walked) {
        unsigned char header[16];
        if (fileSize - offset < 8 || !source.read(offset, header, 8))
            return false;
        const unsigned char* type = header + 4;
        if (!printableType(type))
            return false;
        std::uint64_t headerSize = 8;
        std::uint64_t size = bigEndian(header, 4);
        if (size == 1) {
            headerSize = 16;
            if (fileSize - offset < 16 || !source.read(offset + 8, header + 8, 8))
                return false;
            size = bigEndian(header + 8, 8);
        }
        const std::string_view kind(reinterpret_cast<const char*>(type), 4);
        // Text reads as a box header too ("#EXTM3U " as a box "M3U " of 591,747,156 bytes): a header
        // of eight printable characters counts only for a kind that real movies have.
        if (printableHeader(header) && !knownLeadingKind(kind))
            return false;
        if (kind == "uuid")
            headerSize += 16; // the box's own type, a UUID, belongs to its header
        const bool movie = kind == "ftyp" || kind == "moov";
        if (size == 0) {
            // Runs to the end of the file: nothing follows it.
            return movie;
        }
        if (size < headerSize || size > fileSize - offset)
            return false;
        if (movie)
            return true;
        offset += size;
    }
    return false;
}

bool isQuickTimeMovie(const std::filesystem::path& file)
{
    std::error_code ec;
    MetadataFileSource source(file, ec);
    // A reference movie, or a track whose data lies elsewhere, would make the player open what it
    // names.
    return source.open() && startsAsQuickTimeMovie(source) && !movieReachesOutsideItself(source);
}

} // namespace quillfern
