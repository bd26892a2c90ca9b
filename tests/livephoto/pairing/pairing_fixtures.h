#pragma once
// Fixtures for the pairing tests: Apple maker notes and QuickTime boxes written byte by byte, and
// photos and movies made with exiv2, heif-enc and ffmpeg.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::test {

// An Apple maker note ("Apple iOS", version 1) in the given byte order ("MM" or "II") with one
// entry per tag; values longer than 4 bytes go after the IFD, offsets counted from the note start.
struct MakerNoteEntry {
    std::uint16_t tag;
    std::uint16_t type; // 2 = ASCII, 7 = undefined, 9 = signed long
    std::string value;  // raw value bytes (ASCII values should include their NUL)
    std::optional<std::uint32_t> count{}; // defaults to value.size()
};
std::vector<std::uint8_t> makerNote(const std::string& byteOrder, const std::vector<MakerNoteEntry>& entries);

// QuickTime boxes.
std::string box(const std::string& type, const std::string& payload);
std::string box64(const std::string& type, const std::string& payload); // 64-bit size form
std::string keysBox(const std::vector<std::string>& keys, const std::string& nameSpace = "mdta");
std::string dataBox(std::uint32_t wellKnownType, const std::string& value);
std::string ilstItem(std::uint32_t keyIndex, const std::vector<std::string>& dataBoxes);
// A meta box with an "mdta" handler, keys and ilst; withVersion adds the ISO version and flags.
std::string metaBox(const std::vector<std::string>& keys, const std::vector<std::string>& items, bool withVersion = false);
// ftyp + moov(payload) + a small mdat.
std::string movie(const std::string& moovPayload);
std::string utf8(const std::string& text);

// Photos made with exiv2: a small JPEG with the given maker note and EXIF text tags set.
struct ExifText {
    std::string key; // e.g. "Exif.Photo.DateTimeOriginal"
    std::string value;
};
// exifByteOrder "MM" makes the Exif block big-endian (exiftool), otherwise it is little-endian.
void makeJpeg(const std::filesystem::path& out, const std::optional<std::vector<std::uint8_t>>& note,
              const std::vector<ExifText>& tags = {}, const std::string& exifByteOrder = "II");
// A HEIC made from a JPEG by heif-enc (which carries the Exif block over).
void makeHeic(const std::filesystem::path& jpeg, const std::filesystem::path& out);
// A movie made by ffmpeg with QuickTime metadata keys (use_metadata_tags).
void makeMovie(const std::filesystem::path& out, const std::optional<std::string>& contentIdentifier,
               const std::optional<std::string>& creationDate = std::nullopt);

// A shell-quoted argument.
std::string shellQuote(const std::string& text);
// What `exiftool -s -Apple:MediaGroupUUID` prints for a photo (value only; empty when none).
std::string exiftoolImageIdentifier(const std::filesystem::path& photo);
// The ContentIdentifier values that `exiftool -a -G1 -s -Keys:all` prints for a movie, in order.
std::vector<std::string> exiftoolMovieIdentifiers(const std::filesystem::path& movie);

} // namespace quillfern::test
