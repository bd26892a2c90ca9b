// Batch export: many Live Photos of the photo library written as verified archives into one folder.
#include "quillfern/workspace/probe_view_model.h"

#include "probe_batch_support.h"
#include "quillfern/archive/error.h"
#include "quillfern/livephoto/live_photo_asset_reader.h"
#include "quillfern/livephoto/round_trip_coordinator.h"
#include "quillfern/workspace/localization.h"

namespace quillfern {

namespace fs = std::filesystem;

// Writes Live Photos of the photo library into a chosen folder, one archive at a time. Both entry
// points ask for the folder before they start an operation: exportSelectedLivePhotos brings its
// identifiers along, while exportAllLivePhotos looks them up once the operation runs. Both end in
// exportLivePhotos, which takes the assets in turn, picks a free file name with uniqueArchiveURL
// and collects failures as text. The counts reach the model after the loop, through the summary
// and publishBatchEnd.
std::optional<fs::path> ProbeViewModel::chooseBatchExportFolder()
{
    return batch::chooseFolder(panels_.get(), localizedString(QStringLiteral("Choose Batch Export Folder")),
                               localizedString(QStringLiteral("Export Here")));
}

fs::path ProbeViewModel::uniqueArchiveURL(const fs::path& folder, const QString& name)
{
    const std::string base = archiveBaseName(name).toStdString();
    // The first try has no number and the next one starts at 2: with IMG.kestrum and IMG-2.kestrum
    // in the folder, the result is IMG-3.kestrum.
    for (std::size_t k = 1;; ++k) {
        const std::string file = k == 1 ? base + ".kestrum" : base + "-" + std::to_string(k) + ".kestrum";
        const fs::path candidate = folder / file;
        std::error_code error;
        // A dangling symbolic link counts as taken too: writing through it is never wanted.
        if (!fs::exists(fs::symlink_status(candidate, error)))
            return candidate;
    }
}

void ProbeViewModel::exportSelectedLivePhotos(const std::vector<std::string>& identifiers, int selectedCount)
{
    if (selectedCount < 1) {
        setErrorMessage(QStringLiteral("Select at least one Live Photo."));
        setStatusMessage(QStringLiteral("Failed"));
        return;
    }
    // Fewer identifiers than selected items refuses the whole request, so 3 selected with 2
    // identifiers exports nothing rather than silently leaving one out. The check above has ruled
    // out negative counts, which the cast would turn into huge ones.
    if (identifiers.size() != static_cast<std::size_t>(selectedCount)) {
        setErrorMessage(QStringLiteral("One or more selected Photos items did not expose a local asset identifier."));
        setStatusMessage(QStringLiteral("Failed"));
        return;
    }
    auto folder = chooseBatchExportFolder();
    if (!folder)
        return;
    runOperation(QStringLiteral("Preparing batch export…"), true,
                 [this, identifiers, folder = *folder](WorkspaceOperationPtr operation) {
                     // The captures of this lambda are const, so identifiers and folder are copied
                     // into the coroutine's by-value parameters and live in its frame for the
                     // whole batch.
                     return exportLivePhotos(std::move(operation), identifiers, folder);
                 });
}

void ProbeViewModel::exportAllLivePhotos()
{
    auto folder = chooseBatchExportFolder();
    if (!folder)
        return;
    runOperation(QStringLiteral("Finding all Live Photos…"), true,
                 [this, folder = *folder](WorkspaceOperationPtr operation) {
                     return exportAllLivePhotosBody(std::move(operation), folder);
                 });
}

QCoro::Task<void> ProbeViewModel::exportAllLivePhotosBody(WorkspaceOperationPtr operation, fs::path folder)
{
    std::vector<std::string> identifiers = PhotoLibraryService::livePhotoIdentifiers();
    QCoro::Task<void> exporting = exportLivePhotos(operation, std::move(identifiers), folder);
    co_await std::move(exporting);
}

QCoro::Task<void> ProbeViewModel::exportLivePhotos(WorkspaceOperationPtr operation, std::vector<std::string> identifiers,
                                                   fs::path folder)
{
    PhotoLibraryService::ensurePhotoAuthorization();
    // An empty list throws before the summary is cleared below, so this function leaves the
    // summary of an earlier batch in place.
    if (identifiers.empty())
        throw QuillfernError::noLivePhotoFound();
    setBatchExportSummary(std::nullopt);
    const std::size_t total = identifiers.size();
    int succeeded = 0;
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < total; ++i) {
        // Stands outside the try, so what it throws ends the batch instead of being listed as one
        // failed item.
        operation->checkCancellation();
        const std::string& id = identifiers[i];
        std::exception_ptr error;
        try {
            // Access is looked up again for each asset because it can change while a long batch
            // runs. Without it the asset counts as failed and the loop goes on.
            if (!canRead(PhotoLibraryService::authorizationStatus()))
                throw QuillfernError::photosAuthorizationDenied();
            const LivePhotoAsset asset = LivePhotoAssetReader::read(PhotoLibraryService::fetchAsset(id));
            const QString name = batch::qtext(asset.displayName());
            // Asked when this asset's turn comes, so archives written earlier are seen.
            const fs::path url = uniqueArchiveURL(folder, name);
            setProgressDetail(QStringLiteral("Exporting %1 of %2: %3").arg(i + 1).arg(total).arg(name));
            auto archiving = RoundTripCoordinator::archiveFromPhotos(id, url, batch::itemProgress(*operation, i, total),
                                                                     operation->token());
            co_await std::move(archiving);
            // Reached only when the awaited archive is finished; an exception skips it, so an item
            // is counted either here or in failures.
            ++succeeded;
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            failures.push_back(batch::failureLine(id, error));
        // Set after a failure too, so a failed item still fills its share of the bar: with 4
        // items, the second one ends at 2 / 4 = 0.5.
        setProgress(static_cast<double>(i + 1) / static_cast<double>(total));
    }

    // Once the loop has run to its end, succeeded + failed equals total, for example 3 + 2 for 5
    // assets.
    const auto failed = static_cast<int>(failures.size());
    setBatchExportSummary(BatchExportSummary{static_cast<int>(total), succeeded, failed, folder, failures});
    const QString status = failures.empty()
        ? QStringLiteral("Batch export complete: %1 Live Photos exported.").arg(succeeded)
        : QStringLiteral("Batch export complete: %1 exported, %2 failed.").arg(succeeded).arg(failed);
    batch::publishBatchEnd(*this, status,
                           batch::failureText(failures),
                           QStringLiteral("Finished %1 Live Photos.").arg(total));
}

} // namespace quillfern
