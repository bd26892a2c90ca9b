#pragma once
// A bounded scan of a JPEG file's marker segments up to the start of the image data, for the first
// APP1 segment that holds Exif data. Qt-free, so that fuzz targets can build it alone.
#include <cstdint>
#include <optional>
#include <vector>

#include "quillfern/livephoto/metadata_source.h"

namespace quillfern {

// Whether the source starts with a JPEG start-of-image marker.
bool looksLikeJpeg(MetadataByteSource& source);

// The TIFF data (byte order mark first) of the first "Exif" APP1 segment before the image data.
// Nothing when the file is no JPEG, has no such segment, or a segment runs past the end of the file.
std::optional<std::vector<std::uint8_t>> jpegExifTiffData(MetadataByteSource& source);

} // namespace quillfern
