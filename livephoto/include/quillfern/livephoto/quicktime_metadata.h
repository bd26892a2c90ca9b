#pragma once
// A bounded reader of QuickTime metadata items (the "mdta" keys of moov/meta and moov/udta/meta,
// with their values in "ilst"). It walks box headers only, through the box reader (box_reader.h):
// the media data is never read, every size and offset is checked against its parent box and the
// file, and values are capped in size.
// Qt-free, so that fuzz targets can build it alone.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillfern/livephoto/metadata_source.h"

namespace quillfern {

// The movie's metadata could not be loaded: the file cannot be read, is no QuickTime movie, or its
// metadata boxes are damaged. what() is a sentence without a final period.
class QuickTimeMetadataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One value of a metadata item: the item's key (e.g. "com.apple.quicktime.content.identifier")
// and its text, absent when the value is not text (numbers, binary data) or is too large.
struct QuickTimeMetadataItem {
    std::string key;
    std::optional<std::string> stringValue;
    bool operator==(const QuickTimeMetadataItem&) const = default;
};

inline constexpr std::string_view kQuickTimeContentIdentifierKey = "com.apple.quicktime.content.identifier";
inline constexpr std::string_view kQuickTimeCreationDateKey = "com.apple.quicktime.creationdate";

// The items whose key is one of `keys`, in file order (moov/meta before moov/udta/meta when the
// movie stores them in that order; within a meta box in "ilst" order, one item per value).
// Throws QuickTimeMetadataError.
std::vector<QuickTimeMetadataItem> readQuickTimeMetadataItems(MetadataByteSource& source,
                                                             std::span<const std::string_view> keys);
std::vector<QuickTimeMetadataItem> readQuickTimeMetadataItems(const std::filesystem::path& movie,
                                                             std::span<const std::string_view> keys);

} // namespace quillfern
