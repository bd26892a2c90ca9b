// Batch summaries of the workspace view model and the helpers every batch uses.
#include "probe_batch_support.h"

#include "quillfern/archive/error.h"
#include "quillfern/workspace/probe_view_model.h"

namespace quillfern {

namespace batch {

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

std::string failureLine(const std::string& item, std::exception_ptr error)
{
    return item + ": " + failureDescriptionOrRethrowCancellation(error);
}

std::string lastPathComponent(const std::filesystem::path& path)
{
    return path.filename().string();
}

std::function<void(double)> itemProgress(WorkspaceOperation& operation, std::size_t index, std::size_t total)
{
    return operation.progressReceiver([index, total](ProbeViewModel& model, double fraction) {
        model.setProgress((static_cast<double>(index) + fraction) / static_cast<double>(total));
    });
}

QString finishedArchivesDetail(std::size_t count)
{
    return QStringLiteral("Finished %1 .kestrum archive(s).").arg(count);
}

} // namespace batch

void ProbeViewModel::setBatchExportSummary(std::optional<BatchExportSummary> summary)
{
    batchExportSummary_ = std::move(summary);
    emit batchExportSummaryChanged();
}

void ProbeViewModel::setFinderBatchPackSummary(std::optional<FinderBatchPackSummary> summary)
{
    finderBatchPackSummary_ = std::move(summary);
    emit finderBatchPackSummaryChanged();
}

void ProbeViewModel::setKestrumImportSummary(std::optional<KestrumImportBatchSummary> summary)
{
    kestrumImportSummary_ = std::move(summary);
    emit kestrumImportSummaryChanged();
}

void ProbeViewModel::setKestrumSplitSummary(std::optional<KestrumSplitBatchSummary> summary)
{
    kestrumSplitSummary_ = std::move(summary);
    emit kestrumSplitSummaryChanged();
}

} // namespace quillfern
