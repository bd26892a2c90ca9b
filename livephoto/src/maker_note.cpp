/*
 * Finds the content identifier in an Apple maker note, a signed header followed by a small
 * directory of tagged entries. The header is checked first and fixes the byte order for every
 * later number; then the entries are scanned for one tag and its text is copied out. Input that
 * does not fit the format gives no value rather than an error.
 */
#include "quillfern/livephoto/maker_note.h"

#include "pairing_metadata_utf8.h"

#include <cstring>

namespace quillfern {

namespace {

constexpr char kSignature[] = "Apple iOS"; // followed by NUL in the note
// Nine characters plus the NUL make 10, so the comparison also requires the terminator.
constexpr std::size_t kSignatureSize = sizeof(kSignature); // includes the NUL
constexpr std::size_t kByteOrderOffset = 12;
constexpr std::size_t kIfdOffset = 14;
constexpr std::size_t kEntrySize = 12;
constexpr std::uint16_t kContentIdentifierTag = 0x0011;
constexpr std::uint16_t kAsciiType = 2;
// Identifiers are UUID texts; anything far larger is not one.
constexpr std::uint32_t kMaxValueSize = 4096;

// Does no bounds checks: the caller must make sure that 2 or 4 bytes exist at the offset.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    bool bigEndian;

    std::uint16_t u16(std::size_t at) const
    {
        return bigEndian ? static_cast<std::uint16_t>(data[at] << 8 | data[at + 1])
                         : static_cast<std::uint16_t>(data[at + 1] << 8 | data[at]);
    }
    std::uint32_t u32(std::size_t at) const
    {
        // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a
        // signed int.
        if (bigEndian)
            return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 | std::uint32_t(data[at + 2]) << 8
                | data[at + 3];
        return std::uint32_t(data[at + 3]) << 24 | std::uint32_t(data[at + 2]) << 16 | std::uint32_t(data[at + 1]) << 8
            | data[at];
    }
};

} // namespace

std::optional<std::string> appleMakerNoteContentIdentifier(const std::uint8_t* note, std::size_t size)
{
    // The minimum of 16 bytes covers signature, byte order and entry count, and keeps the
    // subtraction of the first entry's offset from wrapping.
    if (note == nullptr || size < kIfdOffset + 2)
        return std::nullopt;
    if (std::memcmp(note, kSignature, kSignatureSize) != 0)
        return std::nullopt;
    Reader r{note, size, true};
    if (note[kByteOrderOffset] == 'M' && note[kByteOrderOffset + 1] == 'M')
        r.bigEndian = true;
    else if (note[kByteOrderOffset] == 'I' && note[kByteOrderOffset + 1] == 'I')
        r.bigEndian = false;
    else
        return std::nullopt;

    const std::size_t count = r.u16(kIfdOffset);
    const std::size_t first = kIfdOffset + 2;
    // Only entries lying wholly inside the note are looked at.
    const std::size_t available = (size - first) / kEntrySize;
    // A 40-byte note has room for (40 - 16) / 12 = 2 entries, whatever its count claims.
    const std::size_t entries = count < available ? count : available;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = first + i * kEntrySize;
        if (r.u16(entry) != kContentIdentifierTag)
            continue;
        // The first entry with the tag decides; a value of another type is no identifier.
        if (r.u16(entry + 2) != kAsciiType)
            return std::nullopt;
        const std::uint32_t length = r.u32(entry + 4);
        if (length > kMaxValueSize)
            return std::nullopt;
        std::size_t valueOffset;
        // Up to 4 bytes sit in the entry itself; longer values are at an offset counted from the
        // start of the note.
        if (length <= 4) {
            valueOffset = entry + 8;
        } else {
            valueOffset = r.u32(entry + 8);
            // Subtracting avoids overflow: with size 100, offset 90 and length 20, only 10 bytes
            // remain, so it is refused.
            if (valueOffset > size || size - valueOffset < length)
                return std::nullopt;
        }
        const std::uint8_t* value = note + valueOffset;
        // Stops at the first NUL or the stated length, so a missing terminator is accepted and a
        // zero length gives an empty string.
        std::size_t textLength = 0;
        while (textLength < length && value[textLength] != 0)
            ++textLength;
        if (!metadata_detail::isValidUtf8(value, textLength))
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(value), textLength);
    }
    return std::nullopt;
}

} // namespace quillfern
