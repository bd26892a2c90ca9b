#pragma once
// Pieces shared by the view model's batch operations (deletions and uploads): the failure list
// shown in the error text, the guard that stops reporters once their operation ended, and one
// upload under its lock.
#include "quillfern/share/share_view_model.h"
#include "quillfern/share/uploads.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillfern {
class ShareExportProgressTarget;
}

namespace quillfern::share_batch {

// Failures after this many are counted in the status line but not listed.
inline constexpr int kListedFailures = 8;

// The first eight failure lines joined with line feeds, each in its display form: a failure line
// quotes a file name or an item's name (and the service's error text), and a line break in either
// would otherwise start a line of its own in the message, one that could read like another
// failure or a summary of the batch.
QString listedFailures(const QStringList& failures);

// True when the operation's body may still write: it runs and was not cancelled, and the view
// model still exists (then `model` holds it).
bool mayReport(const std::weak_ptr<ShareViewModel>& weak, const std::weak_ptr<ShareOperation>& operation,
               std::shared_ptr<ShareViewModel>& model);

// Whether the error is the service's lost session.
bool isLostSession(const std::exception_ptr& error);

// The uploader of a batch: a source that this place already holds (a batch run again after a crash
// or a cancel) is recognised instead of stored a second time.
CorvelShareUploader batchUploader(const CorvelShareClient& client);

// Takes `key` from the client's upload locks, uploads, and gives the key back whether the upload
// succeeded or failed. A cancelled wait for the key throws the cancellation error.
QCoro::Task<CorvelUploadFinalizeOutcome> uploadHoldingLock(CorvelShareClient client, CorvelShareUploader uploader,
                                                          QString key, std::filesystem::path file, std::string spaceID,
                                                          std::optional<std::string> folderID,
                                                          CorvelUploadSource source, CorvelUploadProgress progress,
                                                          platform::CancellationToken cancel);

using IdentifierList = std::shared_ptr<const std::vector<std::string>>;
using FileList = std::shared_ptr<const std::vector<std::filesystem::path>>;

// The reporters of a batch's items. Each writes through the view model's reporter of the same name
// while the operation runs and is not cancelled, and drops the report otherwise.
std::shared_ptr<ShareExportProgressTarget> exportTarget(const std::shared_ptr<ShareViewModel>& model,
                                                        const ShareOperationPtr& operation);
CorvelUploadProgress originalUploadReporter(const std::shared_ptr<ShareViewModel>& model,
                                            const ShareOperationPtr& operation, int index, int count);
CorvelUploadProgress uploadReporter(const std::shared_ptr<ShareViewModel>& model, const ShareOperationPtr& operation,
                                    int index, IdentifierList identifiers, double base, double span);
CorvelUploadProgress fileUploadReporter(const std::shared_ptr<ShareViewModel>& model,
                                        const ShareOperationPtr& operation, int index, FileList files, int count);
CorvelUploadProgress libraryUploadReporter(const std::shared_ptr<ShareViewModel>& model,
                                           const ShareOperationPtr& operation, int index, IdentifierList identifiers,
                                           double total);

} // namespace quillfern::share_batch
