/*
 * Keeps a batch's uploads and progress reports tied to an operation that may end before its
 * callbacks do. The reporters hold weak references to the view model and the operation, and each
 * call passes mayReport before it writes, so a late report is dropped. uploadHoldingLock takes an
 * uploader, such as the one batchUploader configures, and a progress callback, and runs one upload
 * between acquiring and releasing its key. The remaining helpers serve the error path: one
 * recognises a lost session, the other shortens the failure list.
 */
#include "share_view_model_batch.h"

#include "quillfern/livephoto/photo_library_share_exporter.h"
#include "quillfern/platform/display_text.h"
#include "quillfern/share/request_core.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/upload_locks.h"

namespace quillfern::share_batch {

QString listedFailures(const QStringList& failures)
{
    // mid clamps to what is there: 3 failures give 3 lines, 10 give the first 8, and an empty list
    // gives an empty string.
    QStringList lines;
    for (const QString& failure : failures.mid(0, kListedFailures))
        lines.append(platform::displayLine(failure));
    return lines.join(QLatin1Char('\n'));
}

// Tests the operation before it takes the model, so a refusal for an ended or cancelled operation
// leaves `model` as the caller passed it. On success the caller holds a strong reference, which
// keeps the view model alive through the write that follows.
bool mayReport(const std::weak_ptr<ShareViewModel>& weak, const std::weak_ptr<ShareOperation>& operation,
               std::shared_ptr<ShareViewModel>& model)
{
    auto op = operation.lock();
    if (!op || !op->isRunning() || op->isCancelled())
        return false;
    model = weak.lock();
    return model != nullptr;
}

// An exception_ptr does not reveal its type, so the error is thrown again here and sorted by the
// catch clauses; nothing escapes. Another case of CorvelShareError or a foreign exception gives
// false. The pointer must not be null, since rethrow_exception requires an exception.
bool isLostSession(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CorvelShareError& e) {
        return e.errorCase() == CorvelShareError::Case::notAuthenticated;
    } catch (...) {
        return false;
    }
}

CorvelShareUploader batchUploader(const CorvelShareClient& client)
{
    CorvelShareUploader::Options options;
    options.recognizeCommitted = true;
    return CorvelShareUploader(client, options);
}

// The parameters are values because they live in the coroutine frame across both waits, whatever
// happens to the caller's arguments. The one token serves the wait for the key and the upload.
QCoro::Task<CorvelUploadFinalizeOutcome> uploadHoldingLock(CorvelShareClient client, CorvelShareUploader uploader,
                                                          QString key, std::filesystem::path file, std::string spaceID,
                                                          std::optional<std::string> folderID,
                                                          CorvelUploadSource source, CorvelUploadProgress progress,
                                                          platform::CancellationToken cancel)
{
    CorvelUploadLocks& locks = client.uploadLocks();
    // The wait stands outside the try: if it throws, the key was never obtained, and releasing it
    // could free a key that another upload holds. `key` is not moved from, because release needs
    // the same value.
    QCoro::Task<void> acquiring = locks.acquire(key, cancel);
    co_await std::move(acquiring);
    CorvelUploadFinalizeOutcome outcome;
    try {
        QCoro::Task<CorvelUploadFinalizeOutcome> uploading = uploader.uploadFile(
            std::move(file), std::move(spaceID), std::move(folderID), std::move(source), std::move(progress), cancel);
        outcome = co_await std::move(uploading);
    } catch (...) {
        locks.release(key);
        throw;
    }
    // Reached only after success; the catch has already released the key on the other path, so one
    // acquire is matched by one release.
    locks.release(key);
    co_return outcome;
}

namespace {

// The export's writes, passed to the view model while its operation may still report.
class OperationExportTarget final : public ShareExportProgressTarget {
public:
    OperationExportTarget(const std::shared_ptr<ShareViewModel>& model, const ShareOperationPtr& operation)
        : model_(model), operation_(operation)
    {
    }
    void setExportProgress(double progress) override
    {
        if (std::shared_ptr<ShareViewModel> model; mayReport(model_, operation_, model))
            model->setProgress(progress);
    }
    void setExportStatusMessage(const QString& status) override
    {
        if (std::shared_ptr<ShareViewModel> model; mayReport(model_, operation_, model))
            model->setStatusMessage(status);
    }
    void reportExportProgress(const QString& stage, double fraction, int index,
                              const std::vector<std::string>& identifiers, double base, double span) override
    {
        if (std::shared_ptr<ShareViewModel> model; mayReport(model_, operation_, model))
            model->reportExportProgress(stage, fraction, index, identifiers, base, span);
    }
    void reportLibraryExportProgress(const QString& stage, double fraction, int index,
                                     const std::vector<std::string>& identifiers, double total) override
    {
        if (std::shared_ptr<ShareViewModel> model; mayReport(model_, operation_, model))
            model->reportLibraryExportProgress(stage, fraction, index, identifiers, total);
    }

private:
    // Weak, so an exporter that keeps the target after the operation ended prolongs neither
    // object's life.
    std::weak_ptr<ShareViewModel> model_;
    std::weak_ptr<ShareOperation> operation_;
};

} // namespace

std::shared_ptr<ShareExportProgressTarget> exportTarget(const std::shared_ptr<ShareViewModel>& model,
                                                        const ShareOperationPtr& operation)
{
    return std::make_shared<OperationExportTarget>(model, operation);
}

CorvelUploadProgress originalUploadReporter(const std::shared_ptr<ShareViewModel>& model,
                                            const ShareOperationPtr& operation, int index, int count)
{
    return [weak = std::weak_ptr<ShareViewModel>(model), op = std::weak_ptr<ShareOperation>(operation), index,
            count](const QString& text, double fraction) {
        if (std::shared_ptr<ShareViewModel> model; mayReport(weak, op, model))
            model->reportOriginalUploadProgress(text, fraction, index, count);
    };
}

CorvelUploadProgress uploadReporter(const std::shared_ptr<ShareViewModel>& model, const ShareOperationPtr& operation,
                                    int index, IdentifierList identifiers, double base, double span)
{
    // `identifiers` is a shared pointer, so copying the callback copies no list, and the list
    // lives as long as the callback does. It is dereferenced on each accepted report and therefore
    // must not be null.
    return [weak = std::weak_ptr<ShareViewModel>(model), op = std::weak_ptr<ShareOperation>(operation), index,
            identifiers = std::move(identifiers), base, span](const QString& text, double fraction) {
        if (std::shared_ptr<ShareViewModel> model; mayReport(weak, op, model))
            model->reportUploadProgress(text, fraction, index, *identifiers, base, span);
    };
}

CorvelUploadProgress fileUploadReporter(const std::shared_ptr<ShareViewModel>& model,
                                        const ShareOperationPtr& operation, int index, FileList files, int count)
{
    return [weak = std::weak_ptr<ShareViewModel>(model), op = std::weak_ptr<ShareOperation>(operation), index,
            files = std::move(files), count](const QString& text, double fraction) {
        if (std::shared_ptr<ShareViewModel> model; mayReport(weak, op, model))
            model->reportFileUploadProgress(text, fraction, index, *files, count);
    };
}

CorvelUploadProgress libraryUploadReporter(const std::shared_ptr<ShareViewModel>& model,
                                           const ShareOperationPtr& operation, int index, IdentifierList identifiers,
                                           double total)
{
    return [weak = std::weak_ptr<ShareViewModel>(model), op = std::weak_ptr<ShareOperation>(operation), index,
            identifiers = std::move(identifiers), total](const QString& text, double fraction) {
        if (std::shared_ptr<ShareViewModel> model; mayReport(weak, op, model))
            model->reportLibraryUploadProgress(text, fraction, index, *identifiers, total);
    };
}

} // namespace quillfern::share_batch
