#pragma once
// QuickTime boxes put together byte by byte, and real movies changed in place: a box added inside a
// chain of boxes grows every box of the chain by its size.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillfern::test {

inline std::string be32Bytes(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

inline std::uint32_t be32At(const std::string& bytes, std::size_t at)
{
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(at + i))); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// One box with a 32-bit size.
inline std::string movieBox(const std::string& type, const std::string& payload)
{
    return be32Bytes(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}

// A full box's payload: version 0 and the 24-bit flags, then `rest`.
inline std::string fullBoxPayload(std::uint32_t flags, const std::string& rest = {})
{
    return be32Bytes(flags & 0xFFFFFF) + rest;
}

// The reference movie a member can upload: "ftyp" of QuickTime, then a "moov" that holds only a
// reference to `address` (rmra > rmda > rdrf of type "url "). With a 36-character address it is 101
// bytes long.
inline std::string referenceOnlyMovie(const std::string& address)
{
    const std::string ftyp = movieBox("ftyp", std::string("qt  ") + be32Bytes(0) + "qt  ");
    const std::string url = address + std::string(1, '\0');
    const std::string rdrf = movieBox("rdrf", fullBoxPayload(0, "url " + be32Bytes(static_cast<std::uint32_t>(url.size())) + url));
    return ftyp + movieBox("moov", movieBox("rmra", movieBox("rmda", rdrf)));
}

// The offset of the box reached through `path` (top-level type first); throws when one is missing.
inline std::size_t boxOffset(const std::string& bytes, const std::vector<const char*>& path)
{
    std::size_t begin = 0;
    std::size_t end = bytes.size();
    std::size_t found = 0;
    for (const char* type : path) {
        std::size_t at = begin;
        for (;;) {
            if (at + 8 > end)
                throw std::runtime_error(std::string("no box ") + type);
            const std::uint32_t size = be32At(bytes, at);
            if (size < 8 || size > end - at)
                throw std::runtime_error("box sizes this helper cannot follow");
            if (bytes.compare(at + 4, 4, type) == 0)
                break;
            at += size;
        }
        found = at;
        begin = at + 8;
        end = at + be32At(bytes, at);
    }
    return found;
}

// `bytes` with `insert` put `offsetInBox` bytes into the last box of `path`, each box of the path
// grown by its size (the boxes must have 32-bit sizes).
inline std::string withInsertedInBox(std::string bytes, const std::vector<const char*>& path, std::size_t offsetInBox,
                                     const std::string& insert)
{
    std::vector<std::size_t> chain;
    for (std::size_t depth = 1; depth <= path.size(); ++depth)
        chain.push_back(boxOffset(bytes, std::vector<const char*>(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth))));
    const std::size_t at = chain.back() + offsetInBox;
    for (std::size_t box : chain)
        bytes.replace(box, 4, be32Bytes(be32At(bytes, box) + static_cast<std::uint32_t>(insert.size())));
    bytes.insert(at, insert);
    return bytes;
}

// A real movie with a reference movie atom added at the end of its "moov".
inline std::string withReferenceMovieAtom(const std::string& movie, const std::string& address)
{
    const std::string url = address + std::string(1, '\0');
    const std::string rmra = movieBox(
        "rmra", movieBox("rmda", movieBox("rdrf", fullBoxPayload(0, "url " + be32Bytes(static_cast<std::uint32_t>(url.size())) + url))));
    const std::size_t moov = boxOffset(movie, {"moov"});
    return withInsertedInBox(movie, {"moov"}, be32At(movie, moov), rmra);
}

// A real movie whose first track's data reference gains, as its first entry, a "url " entry
// without the self-contained flag that names `address`.
inline std::string withExternalDataReference(const std::string& movie, const std::string& address)
{
    const std::vector<const char*> dref{"moov", "trak", "mdia", "minf", "dinf", "dref"};
    std::string changed = withInsertedInBox(movie, dref, 16, movieBox("url ", fullBoxPayload(0, address + std::string(1, '\0'))));
    const std::size_t box = boxOffset(changed, dref);
    changed.replace(box + 12, 4, be32Bytes(be32At(changed, box + 12) + 1)); // the entry count
    return changed;
}

// "ftyp" of QuickTime, a "moov", then `depth` boxes of kind `kind` each inside the one before, every
// header of size 0 (running to the end of its parent): 8 bytes a level.
inline std::string nestedMovieBoxes(const std::string& kind, int depth)
{
    std::string bytes = movieBox("ftyp", std::string("qt  ") + be32Bytes(0) + "qt  ") + be32Bytes(0) + "moov";
    bytes.reserve(bytes.size() + 8 * static_cast<std::size_t>(depth));
    for (int i = 0; i < depth; ++i)
        bytes += be32Bytes(0) + kind;
    return bytes;
}

// `depth` boxes of kind `kind`, each inside the one before right after `fields` of its own, with
// exact sizes: 8 bytes and the fields a level.
inline std::string nestedBoxChain(const std::string& kind, const std::string& fields, int depth)
{
    const std::size_t level = 8 + fields.size();
    std::string bytes;
    bytes.reserve(level * static_cast<std::size_t>(depth));
    for (int i = 0; i < depth; ++i)
        bytes += be32Bytes(static_cast<std::uint32_t>(level * static_cast<std::size_t>(depth - i))) + kind + fields;
    return bytes;
}

// A movie whose "moov" holds a movie header, then `chain`.
inline std::string movieHolding(const std::string& chain)
{
    return movieBox("ftyp", std::string("qt  ") + be32Bytes(0) + "qt  ")
         + movieBox("moov", movieBox("mvhd", std::string(100, '\0')) + chain);
}

// The "moov" of referenceOnlyMovie(): a reference to `address` and nothing else.
inline std::string referenceMovieBox(const std::string& address)
{
    return referenceOnlyMovie(address).substr(20);
}

// The signature box of the JPEG 2000 family ("jP  ", then CR LF 0x87 LF).
inline std::string jpeg2000Signature()
{
    return movieBox("jP  ", "\r\n\x87\n");
}

// A Motion JPEG 2000 file that is a reference movie: signature, "ftyp" of brand "mjp2", then a "moov"
// that refers to `address`.
inline std::string motionJpeg2000ReferenceMovie(const std::string& address)
{
    return jpeg2000Signature() + movieBox("ftyp", std::string("mjp2") + be32Bytes(0) + "mjp2") + referenceMovieBox(address);
}

// A file of brand "heic" whose only other box is a "moov" that refers to `address`.
inline std::string heicReferenceMovie(const std::string& address)
{
    return movieBox("ftyp", std::string("heic") + be32Bytes(0) + "mif1heic") + referenceMovieBox(address);
}

// A HEIF file whose "meta" keeps item data at `address`: its data reference ("meta" > "dinf" >
// "dref") holds one "url " entry without the self-contained flag.
inline std::string heifWithDataReference(const std::string& address)
{
    const std::string hdlr = movieBox("hdlr", fullBoxPayload(0, be32Bytes(0) + "pict" + std::string(13, '\0')));
    const std::string url = movieBox("url ", fullBoxPayload(0, address + std::string(1, '\0')));
    const std::string dinf = movieBox("dinf", movieBox("dref", fullBoxPayload(0, be32Bytes(1) + url)));
    return movieBox("ftyp", std::string("heic") + be32Bytes(0) + "mif1heic") + movieBox("meta", fullBoxPayload(0, hdlr + dinf));
}

// A JPX file whose data reference table ("dtbl") names `address`: signature, "ftyp" of brand "jpx ",
// then the table with one "url " box (version, flags, then the address as a NUL-ended text).
inline std::string jpxWithDataReference(const std::string& address)
{
    const std::string url = movieBox("url ", fullBoxPayload(0, address + std::string(1, '\0')));
    return jpeg2000Signature() + movieBox("ftyp", std::string("jpx ") + be32Bytes(0) + "jp2 jpx ")
         + movieBox("dtbl", std::string("\0\1", 2) + url);
}

// A real HEIF picture whose first data reference entry ("meta" > "dinf" > "dref") loses its
// self-contained flag: the picture's items then lie in another file.
inline std::string withoutSelfContainedFlag(std::string heif)
{
    const std::size_t dref = heif.find("dref");
    if (dref == std::string::npos || heif.compare(dref + 16, 4, "url ") != 0)
        throw std::runtime_error("no data reference with a url entry");
    heif[dref + 23] = static_cast<char>(heif[dref + 23] & ~1); // the entry's last flag byte
    return heif;
}

} // namespace quillfern::test
