// Batch split: archives taken apart again into their photo and video files, one after the other.
#include "quillfern/workspace/probe_view_model.h"

#include "probe_batch_support.h"
#include "quillfern/archive/error.h"
#include "quillfern/platform/background.h"
#include "quillfern/workspace/localization.h"

namespace quillfern {

namespace fs = std::filesystem;

namespace {

// The split of one archive as a background job, built outside any coroutine. It gets no
// cancellation token: a split that has started finishes, and the batch stops before the next one.
auto splitJob(fs::path archive, fs::path destination, KestrumSplitMode mode)
{
    // The closure owns both paths, so the background job does not depend on variables of the
    // caller. The result of splitArchive, or its exception, is what the job hands back.
    return [archive = std::move(archive), destination = std::move(destination), mode] {
        return splitArchive(archive, destination, mode);
    };
}

} // namespace

// Turns the stored setting into a split mode. Text that matches no known mode falls back to
// photoAndVideo, so callers need no error path.
KestrumSplitMode ProbeViewModel::splitModeForStoredValue(const QString& stored)
{
    return kestrumSplitModeFromRawValue(stored.toStdString()).value_or(KestrumSplitMode::photoAndVideo);
}

// Asks for the archives to split. The flag sets both the title and whether several files can be
// picked; the result is a list in either case.
std::optional<std::vector<fs::path>> ProbeViewModel::chooseArchivesToSplit(bool multiple)
{
    if (!panels_)
        return std::nullopt;
    FilePanelRequest request;
    request.title = localizedString(multiple ? QStringLiteral("Choose .kestrum Archives to Split")
                                             : QStringLiteral("Choose .kestrum to Split"));
    request.prompt = localizedString(QStringLiteral("Choose"));
    request.allowedContentTypes = batch::archiveContentTypes();
    request.allowsMultipleSelection = multiple;
    request.canChooseFiles = true;
    request.canChooseDirectories = false;
    request.canCreateDirectories = false;
    return panels_->runOpenPanel(request);
}

std::optional<fs::path> ProbeViewModel::chooseSplitOutputFolder()
{
    return batch::chooseFolder(panels_.get(), localizedString(QStringLiteral("Choose Split Output Folder")),
                               localizedString(QStringLiteral("Split Here")));
}

void ProbeViewModel::splitArchives(std::vector<fs::path> urls, KestrumSplitMode mode)
{
    // Checked before the folder panel opens, so the user is not asked for a folder when there is
    // nothing to split.
    if (urls.empty())
        return;
    auto folder = chooseSplitOutputFolder();
    if (!folder)
        return;
    runOperation(QStringLiteral("Splitting .kestrum archives…"), true,
                 [this, urls = std::move(urls), folder = *folder, mode](WorkspaceOperationPtr operation) {
                     // Hands copies of the list and the folder to the coroutine, which needs them
                     // beyond the life of this call.
                     return splitChosenArchives(std::move(operation), urls, folder, mode);
                 });
}

QCoro::Task<void> ProbeViewModel::splitChosenArchives(WorkspaceOperationPtr operation, std::vector<fs::path> urls,
                                                      fs::path destination, KestrumSplitMode mode)
{
    setKestrumSplitSummary(std::nullopt);
    const std::size_t total = urls.size();
    // Filled locally during the loop and given to the model in one piece at the end, so observers
    // do not see half-finished counts. If the batch ends early, the summary stays cleared.
    KestrumSplitBatchSummary summary;
    summary.totalArchives = static_cast<int>(total);
    summary.destinationDirectory = destination;
    for (std::size_t i = 0; i < total; ++i) {
        // The place where a cancel takes effect between archives, since the background job gets no
        // token. Being outside the try, it ends the batch and adds no failure line.
        operation->checkCancellation();
        const fs::path& url = urls[i];
        setProgressDetail(
            QStringLiteral("Splitting %1 of %2: %3").arg(i + 1).arg(total).arg(batch::qtext(batch::lastPathComponent(url))));
        std::exception_ptr error;
        try {
            // Each split is awaited before the next starts, so two archives of one batch do not
            // write into the destination at the same time.
            auto splitting = platform::runInBackground(splitJob(url, destination, mode));
            KestrumSplitResult result = co_await std::move(splitting);
            ++summary.succeeded;
            // Files are counted from the returned result: two archives that give a photo and a
            // video each add up to 4. A split that throws returns no result, so it adds nothing
            // here even if it had written a file before.
            summary.filesWritten += static_cast<int>(result.writtenURLs.size());
        } catch (...) {
            error = std::current_exception();
        }
        // An ordinary error becomes one line, and the loop goes on with the next archive.
        if (error)
            summary.failures.push_back(batch::failureLine(batch::lastPathComponent(url), error));
        setProgress(static_cast<double>(i + 1) / static_cast<double>(total));
    }
    summary.failed = static_cast<int>(summary.failures.size());
    // These copies are taken first because summary is moved into the model below and must not be
    // read after that.
    const int split = summary.succeeded;
    const int written = summary.filesWritten;
    const std::vector<std::string> failures = summary.failures;
    setKestrumSplitSummary(std::move(summary));
    // The number of written files appears only when nothing failed; otherwise the text gives the
    // two archive counts.
    const QString status = failures.empty()
        ? QStringLiteral("Split complete: %1 archive(s), %2 file(s) written.").arg(split).arg(written)
        : QStringLiteral("Split complete: %1 succeeded, %2 failed.").arg(split).arg(failures.size());
    batch::publishBatchEnd(*this, status,
                           batch::failureText(failures),
                           batch::finishedArchivesDetail(total));
}

} // namespace quillfern
