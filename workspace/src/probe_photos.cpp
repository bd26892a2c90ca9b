// Photo-library selection of the workspace: permission, access request, picked and most recent
// Live Photo, and the preview image.
#include "quillfern/workspace/probe_view_model.h"

#include "quillfern/archive/error.h"
#include "quillfern/livephoto/live_photo_asset_reader.h"
#include "quillfern/platform/background.h"
#include "quillfern/platform/private_temp.h"

#include "quillfern/workspace/preview_image.h"

#include <QUuid>

namespace quillfern {

namespace {

// Writes the asset's photo resource into the private temporary folder, decodes it and removes the
// copy again. Any failure gives a null image: a preview that never arrives is no error.
QImage readPreview(const std::shared_ptr<photos::PhotoLibrary>& library, const photos::PhotoAsset& asset)
{
    // Declared outside the try so that the handler can see it. It stays empty until a temporary
    // path is chosen, which tells the handler whether there may be a file to remove.
    std::filesystem::path copy;
    try {
        std::optional<photos::AssetResource> photo;
        for (const auto& resource : library->resources(asset)) {
            // The first resource of type photo is taken; others, such as the paired video, are
            // passed over.
            if (resource.type == photos::ResourceType::photo) {
                photo = resource;
                break;
            }
        }
        if (!photo)
            return {};
        // A fresh UUID as the name keeps previews that are read at the same time from writing to
        // one file.
        copy = platform::privateTempSubdirectory("preview")
            / QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        library->writeResourceData(*photo, copy, {});
        QImage image = decodePreviewImage(copy);
        std::error_code ignored;
        // Removed only after decoding, which reads the file. The error_code form does not throw on
        // a failed delete, which would otherwise lead to the handler and lose a good image.
        std::filesystem::remove(copy, ignored);
        return image;
    } catch (...) {
        if (!copy.empty()) {
            std::error_code ignored;
            std::filesystem::remove(copy, ignored);
        }
        return {};
    }
}

} // namespace

// Takes over the current status without asking the user; requestPhotoAccess is the one that asks.
void ProbeViewModel::refreshPermission()
{
    setPermission(PhotoLibraryService::authorizationStatus());
}

QCoro::Task<void> ProbeViewModel::requestPhotoAccess()
{
    auto requesting = PhotoLibraryService::requestPhotoAuthorization();
    const PhotoLibraryAuthorizationStatus status = co_await std::move(requesting);
    // Stored before the check, so the model shows a refusal as well, and only then does the
    // operation fail.
    setPermission(status);
    if (!canRead(status))
        throw QuillfernError::photosAuthorizationDenied();
    setStatusMessage(QStringLiteral("Photos access granted."));
}

bool ProbeViewModel::startPhotoAccessRequest()
{
    return runOperation(QStringLiteral("Requesting Photos access…"), false,
                        [this](WorkspaceOperationPtr) { return requestPhotoAccess(); });
}

void ProbeViewModel::loadPickedLivePhoto(const std::optional<QString>& identifier)
{
    // A missing and an empty identifier are handled alike, before an operation is started.
    if (!identifier || identifier->isEmpty()) {
        setErrorMessage(QStringLiteral("PHOTOS_PICKER_IDENTIFIER_MISSING: Photos did not return a local identifier."));
        setStatusMessage(QStringLiteral("Failed"));
        return;
    }
    runOperation(QStringLiteral("Loading the selected Live Photo…"), false,
                 [this, id = identifier->toStdString()](WorkspaceOperationPtr operation) {
                     return loadPickedAsset(std::move(operation), id);
                 });
}

// Awaits nothing; the co_return makes it a coroutine, so runOperation gets a task and an exception
// from the fetch ends up in that task.
QCoro::Task<void> ProbeViewModel::loadPickedAsset(WorkspaceOperationPtr, std::string identifier)
{
    loadLivePhotoAsset(PhotoLibraryService::fetchAsset(identifier));
    co_return;
}

QCoro::Task<void> ProbeViewModel::probeRecentLivePhoto()
{
    loadLivePhotoAsset(PhotoLibraryService::latestLivePhoto());
    co_return;
}

bool ProbeViewModel::startRecentLivePhotoProbe()
{
    return runOperation(QStringLiteral("Looking for a recent Live Photo…"), false,
                        [this](WorkspaceOperationPtr) { return probeRecentLivePhoto(); });
}

// Makes a library asset the current selection. Reading comes first: if it throws, the earlier
// selection stays untouched. The asset must be set before the preview is requested, because
// loadPreview compares its id with the selected one. The status comes last, after old results and
// the error message are cleared.
void ProbeViewModel::loadLivePhotoAsset(const photos::PhotoAsset& asset)
{
    LivePhotoAsset livePhoto = LivePhotoAssetReader::read(asset);
    setSelectedFinderPair(std::nullopt);
    setSelectedAsset(std::move(livePhoto));
    requestPreviewImage(asset);
    clearResultsOfPreviousSelection();
    setStatusMessage(QStringLiteral("Live Photo resource pair is supported."));
}

void ProbeViewModel::requestPreviewImage(const photos::PhotoAsset& asset)
{
    // The id stays set after a preview has arrived, so each later request passes through here and
    // raises the generation. A load started with generation 4 finds 5 on its return and drops its
    // image.
    if (previewRequestID_)
        cancelPreviewRequest();
    // Blanks the old picture at once, so it is not shown beside the new asset while loading runs.
    setSelectedAssetPreview(QImage());
    previewRequestID_ = ++nextPreviewRequestID_;
    // The task is not kept, so loadPreview may outlive the model and is given a QPointer instead
    // of relying on this.
    loadPreview(QPointer<ProbeViewModel>(this), previewGeneration_, asset.localIdentifier, asset);
}

QCoro::Task<void> ProbeViewModel::loadPreview(QPointer<ProbeViewModel> model, std::uint64_t generation,
                                              std::string assetID, photos::PhotoAsset asset)
{
    std::shared_ptr<photos::PhotoLibrary> library;
    try {
        library = PhotoLibraryService::library();
    } catch (...) {
        // Without a library the preview just stays blank; no error is shown.
        co_return;
    }
    // The job holds its own copies of the shared pointer and the asset, which keeps the library
    // alive while the read runs.
    auto reading = platform::runInBackground([library, asset] { return readPreview(library, asset); });
    QImage image = co_await std::move(reading);
    // The model can be destroyed during the wait, so the pointer is tested before its generation
    // is read.
    if (image.isNull() || !model || model->previewGeneration_ != generation)
        co_return;
    if (model->selectedAsset_ && model->selectedAsset_->id == assetID)
        model->setSelectedAssetPreview(std::move(image));
}

} // namespace quillfern
