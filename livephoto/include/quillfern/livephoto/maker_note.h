#pragma once
// A bounded reader for the Apple maker note found in EXIF data (the Exif.Photo.MakerNote bytes).
// The note is an IFD of its own: "Apple iOS" + NUL, a 2-byte version, the byte order "MM" or "II"
// at offset 12 and the entries at offset 14; value offsets count from the start of the note.
// Qt-free, so that fuzz targets can build it alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quillfern {

// The Live Photo content identifier (tag 0x0011, stored as ASCII) of an Apple maker note, exactly as
// stored up to its terminating NUL. Nothing when the bytes are not an Apple maker note, the tag is
// missing, its value is not text, or any offset or count points outside the note.
std::optional<std::string> appleMakerNoteContentIdentifier(const std::uint8_t* note, std::size_t size);

} // namespace quillfern
