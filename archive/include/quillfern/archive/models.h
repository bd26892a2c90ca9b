#pragma once
// Plain records that carry a Live Photo and the outcome of archive operations between the Photos
// bridge, Finder pairing, the workspace view model and the page. They hold data only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillfern/archive/manifest.h"

namespace quillfern {

// One resource of a LivePhotoAsset; identified by `id`.
struct LivePhotoResourceDescription {
    std::string id;
    KestrumResourceRole role = KestrumResourceRole::photo;
    std::string originalFilename;
    std::string uniformTypeIdentifier;
    bool operator==(const LivePhotoResourceDescription&) const = default;
};

// A Live Photo from the photo library, or one built from a Finder pair (id "finder:<mode>:<key>").
struct LivePhotoAsset {
    std::string id;
    std::optional<KestrumDate> creationDate;
    std::optional<KestrumLocation> location;
    std::vector<LivePhotoResourceDescription> resources; // photo first

    // The original file name of the first photo resource, as stored (even when empty); "Live Photo"
    // when there is no photo resource.
    std::string displayName() const;
    bool operator==(const LivePhotoAsset&) const = default;
};

enum class FinderPairingMode { metadata, filename };

// All modes in order: metadata, filename.
inline constexpr FinderPairingMode allFinderPairingModes[] = {FinderPairingMode::metadata, FinderPairingMode::filename};
// "metadata" / "filename"; a mode is identified by its raw value.
std::string_view rawValue(FinderPairingMode mode);
// The mode of an exact raw value ("Metadata" gives no value).
std::optional<FinderPairingMode> finderPairingModeFromRawValue(std::string_view raw);

// A photo file and a video file chosen in Finder that belong together.
struct FinderLivePhotoPair {
    std::filesystem::path photoURL;
    std::filesystem::path videoURL;
    std::string photoTypeIdentifier;
    std::string videoTypeIdentifier;
    FinderPairingMode mode = FinderPairingMode::metadata;
    std::string matchKey; // shared embedded identifier (metadata) or base file name (filename)
    std::optional<KestrumDate> creationDate;
    bool operator==(const FinderLivePhotoPair&) const = default;
};

// An archive that was written and verified.
struct ArchiveResult {
    std::filesystem::path archiveURL;
    KestrumVerificationReport report;
    bool operator==(const ArchiveResult&) const = default;
};

// The outcome of the bit-exact local round trip.
struct LocalRoundTripResult {
    std::string restoredAssetIdentifier;
    bool restoredAsLivePhoto = false;
    std::string originalPhotoSHA256;
    std::string restoredPhotoSHA256;
    std::string originalVideoSHA256;
    std::string restoredVideoSHA256;
    std::optional<std::filesystem::path> diagnosticsDirectory;
    bool operator==(const LocalRoundTripResult&) const = default;
};

} // namespace quillfern
