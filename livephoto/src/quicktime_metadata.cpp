#include "quillfern/livephoto/quicktime_metadata.h"

#include "pairing_metadata_utf8.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quillfern {

namespace {

// Limits that no real movie comes near; a file beyond them is treated as damaged.
constexpr std::size_t kMaxBoxesPerContainer = 65536;
constexpr std::uint64_t kMaxKeysBoxSize = 1 << 20;
constexpr std::uint64_t kMaxTextValueSize = 64 * 1024;

const char* const kDamaged = "The movie's metadata is damaged";

[[noreturn]] void damaged()
{
    throw QuickTimeMetadataError(kDamaged);
}

std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint64_t be64(const std::uint8_t* p)
{
    return std::uint64_t(be32(p)) << 32 | be32(p + 4);
}

bool typeIs(const std::array<char, 4>& type, const char (&name)[5])
{
    return std::memcmp(type.data(), name, 4) == 0;
}

struct Box {
    std::array<char, 4> type{};
    std::uint64_t start = 0;
    std::uint64_t payload = 0; // first byte after the header
    std::uint64_t end = 0;     // one past the last byte
};

// Iterates the boxes of one container [begin, end). A box that claims to reach past its container
// is damage, as is a size smaller than its header. Fewer than 8 bytes left over end the walk.
class BoxWalker {
public:
    BoxWalker(MetadataByteSource& source, std::uint64_t begin, std::uint64_t end)
        : source_(source), next_(begin), end_(end)
    {
    }

    bool next(Box& box)
    {
        if (next_ >= end_ || end_ - next_ < 8)
            return false;
        if (++count_ > kMaxBoxesPerContainer)
            damaged();
        std::uint8_t header[16];
        if (!source_.read(next_, header, 8))
            damaged();
        std::uint64_t size = be32(header);
        std::uint64_t headerSize = 8;
        if (size == 1) {
            if (end_ - next_ < 16 || !source_.read(next_ + 8, header + 8, 8))
                damaged();
            size = be64(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = end_ - next_; // reaches to the end of its container
        }
        if (size < headerSize || size > end_ - next_)
            damaged();
        std::memcpy(box.type.data(), header + 4, 4);
        box.start = next_;
        box.payload = next_ + headerSize;
        box.end = next_ + size;
        next_ = box.end;
        return true;
    }

private:
    MetadataByteSource& source_;
    std::uint64_t next_;
    std::uint64_t end_;
    std::size_t count_ = 0;
};

struct Key {
    std::array<char, 4> nameSpace{};
    std::string name;
};

std::vector<Key> readKeys(MetadataByteSource& source, const Box& keys)
{
    const std::uint64_t length = keys.end - keys.payload;
    if (length > kMaxKeysBoxSize || length < 8)
        damaged();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (!source.read(keys.payload, bytes.data(), bytes.size()))
        damaged();
    const std::uint32_t count = be32(bytes.data() + 4); // after version and flags
    std::vector<Key> out;
    std::size_t at = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - at < 8)
            damaged();
        const std::uint32_t entrySize = be32(bytes.data() + at);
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
    if (!value.empty() && !source.read(data.payload + 8, value.data(), value.size()))
        damaged();
    if (utf16)
        return utf16BigEndianToUtf8(value);
    if (!metadata_detail::isValidUtf8(value.data(), value.size()))
        return std::nullopt;
    return std::string(value.begin(), value.end());
}

void readMeta(MetadataByteSource& source, const Box& meta, std::span<const std::string_view> wanted,
              std::vector<QuickTimeMetadataItem>& items)
{
    // QuickTime's meta box has no version and flags; the ISO form (as used in udta) has 4 bytes of
    // them. A child box type right after the first 4 bytes tells the QuickTime form.
    std::uint64_t childrenStart = meta.payload;
    if (meta.end - meta.payload >= 8) {
        std::uint8_t peek[8];
        if (!source.read(meta.payload, peek, 8))
            damaged();
        const bool quickTimeForm = std::memcmp(peek + 4, "hdlr", 4) == 0 || std::memcmp(peek + 4, "keys", 4) == 0
            || std::memcmp(peek + 4, "ilst", 4) == 0;
        if (!quickTimeForm && be32(peek) == 0)
            childrenStart += 4;
    }
    std::optional<Box> keysBox, ilstBox;
    BoxWalker children(source, childrenStart, meta.end);
    Box child;
    while (children.next(child)) {
        if (!keysBox && typeIs(child.type, "keys"))
            keysBox = child;
        else if (!ilstBox && typeIs(child.type, "ilst"))
            ilstBox = child;
    }
    if (!keysBox || !ilstBox)
        return;
    const std::vector<Key> keys = readKeys(source, *keysBox);

    BoxWalker list(source, ilstBox->payload, ilstBox->end);
    Box item;
    while (list.next(item)) {
        std::uint32_t index;
        std::uint8_t raw[4];
        std::memcpy(raw, item.type.data(), 4);
        index = be32(raw);
        if (index == 0 || index > keys.size())
            continue;
        const Key& key = keys[index - 1];
        if (std::memcmp(key.nameSpace.data(), "mdta", 4) != 0)
            continue;
        if (std::find(wanted.begin(), wanted.end(), std::string_view(key.name)) == wanted.end())
            continue;
        BoxWalker values(source, item.payload, item.end);
        Box data;
        while (values.next(data)) {
            if (!typeIs(data.type, "data"))
                continue;
            items.push_back({key.name, dataText(source, data)});
        }
    }
}

std::vector<QuickTimeMetadataItem> readItems(MetadataByteSource& source, std::span<const std::string_view> wanted)
{
    std::vector<QuickTimeMetadataItem> items;
    BoxWalker top(source, 0, source.size());
    Box box;
    while (top.next(box)) {
        if (!typeIs(box.type, "moov"))
            continue; // media data and everything else are stepped over unread
        BoxWalker movie(source, box.payload, box.end);
        Box child;
        while (movie.next(child)) {
            if (typeIs(child.type, "meta")) {
                readMeta(source, child, wanted, items);
            } else if (typeIs(child.type, "udta")) {
                BoxWalker user(source, child.payload, child.end);
                Box userChild;
                while (user.next(userChild))
                    if (typeIs(userChild.type, "meta"))
                        readMeta(source, userChild, wanted, items);
            }
        }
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
