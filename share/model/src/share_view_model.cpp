// ShareViewModel: the fields, the rules and the operation runner.
#include "quillfern/share/share_view_model.h"

#include "share_view_model_internal.h"

#include "quillfern/archive/error.h"
#include "quillfern/share/request_core.h"
#include "quillfern/share/share_error.h"

#include <QTimer>

#include <algorithm>

namespace quillfern {

void ShareOperation::checkCancellation() const
{
    if (isCancelled())
        throwCancelled();
}

ShareViewModel::ShareViewModel(ShareViewModelOptions options)
    : options_(std::move(options)), statusMessage_(QStringLiteral("Not connected"))
{
}

ShareViewModel::~ShareViewModel() = default;

std::shared_ptr<ShareViewModel> ShareViewModel::create(ShareViewModelOptions options)
{
    return std::shared_ptr<ShareViewModel>(new ShareViewModel(std::move(options)));
}

// --- fields ---------------------------------------------------------------------------------------

void ShareViewModel::setSpaces(ShareSpaceList value)
{
    spaces_ = std::move(value);
    emit spacesChanged();
}

void ShareViewModel::setItems(ShareItemList value)
{
    items_ = std::move(value);
    emit itemsChanged();
}

void ShareViewModel::setSelectedSpaceID(ShareOptionalID value)
{
    selectedSpaceID_ = std::move(value);
    emit selectedSpaceIDChanged();
}

void ShareViewModel::setFolderStack(ShareFolderStack value)
{
    folderStack_ = std::move(value);
    emit folderStackChanged();
}

void ShareViewModel::setIsConnected(bool value)
{
    const bool ended = isConnected_ && !value;
    isConnected_ = value;
    if (ended)
        advanceSessionEpoch(); // the session ended: nothing of it is written any more
    emit isConnectedChanged();
}

void ShareViewModel::setIsBusy(bool value)
{
    isBusy_ = value;
    emit isBusyChanged();
}

void ShareViewModel::setProgress(ShareOptionalProgress value)
{
    progress_ = value;
    emit progressChanged();
}

void ShareViewModel::setStatusMessage(const QString& text)
{
    statusMessage_ = text;
    emit statusMessageChanged();
}

void ShareViewModel::setErrorMessage(const ShareOptionalText& text)
{
    errorMessage_ = text;
    emit errorMessageChanged();
}

void ShareViewModel::setDownloadedURL(ShareOptionalPath value)
{
    // Only the location is let go: the file may still be open in the program it was handed to (an
    // image viewer, an editor saving in place). Downloads live in the process's private folder,
    // which the next start removes.
    downloadedURL_ = std::move(value);
    emit downloadedURLChanged();
}

void ShareViewModel::setUploadedCount(qint64 value)
{
    uploadedCount_ = value;
    emit uploadedCountChanged();
}

void ShareViewModel::setDidAttemptAutomaticSessionRestore(bool value)
{
    didAttemptAutomaticSessionRestore_ = value;
    emit didAttemptAutomaticSessionRestoreChanged();
}

void ShareViewModel::setSpaceCoverItems(ShareCoverMap value)
{
    spaceCoverItems_ = std::move(value);
    emit spaceCoverItemsChanged();
}

void ShareViewModel::setSpaceItemCounts(ShareCountMap value)
{
    spaceItemCounts_ = std::move(value);
    emit spaceItemCountsChanged();
}

void ShareViewModel::setSpaceCoverItem(const std::string& spaceID, std::optional<CorvelShareItem> cover)
{
    if (cover)
        spaceCoverItems_.insert_or_assign(spaceID, std::move(*cover));
    else
        spaceCoverItems_.erase(spaceID);
    emit spaceCoverItemsChanged();
}

void ShareViewModel::setSpaceItemCount(const std::string& spaceID, std::int64_t count)
{
    spaceItemCounts_.insert_or_assign(spaceID, count);
    emit spaceItemCountsChanged();
}

void ShareViewModel::setFavoriteItemIDs(ShareIDSet value)
{
    favoriteItemIDs_ = std::move(value);
    emit favoriteItemIDsChanged();
}

CorvelShareClient& ShareViewModel::client()
{
    if (!client_)
        client_.emplace(options_.makeClient ? options_.makeClient() : CorvelShareClient());
    return *client_;
}

std::optional<CorvelShareSpace> ShareViewModel::selectedSpace() const
{
    if (!selectedSpaceID_)
        return std::nullopt;
    for (const CorvelShareSpace& space : spaces_)
        if (space.id == *selectedSpaceID_)
            return space;
    return std::nullopt;
}

ShareOptionalID ShareViewModel::currentFolderID() const
{
    if (folderStack_.empty())
        return std::nullopt;
    return folderStack_.back().id;
}

bool ShareViewModel::canWrite(const CorvelShareSpace& space)
{
    return space.role == "owner" || space.role == "editor";
}

bool ShareViewModel::canHaveCover(const CorvelShareSpace& space)
{
    std::string kind = space.kind;
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return kind == "gallery" || kind == "album" || kind == "photos";
}

void ShareViewModel::requireConnected() const
{
    if (!isConnected_)
        throw CorvelShareError::notAuthenticated();
}

// --- the session's epoch ----------------------------------------------------------------------------

void ShareViewModel::advanceSessionEpoch()
{
    ++sessionEpoch_;
    emit sessionChanged();
}

bool ShareViewModel::endSessionIfLost(const std::exception_ptr& failure, std::uint64_t epoch)
{
    if (!failure || epoch != sessionEpoch_ || !isConnected_)
        return false;
    bool lostSession = false;
    const QString description = errorDescription(failure, &lostSession);
    if (!lostSession)
        return false;
    endLostSession(description);
    return true;
}

std::uint64_t ShareViewModel::stopSessionWork()
{
    // The newer generation keeps the stopped operation's closing writes ("Cancelled", isBusy) off
    // whatever follows; its body writes nothing more once it sees the cancellation.
    const std::uint64_t generation = ++lifecycle_.generation;
    if (operationTask_)
        operationTask_->cancel();
    cancelSpaceOverview();
    return generation;
}

void ShareViewModel::endLostSession(const QString& description)
{
    // What runs for the session stops as at a sign-out: a batch that would only learn of the lost
    // session at its next request no longer writes over the session screen nor keeps "Sign in"
    // disabled. Then the runner's closing writes: not connected, the error's text, "Failed", idle.
    stopSessionWork();
    setIsConnected(false);
    setErrorMessage(description);
    setStatusMessage(QStringLiteral("Failed"));
    if (operationTask_) {
        setIsBusy(false);
        setProgress(std::nullopt);
        operationTask_.reset();
    }
}

void ShareViewModel::endSessionCall(const std::exception_ptr& failure, std::uint64_t epoch)
{
    endSessionIfLost(failure, epoch);
    if (epoch != sessionEpoch_)
        throwCancelled(); // asked in a session that has ended since: its outcome is nobody's
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ShareViewModel::inSession(QCoro::Task<void> call)
{
    auto self = shared_from_this();
    const std::uint64_t epoch = sessionEpoch_;
    std::exception_ptr failure;
    try {
        co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    endSessionCall(failure, epoch);
}

// --- the runner -------------------------------------------------------------------------------------

bool ShareViewModel::runOperation(const QString& status, bool showsProgress, ShareOperationBody body)
{
    if (isBusy_)
        return false;
    ++lifecycle_.generation;
    auto operation = std::make_shared<ShareOperation>(lifecycle_.generation);
    setIsBusy(true);
    setErrorMessage(std::nullopt);
    setStatusMessage(status);
    setProgress(showsProgress ? ShareOptionalProgress(0.0) : std::nullopt);
    operationTask_ = operation;
    // The body starts on the next turn of the event loop, after the caller got control back.
    auto self = shared_from_this();
    QTimer::singleShot(0, this, [self, operation, body = std::move(body)]() mutable {
        driveOperation(self, operation, std::move(body));
    });
    return true;
}

ShareOperationBody ShareViewModel::body(QCoro::Task<void> (ShareViewModel::*member)(ShareOperationPtr))
{
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    return [weak, member](ShareOperationPtr operation) -> QCoro::Task<void> {
        // The runner holds the view model while the body runs.
        return (weak.lock().get()->*member)(std::move(operation));
    };
}

QCoro::Task<void> ShareViewModel::driveOperation(std::shared_ptr<ShareViewModel> self, ShareOperationPtr operation,
                                                 ShareOperationBody body)
{
    std::exception_ptr error;
    try {
        operation->checkCancellation();
        QCoro::Task<void> task = body(operation);
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    self->endOperation(operation, error);
}

void ShareViewModel::endOperation(const ShareOperationPtr& operation, std::exception_ptr error)
{
    operation->running_ = false;
    if (lifecycle_.generation != operation->generation())
        return; // superseded (the sign-out): its closing writes belong to the newer operation
    if (error) {
        // Whatever error a cancelled operation ends with (a transport error of its last attempt,
        // a lock wait's cancellation) is the user's Cancel.
        if (operation->isCancelled() || isCancellation(error)) {
            setStatusMessage(QStringLiteral("Cancelled"));
        } else {
            bool lostSession = false;
            const QString description = errorDescription(error, &lostSession);
            if (lostSession) {
                endLostSession(description);
                return;
            }
            setErrorMessage(description);
            setStatusMessage(QStringLiteral("Failed"));
        }
    }
    setIsBusy(false);
    setProgress(std::nullopt);
    operationTask_.reset();
}

void ShareViewModel::cancelOperation()
{
    if (operationTask_)
        operationTask_->cancel();
}

std::function<void(const QString&, double)> ShareViewModel::reporter(const ShareOperationPtr& operation)
{
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    std::weak_ptr<ShareOperation> weakOperation = operation;
    return [weak, weakOperation](const QString& text, double fraction) {
        auto self = weak.lock();
        auto op = weakOperation.lock();
        if (!self || !op || !op->isRunning() || op->isCancelled())
            return;
        self->setProgress(fraction);
        self->setStatusMessage(text);
    };
}

// --- helpers ------------------------------------------------------------------------------------------

QString errorDescription(const std::exception_ptr& error, bool* lostSession)
{
    try {
        std::rethrow_exception(error);
    } catch (const CorvelShareError& e) {
        if (lostSession)
            *lostSession = e.errorCase() == CorvelShareError::Case::notAuthenticated;
        return QString::fromStdString(e.errorDescription());
    } catch (const QuillfernError& e) {
        return QString::fromStdString(e.description());
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("An unknown error occurred.");
    }
}

QString shareErrorDescription(const std::exception_ptr& error)
{
    return errorDescription(error);
}

} // namespace quillfern
