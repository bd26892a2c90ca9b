// Batch restore: many archives restored into the photo library as Live Photos, one after the other.
#include "quillfern/workspace/probe_view_model.h"

#include "probe_batch_support.h"
#include "quillfern/livephoto/round_trip_coordinator.h"
#include "quillfern/workspace/localization.h"

namespace quillfern {

namespace fs = std::filesystem;

// Puts the Live Photos of chosen archives back into the photo library. importArchivesToPhotos asks
// for the archives and passes them to restoreArchives, which can also be given a ready list and
// starts the operation. restoreChosenArchives then awaits one restore before it begins the next,
// keeps a line of text for each failed archive, and publishes the counts after the loop.
std::optional<std::vector<fs::path>> ProbeViewModel::chooseArchivesToRestore()
{
    if (!panels_)
        return std::nullopt;
    FilePanelRequest request;
    request.title = localizedString(QStringLiteral("Choose .kestrum Archives to Restore"));
    request.prompt = localizedString(QStringLiteral("Restore"));
    request.allowedContentTypes = batch::archiveContentTypes();
    request.allowsMultipleSelection = true;
    request.canChooseFiles = true;
    request.canChooseDirectories = false;
    request.canCreateDirectories = false;
    return panels_->runOpenPanel(request);
}

void ProbeViewModel::importArchivesToPhotos()
{
    auto urls = chooseArchivesToRestore();
    if (!urls)
        return;
    restoreArchives(std::move(*urls));
}

void ProbeViewModel::restoreArchives(std::vector<fs::path> urls)
{
    // An empty list starts no operation, so the summary and messages on show stay as they are.
    if (urls.empty())
        return;
    runOperation(QStringLiteral("Restoring .kestrum archives to Photos…"), true,
                 [this, urls = std::move(urls)](WorkspaceOperationPtr operation) {
                     // The captured list is const here and is copied into the coroutine, whose
                     // frame then owns the paths that url refers to across each co_await.
                     return restoreChosenArchives(std::move(operation), urls);
                 });
}

QCoro::Task<void> ProbeViewModel::restoreChosenArchives(WorkspaceOperationPtr operation, std::vector<fs::path> urls)
{
    // Set again only after the loop, so a batch that ends early leaves no summary.
    setKestrumImportSummary(std::nullopt);
    const std::size_t total = urls.size();
    int restored = 0;
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < total; ++i) {
        // Outside the try: a cancel noticed between two archives leaves the coroutine and is not
        // added to failures.
        operation->checkCancellation();
        const fs::path& url = urls[i];
        // Worked out before the try because both the progress text and the failure line need it.
        const std::string name = batch::lastPathComponent(url);
        setProgressDetail(QStringLiteral("Restoring %1 of %2: %3").arg(i + 1).arg(total).arg(batch::qtext(name)));
        std::exception_ptr error;
        try {
            // The coordinator moves `progress` within this archive's share of the bar.
            auto restoring = RoundTripCoordinator::restoreArchiveToPhotos(
                url, operation->progressReceiver(), static_cast<int>(i), static_cast<int>(total), operation->token());
            co_await std::move(restoring);
            // Counts only restores that were awaited to their end; one that throws goes to
            // failures instead.
            ++restored;
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            failures.push_back(batch::failureLine(name, error));
        // Brings the bar to the end of this archive's share even if the restore stopped early:
        // after the first of 4 archives it stands at 0.25.
        setProgress(static_cast<double>(i + 1) / static_cast<double>(total));
    }

    const auto failed = static_cast<int>(failures.size());
    setKestrumImportSummary(KestrumImportBatchSummary{static_cast<int>(total), restored, failed, failures});
    const QString status = failures.empty()
        ? QStringLiteral("Restore complete: %1 Live Photo(s) imported.").arg(restored)
        : QStringLiteral("Restore complete: %1 succeeded, %2 failed.").arg(restored).arg(failed);
    batch::publishBatchEnd(*this, status,
                           batch::failureText(failures),
                           batch::finishedArchivesDetail(total));
}

} // namespace quillfern
