// Feeds whole archive files (header, manifest, payload) to the strict reader's opening checks.
#include "quillfern/archive/error.h"
#include "quillfern/archive/reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const auto prefix = quillfern::KestrumReader::parsePrefix(bytes, size);
        // Whatever passed must describe a payload that lies inside the input exactly.
        const auto& resources = prefix.manifest.resources;
        if (resources.size() != 2 || prefix.payloadStart > size
            || resources[1].offset + resources[1].length != size - prefix.payloadStart)
            std::abort();
    } catch (const quillfern::QuillfernError& e) {
        if (e.description().empty())
            std::abort();
    }
    return 0;
}
