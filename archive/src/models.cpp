/*
 * Gives an asset its display name and maps the pairing modes to and from their exact,
 * case-sensitive text.
 */
#include "quillfern/archive/models.h"

namespace quillfern {

std::string LivePhotoAsset::displayName() const
{
    // The first photo in list order wins; without one, the fixed text below is returned.
    for (const auto& resource : resources) {
        if (resource.role == KestrumResourceRole::photo)
            return resource.originalFilename;
    }
    return "Live Photo";
}

std::string_view rawValue(FinderPairingMode mode)
{
    return mode == FinderPairingMode::metadata ? "metadata" : "filename";
}

std::optional<FinderPairingMode> finderPairingModeFromRawValue(std::string_view raw)
{
    if (raw == "metadata")
        return FinderPairingMode::metadata;
    if (raw == "filename")
        return FinderPairingMode::filename;
    return std::nullopt;
}

} // namespace quillfern
