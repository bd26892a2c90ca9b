#include "quillfern/livephoto/live_photo_restorer.h"

#include "photos_bridge_internal.h"
#include "quillfern/archive/error.h"
#include "quillfern/livephoto/live_photo_asset_reader.h"
#include "quillfern/livephoto/photo_library_service.h"
#include "quillfern/platform/background.h"

#include <mutex>
#include <optional>

namespace quillfern {

namespace {

// Carries the new asset's identifier out of the library change, which runs off the GUI thread.
struct IdentifierBox {
    std::mutex lock;
    std::optional<std::string> value;
};

// The library change, run off the GUI thread; the new identifier goes into the box.
std::function<void()> createJob(std::shared_ptr<photos::PhotoLibrary> library, photos::AssetCreationRequest request,
                                std::shared_ptr<IdentifierBox> box)
{
    return [library = std::move(library), request = std::move(request), box = std::move(box)] {
        try {
            std::string id = library->createAsset(request);
            std::lock_guard lock(box->lock);
            box->value = std::move(id);
        } catch (const photos::PhotoLibraryError& e) {
            throw QuillfernError::photoLibraryWriteFailed(e.what());
        }
    };
}

} // namespace

QCoro::Task<std::string> LivePhotoRestorer::restoreLivePhoto(KestrumManifest manifest,
                                                             std::map<KestrumResourceRole, std::filesystem::path> files)
{
    // Checks, in order; nothing is written to the library before all pass.
    PhotoLibraryService::ensurePhotoAuthorization();
    auto photoFile = files.find(KestrumResourceRole::photo);
    auto videoFile = files.find(KestrumResourceRole::pairedVideo);
    if (photoFile == files.end() || videoFile == files.end())
        throw QuillfernError::invalidResourceTable("The extracted resource pair is incomplete.");
    if (!photos::PhotoLibrary::supportsResourceTypes({photos::ResourceType::photo, photos::ResourceType::pairedVideo}))
        throw QuillfernError::unsupportedRestoreResourceTypes();
    const auto* photo = photos_bridge::firstOfRole(manifest, KestrumResourceRole::photo);
    const auto* video = photos_bridge::firstOfRole(manifest, KestrumResourceRole::pairedVideo);
    if (!photo || !video)
        throw QuillfernError::invalidResourceTable("The manifest resource pair is incomplete.");

    // The creation: names, type identifiers, date and place come from the manifest, never from the
    // extracted files.
    photos::AssetCreationRequest request;
    if (manifest.asset.creationDate)
        request.creationDate = photos_bridge::toLibraryTimestamp(*manifest.asset.creationDate);
    if (manifest.asset.location)
        request.location = photos::Coordinate{manifest.asset.location->latitude, manifest.asset.location->longitude};
    request.resources = {
        {photos::ResourceType::photo, photoFile->second, photo->originalFilename, photo->uniformTypeIdentifier},
        {photos::ResourceType::pairedVideo, videoFile->second, video->originalFilename, video->uniformTypeIdentifier},
    };
    auto library = PhotoLibraryService::library();
    auto box = std::make_shared<IdentifierBox>();
    // Named task: GCC 12 destroys a capturing lambda or braced aggregate made in a co_await's
    // full-expression twice.
    auto creation = platform::runInBackground(createJob(library, request, box));
    co_await std::move(creation);
    std::optional<std::string> identifier;
    {
        std::lock_guard lock(box->lock);
        identifier = box->value;
    }
    if (!identifier || identifier->empty())
        throw QuillfernError::photoLibraryWriteFailed("Photos did not return a created asset identifier.");

    // Confirmation; the asset stays in the library whatever these find.
    auto asset = PhotoLibraryService::fetchAsset(*identifier);
    if (!(asset.mediaSubtypes & photos::kMediaSubtypeLivePhoto))
        throw QuillfernError::restoreFailedNotLivePhoto();
    LivePhotoAssetReader::resourcePair(asset);
    co_return *identifier;
}

} // namespace quillfern
