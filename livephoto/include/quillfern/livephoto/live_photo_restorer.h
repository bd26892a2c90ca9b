#pragma once
// Restoring an archive's two extracted payloads into the photo library as one new Live Photo, with
// the manifest's file names, type identifiers, creation date and location, and confirming that the
// library sees a Live Photo with exactly one photo and one paired-video resource.
#include <qcoro/qcorotask.h>

#include <filesystem>
#include <map>
#include <string>

#include "quillfern/archive/manifest.h"

namespace quillfern {

class LivePhotoRestorer {
public:
    LivePhotoRestorer() = delete;

    // Returns the new asset's identifier. Every error is a QuillfernError. The extracted files are
    // copied, never moved. Like any change of the library, the creation is not cancellable once it
    // started; an asset once created is never deleted again, even when a later check fails.
    static QCoro::Task<std::string> restoreLivePhoto(KestrumManifest manifest,
                                                     std::map<KestrumResourceRole, std::filesystem::path> files);
};

} // namespace quillfern
