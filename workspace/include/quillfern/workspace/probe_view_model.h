#pragma once
// ProbeViewModel: the one view model of the archive workspace. It lives on the GUI thread and holds
// what the workspace page shows (selection, results, status line, error text, progress) as
// properties with change signals. Every long task runs through runOperation(): one operation at a
// time, each registered (with its own cancellation token) before its body starts; a thrown error
// becomes the status "Failed" with the error's text, a cancellation the status "Cancelled".
//
// Status, stage and error texts are stored in English; the page shows them through
// localizedString(), so they are the lookup keys.
#include "quillfern/archive/models.h"
#include "quillfern/archive/splitter.h"
#include "quillfern/livephoto/photo_library_service.h"
#include "quillfern/platform/cancellation.h"
#include "quillfern/workspace/batch_summaries.h"
#include "quillfern/workspace/file_panels.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillfern {

class ProbeViewModel;

// One running workspace operation: its identity, its cancellation and the way values produced on
// other threads reach the view model while (and only while) it runs.
class WorkspaceOperation : public std::enable_shared_from_this<WorkspaceOperation> {
public:
    WorkspaceOperation(std::uint64_t id, ProbeViewModel* model) : id_(id), model_(model) {}

    std::uint64_t id() const { return id_; }
    platform::CancellationToken token() const { return source_.token(); }
    bool isCancelled() const { return source_.isCancelled(); }
    void cancel() { source_.cancel(); }
    // Throws QuillfernError::operationCancelled once the operation is cancelled (loops call it
    // before each item).
    void checkCancellation() const;
    // True until the runner has ended the operation.
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // Runs `apply` on the GUI thread with the view model, unless the operation has ended by then.
    // Callable from any thread; on the GUI thread, while running, it applies at once.
    void post(std::function<void(ProbeViewModel&)> apply);
    // A progress receiver for the services: each value sets `progress`, dropped once the operation
    // has ended (a late value never shows a bar again). Callable from any thread.
    std::function<void(double)> progressReceiver();
    // The same for any receiving member, e.g. one that also sets the stage text.
    std::function<void(double)> progressReceiver(std::function<void(ProbeViewModel&, double)> apply);

private:
    friend class ProbeViewModel;
    void markEnded();

    const std::uint64_t id_;
    platform::CancellationSource source_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    ProbeViewModel* model_; // cleared when the operation ends; guarded by mutex_
};

using WorkspaceOperationPtr = std::shared_ptr<WorkspaceOperation>;
// An operation body: a coroutine started by the runner with its operation.
using WorkspaceOperationBody = std::function<QCoro::Task<void>(WorkspaceOperationPtr)>;

class ProbeViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(quillfern::PhotoLibraryAuthorizationStatus permission READ permission NOTIFY permissionChanged)
    Q_PROPERTY(std::optional<quillfern::LivePhotoAsset> selectedAsset READ selectedAsset NOTIFY selectedAssetChanged)
    Q_PROPERTY(QImage selectedAssetPreview READ selectedAssetPreview NOTIFY selectedAssetPreviewChanged)
    Q_PROPERTY(std::optional<quillfern::FinderLivePhotoPair> selectedFinderPair READ selectedFinderPair NOTIFY
                   selectedFinderPairChanged)
    Q_PROPERTY(std::optional<quillfern::ArchiveResult> archiveResult READ archiveResult NOTIFY archiveResultChanged)
    Q_PROPERTY(std::optional<quillfern::KestrumVerificationReport> verificationReport READ verificationReport NOTIFY
                   verificationReportChanged)
    Q_PROPERTY(std::optional<quillfern::LocalRoundTripResult> roundTripResult READ roundTripResult NOTIFY
                   roundTripResultChanged)
    Q_PROPERTY(std::optional<std::filesystem::path> selectedArchiveURL READ selectedArchiveURL NOTIFY
                   selectedArchiveURLChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(std::optional<double> progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(std::optional<QString> progressDetail READ progressDetail NOTIFY progressDetailChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    // Batch summaries: nil until a batch of that kind ends, nil again while the next one runs.
    Q_PROPERTY(std::optional<quillfern::BatchExportSummary> batchExportSummary READ batchExportSummary NOTIFY
                   batchExportSummaryChanged)
    Q_PROPERTY(std::optional<quillfern::FinderBatchPackSummary> finderBatchPackSummary READ finderBatchPackSummary
                   NOTIFY finderBatchPackSummaryChanged)
    Q_PROPERTY(std::optional<quillfern::KestrumImportBatchSummary> kestrumImportSummary READ kestrumImportSummary
                   NOTIFY kestrumImportSummaryChanged)
    Q_PROPERTY(std::optional<quillfern::KestrumSplitBatchSummary> kestrumSplitSummary READ kestrumSplitSummary NOTIFY
                   kestrumSplitSummaryChanged)

public:
    // `panels` answers the open and save panels (may be null: every panel then counts as cancelled).
    explicit ProbeViewModel(std::shared_ptr<FilePanelPresenter> panels = nullptr, QObject* parent = nullptr);
    // Cancels a running operation and waits for it to end, so no body resumes into a dead model.
    ~ProbeViewModel() override;

    // ---- State -------------------------------------------------------------------------------
    PhotoLibraryAuthorizationStatus permission() const { return permission_; }
    const std::optional<LivePhotoAsset>& selectedAsset() const { return selectedAsset_; }
    const QImage& selectedAssetPreview() const { return selectedAssetPreview_; }
    const std::optional<FinderLivePhotoPair>& selectedFinderPair() const { return selectedFinderPair_; }
    const std::optional<ArchiveResult>& archiveResult() const { return archiveResult_; }
    const std::optional<KestrumVerificationReport>& verificationReport() const { return verificationReport_; }
    const std::optional<LocalRoundTripResult>& roundTripResult() const { return roundTripResult_; }
    const std::optional<std::filesystem::path>& selectedArchiveURL() const { return selectedArchiveURL_; }
    const QString& statusMessage() const { return statusMessage_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::optional<double>& progress() const { return progress_; }
    const std::optional<QString>& progressDetail() const { return progressDetail_; }
    bool isBusy() const { return isBusy_; }
    // The running operation (null when idle); the page's Cancel control cancels it.
    const WorkspaceOperationPtr& operationTask() const { return operation_; }

    void setStatusMessage(const QString& text);
    void setErrorMessage(const std::optional<QString>& text);
    void setProgress(std::optional<double> value);
    void setProgressDetail(const std::optional<QString>& text);
    // Sets `progress` (determinate) while an operation runs; ignored when none runs.
    void updateProgress(double value);

    void setFilePanelPresenter(std::shared_ptr<FilePanelPresenter> panels) { panels_ = std::move(panels); }
    FilePanelPresenter* filePanelPresenter() const { return panels_.get(); }

    // ---- Runner ------------------------------------------------------------------------------
    // Starts one operation: ignored (returns false, nothing changes) while another runs. Otherwise
    // registers the operation, clears the error text, shows `status`, starts progress at 0 when
    // `determinate` (else none) and starts `body`. Returns at once; the body runs as a coroutine.
    bool runOperation(const QString& status, bool determinate, WorkspaceOperationBody body);
    // The page's Cancel control: cancels the running operation and shows "Cancelling…" until it
    // ends. Does nothing when idle.
    void cancelOperation();

    // ---- Photo library and selection ---------------------------------------------------------
    // Reads the photo-library permission again (the application calls it whenever it becomes active).
    void refreshPermission();
    // Asks for photo-library access; "Photos access granted." when it may read, else throws
    // photosAuthorizationDenied. The status is kept in `permission` either way. Run it inside
    // runOperation, or start it with startPhotoAccessRequest().
    QCoro::Task<void> requestPhotoAccess();
    // runOperation("Requesting Photos access…", indeterminate, requestPhotoAccess).
    bool startPhotoAccessRequest();
    // The item chosen in the photo picker: a missing identifier fails at once (no operation);
    // otherwise "Loading the selected Live Photo…" fetches it and makes it the selection.
    void loadPickedLivePhoto(const std::optional<QString>& identifier);
    // The newest Live Photo becomes the selection. Run it inside runOperation, or start it with
    // startRecentLivePhotoProbe().
    QCoro::Task<void> probeRecentLivePhoto();
    // runOperation("Looking for a recent Live Photo…", indeterminate, probeRecentLivePhoto).
    bool startRecentLivePhotoProbe();
    // Makes a photo-library Live Photo the selection (throws when it is none; nothing changes then)
    // and starts its preview.
    void loadLivePhotoAsset(const photos::PhotoAsset& asset);
    // Starts loading the preview of `asset` (900 x 900 at most), forgetting any earlier request. The
    // image is shown only if the asset is still selected when it arrives.
    void requestPreviewImage(const photos::PhotoAsset& asset);
    // The preview request in flight, kept until the next request or a Finder selection.
    std::optional<std::int32_t> previewRequestID() const { return previewRequestID_; }

    // Shows the open panel for one photo and one video and, unless cancelled, starts matching them
    // by `mode` ("Matching photo and video from Files…"). A match becomes the selection (asset, pair,
    // preview decoded from the photo) and clears the previous results.
    void chooseFinderPair(FinderPairingMode mode);

    // ---- Archive and verify ------------------------------------------------------------------
    // With a selection: shows the save panel (proposing the selection's name + ".kestrum") and
    // starts "Archiving original resources…". A Finder selection is written from its two files.
    void archiveSelectedLivePhoto();
    // Shows the open panel for an archive and starts "Verifying archive…".
    void chooseAndVerifyArchive();
    // A modal open panel for one archive file titled `title` (already localized).
    std::optional<std::filesystem::path> chooseArchiveFile(const QString& title);

    enum class ArchiveRoad { finder, photos };
    // The stage text for an archive progress value: the first below 0.45, the second below 0.98,
    // the third otherwise (also for a NaN).
    static QString archiveStageText(ArchiveRoad road, double value);
    // The progress receivers of the two archive roads: `progress` and the stage text.
    void archiveProgressStageFinder(double value);
    void archiveProgressStagePhotos(double value);
    // The file name proposed for archiving `asset`: its display name without extension + ".kestrum".
    static QString proposedArchiveFileName(const LivePhotoAsset& asset);

    // ---- Restore with round trip -------------------------------------------------------------
    // With an archive selected: "Verifying and restoring to Photos…" restores it into the photo
    // library, exports it again and compares the digests; publishes the round-trip result.
    void restoreSelectedArchive();
    // Whether a round trip proves a bit-exact Live Photo.
    static bool roundTripPassed(const LocalRoundTripResult& result);

    // ---- Batch operations --------------------------------------------------------------------
    // Every batch runs its items one after another through runOperation; an item that fails adds
    // one line to the failures and the batch goes on; only cancellation ends it early, and what was
    // already written stays.
    const std::optional<BatchExportSummary>& batchExportSummary() const { return batchExportSummary_; }
    const std::optional<FinderBatchPackSummary>& finderBatchPackSummary() const { return finderBatchPackSummary_; }
    const std::optional<KestrumImportBatchSummary>& kestrumImportSummary() const { return kestrumImportSummary_; }
    const std::optional<KestrumSplitBatchSummary>& kestrumSplitSummary() const { return kestrumSplitSummary_; }

    // Batch export from the photo library. `identifiers`: the local identifiers of the picked items
    // that have one, in picker order; `selectedCount`: how many items were picked.
    void exportSelectedLivePhotos(const std::vector<std::string>& identifiers, int selectedCount);
    // Every Live Photo of the library, oldest first.
    void exportAllLivePhotos();
    std::optional<std::filesystem::path> chooseBatchExportFolder();
    // A free archive path in `folder` for a display name: the name without extension, "/" made
    // "_", trimmed ("Live Photo" when empty), then ".kestrum", "-2.kestrum", ... until none exists.
    static std::filesystem::path uniqueArchiveURL(const std::filesystem::path& folder, const QString& name);

    // Batch pack of photo/video files: chooses inputs and an output folder, pairs by `mode` and
    // writes one verified archive per pair.
    void batchPackFinderPairs(FinderPairingMode mode);
    std::optional<std::vector<std::filesystem::path>> chooseFinderBatchInputs();
    std::optional<std::filesystem::path> chooseBatchPackFolder();
    // The archive path for a pair: the photo's name without extension ("Live-Photo" when empty),
    // then "-2", "-3", ... until the lower-cased name is unused in this run and no file exists.
    // The name given out is added to `usedNames`.
    static std::filesystem::path uniquePackArchiveURL(const FinderLivePhotoPair& pair,
                                                      const std::filesystem::path& folder,
                                                      std::set<std::string>& usedNames);

    // Batch restore of archives into the photo library: chooses the archives and starts
    // "Restoring .kestrum archives to Photos…".
    void importArchivesToPhotos();
    std::optional<std::vector<std::filesystem::path>> chooseArchivesToRestore();
    // Starts the batch restore of `urls` (nothing for an empty list).
    void restoreArchives(std::vector<std::filesystem::path> urls);

    // Batch split: `multiple` picks one archive or several.
    std::optional<std::vector<std::filesystem::path>> chooseArchivesToSplit(bool multiple);
    // Asks for the output folder and splits `urls` in `mode` (nothing for an empty list).
    void splitArchives(std::vector<std::filesystem::path> urls, KestrumSplitMode mode);
    std::optional<std::filesystem::path> chooseSplitOutputFolder();
    // The split mode of a stored setting text; anything but the three raw values is photoAndVideo.
    static KestrumSplitMode splitModeForStoredValue(const QString& stored);

signals:
    void permissionChanged();
    void selectedAssetChanged();
    void selectedAssetPreviewChanged();
    void selectedFinderPairChanged();
    void archiveResultChanged();
    void verificationReportChanged();
    void roundTripResultChanged();
    void selectedArchiveURLChanged();
    void statusMessageChanged();
    void errorMessageChanged();
    void progressChanged();
    void progressDetailChanged();
    void isBusyChanged();
    void batchExportSummaryChanged();
    void finderBatchPackSummaryChanged();
    void kestrumImportSummaryChanged();
    void kestrumSplitSummaryChanged();

private:
    static QCoro::Task<void> driveOperation(ProbeViewModel* model, WorkspaceOperationPtr operation,
                                            WorkspaceOperationBody body);
    void endOperation(const WorkspaceOperationPtr& operation, std::exception_ptr error);

    // Operation bodies.
    QCoro::Task<void> matchFinderPair(WorkspaceOperationPtr operation, std::vector<std::filesystem::path> urls,
                                      FinderPairingMode mode);
    QCoro::Task<void> archiveSelection(WorkspaceOperationPtr operation, std::filesystem::path output,
                                       LivePhotoAsset asset);
    QCoro::Task<void> verifyChosenArchive(WorkspaceOperationPtr operation, std::filesystem::path url);
    QCoro::Task<void> loadPickedAsset(WorkspaceOperationPtr operation, std::string identifier);
    QCoro::Task<void> restoreArchive(WorkspaceOperationPtr operation, std::filesystem::path url);
    // Batch bodies.
    QCoro::Task<void> exportLivePhotos(WorkspaceOperationPtr operation, std::vector<std::string> identifiers,
                                       std::filesystem::path folder);
    QCoro::Task<void> exportAllLivePhotosBody(WorkspaceOperationPtr operation, std::filesystem::path folder);
    QCoro::Task<void> packFinderBatch(WorkspaceOperationPtr operation, std::vector<std::filesystem::path> inputs,
                                      std::filesystem::path destination, FinderPairingMode mode);
    QCoro::Task<void> restoreChosenArchives(WorkspaceOperationPtr operation, std::vector<std::filesystem::path> urls);
    QCoro::Task<void> splitChosenArchives(WorkspaceOperationPtr operation, std::vector<std::filesystem::path> urls,
                                          std::filesystem::path destination, KestrumSplitMode mode);
    void setBatchExportSummary(std::optional<BatchExportSummary> summary);
    void setFinderBatchPackSummary(std::optional<FinderBatchPackSummary> summary);
    void setKestrumImportSummary(std::optional<KestrumImportBatchSummary> summary);
    void setKestrumSplitSummary(std::optional<KestrumSplitBatchSummary> summary);
    static QCoro::Task<void> loadPreview(QPointer<ProbeViewModel> model, std::uint64_t generation,
                                         std::string assetID, photos::PhotoAsset asset);
    // Clears the results that belonged to the previous selection and the error text.
    void clearResultsOfPreviousSelection();
    // Forgets the preview request in flight, so its image is never shown.
    void cancelPreviewRequest();
    void finishOperation();

    void setSelectedAsset(std::optional<LivePhotoAsset> asset);
    void setSelectedAssetPreview(QImage image);
    void setSelectedFinderPair(std::optional<FinderLivePhotoPair> pair);
    void setArchiveResult(std::optional<ArchiveResult> result);
    void setVerificationReport(std::optional<KestrumVerificationReport> report);
    void setRoundTripResult(std::optional<LocalRoundTripResult> result);
    void setSelectedArchiveURL(std::optional<std::filesystem::path> url);
    void setIsBusy(bool busy);
    void setPermission(PhotoLibraryAuthorizationStatus status);

    std::shared_ptr<FilePanelPresenter> panels_;

    PhotoLibraryAuthorizationStatus permission_ = PhotoLibraryAuthorizationStatus::notDetermined;
    std::optional<LivePhotoAsset> selectedAsset_;
    QImage selectedAssetPreview_;
    std::optional<FinderLivePhotoPair> selectedFinderPair_;
    std::optional<ArchiveResult> archiveResult_;
    std::optional<KestrumVerificationReport> verificationReport_;
    std::optional<LocalRoundTripResult> roundTripResult_;
    std::optional<std::filesystem::path> selectedArchiveURL_;
    QString statusMessage_ = QStringLiteral("Ready");
    std::optional<QString> errorMessage_;
    std::optional<double> progress_;
    std::optional<QString> progressDetail_;
    bool isBusy_ = false;
    std::optional<BatchExportSummary> batchExportSummary_;
    std::optional<FinderBatchPackSummary> finderBatchPackSummary_;
    std::optional<KestrumImportBatchSummary> kestrumImportSummary_;
    std::optional<KestrumSplitBatchSummary> kestrumSplitSummary_;

    WorkspaceOperationPtr operation_;
    std::uint64_t nextOperationId_ = 0;

    // The preview request in flight (its identifier stays until the next request or a Finder
    // selection); images are applied only for the current generation.
    std::optional<std::int32_t> previewRequestID_;
    std::int32_t nextPreviewRequestID_ = 0;
    std::uint64_t previewGeneration_ = 0;
};

} // namespace quillfern
