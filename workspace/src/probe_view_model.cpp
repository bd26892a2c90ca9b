/*
 * Runs one long operation at a time for a view model and turns its progress, cancellation and
 * outcome into property changes. runOperation registers a WorkspaceOperation, sets the busy state
 * and starts driveOperation, which awaits the body and hands any exception to endOperation;
 * finishOperation then detaches the operation and clears the busy state. Code on other threads
 * reaches the model through WorkspaceOperation::post, which moves the call to the model's thread
 * and drops it once that operation has ended. The setters at the end emit their signals, nearly
 * all of them only when the value really changes.
 */
#include "quillfern/workspace/probe_view_model.h"

#include "quillfern/archive/error.h"
#include "quillfern/platform/display_form.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

namespace quillfern {

// ---- WorkspaceOperation ------------------------------------------------------------------------

void WorkspaceOperation::post(std::function<void(ProbeViewModel&)> apply)
{
    std::unique_lock lock(mutex_);
    ProbeViewModel* model = model_;
    if (!model)
        return;
    if (QThread::currentThread() == model->thread()) {
        // The operation only ends on this thread, so it cannot end while `apply` runs.
        lock.unlock();
        // Runs without mutex_ held, since `apply` may post again and post takes the same lock.
        apply(*model);
        return;
    }
    // Posted under the lock: the model outlives every running operation, and an ended operation
    // has cleared model_. At delivery the operation may have ended, so check again there.
    QMetaObject::invokeMethod(
        model,
        [model, id = id_, apply = std::move(apply)] {
            // The id guards against a successor: an update posted by operation 3 and delivered
            // while operation 4 is current finds 4 != 3 and is dropped.
            const WorkspaceOperationPtr& current = model->operationTask();
            if (current && current->id() == id && current->isRunning())
                apply(*model);
        },
        Qt::QueuedConnection);
}

std::function<void(double)> WorkspaceOperation::progressReceiver()
{
    return progressReceiver([](ProbeViewModel& model, double value) { model.setProgress(value); });
}

std::function<void(double)> WorkspaceOperation::progressReceiver(std::function<void(ProbeViewModel&, double)> apply)
{
    // The weak pointer keeps a stored receiver from prolonging the operation's life; calls made
    // after it is gone do nothing. weak_from_this needs a shared owner, which runOperation
    // provides with make_shared.
    return [weak = weak_from_this(), apply = std::move(apply)](double value) {
        if (auto operation = weak.lock())
            operation->post([apply, value](ProbeViewModel& model) { apply(model, value); });
    };
}

// Turns a cancel request into an exception. If the body lets it through, driveOperation catches it
// and passes it to endOperation.
void WorkspaceOperation::checkCancellation() const
{
    if (isCancelled())
        throw QuillfernError::operationCancelled();
}

// Takes the lock that post holds while queuing, so a concurrent post either queues before this and
// is checked at delivery, or finds model_ null and returns.
void WorkspaceOperation::markEnded()
{
    std::lock_guard lock(mutex_);
    running_.store(false, std::memory_order_release);
    model_ = nullptr;
}

// ---- ProbeViewModel ----------------------------------------------------------------------------

ProbeViewModel::ProbeViewModel(std::shared_ptr<FilePanelPresenter> panels, QObject* parent)
    : QObject(parent), panels_(std::move(panels)), permission_(PhotoLibraryService::authorizationStatus())
{
}

// driveOperation holds a raw pointer to this model, so destruction must wait until a running
// operation has ended. The local event loop keeps delivering events on this thread meanwhile;
// blocking instead could stop the body from ever resuming here.
ProbeViewModel::~ProbeViewModel()
{
    if (!operation_)
        return;
    operation_->cancel();
    QEventLoop loop;
    // finishOperation empties operation_ before this signal fires, so the loop condition is false
    // once exec returns. quit only requests the exit, so the rest of finishOperation still runs
    // first.
    connect(this, &ProbeViewModel::isBusyChanged, &loop, &QEventLoop::quit);
    while (operation_)
        loop.exec();
}

// Returns false, changing nothing, while another operation is busy. True means only that the body
// was started; its outcome arrives later through the properties.
bool ProbeViewModel::runOperation(const QString& status, bool determinate, WorkspaceOperationBody body)
{
    if (isBusy_)
        return false;
    // Registered before anything else happens: the body starts at once and may even end at once.
    operation_ = std::make_shared<WorkspaceOperation>(++nextOperationId_, this);
    setIsBusy(true);
    setErrorMessage(std::nullopt);
    setStatusMessage(status);
    // A determinate operation starts at 0.0; an empty value stands for progress of unknown extent.
    setProgress(determinate ? std::optional<double>(0.0) : std::nullopt);
    // The returned task is dropped on purpose: a QCoro task starts at once and its coroutine
    // carries on without the task object.
    driveOperation(this, operation_, std::move(body));
    return true;
}

// The operation and the body are taken by value so that they live in the coroutine frame. A body
// that is a capturing lambda coroutine needs its closure alive until it finishes, also across
// suspensions.
QCoro::Task<void> ProbeViewModel::driveOperation(ProbeViewModel* model, WorkspaceOperationPtr operation,
                                                 WorkspaceOperationBody body)
{
    std::exception_ptr error;
    try {
        // Awaited as a named task: GCC 12 destroys temporaries of a co_await expression twice.
        QCoro::Task<void> running = body(operation);
        co_await std::move(running);
    } catch (...) {
        // Stored rather than passed on, so that success and failure both reach endOperation; an
        // exception that escaped here would leave the model busy.
        error = std::current_exception();
    }
    // The destructor waits for this point, so the model is still alive here.
    model->endOperation(operation, error);
}

void ProbeViewModel::endOperation(const WorkspaceOperationPtr& operation, std::exception_ptr error)
{
    if (operation != operation_)
        return;
    // Without an error the status and error messages stay as the operation left them.
    if (error) {
        bool cancelled = false;
        QString description;
        // Rethrown only to sort the error by type, as an exception_ptr cannot be inspected
        // directly.
        try {
            std::rethrow_exception(error);
        } catch (const QuillfernError& e) {
            cancelled = e.isCancellation();
            description = QString::fromStdString(e.description());
        } catch (const std::exception& e) {
            description = QString::fromStdString(platform::displayedErrorText(e));
        } catch (...) {
            description = QStringLiteral("An unknown error occurred.");
        }
        if (cancelled) {
            setErrorMessage(QString::fromStdString(QuillfernError::operationCancelled().description()));
            setStatusMessage(QStringLiteral("Cancelled"));
        } else {
            setErrorMessage(description);
            setStatusMessage(QStringLiteral("Failed"));
        }
    }
    finishOperation();
}

void ProbeViewModel::finishOperation()
{
    // Moved to a local first, so that operation_ is already empty when the signals below fire,
    // while the object survives until markEnded has run.
    WorkspaceOperationPtr ended = std::move(operation_);
    operation_.reset();
    if (ended)
        ended->markEnded();
    setIsBusy(false);
    setProgress(std::nullopt);
    setProgressDetail(std::nullopt);
}

// Only requests the end: operation_ and isBusy_ stay set until the body returns or throws, so
// runOperation keeps refusing new work until then.
void ProbeViewModel::cancelOperation()
{
    if (!operation_)
        return;
    operation_->cancel();
    setStatusMessage(QStringLiteral("Cancelling…"));
}

void ProbeViewModel::updateProgress(double value)
{
    if (operation_)
        setProgress(value);
}

// ---- Property setters --------------------------------------------------------------------------

namespace {
template <typename T>
bool assign(T& field, T value)
{
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}
} // namespace

void ProbeViewModel::setStatusMessage(const QString& text)
{
    if (assign(statusMessage_, text))
        emit statusMessageChanged();
}

void ProbeViewModel::setErrorMessage(const std::optional<QString>& text)
{
    if (assign(errorMessage_, text))
        emit errorMessageChanged();
}

void ProbeViewModel::setProgress(std::optional<double> value)
{
    // A NaN never equals itself; treat it as "no change" rather than notifying forever.
    if (value && *value != *value)
        return;
    if (assign(progress_, value))
        emit progressChanged();
}

void ProbeViewModel::setProgressDetail(const std::optional<QString>& text)
{
    if (assign(progressDetail_, text))
        emit progressDetailChanged();
}

void ProbeViewModel::setIsBusy(bool busy)
{
    if (assign(isBusy_, busy))
        emit isBusyChanged();
}

void ProbeViewModel::setPermission(PhotoLibraryAuthorizationStatus status)
{
    if (assign(permission_, status))
        emit permissionChanged();
}

void ProbeViewModel::setSelectedAsset(std::optional<LivePhotoAsset> asset)
{
    if (assign(selectedAsset_, std::move(asset)))
        emit selectedAssetChanged();
}

void ProbeViewModel::setSelectedAssetPreview(QImage image)
{
    // Only null replacing null is skipped. Images are not compared, so setting an equal image
    // again still notifies.
    if (selectedAssetPreview_.isNull() && image.isNull())
        return;
    selectedAssetPreview_ = std::move(image);
    emit selectedAssetPreviewChanged();
}

void ProbeViewModel::setSelectedFinderPair(std::optional<FinderLivePhotoPair> pair)
{
    if (assign(selectedFinderPair_, std::move(pair)))
        emit selectedFinderPairChanged();
}

void ProbeViewModel::setArchiveResult(std::optional<ArchiveResult> result)
{
    if (assign(archiveResult_, std::move(result)))
        emit archiveResultChanged();
}

void ProbeViewModel::setVerificationReport(std::optional<KestrumVerificationReport> report)
{
    if (assign(verificationReport_, std::move(report)))
        emit verificationReportChanged();
}

void ProbeViewModel::setRoundTripResult(std::optional<LocalRoundTripResult> result)
{
    if (assign(roundTripResult_, std::move(result)))
        emit roundTripResultChanged();
}

void ProbeViewModel::setSelectedArchiveURL(std::optional<std::filesystem::path> url)
{
    if (assign(selectedArchiveURL_, std::move(url)))
        emit selectedArchiveURLChanged();
}

} // namespace quillfern
