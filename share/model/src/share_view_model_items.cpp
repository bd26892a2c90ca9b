// ShareViewModel: what the item menus and the selection bar do to items of the service: delete,
// make an album's cover, copy into another album, create a download link, mark favourites and
// download a verified original.
#include "quillfern/share/share_view_model.h"

#include "share_view_model_batch.h"
#include "share_view_model_internal.h"

#include "quillfern/share/request_core.h"
#include "quillfern/share/share_error.h"

#include <QStringList>

#include <algorithm>

namespace quillfern {

namespace {

// Deletes the items one after another and collects failures instead of stopping at the first, so
// one refused item does not hold back the rest. Afterwards it fetches the listing again to show
// what the service now holds, also when some deletions failed. `completion` runs only when every
// deletion succeeded.
QCoro::Task<void> deleteItemsBody(std::shared_ptr<ShareViewModel> self, ShareOperationPtr operation,
                                  ShareItemList items, std::string spaceID, std::function<void()> completion)
{
    const qsizetype count = static_cast<qsizetype>(items.size());
    CorvelShareClient service = self->client();
    qsizetype deleted = 0;
    QStringList failures;
    for (qsizetype i = 0; i < count; ++i) {
        operation->checkCancellation();
        const CorvelShareItem& item = items[static_cast<std::size_t>(i)];
        try {
            QCoro::Task<void> deleting = service.deleteItem(item.id, operation->token());
            co_await std::move(deleting);
            ++deleted;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // A lost session ends the batch at once, since the remaining requests would need that
            // session too; the rethrown error leaves the body without a new listing or a summary.
            if (share_batch::isLostSession(error))
                throw;
            failures.append(QString::fromStdString(item.displayName()) + QStringLiteral(": ") + errorDescription(error));
        }
        // The catch above also takes the error of a cancelled request. Checking again here ends
        // the body before that entry can be reported as a failed deletion.
        operation->checkCancellation();
        if (count != 1) {
            // Progress counts attempts, failed ones included: after the second of four items it is
            // 2/4 = 0.5 and the status reads 2/4.
            self->setProgress(double(i + 1) / double(count));
            self->setStatusMessage(QStringLiteral("Deleting %1/%2\u2026").arg(i + 1).arg(count));
        }
    }

    // Read once and kept, because the folder can change during the wait; the comparison below
    // needs the folder that was asked for.
    const ShareOptionalID folderID = self->currentFolderID();
    QCoro::Task<ShareItemList> listing = service.fetchSpaceItems(spaceID, folderID, operation->token());
    ShareItemList listed = co_await std::move(listing);
    operation->checkCancellation();
    // The listing is shown only where it belongs: the user may have left the album or folder.
    if (self->selectedSpaceID() == spaceID && self->currentFolderID() == folderID)
        self->setItems(std::move(listed));

    if (!failures.isEmpty()) {
        self->setStatusMessage(QStringLiteral("Removed %1/%2 item(s).").arg(deleted).arg(count));
        self->setErrorMessage(share_batch::listedFailures(failures));
        co_return;
    }
    self->setStatusMessage(deleted == 1 ? QStringLiteral("Item removed from Share.")
                                        : QStringLiteral("Removed %1 items from Share.").arg(deleted));
    if (completion)
        completion();
}

// Runs after setAlbumCover has cancelled the overview. The returned item is put into a copy of the
// cover map, which goes back whole through the setter, so the covers of other albums stay; then
// the overview is started again.
QCoro::Task<void> setAlbumCoverBody(std::shared_ptr<ShareViewModel> self, ShareOperationPtr operation,
                                    std::string spaceID, std::string itemID)
{
    CorvelShareClient service = self->client();
    QCoro::Task<CorvelShareItem> setting = service.setSpaceCover(spaceID, std::move(itemID), operation->token());
    CorvelShareItem cover = co_await std::move(setting);
    // A cancel that arrives during the request leaves the model's cover map and status untouched,
    // though the service may already have the new cover.
    operation->checkCancellation();
    ShareCoverMap covers = self->spaceCoverItems();
    covers[spaceID] = std::move(cover);
    self->setSpaceCoverItems(std::move(covers));
    self->setStatusMessage(QStringLiteral("Album cover updated."));
    self->loadSpaceOverview();
}

bool isArchiveName(const CorvelShareItem& item)
{
    // Lower-casing first makes the test ignore case: "Trip.KESTRUM" passes, "trip.kestrum.zip"
    // does not.
    return QString::fromStdString(item.displayName()).toLower().endsWith(QStringLiteral(".kestrum"));
}

} // namespace

void ShareViewModel::deleteItems(ShareItemList items, std::function<void()> completion)
{
    // Folders are dropped before the count is taken, so a selection of two files and a folder is
    // announced as two items, and one of folders alone does nothing.
    items.erase(std::remove_if(items.begin(), items.end(), [](const CorvelShareItem& item) { return isFolder(item); }),
                items.end());
    if (items.empty())
        return;
    const std::optional<CorvelShareSpace> space = selectedSpace();
    if (!space || !canWrite(*space))
        return;
    const std::size_t count = items.size();
    const QString status =
        count == 1 ? QStringLiteral("Deleting item\u2026") : QStringLiteral("Deleting %1 items\u2026").arg(count);
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    const std::string spaceID = space->id;
    // The lambda's captures are copied into deleteItemsBody's by-value parameters, so the
    // coroutine owns its data and does not depend on the lambda once it is suspended. The lambda
    // itself holds the model weakly; the body holds it strongly while it runs.
    runOperation(status, count > 1,
                 [weak, items = std::move(items), spaceID, completion = std::move(completion)](ShareOperationPtr operation) {
                     return deleteItemsBody(weak.lock(), std::move(operation), items, spaceID, completion);
                 });
}

void ShareViewModel::setAlbumCover(const CorvelShareItem& item)
{
    if (!isConnected())
        return;
    const std::optional<CorvelShareSpace> space = selectedSpace();
    if (!space || !canHaveCover(*space) || !canWrite(*space))
        return;
    if (isFolder(item))
        return;
    if (!item.isImage() && !item.isVideo() && !isArchiveName(item))
        return;
    // No overview write may follow the new cover until the overview is started again.
    cancelSpaceOverview();
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    runOperation(QStringLiteral("Setting Album cover\u2026"), false,
                 [weak, spaceID = space->id, itemID = item.id](ShareOperationPtr operation) {
                     return setAlbumCoverBody(weak.lock(), std::move(operation), spaceID, itemID);
                 });
}

void ShareViewModel::addToAlbum(const CorvelShareItem& item, const std::string& destinationSpaceID,
                                const QString& destinationName)
{
    if (!isConnected())
        return;
    if (isFolder(item))
        return;
    if (selectedSpaceID() && *selectedSpaceID() == destinationSpaceID)
        return; // never into the album it is shown in
    addToSharedAlbum(item, destinationSpaceID, destinationName);
}

QCoro::Task<CorvelShareCreatedDownloadLink> ShareViewModel::createDownloadLinks(ShareItemList items, std::string label,
                                                                                qint64 expiresIn)
{
    auto self = shared_from_this();
    const std::optional<CorvelShareSpace> space = selectedSpace();
    if (!isConnected() || !space || !canWrite(*space))
        throw CorvelShareError::server("Editor or owner permission is required to create download links.");
    std::vector<std::string> ids;
    for (const CorvelShareItem& item : items)
        if (!isFolder(item))
            ids.push_back(item.id);
    if (ids.empty())
        throw CorvelShareError::server("Select at least one file.");
    CorvelShareClient service = client();
    // The caller shows the failure as the runner would; the link or failure of a session that has
    // ended since (a sign-out, another account) comes back as a cancellation.
    co_return co_await inSession(service.createSpaceDownloadLink(space->id, std::move(ids), std::move(label), expiresIn));
}

// Shows the new state before the service answers and takes it back if the request fails. A failed
// request raises nothing to the caller: it ends the session, becomes the error message, or is
// dropped when the session has changed.
QCoro::Task<void> ShareViewModel::toggleFavorite(std::string itemID, bool favorite)
{
    if (!isConnected())
        co_return;
    auto self = shared_from_this();
    const std::uint64_t epoch = sessionEpoch();
    // Remembered from before the change, not derived from `favorite`: when marking an item that
    // was already marked fails, the item must stay marked.
    const bool wasFavorite = favoriteItemIDs().count(itemID) != 0;
    ShareIDSet marked = favoriteItemIDs();
    if (favorite)
        marked.insert(itemID);
    else
        marked.erase(itemID);
    setFavoriteItemIDs(std::move(marked));

    std::exception_ptr failure;
    try {
        CorvelShareClient service = client();
        QCoro::Task<void> request = service.setFavorite(itemID, favorite);
        co_await std::move(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || epoch != sessionEpoch())
        co_return; // after a sign-out nothing of the old account is written back
    // Only this item goes back to what it was: other toggles made meanwhile stay.
    ShareIDSet restored = favoriteItemIDs();
    // Example: from {a}, marking b shows {a, b}, and c is marked during the wait. If b fails, the
    // set read again here is {a, b, c} and becomes {a, c}. Writing back a copy from before the
    // wait would lose c.
    if (wasFavorite)
        restored.insert(itemID);
    else
        restored.erase(itemID);
    setFavoriteItemIDs(std::move(restored));
    if (!endSessionIfLost(failure, epoch))
        setErrorMessage(errorDescription(failure));
}

QCoro::Task<void> ShareViewModel::downloadVerifiedOriginal(ShareOperationPtr operation, CorvelShareItem item,
                                                           std::function<void(const std::filesystem::path&)> completion)
{
    auto self = shared_from_this();
    QCoro::Task<std::filesystem::path> downloading = verifiedOriginalWithProgress(std::move(item), operation);
    std::filesystem::path file = co_await std::move(downloading);
    // The download can finish just before a cancel is noticed, so a complete file may be at hand
    // here with no one to take it.
    if (operation->isCancelled()) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing in place of the
        // cancellation, which the next line raises.
        std::filesystem::remove(file, ignored); // nobody will open it
        operation->checkCancellation();
    }
    setDownloadedURL(file);
    if (completion)
        completion(file);
}

} // namespace quillfern
