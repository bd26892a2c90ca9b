#pragma once
// ShareViewModel: the one state holder of the sharing section, on the GUI thread. Every field is a
// notifying property (one change signal per assignment, emitted after the value is stored); the
// windows observe it and call its operations. It owns the one CorvelShareClient of the section,
// created on first use.
//
// Long operations run through runOperation(): one at a time, each registered as a ShareOperation
// (its generation number and its cancellation) before its body starts on the next turn of the event
// loop. A body receives its operation and passes the operation's token to every client call; after
// each await it calls operation->checkCancellation(), so a cancelled body writes nothing more. The
// runner maps the body's end ("Cancelled", "Failed" with the error's text, or the body's own status)
// only while no newer operation (or sign-out) has started.
//
// Ownership: create() hands out a std::shared_ptr. A running operation, the sign-out and the album
// overview (once it runs) hold the view model, so dropping the window's reference cancels nothing.
//
// Extending: further operations live in their own source files of share/model/src as members of
// this class; they use runOperation, the setters below and the reporters' guard (reporter()).
#include "quillfern/platform/cancellation.h"
#include "quillfern/share/client.h"
#include "quillfern/share/share_models.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillfern {

class ShareViewModel;

// The user-visible text of a failure: the service's description, the archive error's, or the
// exception's own text.
QString shareErrorDescription(const std::exception_ptr& error);

// The generation counter of operations: the runner and the sign-out each add one (wrapping).
struct CorvelOperationLifecycle {
    std::uint64_t generation = 0;
};

// One runner operation, or the sign-out.
class ShareOperation {
public:
    explicit ShareOperation(std::uint64_t generation) : generation_(generation) {}

    std::uint64_t generation() const { return generation_; }
    platform::CancellationToken token() const { return source_.token(); }
    bool isCancelled() const { return source_.isCancelled(); }
    // The window's Cancel: cooperative, takes effect at the body's next check or client wait.
    void cancel() { source_.cancel(); }
    // Throws the cancellation error once the operation is cancelled.
    void checkCancellation() const;
    // True until the operation's body has ended (reporters stop writing afterwards).
    bool isRunning() const { return running_; }

private:
    friend class ShareViewModel;
    const std::uint64_t generation_;
    platform::CancellationSource source_;
    bool running_ = true;
};

using ShareOperationPtr = std::shared_ptr<ShareOperation>;
// An operation body: started by the runner with its operation. Build it from a plain function or a
// non-coroutine lambda that calls a member coroutine (never a capturing lambda that is a coroutine).
using ShareOperationBody = std::function<QCoro::Task<void>(ShareOperationPtr)>;

using ShareSpaceList = std::vector<CorvelShareSpace>;
using ShareItemList = std::vector<CorvelShareItem>;
using ShareFolderStack = std::vector<CorvelShareFolderCrumb>;
using ShareCoverMap = std::map<std::string, CorvelShareItem>;
using ShareCountMap = std::map<std::string, std::int64_t>;
using ShareIDSet = std::set<std::string>;
using ShareOptionalID = std::optional<std::string>;
using ShareOptionalText = std::optional<QString>;
using ShareOptionalPath = std::optional<std::filesystem::path>;
using ShareOptionalProgress = std::optional<double>;

struct ShareViewModelOptions {
    // Builds the client on first use; empty: a client with the default settings.
    std::function<CorvelShareClient()> makeClient;
    // Where verified originals go; empty: the verified downloads' default folder (inside the
    // process's private temporary folder, removed at the next start, never while this one runs).
    std::filesystem::path downloadDirectory;
};

class ShareViewModel final : public QObject, public std::enable_shared_from_this<ShareViewModel> {
    Q_OBJECT
    Q_PROPERTY(quillfern::ShareSpaceList spaces READ spaces NOTIFY spacesChanged)
    Q_PROPERTY(quillfern::ShareItemList items READ items NOTIFY itemsChanged)
    Q_PROPERTY(quillfern::ShareOptionalID selectedSpaceID READ selectedSpaceID NOTIFY selectedSpaceIDChanged)
    Q_PROPERTY(quillfern::ShareFolderStack folderStack READ folderStack NOTIFY folderStackChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(quillfern::ShareOptionalProgress progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(quillfern::ShareOptionalText errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(quillfern::ShareOptionalPath downloadedURL READ downloadedURL NOTIFY downloadedURLChanged)
    Q_PROPERTY(qint64 uploadedCount READ uploadedCount NOTIFY uploadedCountChanged)
    Q_PROPERTY(bool didAttemptAutomaticSessionRestore READ didAttemptAutomaticSessionRestore NOTIFY
                   didAttemptAutomaticSessionRestoreChanged)
    Q_PROPERTY(quillfern::ShareCoverMap spaceCoverItems READ spaceCoverItems NOTIFY spaceCoverItemsChanged)
    Q_PROPERTY(quillfern::ShareCountMap spaceItemCounts READ spaceItemCounts NOTIFY spaceItemCountsChanged)
    Q_PROPERTY(quillfern::ShareIDSet favoriteItemIDs READ favoriteItemIDs NOTIFY favoriteItemIDsChanged)

public:
    static std::shared_ptr<ShareViewModel> create(ShareViewModelOptions options = {});
    ~ShareViewModel() override;

    // --- fields ---
    const ShareSpaceList& spaces() const { return spaces_; }
    const ShareItemList& items() const { return items_; }
    const ShareOptionalID& selectedSpaceID() const { return selectedSpaceID_; }
    const ShareFolderStack& folderStack() const { return folderStack_; }
    bool isConnected() const { return isConnected_; }
    bool isBusy() const { return isBusy_; }
    ShareOptionalProgress progress() const { return progress_; }
    const QString& statusMessage() const { return statusMessage_; }
    const ShareOptionalText& errorMessage() const { return errorMessage_; }
    const ShareOptionalPath& downloadedURL() const { return downloadedURL_; }
    qint64 uploadedCount() const { return uploadedCount_; }
    bool didAttemptAutomaticSessionRestore() const { return didAttemptAutomaticSessionRestore_; }
    const ShareCoverMap& spaceCoverItems() const { return spaceCoverItems_; }
    const ShareCountMap& spaceItemCounts() const { return spaceItemCounts_; }
    const ShareIDSet& favoriteItemIDs() const { return favoriteItemIDs_; }
    const CorvelOperationLifecycle& operationLifecycle() const { return lifecycle_; }

    // Written by the windows (failures found before an operation starts, the alert that clears the
    // error, "Cancelling…") and by the Photos exporter (progress and status of its steps).
    void setStatusMessage(const QString& text);
    void setErrorMessage(const ShareOptionalText& text);
    void setProgress(ShareOptionalProgress value);

    // The client, created on first use and kept for the life of the view model.
    CorvelShareClient& client();
    bool hasClient() const { return client_.has_value(); }

    // The open album (none when none is open or it is no longer listed) and the current folder.
    std::optional<CorvelShareSpace> selectedSpace() const;
    ShareOptionalID currentFolderID() const;

    // --- the runner ---
    // The running operation or sign-out (null when idle). Cancel it through cancelOperation().
    ShareOperationPtr operationTask() const { return operationTask_; }
    void cancelOperation();
    // Starts `body` unless an operation runs (then nothing happens and false is returned).
    bool runOperation(const QString& status, bool showsProgress, ShareOperationBody body);
    // A body calling `member` of this view model with the operation.
    ShareOperationBody body(QCoro::Task<void> (ShareViewModel::*member)(ShareOperationPtr));

    // --- session, albums list, overview ---
    void restoreSessionIfNeeded();
    void connectOrRefresh();
    QCoro::Task<void> connect(ShareOperationPtr operation);
    QCoro::Task<void> connectWithAvailableSession(ShareOperationPtr operation);
    QCoro::Task<void> restoreSavedSession(ShareOperationPtr operation);
    QCoro::Task<void> refreshSpaces(ShareOperationPtr operation);
    void signOut();
    void closeSpace();
    void loadSpaceOverview();
    // True while an overview run is going on (tests and the benchmark wait for its end).
    bool isOverviewRunning() const { return overviewRun_ != nullptr; }
    static std::optional<CorvelShareItem> coverCandidate(const ShareItemList& items);
    static bool isCoverCandidate(const CorvelShareItem& item);

    // --- navigation ---
    void openSpace(const std::string& spaceID);
    void openFolder(const CorvelShareItem& item);
    void openParent();
    // Body: the windows run it with "Refreshing…" for the open album.
    QCoro::Task<void> reloadCurrentFolder(ShareOperationPtr operation, std::string spaceID);
    // The item date key in milliseconds (capture time, else modification time, else creation time
    // × 1000, saturated; else 0) and the stable newest-first order.
    static std::int64_t itemDateKey(const CorvelShareItem& item);
    static void sortNewestFirst(ShareItemList& items);

    // --- library pass-throughs: fail with notAuthenticated while not connected (no request, no
    // client built); failures reach the caller unchanged and write nothing ---
    QCoro::Task<CorvelPersonalAlbum> createPersonalAlbum(std::string name, platform::CancellationToken cancel = {});
    QCoro::Task<void> updatePerson(std::string personID, std::optional<std::string> name, std::optional<bool> pinned,
                                   platform::CancellationToken cancel = {});
    QCoro::Task<void> reindexPeople(platform::CancellationToken cancel = {});
    QCoro::Task<void> addToPersonalAlbum(std::string itemID, std::string albumID, platform::CancellationToken cancel = {});
    QCoro::Task<void> deleteItem(CorvelShareItem item, platform::CancellationToken cancel = {});
    QCoro::Task<CorvelShareCreatedDownloadLink> downloadLinkShareURL(std::string linkID, platform::CancellationToken cancel = {});
    QCoro::Task<void> revokeDownloadLink(std::string linkID, platform::CancellationToken cancel = {});
    QCoro::Task<CorvelLibraryBootstrap> libraryBootstrap(platform::CancellationToken cancel = {});
    QCoro::Task<ShareItemList> libraryPhotos(CorvelLibrarySort sort, CorvelLibraryMediaFilter filter,
                                             platform::CancellationToken cancel = {});
    // The library's photos that `keep` accepts (the others are dropped while the listing is read).
    QCoro::Task<ShareItemList> libraryPhotos(CorvelLibrarySort sort, CorvelLibraryMediaFilter filter, CorvelItemKeep keep,
                                             platform::CancellationToken cancel = {});
    QCoro::Task<void> refreshFavoriteIDs(platform::CancellationToken cancel = {});
    QCoro::Task<ShareItemList> recentUploads(platform::CancellationToken cancel = {});
    QCoro::Task<ShareItemList> personalAlbumItems(std::string albumID, platform::CancellationToken cancel = {});
    QCoro::Task<CorvelLibraryPeopleResponse> people(platform::CancellationToken cancel = {});
    QCoro::Task<ShareItemList> personItems(std::string personID, platform::CancellationToken cancel = {});
    QCoro::Task<std::vector<CorvelShareDownloadLink>> downloadLinks(platform::CancellationToken cancel = {});
    QCoro::Task<QByteArray> previewImageData(CorvelShareItem item, platform::CancellationToken cancel = {});
    // The verified original in the downloads folder (the caller owns the file). With `maxBytes`, an
    // original announced or arriving larger than that is refused and nothing of it stays.
    QCoro::Task<std::filesystem::path> verifiedOriginal(CorvelShareItem item, platform::CancellationToken cancel = {},
                                                        std::optional<std::int64_t> maxBytes = std::nullopt);
    // Writes each reported step into `progress` and `statusMessage` while `operation` runs (the
    // operation's token is the call's cancellation).
    QCoro::Task<std::filesystem::path> verifiedOriginalWithProgress(CorvelShareItem item, ShareOperationPtr operation);
    // Copies an item into a writable album through the runner ("Adding to <name>…").
    void addToSharedAlbum(const CorvelShareItem& item, const std::string& destinationSpaceID,
                          const QString& destinationName);

    // --- rules ---
    static bool canWrite(const CorvelShareSpace& space);
    static bool canHaveCover(const CorvelShareSpace& space);
    static bool isFolder(const CorvelShareItem& item) { return item.kind == "folder"; }

    // The body that copies an item into a space and reports the outcome in the status line.
    QCoro::Task<void> addToAlbumBody(ShareOperationPtr operation, std::string itemID, std::string destinationSpaceID,
                                     QString destinationName);

    // A progress reporter for client calls: writes `progress`, then `statusMessage`, while the
    // operation runs and is not cancelled; silently drops reports after that.
    std::function<void(const QString& text, double fraction)> reporter(const ShareOperationPtr& operation);

    // --- item operations (share_view_model_items.cpp) ---
    // Deletes the non-folder items from the open writable album, one after the other, then lists
    // the album again; `completion` runs only when every deletion succeeded.
    void deleteItems(ShareItemList items, std::function<void()> completion = {});
    void setAlbumCover(const CorvelShareItem& item);
    void addToAlbum(const CorvelShareItem& item, const std::string& destinationSpaceID, const QString& destinationName);
    // Writes no field; fails with server("...") when the open album is not writable or no file is
    // given. Bound to the session it was asked in (inSession): an answer that arrives after that
    // session ended fails with the cancellation error, which nobody shows.
    QCoro::Task<CorvelShareCreatedDownloadLink> createDownloadLinks(ShareItemList items, std::string label,
                                                                    qint64 expiresIn);
    // Shows the new state at once; a refused request puts this item's previous state back and sets
    // the error text. Never fails.
    QCoro::Task<void> toggleFavorite(std::string itemID, bool favorite);
    // Body ("Downloading original…", progress shown): sets downloadedURL to the verified file.
    QCoro::Task<void> downloadVerifiedOriginal(ShareOperationPtr operation, CorvelShareItem item,
                                               std::function<void(const std::filesystem::path&)> completion = {});
    // Stops the album overview (no count or cover is written until it is started again).
    void cancelSpaceOverview();

    // --- the session's epoch ---
    // Rises whenever a session ends (the sign-out, a lost session) and when a connection opens one
    // (which may be another account's); sessionChanged() follows each rise. Whatever a view shows of
    // the service belongs to one epoch: work started in an earlier one writes nothing.
    std::uint64_t sessionEpoch() const { return sessionEpoch_; }
    // A lost session met outside the runner (the service answered notAuthenticated to a call made in
    // `epoch`, which is still the open session's): ends the session as the runner does (not
    // connected, the error's text, "Failed"), so the windows show the session screens, and stops
    // the running operation and the album overview as the sign-out does. Any other failure, or one
    // of an earlier epoch, changes nothing. True when it ended the session.
    bool endSessionIfLost(const std::exception_ptr& failure, std::uint64_t epoch);
    // Awaits one client call made for the session open now, as every pass-through does: a lost
    // session ends the session (endSessionIfLost), and an outcome that arrives once the session it
    // was asked in has ended (a sign-out, a lost session, another account) fails with the
    // cancellation error instead, so that nothing of it is shown.
    template <typename T>
    QCoro::Task<T> inSession(QCoro::Task<T> call);
    QCoro::Task<void> inSession(QCoro::Task<void> call);

    // --- uploads into the open album (share_view_model_uploads.cpp) ---
    // Both capture the album and the folder shown when they are called: every item goes there and
    // the final listing is of that folder.
    void importFromPhotos(std::vector<std::string> identifiers);
    void uploadFiles(std::vector<std::filesystem::path> files);
    void reportExportProgress(const QString& text, double fraction, int index, const std::vector<std::string>& identifiers,
                              double base, double span);
    void reportUploadProgress(const QString& text, double fraction, int index, const std::vector<std::string>& identifiers,
                              double base, double span);
    void reportOriginalUploadProgress(const QString& text, double fraction, int index, int count);

    // --- uploads into the library (share_view_model_library_uploads.cpp): bodies the library
    // browser runs with "Uploading originals…" / "Importing from Photos…" and progress shown ---
    QCoro::Task<void> uploadFilesToLibrary(ShareOperationPtr operation, std::vector<std::filesystem::path> files,
                                           CorvelLibraryUploadTarget target, std::function<void(bool)> completion = {});
    QCoro::Task<void> importPhotosToLibrary(ShareOperationPtr operation, std::vector<std::string> identifiers,
                                            CorvelLibraryUploadTarget target, std::function<void(bool)> completion = {});
    void reportFileUploadProgress(const QString& text, double fraction, int index,
                                  const std::vector<std::filesystem::path>& files, int count);
    void reportLibraryExportProgress(const QString& text, double fraction, int index,
                                     const std::vector<std::string>& identifiers, double total);
    void reportLibraryUploadProgress(const QString& text, double fraction, int index,
                                     const std::vector<std::string>& identifiers, double total);

signals:
    void spacesChanged();
    void itemsChanged();
    void selectedSpaceIDChanged();
    void folderStackChanged();
    void isConnectedChanged();
    void isBusyChanged();
    void progressChanged();
    void statusMessageChanged();
    void errorMessageChanged();
    void downloadedURLChanged();
    void uploadedCountChanged();
    void didAttemptAutomaticSessionRestoreChanged();
    void spaceCoverItemsChanged();
    void spaceItemCountsChanged();
    void favoriteItemIDsChanged();
    // The session's epoch rose (see sessionEpoch()).
    void sessionChanged();

public:
    // Setters of the remaining fields, for the operations of this class (one signal per call).
    void setSpaces(ShareSpaceList value);
    void setItems(ShareItemList value);
    void setSelectedSpaceID(ShareOptionalID value);
    void setFolderStack(ShareFolderStack value);
    void setIsConnected(bool value);
    void setIsBusy(bool value);
    // The file itself stays: it may still be open where it was handed to.
    void setDownloadedURL(ShareOptionalPath value);
    void setUploadedCount(qint64 value);
    void setDidAttemptAutomaticSessionRestore(bool value);
    void setSpaceCoverItems(ShareCoverMap value);
    void setSpaceItemCounts(ShareCountMap value);
    // One album's entry, changed in place (the overview writes one per album: copying the whole map
    // each time would cost the square of the album count). One signal per call.
    void setSpaceCoverItem(const std::string& spaceID, std::optional<CorvelShareItem> cover);
    void setSpaceItemCount(const std::string& spaceID, std::int64_t count);
    void setFavoriteItemIDs(ShareIDSet value);

    // Throws notAuthenticated while not connected (the pass-throughs' first step).
    void requireConnected() const;

private:
    void advanceSessionEpoch();
    // Stops what runs for the session, for the sign-out and a lost session alike: cancels the
    // running operation (whose closing writes a new generation skips) and the album overview.
    // Returns the new generation.
    std::uint64_t stopSessionWork();
    // A lost session, wherever it was met: stops what runs (stopSessionWork), then not connected,
    // the error's text, "Failed", and no operation running.
    void endLostSession(const QString& description);
    // The end of inSession's call: ends a lost session, then throws the cancellation error when the
    // epoch moved on, else the call's failure, if any.
    void endSessionCall(const std::exception_ptr& failure, std::uint64_t epoch);
    explicit ShareViewModel(ShareViewModelOptions options);

    struct OverviewRun;
    static QCoro::Task<void> driveOperation(std::shared_ptr<ShareViewModel> self, ShareOperationPtr operation,
                                            ShareOperationBody body);
    void endOperation(const ShareOperationPtr& operation, std::exception_ptr error);
    static QCoro::Task<void> driveSignOut(std::shared_ptr<ShareViewModel> self, ShareOperationPtr operation);
    static QCoro::Task<void> runOverview(std::weak_ptr<ShareViewModel> weak, std::shared_ptr<OverviewRun> run,
                                         ShareSpaceList spaces);
    QCoro::Task<void> openSpaceBody(ShareOperationPtr operation, std::string spaceID);
    QCoro::Task<void> openFolderBody(ShareOperationPtr operation, std::string spaceID, CorvelShareFolderCrumb crumb);
    QCoro::Task<void> openParentBody(ShareOperationPtr operation, std::string spaceID);
    // Lists the folder (the album's root when none) and writes the listing and `status` only while
    // that album and folder are still the ones shown.
    QCoro::Task<void> listPlace(ShareOperationPtr operation, std::string spaceID, ShareOptionalID folderID,
                                QString status);

    ShareViewModelOptions options_;
    ShareSpaceList spaces_;
    ShareItemList items_;
    ShareOptionalID selectedSpaceID_;
    ShareFolderStack folderStack_;
    bool isConnected_ = false;
    bool isBusy_ = false;
    ShareOptionalProgress progress_;
    QString statusMessage_;
    ShareOptionalText errorMessage_;
    ShareOptionalPath downloadedURL_;
    qint64 uploadedCount_ = 0;
    bool didAttemptAutomaticSessionRestore_ = false;
    ShareCoverMap spaceCoverItems_;
    ShareCountMap spaceItemCounts_;
    ShareIDSet favoriteItemIDs_;
    std::optional<CorvelShareClient> client_;
    ShareOperationPtr operationTask_;
    std::shared_ptr<OverviewRun> overviewRun_;
    CorvelOperationLifecycle lifecycle_;
    // See sessionEpoch(): a pass-through that began before a rise writes nothing afterwards.
    std::uint64_t sessionEpoch_ = 0;
};

template <typename T>
QCoro::Task<T> ShareViewModel::inSession(QCoro::Task<T> call)
{
    auto self = shared_from_this();
    const std::uint64_t epoch = sessionEpoch_;
    std::optional<T> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await std::move(call));
    } catch (...) {
        failure = std::current_exception();
    }
    endSessionCall(failure, epoch);
    co_return std::move(*result);
}

} // namespace quillfern

