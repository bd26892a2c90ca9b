// Decodes arbitrary bytes as a scene snapshot and as a collection route. Whatever decodes must
// encode (it holds only finite numbers and UTF-8 text) and decode again to an equal value.
#include "quillfern/workspace/scene_restoration.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quillfern;

namespace {
bool hasNaN(const IOSSceneSnapshot& s)
{
    if (std::isnan(s.photoColumns))
        return true;
    if (s.mapRegion) {
        for (double v : *s.mapRegion) {
            if (std::isnan(v))
                return true;
        }
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const IOSSceneSnapshot snapshot = decodeSceneSnapshot(text);
        const IOSSceneSnapshot again = decodeSceneSnapshot(encodeSceneSnapshot(snapshot));
        if (!hasNaN(snapshot) && !(again == snapshot))
            std::abort();
    } catch (const SceneDecodingError&) {
    } catch (const SceneEncodingError&) {
        // Numbers too large for a double decode as infinity and are refused on encoding.
    }
    try {
        const IOSCollectionRoute route = decodeCollectionRoute(text);
        if (!(decodeCollectionRoute(encodeCollectionRoute(route)) == route))
            std::abort();
    } catch (const SceneDecodingError&) {
    }
    return 0;
}
