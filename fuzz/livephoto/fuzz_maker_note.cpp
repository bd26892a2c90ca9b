// Feeds arbitrary bytes to the Apple maker-note reader as the maker note of a photo.
#include "quillfern/livephoto/maker_note.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto identifier = quillfern::appleMakerNoteContentIdentifier(data, size);
    // An identifier is always a part of the note, so never longer than it.
    if (identifier && identifier->size() > size)
        std::abort();
    return 0;
}
