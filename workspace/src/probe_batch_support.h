#pragma once
// Pieces shared by the batch operations of the workspace.
#include <exception>
#include <functional>
#include <filesystem>
#include <string>

#include <QString>

namespace quillfern {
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

// "Finished <n> .kestrum archive(s)."
QString finishedArchivesDetail(std::size_t count);

} // namespace quillfern::batch
