/*
 * Looks up text metadata of a QuickTime movie by key name. Both public functions end in readItems,
 * which walks the top-level boxes to the first moov and passes on the meta boxes found directly
 * under it or inside its udta. readMeta resolves the numbered entries of ilst through the keys
 * table and appends one item per data box, in file order, to a list shared by the whole walk.
 * Broken structure throws QuickTimeMetadataError, whereas a value that can't be read as text still
 * yields an item, but without text.
 */
#include "quillfern/livephoto/quicktime_metadata.h"

#include "pairing_metadata_utf8.h"
#include "quillfern/livephoto/box_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace quillfern {

namespace {

// Limits that no real movie comes near; a file beyond them is treated as damaged.
constexpr std::uint64_t kMaxKeysBoxSize = 1 << 20;
// A longer value is left unread: its item comes back without text and the walk goes on.
constexpr std::uint64_t kMaxTextValueSize = 64 * 1024;

const char* const kDamaged = "The movie's metadata is damaged";

[[noreturn]] void damaged()
{
    throw QuickTimeMetadataError(kDamaged);
}

// The casts come first because a byte promotes to signed int, where a shift by 24 could overflow.
// The bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The next box of `range`; false at its end. Damage, which the reader reports by ending the walk,
// throws.
bool nextBox(BoxReader& reader, BoxRange& range, Box& box)
{
    if (reader.next(range, box))
        return true;
    // The reader returns false both at the end of a range and on damage, so the two are told apart
    // here. Without this check a damaged movie would look like one with fewer items.
    if (reader.damaged())
        damaged();
    return false;
}

struct Key {
    std::array<char, 4> nameSpace{};
    std::string name;
};

// Keeps the entries in file order, because ilst refers to them by position.
std::vector<Key> readKeys(MetadataByteSource& source, const Box& keys)
{
    const std::uint64_t length = keys.end - keys.payload;
    // Checked before the buffer is allocated, so a bogus length can't ask for a huge one. The
    // lower limit covers the version, flags and count read below.
    if (length > kMaxKeysBoxSize || length < 8)
        damaged();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (!source.read(keys.payload, bytes.data(), bytes.size()))
        damaged();
    const std::uint32_t count = be32(bytes.data() + 4); // after version and flags
    // Nothing is reserved from count, which comes from the file: a count that is too large runs
    // into the bounds check below instead.
    std::vector<Key> out;
    std::size_t at = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - at < 8)
            damaged();
        const std::uint32_t entrySize = be32(bytes.data() + at);
        // The size includes the 8 bytes of size and namespace, so 27 means a name of 19 bytes. A
        // smaller size than 8 would wrap the name length, and the upper bound keeps `at` within
        // the buffer, so that the subtractions here can't wrap.
        if (entrySize < 8 || entrySize > bytes.size() - at)
            damaged();
        Key key;
        std::memcpy(key.nameSpace.data(), bytes.data() + at + 4, 4);
        key.name.assign(reinterpret_cast<const char*>(bytes.data() + at + 8), entrySize - 8);
        out.push_back(std::move(key));
        at += entrySize;
    }
    return out;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which the UTF-16 decoder ensures. For
// example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Gives no text at all, rather than a partial one, for an odd byte count or an unpaired surrogate.
std::optional<std::string> utf16BigEndianToUtf8(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t unit = std::uint32_t(bytes[i]) << 8 | bytes[i + 1];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= bytes.size())
                return std::nullopt;
            const std::uint32_t low = std::uint32_t(bytes[i + 2]) << 8 | bytes[i + 3];
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // Each half of the pair carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra step below skips the low half, which the loop would otherwise
            // reject as unpaired.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        }
        appendUtf8(out, unit);
    }
    return out;
}

// The text of one "data" box: well-known types 1 and 4 are UTF-8, 2 and 5 UTF-16 big-endian.
std::optional<std::string> dataText(MetadataByteSource& source, const Box& data)
{
    const std::uint64_t length = data.end - data.payload;
    if (length < 8)
        damaged();
    std::uint8_t head[8];
    if (!source.read(data.payload, head, 8))
        damaged();
    const std::uint32_t indicator = be32(head);
    if (indicator >> 24 != 0)
        return std::nullopt; // a type set we do not know
    const std::uint32_t wellKnown = indicator & 0xFFFFFF;
    const bool utf8 = wellKnown == 1 || wellKnown == 4;
    const bool utf16 = wellKnown == 2 || wellKnown == 5;
    if (!utf8 && !utf16)
        return std::nullopt;
    const std::uint64_t valueLength = length - 8;
    if (valueLength > kMaxTextValueSize)
        return std::nullopt;
    std::vector<std::uint8_t> value(static_cast<std::size_t>(valueLength));
    // An empty value is valid and gives an empty string, which differs from the absent text of an
    // unsupported type.
    if (!value.empty() && !source.read(data.payload + 8, value.data(), value.size()))
        damaged();
    if (utf16)
        return utf16BigEndianToUtf8(value);
    if (!metadata_detail::isValidUtf8(value.data(), value.size()))
        return std::nullopt;
    return std::string(value.begin(), value.end());
}

// Both tables are located before either is read, so keys and ilst may come in any order. If one
// occurs twice, the first counts.
void readMeta(BoxReader& reader, const Box& meta, std::span<const std::string_view> wanted,
              std::vector<QuickTimeMetadataItem>& items)
{
    MetadataByteSource& source = reader.source();
    std::optional<Box> keysBox, ilstBox;
    BoxRange children = reader.metaChildren(meta);
    Box child;
    while (nextBox(reader, children, child)) {
        if (!keysBox && child.is("keys"))
            keysBox = child;
        else if (!ilstBox && child.is("ilst"))
            ilstBox = child;
    }
    if (!keysBox || !ilstBox)
        return;
    const std::vector<Key> keys = readKeys(source, *keysBox);

    BoxRange list = reader.children(*ilstBox);
    Box item;
    while (nextBox(reader, list, item)) {
        // In ilst the four type bytes are a number, not a name: the 1-based position in the keys
        // table. 00 00 00 02 therefore selects keys[1]. Index 0 or one past the table skips the
        // entry without failing the file.
        const std::uint32_t index = be32(reinterpret_cast<const std::uint8_t*>(item.type.data()));
        if (index == 0 || index > keys.size())
            continue;
        const Key& key = keys[index - 1];
        if (std::memcmp(key.nameSpace.data(), "mdta", 4) != 0)
            continue;
        if (std::find(wanted.begin(), wanted.end(), std::string_view(key.name)) == wanted.end())
            continue;
        BoxRange values = reader.children(item);
        Box data;
        // A key with several data boxes yields several items of the same name.
        while (nextBox(reader, values, data)) {
            if (!data.is("data"))
                continue;
            items.push_back({key.name, dataText(source, data)});
        }
    }
}

std::vector<QuickTimeMetadataItem> readItems(MetadataByteSource& source, std::span<const std::string_view> wanted)
{
    std::vector<QuickTimeMetadataItem> items;
    BoxReader reader(source);
    BoxRange top = reader.topLevel();
    Box box;
    while (nextBox(reader, top, box)) {
        if (!box.is("moov"))
            continue; // media data and everything else are stepped over unread
        BoxRange movie = reader.children(box);
        Box child;
        while (nextBox(reader, movie, child)) {
            if (child.is("meta")) {
                readMeta(reader, child, wanted, items);
            } else if (child.is("udta")) {
                BoxRange user = reader.children(child);
                Box userChild;
                while (nextBox(reader, user, userChild))
                    if (userChild.is("meta"))
                        readMeta(reader, userChild, wanted, items);
            }
        }
        // The first moov settles the result, even if it held no matching item; an empty list is
        // not an error, but a file without moov is.
        return items;
    }
    throw QuickTimeMetadataError("The file is not a QuickTime movie");
}

} // namespace

std::vector<QuickTimeMetadataItem> readQuickTimeMetadataItems(MetadataByteSource& source,
                                                             std::span<const std::string_view> keys)
{
    return readItems(source, keys);
}

std::vector<QuickTimeMetadataItem> readQuickTimeMetadataItems(const std::filesystem::path& movie,
                                                             std::span<const std::string_view> keys)
{
    std::error_code ec;
    MetadataFileSource source(movie, ec);
    if (!source.open())
        throw QuickTimeMetadataError("The movie file could not be opened: " + ec.message());
    return readItems(source, keys);
}

} // namespace quillfern
