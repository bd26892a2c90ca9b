// ShareViewModel: uploads into the personal library (the library browser's bodies). Files and
// photo-library items go to the target's space, at its root, one at a time under their upload
// locks; each uploaded item is then added to the target's personal album when it names one. A failing
// item becomes a failure line and the run goes on; only a cancellation or a lost session ends it.
#include "quillfern/share/share_view_model.h"

#include "share_view_model_batch.h"
#include "share_view_model_internal.h"

#include "quillfern/livephoto/photo_library_share_exporter.h"
#include "quillfern/share/request_core.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/upload_locks.h"

#include <QStringList>

namespace quillfern {

namespace fs = std::filesystem;

namespace {

// After an upload: add the item to the personal album (when the target names one) and count it.
QCoro::Task<void> addToTargetAlbum(std::shared_ptr<ShareViewModel> self, ShareOperationPtr operation,
                                   CorvelLibraryUploadTarget target, CorvelUploadFinalizeOutcome outcome)
{
    // Without an album in the target the item ID is not needed, so an outcome lacking one still
    // counts as uploaded. With an album, a missing ID throws, and the calling body turns that into
    // a failure line.
    if (target.personalAlbumID) {
        if (!outcome.itemId)
            throw CorvelShareError::invalidResponse("The server committed the upload without returning an item ID.");
        CorvelShareClient service = self->client();
        QCoro::Task<void> adding = service.addItemToPersonalAlbum(*outcome.itemId, *target.personalAlbumID,
                                                                  operation->token());
        co_await std::move(adding);
        // A cancellation that arrives while the album answer is pending must leave here by
        // exception, before the count below is raised.
        operation->checkCancellation();
    }
    // The count rises after the album step, so an item that was uploaded but could not be added to
    // the album is reported as failed and not as uploaded.
    self->setUploadedCount(self->uploadedCount() + 1);
}

// A failed item: a cancellation or a lost session ends the run, anything else is a failure line.
void classifyFailure(const ShareOperationPtr& operation, const std::exception_ptr& error, QStringList& failures,
                     const QString& lead)
{
    // The operation is asked before the error is looked at: once it is cancelled, whatever
    // exception the interrupted step threw ends the run and adds no failure line.
    if (operation->isCancelled())
        throwCancelled();
    // Rethrowing from the caller's catch block leaves its loop and its body, so neither the
    // summary nor the completion runs.
    if (share_batch::isLostSession(error))
        std::rethrow_exception(error);
    failures.append(lead + QStringLiteral(": ") + errorDescription(error));
}

void writeSummary(ShareViewModel& model, const QString& verb, int count, const QStringList& failures)
{
    // The loops set progress after each item, but an empty list never enters them, so the full bar
    // is set here as well.
    model.setProgress(1.0);
    const qint64 uploaded = model.uploadedCount();
    if (failures.isEmpty()) {
        model.setStatusMessage(QStringLiteral("%1 %2 item(s).").arg(verb).arg(uploaded));
        return;
    }
    // With 5 items of which 2 failed this reads "Uploaded 3/5 · 2 failed."; had none failed, the
    // branch above would have written "Uploaded 5 item(s)."
    model.setStatusMessage(
        QStringLiteral("%1 %2/%3 \u00b7 %4 failed.").arg(verb).arg(uploaded).arg(count).arg(failures.size()));
    model.setErrorMessage(share_batch::listedFailures(failures));
}

} // namespace

// The parameters are taken by value because the body suspends: the copies live in the coroutine
// frame, where references to the caller's objects could dangle after the first co_await.
QCoro::Task<void> ShareViewModel::uploadFilesToLibrary(ShareOperationPtr operation, std::vector<fs::path> files,
                                                       CorvelLibraryUploadTarget target,
                                                       std::function<void(bool)> completion)
{
    // Holding a strong pointer keeps the view model alive across every suspension of this body;
    // the reporters and addToTargetAlbum receive it too.
    auto self = shared_from_this();
    // addToTargetAlbum adds to this count and the completion tests it, so a run must start from
    // zero.
    setUploadedCount(0);
    QStringList failures;
    const int count = static_cast<int>(files.size());
    // One shared copy of the list serves the progress reporters of all items, instead of one copy
    // for each item.
    const auto sharedFiles = std::make_shared<const std::vector<fs::path>>(files);
    CorvelShareClient service = client();
    CorvelShareUploader uploader = share_batch::batchUploader(service);
    for (int i = 0; i < count; ++i) {
        operation->checkCancellation();
        // The reference stays valid across the awaits below because the vector belongs to this
        // coroutine and is not changed during the loop.
        const fs::path& file = files[static_cast<std::size_t>(i)];
        if (i + 1 < count)
            uploader.prepare(files[static_cast<std::size_t>(i + 1)]); // read while this one is sent
        try {
            const QString key = CorvelUploadLocks::fileKey(QString::fromStdString(target.spaceID), QString(),
                                                           CorvelUploadLocks::standardizedPath(file));
            QCoro::Task<CorvelUploadFinalizeOutcome> uploading = share_batch::uploadHoldingLock(
                service, uploader, key, file, target.spaceID, std::nullopt, CorvelUploadSource::securityScoped(),
                share_batch::fileUploadReporter(self, operation, i, sharedFiles, count), operation->token());
            CorvelUploadFinalizeOutcome outcome = co_await std::move(uploading);
            operation->checkCancellation();
            // The album step sits in the same try as the upload, so its error is put down to this
            // file and the loop goes on with the next one.
            QCoro::Task<void> adding = addToTargetAlbum(self, operation, target, std::move(outcome));
            co_await std::move(adding);
        } catch (...) {
            // This returns for an ordinary failure and throws for a cancellation or a lost
            // session, which then skips the rest of the files.
            classifyFailure(operation, std::current_exception(), failures, QString::fromStdString(file.filename().string()));
        }
        // Failed files advance the bar too: after the second of 4 files it stands at 0.5 whatever
        // the outcome. The cast to double prevents an integer division.
        setProgress(double(i + 1) / count);
    }
    writeSummary(*this, QStringLiteral("Uploaded"), count, failures);
    // The completion may be empty. It receives true as soon as one item got through, even if
    // others failed.
    if (completion)
        completion(uploadedCount() > 0);
}

// Works like uploadFilesToLibrary, with one more step for each item: the photo is first exported
// into the run folder and the resulting file is then uploaded. The two steps share the item's part
// of the progress bar.
QCoro::Task<void> ShareViewModel::importPhotosToLibrary(ShareOperationPtr operation, std::vector<std::string> identifiers,
                                                        CorvelLibraryUploadTarget target,
                                                        std::function<void(bool)> completion)
{
    auto self = shared_from_this();
    // Removed on every way out of this body (its destructor), after the completion on success.
    ShareExportRunFolder runFolder(ShareExportRunFolder::kLibraryUpload);
    setUploadedCount(0);
    QStringList failures;
    const int count = static_cast<int>(identifiers.size());
    // Kept as a double so that the divisions by it, here and in the reporters, are not integer
    // divisions.
    const double total = count;
    const auto sharedIdentifiers = std::make_shared<const std::vector<std::string>>(identifiers);
    CorvelShareClient service = client();
    CorvelShareUploader uploader = share_batch::batchUploader(service);
    auto exportTarget = share_batch::exportTarget(self, operation);
    for (int i = 0; i < count; ++i) {
        operation->checkCancellation();
        const std::string& identifier = identifiers[static_cast<std::size_t>(i)];
        try {
            QCoro::Task<PreparedPhotoLibraryFile> exporting = PhotoLibraryShareExporter::prepareForLibraryUpload(
                identifier, runFolder.path(), exportTarget, i, total, identifiers, operation->token());
            PreparedPhotoLibraryFile prepared = co_await std::move(exporting);
            operation->checkCancellation();
            // The lock key is built from the photo's identifier, not from the path of the exported
            // copy, which belongs to this run's folder.
            const QString key = CorvelUploadLocks::photosKey(QString::fromStdString(target.spaceID), QString(),
                                                             QString::fromStdString(identifier));
            QCoro::Task<CorvelUploadFinalizeOutcome> uploading = share_batch::uploadHoldingLock(
                service, uploader, key, prepared.url, target.spaceID, std::nullopt,
                CorvelUploadSource::photoAsset(identifier),
                share_batch::libraryUploadReporter(self, operation, i, sharedIdentifiers, total), operation->token());
            CorvelUploadFinalizeOutcome outcome = co_await std::move(uploading);
            operation->checkCancellation();
            QCoro::Task<void> adding = addToTargetAlbum(self, operation, target, std::move(outcome));
            co_await std::move(adding);
        } catch (...) {
            // A failed photo is named by its one-based position, so the item at index 2 gives a
            // line starting with "#3: ".
            classifyFailure(operation, std::current_exception(), failures, QStringLiteral("#%1").arg(i + 1));
        }
        setProgress((i + 1) / total);
    }
    writeSummary(*this, QStringLiteral("Imported"), count, failures);
    if (completion)
        completion(uploadedCount() > 0);
    runFolder.remove();
}

void ShareViewModel::reportFileUploadProgress(const QString& text, double fraction, int index,
                                              const std::vector<fs::path>& files, int count)
{
    // Each file owns an equal slice of the bar. For index 1 of 4 files, half sent, this gives (1 +
    // 0.5) / 4 = 0.375. Clamping keeps a stray fraction from running into the neighbouring slices.
    setProgress((index + clampedFraction(fraction)) / count);
    setStatusMessage(batchItemStatusLine(index, files.size(), text));
}

void ShareViewModel::reportLibraryExportProgress(const QString& text, double fraction, int index,
                                                 const std::vector<std::string>& identifiers, double total)
{
    // The export takes the first fifth of a photo's slice: index 1 of 4, half exported, gives (1 +
    // 0.1) / 4 = 0.275.
    setProgress((index + 0.2 * clampedFraction(fraction)) / total);
    setStatusMessage(batchItemStatusLine(index, identifiers.size(), text));
}

void ShareViewModel::reportLibraryUploadProgress(const QString& text, double fraction, int index,
                                                 const std::vector<std::string>& identifiers, double total)
{
    // The upload continues at 0.2, where the export ends, so the two weights must be changed
    // together. Index 1 of 4, half sent, gives (1 + 0.2 + 0.4) / 4 = 0.4, and a full fraction
    // meets the value the import loop sets after the item.
    setProgress((index + 0.2 + 0.8 * clampedFraction(fraction)) / total);
    setStatusMessage(batchItemStatusLine(index, identifiers.size(), text));
}

} // namespace quillfern
