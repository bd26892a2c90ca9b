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

} // namespace quillfern::test
