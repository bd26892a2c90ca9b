// ShareViewModel: the library calls passed through to the client. Each checks the session first
// (no request and no client while not connected), makes one client call and hands back its result;
// only the favourites set is kept in step with the server here. Each call is awaited through
// inSession: a lost session ends the session, and what arrives after its session ended is dropped.
#include "quillfern/share/share_view_model.h"

#include "quillfern/platform/display_text.h"
#include "quillfern/share/request_core.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/transfer/original_download.h"
#include "quillfern/share/transfer/preview.h"

namespace quillfern {

namespace {
// Called after requireConnected and before the client is taken, so a folder is turned away with no
// request sent and nothing changed.
void refuseFolder(const CorvelShareItem& item)
{
    if (ShareViewModel::isFolder(item))
        throw CorvelShareError::notAuthenticated();
}
} // namespace

// The pattern of the calls below: requireConnected throws when there is no session, the client
// call makes the task, and inSession awaits it. As this is a coroutine, its errors, that of
// requireConnected included, reach the caller through the awaited task and not from the call
// expression itself.
QCoro::Task<CorvelPersonalAlbum> ShareViewModel::createPersonalAlbum(std::string name, platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<CorvelPersonalAlbum> call = service.createPersonalAlbum(std::move(name), cancel);
    co_return co_await inSession(std::move(call));
}

// An absent `name` or `pinned` is passed on as absent; nothing is filled in from what is known of
// the person.
QCoro::Task<void> ShareViewModel::updatePerson(std::string personID, std::optional<std::string> name,
                                               std::optional<bool> pinned, platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<void> call = service.updatePerson(std::move(personID), std::move(name), pinned, cancel);
    co_await inSession(std::move(call));
}

QCoro::Task<void> ShareViewModel::reindexPeople(platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<void> call = service.reindexPeople(cancel);
    co_await inSession(std::move(call));
}

// Unlike addToSharedAlbum this starts no operation and sets no status: the outcome, good or bad,
// goes to the awaiting caller. Only an item id arrives here, so the folder check of the calls that
// take an item cannot be made.
QCoro::Task<void> ShareViewModel::addToPersonalAlbum(std::string itemID, std::string albumID,
                                                     platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<void> call = service.addItemToPersonalAlbum(std::move(itemID), std::move(albumID), cancel);
    co_await inSession(std::move(call));
}

// Deletes one item for an awaiting caller, where deleteItems runs a batch as an operation with
// status and progress. The listing is not fetched again here, so updating what is displayed is
// left to the caller.
QCoro::Task<void> ShareViewModel::deleteItem(CorvelShareItem item, platform::CancellationToken cancel)
{
    requireConnected();
    refuseFolder(item);
    // Members are read and written after the wait, so the model must not be destroyed while the
    // request runs.
    auto self = shared_from_this();
    CorvelShareClient service = client();
    QCoro::Task<void> call = service.deleteItem(item.id, cancel);
    co_await inSession(std::move(call));
    // Reached only when the deletion succeeded, because an error leaves at the await above; a
    // failed deletion thus keeps its mark. The set is read now, not before the wait, so marks
    // changed in between are kept.
    if (favoriteItemIDs_.count(item.id) != 0) {
        ShareIDSet favorites = favoriteItemIDs_;
        favorites.erase(item.id);
        setFavoriteItemIDs(std::move(favorites));
    }
}

QCoro::Task<CorvelShareCreatedDownloadLink> ShareViewModel::downloadLinkShareURL(std::string linkID,
                                                                                 platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<CorvelShareCreatedDownloadLink> call = service.fetchDownloadLinkShareURL(std::move(linkID), cancel);
    co_return co_await inSession(std::move(call));
}

QCoro::Task<void> ShareViewModel::revokeDownloadLink(std::string linkID, platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<void> call = service.revokeDownloadLink(std::move(linkID), cancel);
    co_await inSession(std::move(call));
}

QCoro::Task<CorvelLibraryBootstrap> ShareViewModel::libraryBootstrap(platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<CorvelLibraryBootstrap> call = service.fetchLibraryBootstrap(cancel);
    co_return co_await inSession(std::move(call));
}

QCoro::Task<ShareItemList> ShareViewModel::libraryPhotos(CorvelLibrarySort sort, CorvelLibraryMediaFilter filter,
                                                         platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<ShareItemList> call = service.fetchLibraryPhotos(sort, filter, cancel);
    co_return co_await inSession(std::move(call));
}

// Differs from the overload above only in `keep`, which is moved on to the client; nothing is
// filtered here.
QCoro::Task<ShareItemList> ShareViewModel::libraryPhotos(CorvelLibrarySort sort, CorvelLibraryMediaFilter filter,
                                                         CorvelItemKeep keep, platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<ShareItemList> call = service.fetchLibraryPhotos(sort, filter, std::move(keep), cancel);
    co_return co_await inSession(std::move(call));
}

// Replaces the set and does not merge: an empty answer clears every mark, and ids sent twice, such
// as a, b, a, give {a, b}.
QCoro::Task<void> ShareViewModel::refreshFavoriteIDs(platform::CancellationToken cancel)
{
    requireConnected();
    auto self = shared_from_this();
    CorvelShareClient service = client();
    QCoro::Task<std::vector<std::string>> call = service.fetchFavoriteIDs(cancel);
    // The favourites of an account that signed out meanwhile are not shown again (inSession).
    std::vector<std::string> ids = co_await inSession(std::move(call));
    // A cancel can come when the answer is already on its way. Without this check the set would
    // still be replaced for a caller that gave up.
    if (cancel.isCancelled())
        throwCancelled();
    setFavoriteItemIDs(ShareIDSet(ids.begin(), ids.end()));
}

QCoro::Task<ShareItemList> ShareViewModel::recentUploads(platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<ShareItemList> call = service.fetchRecentUploads(cancel);
    co_return co_await inSession(std::move(call));
}

QCoro::Task<ShareItemList> ShareViewModel::personalAlbumItems(std::string albumID, platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<ShareItemList> call = service.fetchPersonalAlbumItems(std::move(albumID), cancel);
    co_return co_await inSession(std::move(call));
}

QCoro::Task<CorvelLibraryPeopleResponse> ShareViewModel::people(platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<CorvelLibraryPeopleResponse> call = service.fetchPeople(cancel);
    co_return co_await inSession(std::move(call));
}

QCoro::Task<ShareItemList> ShareViewModel::personItems(std::string personID, platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<ShareItemList> call = service.fetchPersonItems(std::move(personID), cancel);
    co_return co_await inSession(std::move(call));
}

QCoro::Task<std::vector<CorvelShareDownloadLink>> ShareViewModel::downloadLinks(platform::CancellationToken cancel)
{
    requireConnected();
    CorvelShareClient service = client();
    QCoro::Task<std::vector<CorvelShareDownloadLink>> call = service.fetchDownloadLinks(cancel);
    co_return co_await inSession(std::move(call));
}

QCoro::Task<QByteArray> ShareViewModel::previewImageData(CorvelShareItem item, platform::CancellationToken cancel)
{
    requireConnected();
    refuseFolder(item);
    CorvelShareClient service = client();
    QCoro::Task<QByteArray> call = fetchPreview(service, std::move(item), true, cancel);
    co_return co_await inSession(std::move(call));
}

// The download without progress: the empty braces stand where verifiedOriginalWithProgress passes
// a reporter. An absent `maxBytes` is handed on as no value, and any check against it is left to
// downloadOriginal.
QCoro::Task<std::filesystem::path> ShareViewModel::verifiedOriginal(CorvelShareItem item, platform::CancellationToken cancel,
                                                                    std::optional<std::int64_t> maxBytes)
{
    requireConnected();
    refuseFolder(item);
    CorvelShareClient service = client();
    CorvelDownloadOptions options;
    options.downloadDirectory = options_.downloadDirectory;
    options.maxBytes = maxBytes;
    QCoro::Task<std::filesystem::path> call = downloadOriginal(service, std::move(item), {}, cancel, std::move(options));
    co_return co_await inSession(std::move(call));
}

// The download as part of an operation: progress goes to the operation's reporter and the
// operation's token is the one passed for cancelling. `maxBytes` stays as CorvelDownloadOptions
// sets it. The task is awaited directly, so a failure passes unchanged through
// downloadVerifiedOriginal to whatever awaits that.
QCoro::Task<std::filesystem::path> ShareViewModel::verifiedOriginalWithProgress(CorvelShareItem item,
                                                                                ShareOperationPtr operation)
{
    requireConnected();
    refuseFolder(item);
    auto self = shared_from_this();
    CorvelShareClient service = client();
    CorvelDownloadOptions options;
    options.downloadDirectory = options_.downloadDirectory;
    QCoro::Task<std::filesystem::path> call = downloadOriginal(service, std::move(item), reporter(operation),
                                                               operation->token(), std::move(options));
    co_return co_await std::move(call);
}

// Repeats the connection and folder checks of addToAlbum, so they also hold for a caller that
// comes here directly; the check against the album on show is made only there.
void ShareViewModel::addToSharedAlbum(const CorvelShareItem& item, const std::string& destinationSpaceID,
                                      const QString& destinationName)
{
    if (!isConnected_)
        return;
    if (isFolder(item))
        return;
    // An id that matches no known album counts as not writable, so an album gone from `spaces_` in
    // the meantime ends the call in silence.
    const bool writable = std::any_of(spaces_.begin(), spaces_.end(), [&](const CorvelShareSpace& space) {
        return space.id == destinationSpaceID && canWrite(space);
    });
    if (!writable)
        return;
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    // `item` is a reference that may be gone when the body runs, so its id is copied for the
    // lambda.
    const std::string itemID = item.id;
    runOperation(QStringLiteral("Adding to ") + destinationName + QStringLiteral("\u2026"), false,
                 [weak, itemID, destinationSpaceID, destinationName](ShareOperationPtr operation) {
                     return weak.lock()->addToAlbumBody(std::move(operation), itemID, destinationSpaceID, destinationName);
                 });
}

QCoro::Task<void> ShareViewModel::addToAlbumBody(ShareOperationPtr operation, std::string itemID,
                                                 std::string destinationSpaceID, QString destinationName)
{
    auto self = shared_from_this();
    CorvelShareClient service = client();
    QCoro::Task<bool> copying = service.copyItemToSpace(std::move(itemID), std::move(destinationSpaceID), operation->token());
    const bool reused = co_await std::move(copying);
    // After a cancel no status is written; a copy the service has already made is not undone here.
    operation->checkCancellation();
    // The album's name, which its owner chose, on one line of the status.
    const QString album = platform::displayLine(destinationName);
    // The answer only decides the wording; both results count as success.
    if (reused)
        setStatusMessage(QStringLiteral("Already in ") + album + QStringLiteral("."));
    else
        setStatusMessage(QStringLiteral("Added to ") + album + QStringLiteral(" without rewriting the original."));
}

} // namespace quillfern
