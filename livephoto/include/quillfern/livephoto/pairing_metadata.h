#pragma once
// Readers of the embedded pairing metadata of Finder files: the Live Photo content identifier of a
// photo (its Apple maker note) and of a movie (its QuickTime metadata), and the capture date from
// the photo's EXIF data or the movie's QuickTime creation date. They only read the files given,
// keep no state and may run on any thread; they block while reading, so the asynchronous
// operations of finder_pairing.h call them off the GUI thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillfern/archive/manifest.h"

namespace quillfern::FinderLivePhotoPairReader {

// The identifier stored under tag 17 of the photo's Apple maker note, exactly as stored. Nothing
// for unreadable files, files without EXIF data or maker note, and values that are not text.
std::optional<std::string> imageContentIdentifier(const std::filesystem::path& image);

// The first non-empty content identifier of the movie's QuickTime metadata, or nothing. Throws
// QuickTimeMetadataError (quicktime_metadata.h) when the movie's metadata cannot be loaded.
std::optional<std::string> quickTimeContentIdentifier(const std::filesystem::path& movie);

// An EXIF date with an offset wins; then the movie's QuickTime creation date; then the EXIF date
// without any offset tag, read in the local time zone. Never fails: nothing when none is found.
std::optional<KestrumDate> captureDate(const std::filesystem::path& photo, const std::filesystem::path& video);

// "DateTimeOriginal" of the photo, read in the zone of the first of "OffsetTimeOriginal",
// "OffsetTime", "OffsetTimeDigitized" that is text (the local zone when that text does not parse).
// With requireOffset, a photo without any offset text gives nothing.
std::optional<KestrumDate> exifCaptureDate(const std::filesystem::path& photo, bool requireOffset);

// The offset east of UTC of an EXIF offset text: a sign and two-digit hours and minutes, with or
// without a colon, surrounding white space ignored. At most 23:59, and within +-18 h.
std::optional<std::chrono::seconds> timeZoneFromEXIFOffset(std::string_view text);

// The first QuickTime creation-date value that parses; nothing when the movie cannot be read.
std::optional<KestrumDate> quickTimeCreationDate(const std::filesystem::path& movie);

// An internet date-time such as 2023-06-01T12:00:00.500+02:00, with or without fractional seconds,
// with "Z", +hh:mm or +hhmm. The text is taken as it is: surrounding spaces make it unparsable.
std::optional<KestrumDate> dateFromQuickTimeString(std::string_view text);

// "yyyy:MM:dd HH:mm:ss" at the given offset east of UTC, or in the local time zone when absent.
std::optional<KestrumDate> dateFromEXIFString(std::string_view text, std::optional<std::chrono::seconds> offset);

} // namespace quillfern::FinderLivePhotoPairReader
