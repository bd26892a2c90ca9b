#pragma once
// What the archive writer is given for a photo/video pair chosen in the file manager.
#include "quillfern/archive/models.h"
#include "quillfern/archive/writer.h"

#include <optional>

namespace quillfern {

inline KestrumArchiveInput archiveInputForPair(const FinderLivePhotoPair& pair)
{
    KestrumArchiveInput input;
    input.asset.creationDate = pair.creationDate;
    input.asset.location = std::nullopt;
    input.photo = {KestrumResourceRole::photo, "photo", pair.photoURL.filename().string(), pair.photoTypeIdentifier,
                   pair.photoURL};
    input.pairedVideo = {KestrumResourceRole::pairedVideo, "pairedVideo", pair.videoURL.filename().string(),
                         pair.videoTypeIdentifier, pair.videoURL};
    return input;
}

} // namespace quillfern
