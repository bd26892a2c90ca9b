// Feeds arbitrary bytes to the QuickTime metadata reader as a movie file.
#include "quillfern/livephoto/quicktime_metadata.h"

#include <array>
#include <cstdlib>

// Looks up two keys through an in-memory source; a QuickTimeMetadataError is an accepted refusal,
// any other exception escapes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::array<std::string_view, 2> keys{quillfern::kQuickTimeContentIdentifierKey,
                                               quillfern::kQuickTimeCreationDateKey};
    quillfern::MetadataMemorySource source(data, size);
    try {
        // A string may outgrow the input, but at most twofold: 10 input bytes allow a size of 20,
        // and 21 aborts.
        for (const auto& item : quillfern::readQuickTimeMetadataItems(source, keys))
            if (item.stringValue && item.stringValue->size() > 2 * size)
                std::abort();
    } catch (const quillfern::QuickTimeMetadataError&) {
    }
    return 0;
}
