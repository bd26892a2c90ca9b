#pragma once
// Reading a Live Photo from the photo library: the resource-graph rule (exactly one original photo
// and one original paired video), its description as a LivePhotoAsset, and writing the two
// originals byte for byte into a staging folder as the archive writer's input.
#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quillfern/archive/models.h"
#include "quillfern/archive/staging.h"
#include "quillfern/archive/writer.h"
#include "quillfern/photos/photo_library.h"
#include "quillfern/platform/cancellation.h"

namespace quillfern {

struct LivePhotoResourcePair {
    photos::AssetResource photo;
    photos::AssetResource pairedVideo;
};

class LivePhotoAssetReader {
public:
    LivePhotoAssetReader() = delete;
    // A fraction from 0 to 1, always delivered on the GUI thread.
    using ProgressHandler = std::function<void(double)>;

    // Names of the exported files in the staging folder, after the caller's prefix.
    static constexpr const char* kPhotoPayloadName = "photo.payload";
    static constexpr const char* kPairedVideoPayloadName = "paired-video.payload";

    // The asset as a LivePhotoAsset (id, date, location, photo then paired-video description).
    // unsupportedAssetResourceGraph unless it is an image with the Live Photo subtype and passes
    // resourcePair.
    static LivePhotoAsset read(const photos::PhotoAsset& asset);
    // The one photo and the one paired-video resource; any other count of either gives
    // unsupportedAssetResourceGraph. Other resources (edited renditions, adjustments) are ignored.
    static LivePhotoResourcePair resourcePair(const photos::PhotoAsset& asset);
    // id = role raw value + "-" + original file name.
    static LivePhotoResourceDescription resourceDescription(const photos::AssetResource& resource,
                                                            KestrumResourceRole role);

    // Writes the photo (progress 0..0.5) and then the paired video (0.5..1) into the staging
    // folder as prefix + "photo.payload" and prefix + "paired-video.payload" and returns the
    // writer input. The files belong to the staging folder, also after a failure.
    static QCoro::Task<KestrumArchiveInput> exportArchiveInput(photos::PhotoAsset asset,
                                                               std::shared_ptr<StagingDirectory> staging,
                                                               std::string prefix, ProgressHandler progress,
                                                               platform::CancellationToken cancel = {});

    // Writes one resource's stored bytes to `destination` (which must not exist) off the GUI
    // thread. Cancellation gives operationCancelled; any other failure resourceDownloadFailed.
    static QCoro::Task<void> write(photos::AssetResource resource, std::filesystem::path destination,
                                   ProgressHandler progress, platform::CancellationToken cancel = {});
};

} // namespace quillfern
