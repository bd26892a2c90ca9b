// Image metadata through Exiv2 (HEIF files: the Exif block taken out with libheif and decoded by
// Exiv2), the Apple maker note through our own reader, and the QuickTime items through our own box
// reader. Every failure of a file gives an absent value, except the movie's metadata loading for
// the content identifier.
#include "quillfern/livephoto/pairing_metadata.h"

#include "quillfern/livephoto/jpeg_exif.h"
#include "quillfern/livephoto/maker_note.h"
#include "quillfern/livephoto/quicktime_metadata.h"

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace quillfern::FinderLivePhotoPairReader {

namespace {

// Exif blocks of real photos are tens of kilobytes; a larger one is not read.
constexpr std::size_t kMaxHeifExifSize = 4 * 1024 * 1024;

void initializeExiv2()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
    });
}

// HEIF family files (HEIC, HEIF, AVIF) start with an "ftyp" box.
bool looksLikeHeif(MetadataByteSource& source)
{
    std::uint8_t head[8];
    return source.read(0, head, 8) && std::memcmp(head + 4, "ftyp", 4) == 0;
}

struct HeifContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};

// The Exif data of the primary image of a HEIF file, decoded by Exiv2.
bool readHeifExif(const std::filesystem::path& path, Exiv2::ExifData& exif)
{
    std::unique_ptr<heif_context, HeifContextDeleter> context(heif_context_alloc());
    if (!context)
        return false;
    if (heif_context_read_from_file(context.get(), path.c_str(), nullptr).code != heif_error_Ok)
        return false;
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok || !rawHandle)
        return false;
    std::unique_ptr<heif_image_handle, HeifHandleDeleter> handle(rawHandle);
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1)
        return false;
    const std::size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
    if (size < 4 || size > kMaxHeifExifSize)
        return false;
    std::vector<std::uint8_t> block(size);
    if (heif_image_handle_get_metadata(handle.get(), id, block.data()).code != heif_error_Ok)
        return false;
    // The block starts with the offset of the TIFF header counted from the end of these 4 bytes.
    const std::uint32_t headerOffset = std::uint32_t(block[0]) << 24 | std::uint32_t(block[1]) << 16
        | std::uint32_t(block[2]) << 8 | block[3];
    if (headerOffset > size - 4 || size - 4 - headerOffset < 8)
        return false;
    std::size_t tiff = 4 + headerOffset;
    // Some writers leave the offset at 0 and still put the JPEG-style "Exif" prefix in front.
    if (size - tiff >= 6 + 8 && std::memcmp(block.data() + tiff, "Exif\0\0", 6) == 0)
        tiff += 6;
    Exiv2::ExifParser::decode(exif, block.data() + tiff, static_cast<std::uint32_t>(size - tiff));
    return true;
}

// The decoded EXIF data of the first image of a file; false when it has none or cannot be read.
// JPEG files (almost every photo but HEIC) are scanned by our own reader up to the image data and
// only their Exif segment is decoded; other formats go through Exiv2's own file readers.
bool readExif(const std::filesystem::path& path, Exiv2::ExifData& exif)
{
    initializeExiv2();
    try {
        std::error_code ec;
        MetadataFileSource source(path, ec);
        if (!source.open())
            return false;
        if (looksLikeHeif(source))
            return readHeifExif(path, exif);
        if (looksLikeJpeg(source)) {
            const auto tiff = jpegExifTiffData(source);
            if (!tiff || tiff->size() > UINT32_MAX)
                return false;
            Exiv2::ExifParser::decode(exif, tiff->data(), static_cast<std::uint32_t>(tiff->size()));
            return true;
        }
        auto image = Exiv2::ImageFactory::open(path.string());
        if (!image.get())
            return false;
        image->readMetadata();
        exif = image->exifData();
        return true;
    } catch (...) {
        // Exiv2 reports damaged and unknown files with exceptions: no metadata.
        return false;
    }
}

// A text value under `key`; values stored with another type count as absent.
std::optional<std::string> asciiValue(const Exiv2::ExifData& exif, const char* key)
{
    try {
        const auto it = exif.findKey(Exiv2::ExifKey(key));
        if (it == exif.end() || it->typeId() != Exiv2::asciiString)
            return std::nullopt;
        return it->toString();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> makerNoteIdentifier(const Exiv2::ExifData& exif)
{
    try {
        const auto it = exif.findKey(Exiv2::ExifKey("Exif.Photo.MakerNote"));
        if (it == exif.end())
            return std::nullopt;
        const long size = it->size();
        if (size <= 0)
            return std::nullopt;
        std::vector<Exiv2::byte> note(static_cast<std::size_t>(size));
        it->copy(note.data(), Exiv2::bigEndian);
        return appleMakerNoteContentIdentifier(note.data(), note.size());
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> firstNonEmptyValue(const std::vector<QuickTimeMetadataItem>& items)
{
    for (const auto& item : items)
        if (item.stringValue && !item.stringValue->empty())
            return item.stringValue;
    return std::nullopt;
}

} // namespace

std::optional<std::string> imageContentIdentifier(const std::filesystem::path& image)
{
    Exiv2::ExifData exif;
    if (!readExif(image, exif))
        return std::nullopt;
    return makerNoteIdentifier(exif);
}

std::optional<std::string> quickTimeContentIdentifier(const std::filesystem::path& movie)
{
    const std::array<std::string_view, 1> keys{kQuickTimeContentIdentifierKey};
    return firstNonEmptyValue(readQuickTimeMetadataItems(movie, keys));
}

std::optional<KestrumDate> exifCaptureDate(const std::filesystem::path& photo, bool requireOffset)
{
    Exiv2::ExifData exif;
    if (!readExif(photo, exif))
        return std::nullopt;
    const auto original = asciiValue(exif, "Exif.Photo.DateTimeOriginal");
    if (!original)
        return std::nullopt;
    std::optional<std::string> offsetText;
    for (const char* key : {"Exif.Photo.OffsetTimeOriginal", "Exif.Photo.OffsetTime", "Exif.Photo.OffsetTimeDigitized"}) {
        offsetText = asciiValue(exif, key);
        if (offsetText)
            break;
    }
    if (requireOffset && !offsetText)
        return std::nullopt;
    // An offset text that does not parse leaves the date in the local zone.
    const auto offset = offsetText ? timeZoneFromEXIFOffset(*offsetText) : std::nullopt;
    return dateFromEXIFString(*original, offset);
}

std::optional<KestrumDate> quickTimeCreationDate(const std::filesystem::path& movie)
{
    const std::array<std::string_view, 1> keys{kQuickTimeCreationDateKey};
    std::vector<QuickTimeMetadataItem> items;
    try {
        items = readQuickTimeMetadataItems(movie, keys);
    } catch (const QuickTimeMetadataError&) {
        return std::nullopt;
    }
    for (const auto& item : items) {
        if (!item.stringValue || item.stringValue->empty())
            continue;
        if (auto date = dateFromQuickTimeString(*item.stringValue))
            return date;
    }
    return std::nullopt;
}

std::optional<KestrumDate> captureDate(const std::filesystem::path& photo, const std::filesystem::path& video)
{
    if (auto date = exifCaptureDate(photo, true))
        return date;
    if (auto date = quickTimeCreationDate(video))
        return date;
    return exifCaptureDate(photo, false);
}

} // namespace quillfern::FinderLivePhotoPairReader
