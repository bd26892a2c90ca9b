// ShareViewModel: the session (automatic restore, connection, sign-out), the albums list and the
// album overview that fills every album's item count and cover.
#include "quillfern/share/share_view_model.h"

#include "quillfern/share/request_core.h"
#include "quillfern/share/transfer_lane.h"

#include <QTimer>

namespace quillfern {

// One run of the album overview; a newer run or the sign-out cancels it.
struct ShareViewModel::OverviewRun {
    // The run is shared by overviewRun_, through which it is cancelled, and by the coroutine,
    // which watches its token; it therefore outlives being replaced.
    platform::CancellationSource cancel;
};

void ShareViewModel::restoreSessionIfNeeded()
{
    // One automatic attempt is made per view model. signOut sets the same flag, so a later call
    // does not sign the user back in.
    if (didAttemptAutomaticSessionRestore_)
        return;
    if (isConnected_)
        return;
    // Set before the operation starts, so a repeated call does not queue a second attempt, and a
    // failed one is not repeated automatically.
    setDidAttemptAutomaticSessionRestore(true);
    runOperation(QStringLiteral("Restoring Share session\u2026"), false, body(&ShareViewModel::restoreSavedSession));
}

void ShareViewModel::connectOrRefresh()
{
    if (isConnected_)
        runOperation(QStringLiteral("Refreshing albums\u2026"), false, body(&ShareViewModel::refreshSpaces));
    else
        runOperation(QStringLiteral("Connecting to Corvel Share\u2026"), false, body(&ShareViewModel::connect));
}

QCoro::Task<void> ShareViewModel::restoreSavedSession(ShareOperationPtr operation)
{
    // The retry command and the automatic restore do the same.
    QCoro::Task<void> task = connectWithAvailableSession(std::move(operation));
    co_await std::move(task);
}

QCoro::Task<void> ShareViewModel::connectWithAvailableSession(ShareOperationPtr operation)
{
    auto self = shared_from_this();
    CorvelShareClient service = client();
    QCoro::Task<bool> savedQuery = service.hasSavedSession();
    const bool saved = co_await std::move(savedQuery);
    operation->checkCancellation();
    // Either source is enough to try a connection; the web cookie is asked for only when no saved
    // session exists.
    if (!saved) {
        QCoro::Task<bool> webQuery = service.hasWebKitSessionCookie();
        const bool web = co_await std::move(webQuery);
        operation->checkCancellation();
        if (!web) {
            // Having no session at all is an ordinary outcome here: the body ends with an idle
            // status and raises no error.
            setIsConnected(false);
            setStatusMessage(QStringLiteral("Not connected"));
            co_return;
        }
    }
    QCoro::Task<void> connecting = connect(operation);
    co_await std::move(connecting);
}

QCoro::Task<void> ShareViewModel::connect(ShareOperationPtr operation)
{
    auto self = shared_from_this();
    CorvelShareClient service = client();
    QCoro::Task<std::vector<CorvelShareSpace>> opening = service.openSession(operation->token());
    std::vector<CorvelShareSpace> listed = co_await std::move(opening);
    // Up to this point nothing shown has changed, so a failed or cancelled attempt leaves the
    // previous lists in place.
    operation->checkCancellation();

    // A new session, perhaps of another account: nothing shown of the one before stays.
    advanceSessionEpoch();
    setSpaces(std::move(listed));
    setIsConnected(true);
    setSelectedSpaceID(std::nullopt);
    setFolderStack({});
    setItems({});
    setStatusMessage(QStringLiteral("Connected"));

    bool favoritesFailed = false;
    try {
        QCoro::Task<void> favorites = refreshFavoriteIDs(operation->token());
        co_await std::move(favorites);
    } catch (...) {
        favoritesFailed = true; // never fails the connection
    }
    // The catch above swallows a cancellation along with other errors, so it has to be checked
    // again here before more state is written.
    operation->checkCancellation();
    // Without this, the favorites of the session before would stay on show after a failed refresh.
    if (favoritesFailed)
        setFavoriteItemIDs({});
    // Started last because it works from the spaces_ list set above; it only schedules the run, so
    // the connection does not wait for counts and covers.
    loadSpaceOverview();
}

QCoro::Task<void> ShareViewModel::refreshSpaces(ShareOperationPtr operation)
{
    auto self = shared_from_this();
    CorvelShareClient service = client();
    QCoro::Task<std::vector<CorvelShareSpace>> fetching = service.fetchSpaces(operation->token());
    std::vector<CorvelShareSpace> listed = co_await std::move(fetching);
    operation->checkCancellation();
    // Only the albums list is replaced; the open album, its folder stack and its items stay as
    // they are.
    setSpaces(std::move(listed));
    setStatusMessage(QStringLiteral("Connected"));
    loadSpaceOverview();
}

void ShareViewModel::signOut()
{
    // Running work is stopped before the state is cleared. The generation returned marks the
    // sign-out's own operation, and driveSignOut compares it later.
    const std::uint64_t generation = stopSessionWork();
    // Remembered before the setters run, so the comparison below can tell whether one of them has
    // already advanced the epoch; it then moves on once and not twice.
    const std::uint64_t epoch = sessionEpoch_;
    setSpaces({});
    setSpaceCoverItems({});
    setSpaceItemCounts({});
    setFavoriteItemIDs({});
    setItems({});
    setSelectedSpaceID(std::nullopt);
    setFolderStack({});
    setDownloadedURL(std::nullopt);
    setIsConnected(false);
    if (sessionEpoch_ == epoch)
        advanceSessionEpoch(); // (ending a session that was open already did)
    setDidAttemptAutomaticSessionRestore(true);
    setIsBusy(true);
    setProgress(std::nullopt);
    setErrorMessage(std::nullopt);
    setStatusMessage(QStringLiteral("Signing out\u2026"));

    // This operation is built by hand and not through runOperation, so the busy flag, progress and
    // status set above have to be undone by driveSignOut.
    auto operation = std::make_shared<ShareOperation>(generation);
    operationTask_ = operation;
    client(); // the sign-out clears what the client keeps, also when it was not used yet
    auto self = shared_from_this();
    // The emptied state shows at once while the logout starts from the event loop. The lambda
    // holds a strong pointer, which keeps the view model alive until then.
    QTimer::singleShot(0, this, [self, operation] { driveSignOut(self, operation); });
}

QCoro::Task<void> ShareViewModel::driveSignOut(std::shared_ptr<ShareViewModel> self, ShareOperationPtr operation)
{
    // The local clearing takes no cancellation: a Cancel during the sign-out cannot leave the
    // session, cookies or upload states half removed.
    CorvelShareClient service = self->client();
    QCoro::Task<void> logout = service.logout();
    co_await std::move(logout);
    operation->running_ = false;
    // A different generation means that newer work has taken over; the busy flag, the current
    // operation and the status are then no longer this operation's to reset.
    if (self->lifecycle_.generation != operation->generation())
        co_return;
    self->setIsBusy(false);
    self->operationTask_.reset();
    self->setStatusMessage(QStringLiteral("Not connected"));
}

// Starts no operation and cancels none. A listing still under way is dropped by listPlace when it
// returns, because the selected space no longer matches.
void ShareViewModel::closeSpace()
{
    setSelectedSpaceID(std::nullopt);
    setFolderStack({});
    setItems({});
    setDownloadedURL(std::nullopt);
    setStatusMessage(QStringLiteral("Connected"));
}

// --- the album overview --------------------------------------------------------------------------

void ShareViewModel::cancelSpaceOverview()
{
    if (overviewRun_) {
        overviewRun_->cancel.cancel();
        overviewRun_.reset();
    }
}

void ShareViewModel::loadSpaceOverview()
{
    // The earlier run may be suspended in a request; it sees the cancellation at its next check
    // and stops without writing further results.
    if (overviewRun_)
        overviewRun_->cancel.cancel();
    // The run works on its own copy, since spaces_ can be replaced while it is suspended.
    ShareSpaceList listed = spaces_;
    // Captures the list by reference, so it may be used only before the list is moved into the
    // timer's lambda below.
    auto isListed = [&listed](const std::string& id) {
        for (const CorvelShareSpace& space : listed)
            if (space.id == id)
                return true;
        return false;
    };
    // Known covers and counts stay visible until the run renews them; entries of albums no longer
    // listed go. With covers for A and B and a list of B and C, B is kept and C is filled in
    // later.
    ShareCoverMap covers;
    for (const auto& [id, item] : spaceCoverItems_)
        if (isListed(id))
            covers.emplace(id, item);
    setSpaceCoverItems(std::move(covers));
    ShareCountMap counts;
    for (const auto& [id, count] : spaceItemCounts_)
        if (isListed(id))
            counts.emplace(id, count);
    setSpaceItemCounts(std::move(counts));

    auto run = std::make_shared<OverviewRun>();
    overviewRun_ = run;
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    // The weak pointer lets the view model go away before the timer fires. The lambda is mutable
    // so that it can move the list out, which works because it fires once.
    QTimer::singleShot(0, this, [weak, run, listed = std::move(listed)]() mutable {
        runOverview(weak, run, std::move(listed));
    });
}

QCoro::Task<void> ShareViewModel::runOverview(std::weak_ptr<ShareViewModel> weak, std::shared_ptr<OverviewRun> run,
                                              ShareSpaceList listed)
{
    // From here on the strong pointer keeps the view model alive until the run ends.
    auto self = weak.lock();
    if (!self)
        co_return;
    const platform::CancellationToken cancel = run->cancel.token();
    CorvelShareClient service = self->client();
    // Two small reads per album, one after the other: over the lane, the thread that reads an answer
    // takes the next request without the network access manager's hand-offs between threads.
    CorvelTransferLane& lane = CorvelTransferLane::shared();
    for (const CorvelShareSpace& space : listed) {
        if (cancel.isCancelled())
            break;
        std::vector<CorvelShareItem> root;
        bool skip = false;
        try {
            QCoro::Task<std::vector<CorvelShareItem>> listing = service.fetchSpaceItems(space.id, std::nullopt, lane, cancel);
            root = co_await std::move(listing);
        } catch (...) {
            // A cancellation ends the whole run, whether seen on the token or in the exception;
            // another error costs only this album its update.
            if (cancel.isCancelled() || isCancellation(std::current_exception()))
                break;
            skip = true; // this album keeps its previous count and cover
        }
        if (skip)
            continue;
        // Needed after each await: a replaced run must not overwrite what a newer run or the
        // sign-out has set.
        if (cancel.isCancelled())
            break;
        // Counts what lies directly at the album's root. Three files and two folders give 3; files
        // inside the folders are not included.
        std::int64_t files = 0;
        for (const CorvelShareItem& item : root)
            if (item.kind != "folder")
                ++files;
        self->setSpaceItemCount(space.id, files);

        // Chosen from the listing already at hand, so an album without a stored cover needs no
        // further request.
        std::optional<CorvelShareItem> fallback = coverCandidate(root);
        std::optional<CorvelShareItem> stored;
        try {
            QCoro::Task<std::optional<CorvelShareItem>> cover = service.fetchSpaceCover(space.id, lane, cancel);
            stored = co_await std::move(cover);
        } catch (...) {
            // A failed cover request is treated like an album with no stored cover, so the
            // fallback is used; a cancellation is caught by the check that follows.
            stored.reset();
        }
        if (cancel.isCancelled())
            break;
        self->setSpaceCoverItem(space.id, stored ? std::move(stored) : std::move(fallback));
    }
    // A run that was replaced finds a newer one here and leaves it alone; clearing the pointer
    // regardless would make that newer run impossible to cancel.
    if (self->overviewRun_ == run)
        self->overviewRun_.reset();
}

std::optional<CorvelShareItem> ShareViewModel::coverCandidate(const ShareItemList& items)
{
    // The first of the newest, as the newest-first order puts it (without copying every candidate).
    const CorvelShareItem* newest = nullptr;
    std::int64_t newestKey = 0;
    for (const CorvelShareItem& item : items) {
        if (!isCoverCandidate(item))
            continue;
        const std::int64_t key = itemDateKey(item);
        // The first candidate is taken whatever its key, so the initial zero does not shut out
        // negative dates. The strict comparison keeps the earlier of two equal items, as the
        // stable sort does.
        if (!newest || key > newestKey) {
            newest = &item;
            newestKey = key;
        }
    }
    if (!newest)
        return std::nullopt;
    // Returns a copy, because the pointer leads into the caller's list.
    return *newest;
}

bool ShareViewModel::isCoverCandidate(const CorvelShareItem& item)
{
    if (item.kind == "folder")
        return false;
    if (item.previewURL || item.isImage() || item.isVideo())
        return true;
    // The name is lowered first, so "A.KESTRUM" matches as well; this test is reached only by
    // files with no preview that are neither image nor video.
    QString name = QString::fromStdString(item.displayName()).toLower();
    return name.endsWith(QStringLiteral(".kestrum"));
}

} // namespace quillfern
