// Batch summaries of the workspace view model and the helpers every batch uses.
#include "probe_batch_support.h"

#include "quillfern/archive/error.h"
#include "quillfern/platform/file_types.h"
#include "quillfern/workspace/probe_view_model.h"

namespace quillfern {

namespace batch {

// An exception_ptr cannot be inspected directly, so the error is thrown again and sorted by its
// catch clauses. Cancellation travels on to the caller instead of becoming a failure text. The
// pointer must not be null, as rethrow_exception requires.
std::string failureDescriptionOrRethrowCancellation(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const QuillfernError& e) {
        if (e.isCancellation())
            throw;
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// Throws on a cancellation too, in which case no line is produced.
std::string failureLine(const std::string& item, std::exception_ptr error)
{
    return item + ": " + failureDescriptionOrRethrowCancellation(error);
}

// A path that ends in a separator has an empty file name, so "a/b/" gives an empty text.
std::string lastPathComponent(const std::filesystem::path& path)
{
    return path.filename().string();
}

// Maps one item's fraction onto the whole batch. The index counts from 0 and total must not be 0:
// the second of 4 items, half done, gives (1 + 0.5) / 4 = 0.375.
std::function<void(double)> itemProgress(WorkspaceOperation& operation, std::size_t index, std::size_t total)
{
    return operation.progressReceiver([index, total](ProbeViewModel& model, double fraction) {
        model.setProgress((static_cast<double>(index) + fraction) / static_cast<double>(total));
    });
}

void publishBatchEnd(ProbeViewModel& model, const QString& status, const std::optional<std::string>& errorText,
                     const QString& detail)
{
    // The status is set either way; success also clears an error left from before. Progress then
    // ends at 1.0 even when there is an error text.
    if (errorText) {
        model.setStatusMessage(status);
        model.setErrorMessage(qtext(*errorText));
    } else {
        model.setErrorMessage(std::nullopt);
        model.setStatusMessage(status);
    }
    model.setProgress(1.0);
    model.setProgressDetail(detail);
}

// Uses the texts as given, so the caller localizes them. Only folders can be chosen, and a new one
// can be created in the panel.
std::optional<std::filesystem::path> chooseFolder(FilePanelPresenter* panels, const QString& title,
                                                  const QString& prompt, const QString& message)
{
    if (!panels)
        return std::nullopt;
    FilePanelRequest request;
    request.title = title;
    request.prompt = prompt;
    request.message = message;
    request.allowsMultipleSelection = false;
    request.canChooseFiles = false;
    request.canChooseDirectories = true;
    request.canCreateDirectories = true;
    auto urls = panels->runOpenPanel(request);
    if (!urls || urls->empty())
        return std::nullopt;
    return urls->front();
}

QStringList archiveContentTypes()
{
    return {QString::fromUtf8(platform::kKestrumTypeIdentifier.data(), qsizetype(platform::kKestrumTypeIdentifier.size()))};
}

QString finishedArchivesDetail(std::size_t count)
{
    return QStringLiteral("Finished %1 .kestrum archive(s).").arg(count);
}

} // namespace batch

namespace {

// A summary is replaced as a whole; the records have no equality, so every change is announced.
template <typename Summary>
void replaceSummary(std::optional<Summary>& field, std::optional<Summary> value, ProbeViewModel& model,
                    void (ProbeViewModel::*changed)())
{
    // The field changes before the signal goes out, so a slot that reads it finds the new value.
    // Passing nullopt clears the summary and is announced as well.
    field = std::move(value);
    emit(model.*changed)();
}

} // namespace

// The four setters differ only in their field and signal; replaceSummary keeps the order of change
// and signal the same for them.
void ProbeViewModel::setBatchExportSummary(std::optional<BatchExportSummary> summary)
{
    replaceSummary(batchExportSummary_, std::move(summary), *this, &ProbeViewModel::batchExportSummaryChanged);
}

void ProbeViewModel::setFinderBatchPackSummary(std::optional<FinderBatchPackSummary> summary)
{
    replaceSummary(finderBatchPackSummary_, std::move(summary), *this, &ProbeViewModel::finderBatchPackSummaryChanged);
}

void ProbeViewModel::setKestrumImportSummary(std::optional<KestrumImportBatchSummary> summary)
{
    replaceSummary(kestrumImportSummary_, std::move(summary), *this, &ProbeViewModel::kestrumImportSummaryChanged);
}

void ProbeViewModel::setKestrumSplitSummary(std::optional<KestrumSplitBatchSummary> summary)
{
    replaceSummary(kestrumSplitSummary_, std::move(summary), *this, &ProbeViewModel::kestrumSplitSummaryChanged);
}

} // namespace quillfern
