/*
 * Reads a Live Photo from the photo library, either as a description without its bytes or as two
 * files exported into a staging directory. Both paths go through the same selection step, which
 * insists on exactly one photo and one paired video. The export writes the photo first and the
 * video second, each as a background job, and then returns the file paths together with the
 * asset's date and location. Library exceptions are translated on the way, so callers of the
 * selection and the writes see this project's own errors.
 */
#include "quillfern/livephoto/live_photo_asset_reader.h"

#include "photos_bridge_internal.h"
#include "quillfern/archive/error.h"
#include "quillfern/livephoto/photo_library_service.h"
#include "quillfern/platform/background.h"

namespace quillfern {

using photos_bridge::throwIfCancelled;

namespace {

// A date or location the library lacks stays unset rather than getting a default.
KestrumAssetMetadata metadataOf(const photos::PhotoAsset& asset)
{
    KestrumAssetMetadata metadata;
    if (asset.creationDate)
        metadata.creationDate = photos_bridge::toKestrumDate(*asset.creationDate);
    if (asset.location)
        metadata.location = photos_bridge::toKestrumLocation(*asset.location);
    return metadata;
}

// The role is stored both as the enum and as its raw text, taken from the one argument so that the
// two cannot disagree.
KestrumResourceSource sourceOf(const photos::AssetResource& resource, KestrumResourceRole role,
                               std::filesystem::path file)
{
    return KestrumResourceSource{role, std::string(rawValue(role)), resource.originalFilename,
                                 resource.uniformTypeIdentifier, std::move(file)};
}

// Blocking: one resource's bytes into a new file; errors become the bridge's errors.
void writeResourceBlocking(const std::shared_ptr<photos::PhotoLibrary>& library, const photos::AssetResource& resource,
                           const std::filesystem::path& destination, const photos::ResourceWriteOptions& options)
{
    try {
        library->writeResourceData(resource, destination, options);
    } catch (const photos::PhotoLibraryError& e) {
        // Cancellation gets its own error so that callers can tell a stopped export from a failed
        // one; every other library error keeps only its message.
        if (e.code() == photos::PhotoLibraryError::Code::cancelled)
            throw QuillfernError::operationCancelled();
        throw QuillfernError::resourceDownloadFailed(e.what());
    }
}

// The background job of one write, built by a plain function outside the coroutine: no lambda with
// captures is made in a co_await's full-expression (GCC 12 destroys such a lambda twice).
std::function<void()> writeJob(std::shared_ptr<photos::PhotoLibrary> library, photos::AssetResource resource,
                               std::filesystem::path destination, photos::ResourceWriteOptions options)
{
    // The closure owns everything it uses, because it runs on another thread and must not refer to
    // the caller's locals.
    return [library = std::move(library), resource = std::move(resource), destination = std::move(destination),
            options = std::move(options)] { writeResourceBlocking(library, resource, destination, options); };
}

} // namespace

LivePhotoAsset LivePhotoAssetReader::read(const photos::PhotoAsset& asset)
{
    // Both tests are needed: the media type must be image, and the Live Photo bit must be set
    // among the subtypes.
    if (asset.mediaType != photos::MediaType::image || !(asset.mediaSubtypes & photos::kMediaSubtypeLivePhoto))
        throw QuillfernError::unsupportedAssetResourceGraph();
    auto pair = resourcePair(asset);
    auto metadata = metadataOf(asset);
    // Only names, types, date and location go into the result; no resource data is fetched here.
    return LivePhotoAsset{asset.localIdentifier, metadata.creationDate, metadata.location,
                          {resourceDescription(pair.photo, KestrumResourceRole::photo),
                           resourceDescription(pair.pairedVideo, KestrumResourceRole::pairedVideo)}};
}

LivePhotoResourcePair LivePhotoAssetReader::resourcePair(const photos::PhotoAsset& asset)
{
    std::vector<photos::AssetResource> resources;
    try {
        resources = PhotoLibraryService::library()->resources(asset);
    } catch (const photos::PhotoLibraryError& e) {
        throw QuillfernError::ioFailure(e.what());
    }
    // Pointers into the local list avoid copying while counting; the chosen two are copied into
    // the result before the list goes away.
    std::vector<const photos::AssetResource*> photos, videos;
    for (const auto& r : resources)
        if (r.type == photos::ResourceType::photo)
            photos.push_back(&r);
    for (const auto& r : resources)
        if (r.type == photos::ResourceType::pairedVideo)
            videos.push_back(&r);
    // Zero or several of either kind is refused instead of guessing which belong together.
    // Resources of other types are ignored, so an extra one does not make the asset unsupported.
    if (photos.size() != 1 || videos.size() != 1)
        throw QuillfernError::unsupportedAssetResourceGraph();
    return LivePhotoResourcePair{*photos.front(), *videos.front()};
}

// The role prefix keeps the two ids apart even if both resources carry the same filename.
LivePhotoResourceDescription LivePhotoAssetReader::resourceDescription(const photos::AssetResource& resource,
                                                                       KestrumResourceRole role)
{
    return LivePhotoResourceDescription{std::string(rawValue(role)) + "-" + resource.originalFilename, role,
                                        resource.originalFilename, resource.uniformTypeIdentifier};
}

QCoro::Task<void> LivePhotoAssetReader::write(photos::AssetResource resource, std::filesystem::path destination,
                                              ProgressHandler progress, platform::CancellationToken cancel)
{
    // Checked before any work starts, so an already cancelled export does not begin a job.
    throwIfCancelled(cancel);
    auto library = PhotoLibraryService::library();
    photos::ResourceWriteOptions options;
    options.progress = photos_bridge::deliverOnGuiThread(std::move(progress));
    // The same token also travels with the write, so a cancellation during it comes back from the
    // library as a cancelled error and is translated in the job.
    options.cancel = cancel;
    // Named task: GCC 12 destroys a capturing lambda or braced aggregate made in a co_await's
    // full-expression twice.
    auto job = platform::runInBackground(writeJob(library, resource, destination, options));
    co_await std::move(job);
}

// The coroutine holds the staging directory until it ends. The returned input contains only paths
// into it, not the directory object, so the caller must keep its own reference while using them.
QCoro::Task<KestrumArchiveInput> LivePhotoAssetReader::exportArchiveInput(photos::PhotoAsset asset,
                                                                          std::shared_ptr<StagingDirectory> staging,
                                                                          std::string prefix, ProgressHandler progress,
                                                                          platform::CancellationToken cancel)
{
    // Done before any write, so an unsupported asset fails without leaving files behind.
    auto pair = resourcePair(asset);
    const auto photoFile = staging->url() / (prefix + kPhotoPayloadName);
    const auto videoFile = staging->url() / (prefix + kPairedVideoPayloadName);

    // Each write gets half of the overall range, given as start and span: a video half written
    // reports 0.5 + 0.5 * 0.5 = 0.75. The handler is passed on twice, so it must not be moved
    // here.
    auto photoWrite = write(pair.photo, photoFile, photos_bridge::scaled(progress, 0, 0.5), cancel);
    co_await std::move(photoWrite);
    throwIfCancelled(cancel);
    // A QCoro task starts as soon as it is created, so creating this one only after the photo's
    // await is what keeps the writes in sequence.
    auto videoWrite = write(pair.pairedVideo, videoFile, photos_bridge::scaled(progress, 0.5, 0.5), cancel);
    co_await std::move(videoWrite);

    co_return KestrumArchiveInput{metadataOf(asset), sourceOf(pair.photo, KestrumResourceRole::photo, photoFile),
                                  sourceOf(pair.pairedVideo, KestrumResourceRole::pairedVideo, videoFile)};
}

} // namespace quillfern
