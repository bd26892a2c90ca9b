// Decodes manifest JSON; whatever decodes must encode again and decode to the same manifest.
#include "quillfern/archive/error.h"
#include "quillfern/archive/manifest.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Treats a refusal as normal only when its kind is invalidManifest; any other kind aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quillfern;
    KestrumManifest manifest;
    try {
        manifest = decodeKestrumManifest(std::span<const std::uint8_t>(data, size));
    } catch (const QuillfernError& e) {
        if (e.kind() != QuillfernError::Kind::invalidManifest)
            std::abort();
        return 0;
    }
    // JSON cannot write NaN or infinity, so such a location cannot make the round trip.
    if (manifest.asset.location
        && (!std::isfinite(manifest.asset.location->latitude) || !std::isfinite(manifest.asset.location->longitude)))
        return 0;
    // Outside the try on purpose of the check: a throw from here on escapes and ends the run as a
    // crash.
    const auto encoded = encodeKestrumManifest(manifest);
    if (decodeKestrumManifest(encoded) != manifest)
        std::abort();
    return 0;
}
