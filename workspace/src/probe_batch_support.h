#pragma once
// Pieces shared by the batch operations of the workspace.
#include <exception>
#include <functional>
#include <filesystem>
#include <string>

#include "quillfern/workspace/batch_summaries.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quillfern {
class FilePanelPresenter;
class ProbeViewModel;
class WorkspaceOperation;
}

namespace quillfern::batch {

// The description of a failed item's error. A cancellation (QuillfernError operationCancelled) is
// rethrown instead: it ends the whole batch.
std::string failureDescriptionOrRethrowCancellation(std::exception_ptr error);

// "<item>: <description>" as one failure line.
std::string failureLine(const std::string& item, std::exception_ptr error);

// The last path component as text.
std::string lastPathComponent(const std::filesystem::path& path);

inline QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The fraction f of item `index` of a batch as the batch's progress, (index + f) / total; values
// after the operation has ended are dropped.
std::function<void(double)> itemProgress(WorkspaceOperation& operation, std::size_t index, std::size_t total);

// The end of a batch: with an error text, the status and then the error text; without, the error
// text cleared and then the status. Then the bar full and the finishing detail.
void publishBatchEnd(ProbeViewModel& model, const QString& status, const std::optional<std::string>& errorText,
                     const QString& detail);

// A modal folder panel (one folder, folders only, new folders allowed); texts already localized.
// No value when cancelled or when there is no presenter.
std::optional<std::filesystem::path> chooseFolder(FilePanelPresenter* panels, const QString& title,
                                                  const QString& prompt, const QString& message = {});

// The failure-list text of a batch that had failures; no value for none.
inline std::optional<std::string> failureText(const std::vector<std::string>& failures)
{
    return failures.empty() ? std::nullopt : std::optional<std::string>(failureListSummary(failures));
}

// The content types of archive files, for the archive panels.
QStringList archiveContentTypes();

// "Finished <n> .kestrum archive(s)."
QString finishedArchivesDetail(std::size_t count);

} // namespace quillfern::batch
