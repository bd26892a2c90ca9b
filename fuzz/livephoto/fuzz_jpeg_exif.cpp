// Feeds arbitrary bytes to the JPEG Exif segment scan as a photo file, and the found Exif data to
// the maker-note reader as if it were a maker note.
#include "quillfern/livephoto/jpeg_exif.h"
#include "quillfern/livephoto/maker_note.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    quillfern::MetadataMemorySource source(data, size);
    const auto tiff = quillfern::jpegExifTiffData(source);
    if (tiff) {
        if (tiff->size() > size)
            std::abort();
        (void)quillfern::appleMakerNoteContentIdentifier(tiff->data(), tiff->size());
    }
    return 0;
}
