// ShareViewModel: uploads into the open album, of files chosen in a dialog and of items picked in
// the photo library (a Live Photo goes up as a verified archive). One item at a time, each under
// its upload lock; the album is listed again at the end.
//
// A batch keeps the album and folder that were shown when it was started: every item goes there and
// the final listing is of that folder, wherever the user went meanwhile.
#include "quillfern/share/share_view_model.h"

#include "share_view_model_batch.h"
#include "share_view_model_internal.h"

#include "quillfern/livephoto/photo_library_share_exporter.h"
#include "quillfern/share/request_core.h"
#include "quillfern/share/upload_locks.h"

#include <QStringList>

namespace quillfern {

namespace fs = std::filesystem;

namespace {

// Where a batch started: the album and the folder shown at that moment.
struct BatchPlace {
    std::string spaceID;
    ShareOptionalID folderID;
    // An album shown without a folder gives an empty part here, so the lock key is still built
    // from a place, a folder part and a source.
    QString folderKeyPart() const { return QString::fromStdString(folderID.value_or(std::string())); }
};

// Lists the batch's folder again; the listing is shown only while that folder is still shown.
QCoro::Task<void> listAgain(std::shared_ptr<ShareViewModel> self, ShareOperationPtr operation, BatchPlace place)
{
    CorvelShareClient service = self->client();
    QCoro::Task<ShareItemList> listing = service.fetchSpaceItems(place.spaceID, place.folderID, operation->token());
    ShareItemList listed = co_await std::move(listing);
    operation->checkCancellation();
    // Two absent folders compare equal, so a batch started at the album's top level still matches
    // when the user is back there. If either the album or the folder differs, the fresh listing is
    // dropped and the items on screen stay as they are.
    if (self->selectedSpaceID() == place.spaceID && self->currentFolderID() == place.folderID)
        self->setItems(std::move(listed));
}

// Sends the files strictly in order and stops at the first failure: nothing is caught here, so an
// exception leaves the remaining files unsent and skips the closing listing and summary. Files
// already sent stay in the album.
QCoro::Task<void> uploadFilesBody(std::shared_ptr<ShareViewModel> self, ShareOperationPtr operation,
                                  std::vector<fs::path> files, BatchPlace place)
{
    // The model's own counter is the running total: the loop adds to it and the summary reads it
    // back, so it must start at zero for each batch.
    self->setUploadedCount(0);
    CorvelShareClient service = self->client();
    // One uploader serves the whole batch, because a file read ahead by prepare() is found only by
    // the same uploader or a copy of it.
    CorvelShareUploader uploader = share_batch::batchUploader(service);
    const int count = static_cast<int>(files.size());
    for (int i = 0; i < count; ++i) {
        operation->checkCancellation();
        const fs::path& file = files[static_cast<std::size_t>(i)];
        if (i + 1 < count)
            uploader.prepare(files[static_cast<std::size_t>(i + 1)]); // read while this one is sent
        // The standardized path goes into the key, together with album and folder, so the lock
        // stands for this source going to this destination.
        const QString key = CorvelUploadLocks::fileKey(QString::fromStdString(place.spaceID), place.folderKeyPart(),
                                                       CorvelUploadLocks::standardizedPath(file));
        QCoro::Task<CorvelUploadFinalizeOutcome> uploading = share_batch::uploadHoldingLock(
            service, uploader, key, file, place.spaceID, place.folderID, CorvelUploadSource::securityScoped(),
            share_batch::originalUploadReporter(self, operation, i, count), operation->token());
        co_await std::move(uploading);
        // Checked before counting, so a cancellation that arrives during the upload ends the batch
        // without adding this file to the total.
        operation->checkCancellation();
        self->setUploadedCount(self->uploadedCount() + 1);
    }
    QCoro::Task<void> listing = listAgain(self, operation, place);
    co_await std::move(listing);
    self->setProgress(1.0);
    self->setStatusMessage(QStringLiteral("Uploaded %1 original file(s).").arg(self->uploadedCount()));
}

// Exports and uploads each picked item in turn inside its own try block. An ordinary error costs
// only that item and is noted for the summary, while a cancellation or a lost session ends the
// whole batch.
QCoro::Task<void> importFromPhotosBody(std::shared_ptr<ShareViewModel> self, ShareOperationPtr operation,
                                       std::vector<std::string> identifiers, BatchPlace place)
{
    self->setUploadedCount(0);
    // Removed on every way out of this body (its destructor), after the summary on success.
    ShareExportRunFolder runFolder(ShareExportRunFolder::kShareImport);
    QStringList failures;
    int converted = 0;
    const int count = static_cast<int>(identifiers.size());
    const double total = count;
    CorvelShareClient service = self->client();
    CorvelShareUploader uploader = share_batch::batchUploader(service);
    auto exportTarget = share_batch::exportTarget(self, operation);
    // The list is copied once here, and each item's upload reporter then shares that copy through
    // the pointer.
    const auto sharedIdentifiers = std::make_shared<const std::vector<std::string>>(identifiers);

    for (int i = 0; i < count; ++i) {
        operation->checkCancellation();
        const std::string& identifier = identifiers[static_cast<std::size_t>(i)];
        // Each item owns an equal slice of the progress bar; total is a double, so these are not
        // integer divisions. With 4 items, the third (i = 2) has base 0.5 and span 0.25.
        const double base = i / total;
        const double span = 1 / total;
        try {
            QCoro::Task<PreparedPhotoLibraryFile> exporting = PhotoLibraryShareExporter::prepareForShareImport(
                identifier, runFolder.path(), exportTarget, i, base, span, identifiers, operation->token());
            PreparedPhotoLibraryFile prepared = co_await std::move(exporting);
            operation->checkCancellation();
            if (prepared.convertedLivePhoto)
                ++converted;
            // Keyed by the photo library identifier and not by prepared.url, since the exported
            // file is only a temporary one that goes away with the run folder.
            const QString key = CorvelUploadLocks::photosKey(QString::fromStdString(place.spaceID), place.folderKeyPart(),
                                                             QString::fromStdString(identifier));
            QCoro::Task<CorvelUploadFinalizeOutcome> uploading = share_batch::uploadHoldingLock(
                service, uploader, key, prepared.url, place.spaceID, place.folderID,
                CorvelUploadSource::photoAsset(identifier),
                share_batch::uploadReporter(self, operation, i, sharedIdentifiers, base, span), operation->token());
            co_await std::move(uploading);
            operation->checkCancellation();
            self->setUploadedCount(self->uploadedCount() + 1);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // A cancelled import, also when the photo library ended the export as cancelled.
            if (operation->isCancelled() || isCancellation(error))
                throwCancelled();
            // Without a session the remaining items could not be uploaded either, so the error
            // leaves the loop and is not listed as a failure of this one item.
            if (share_batch::isLostSession(error))
                throw;
            // Numbered from 1, so i = 2 is shown as "#3: ". The error text is appended after arg()
            // has run, so a percent sign in it is never taken for a placeholder.
            failures.append(QStringLiteral("#%1: ").arg(i + 1) + errorDescription(error));
        }
        // Reached after a failed item too, so the bar moves to the end of its slice either way.
        self->setProgress((i + 1) / total);
    }

    QCoro::Task<void> listing = listAgain(self, operation, place);
    co_await std::move(listing);

    const qint64 uploaded = self->uploadedCount();
    if (failures.isEmpty()) {
        self->setStatusMessage(QStringLiteral("Imported %1 item(s) from Photos \u00b7 %2 Live Photo(s) \u2192 .kestrum.")
                                   .arg(uploaded)
                                   .arg(converted));
    } else {
        // With 5 items picked, 4 uploaded, 2 converted and 1 failed, this reads "Imported 4/5",
        // then 2 Live Photos, then "1 failed".
        self->setStatusMessage(QStringLiteral("Imported %1/%2 \u00b7 %3 Live Photo(s) \u2192 .kestrum \u00b7 %4 failed.")
                                   .arg(uploaded)
                                   .arg(count)
                                   .arg(converted)
                                   .arg(failures.size()));
        self->setErrorMessage(share_batch::listedFailures(failures));
    }
    self->setProgress(1.0);
    runFolder.remove();
}

// The open album when it may be written, else nothing.
std::optional<BatchPlace> writablePlace(const ShareViewModel& model)
{
    if (!model.selectedSpaceID())
        return std::nullopt;
    // A selected ID alone is not enough: the space itself must also be found, since the write
    // permission is read from it.
    const std::optional<CorvelShareSpace> space = model.selectedSpace();
    if (!space || !ShareViewModel::canWrite(*space))
        return std::nullopt;
    return BatchPlace{space->id, model.currentFolderID()};
}

} // namespace

void ShareViewModel::uploadFiles(std::vector<fs::path> files)
{
    if (files.empty())
        return;
    // Taken before the operation starts, so later navigation cannot redirect the batch. Without a
    // writable album the call does nothing and reports nothing.
    const std::optional<BatchPlace> place = writablePlace(*this);
    if (!place)
        return;
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    runOperation(QStringLiteral("Uploading originals\u2026"), true,
                 [weak, files = std::move(files), place = *place](ShareOperationPtr operation) {
                     // The lambda is no coroutine itself. The body takes files and place by value,
                     // so its frame owns copies and does not depend on the lambda's captures while
                     // suspended.
                     return uploadFilesBody(weak.lock(), std::move(operation), files, place);
                 });
}

void ShareViewModel::importFromPhotos(std::vector<std::string> identifiers)
{
    if (identifiers.empty())
        return;
    const std::optional<BatchPlace> place = writablePlace(*this);
    if (!place)
        return;
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    runOperation(QStringLiteral("Importing from Photos\u2026"), true,
                 [weak, identifiers = std::move(identifiers), place = *place](ShareOperationPtr operation) {
                     return importFromPhotosBody(weak.lock(), std::move(operation), identifiers, place);
                 });
}

void ShareViewModel::reportExportProgress(const QString& text, double fraction, int index,
                                          const std::vector<std::string>& identifiers, double base, double span)
{
    // The export fills the first fifth of the item's slice: with base 0.5 and span 0.25 it runs
    // from 0.5 to 0.55.
    setProgress(base + span * 0.2 * clampedFraction(fraction));
    setStatusMessage(batchItemStatusLine(index, identifiers.size(), text));
}

void ShareViewModel::reportUploadProgress(const QString& text, double fraction, int index,
                                          const std::vector<std::string>& identifiers, double base, double span)
{
    // Continues where the export ended and fills the other four fifths. With base 0.5 and span
    // 0.25, a half-sent item stands at 0.65.
    setProgress(base + span * (0.2 + 0.8 * clampedFraction(fraction)));
    setStatusMessage(batchItemStatusLine(index, identifiers.size(), text));
}

void ShareViewModel::reportOriginalUploadProgress(const QString& text, double fraction, int index, int count)
{
    // Originals have no export step, so the upload fills the whole slice: index 1 of 4 at fraction
    // 0.5 gives 0.375. The count must be above 0, which holds for batches from uploadFiles because
    // it turns away an empty list.
    setProgress((index + fraction) / count);
    setStatusMessage(text);
}

} // namespace quillfern
