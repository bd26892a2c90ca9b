// ShareViewModel: moving between the albums list, an open album and its folders, and the item date
// order.
#include "quillfern/share/share_view_model.h"

#include <algorithm>
#include <limits>

namespace quillfern {

void ShareViewModel::openSpace(const std::string& spaceID)
{
    const bool listed = std::any_of(spaces_.begin(), spaces_.end(),
                                    [&spaceID](const CorvelShareSpace& space) { return space.id == spaceID; });
    if (!listed)
        return;
    // This holds inside a folder too: asking for the open album while items are shown does not go
    // back to its root. An open album with no items is listed again.
    if (selectedSpaceID_ == spaceID && !items_.empty())
        return; // the open album is not listed again
    // The new place is set before the operation starts, because listPlace compares it with the
    // place it was asked to list. Clearing the items keeps those of the previous album from
    // showing under the new one.
    setSelectedSpaceID(spaceID);
    setFolderStack({});
    setItems({});
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    runOperation(QStringLiteral("Loading album\u2026"), false, [weak, spaceID](ShareOperationPtr operation) {
        return weak.lock()->openSpaceBody(std::move(operation), spaceID);
    });
}

QCoro::Task<void> ShareViewModel::openSpaceBody(ShareOperationPtr operation, std::string spaceID)
{
    auto self = shared_from_this();
    QCoro::Task<void> listing = listPlace(operation, spaceID, std::nullopt, QStringLiteral("Connected"));
    co_await std::move(listing);
}

void ShareViewModel::openFolder(const CorvelShareItem& item)
{
    if (item.kind != "folder")
        return;
    if (!selectedSpaceID_)
        return;
    // The space ID and the crumb are copied because the body runs later, when the selection may
    // have changed and the caller's item may be gone.
    const std::string spaceID = *selectedSpaceID_;
    CorvelShareFolderCrumb crumb{item.id, item.displayName()};
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    runOperation(QStringLiteral("Opening folder\u2026"), false, [weak, spaceID, crumb](ShareOperationPtr operation) {
        return weak.lock()->openFolderBody(std::move(operation), spaceID, crumb);
    });
}

QCoro::Task<void> ShareViewModel::openFolderBody(ShareOperationPtr operation, std::string spaceID,
                                                 CorvelShareFolderCrumb crumb)
{
    auto self = shared_from_this();
    if (selectedSpaceID_ != spaceID)
        co_return; // the album was closed before the operation began
    ShareFolderStack stack = folderStack_;
    stack.push_back(crumb);
    // The stack must name the new folder before the listing starts; otherwise listPlace would find
    // a different current folder and drop the answer.
    setFolderStack(std::move(stack));
    QCoro::Task<void> listing = listPlace(operation, spaceID, crumb.id, QStringLiteral("Connected"));
    co_await std::move(listing);
}

void ShareViewModel::openParent()
{
    if (!selectedSpaceID_)
        return;
    const std::string spaceID = *selectedSpaceID_;
    // At the album's root there is no parent to open; leaving the album is the job of closeSpace.
    if (folderStack_.empty())
        return;
    std::weak_ptr<ShareViewModel> weak = weak_from_this();
    runOperation(QStringLiteral("Opening parent\u2026"), false, [weak, spaceID](ShareOperationPtr operation) {
        return weak.lock()->openParentBody(std::move(operation), spaceID);
    });
}

QCoro::Task<void> ShareViewModel::openParentBody(ShareOperationPtr operation, std::string spaceID)
{
    auto self = shared_from_this();
    // The album may have been closed (emptying the stack) before the operation began.
    if (selectedSpaceID_ != spaceID || folderStack_.empty())
        co_return;
    ShareFolderStack stack = folderStack_;
    stack.pop_back();
    setFolderStack(std::move(stack));
    // The current folder is read after the pop, so it is the parent: from the stack A, B the crumb
    // B is removed and A is listed.
    QCoro::Task<void> listing = listPlace(operation, spaceID, currentFolderID(), QStringLiteral("Connected"));
    co_await std::move(listing);
}

// Lists the place already shown, without touching the folder stack; unlike opening a place, it
// ends with the status "Up to date".
QCoro::Task<void> ShareViewModel::reloadCurrentFolder(ShareOperationPtr operation, std::string spaceID)
{
    QCoro::Task<void> listing = listPlace(operation, spaceID, currentFolderID(), QStringLiteral("Up to date"));
    co_await std::move(listing);
}

// Shared last step of opening an album, a folder or a parent and of reloading. An absent folder ID
// stands for the album's root. The caller must already have made the place current.
QCoro::Task<void> ShareViewModel::listPlace(ShareOperationPtr operation, std::string spaceID, ShareOptionalID folderID,
                                            QString status)
{
    auto self = shared_from_this();
    CorvelShareClient service = client();
    QCoro::Task<std::vector<CorvelShareItem>> fetching = service.fetchSpaceItems(spaceID, folderID, operation->token());
    std::vector<CorvelShareItem> listing = co_await std::move(fetching);
    // Checked before any state is written, so a cancelled listing cannot replace the items shown.
    operation->checkCancellation();
    // A listing that comes back after the user moved elsewhere belongs to no place shown now; the
    // operation ends with the section's idle status rather than its own "Loading album…".
    if (selectedSpaceID_ != spaceID || currentFolderID() != folderID) {
        setStatusMessage(QStringLiteral("Connected"));
        co_return;
    }
    setItems(std::move(listing));
    setStatusMessage(status);
}

// Takes the first date present, in the order capture time, browser time, creation time. The
// creation time is multiplied by 1000 to share the scale of the other two, so 1700 becomes
// 1700000.
std::int64_t ShareViewModel::itemDateKey(const CorvelShareItem& item)
{
    if (item.captureTime)
        return *item.captureTime;
    if (item.browserMtime)
        return *item.browserMtime;
    if (item.createdAt) {
        constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
        constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
        const std::int64_t seconds = *item.createdAt;
        // The range is tested before multiplying, because signed overflow is undefined behaviour.
        // 9223372036854775 still fits after the multiplication; one more yields the largest key
        // instead.
        if (seconds > most / 1000)
            return most;
        if (seconds < least / 1000)
            return least;
        return seconds * 1000;
    }
    // Undated items get zero, which puts them after all items with a positive key in the
    // newest-first order.
    return 0;
}

void ShareViewModel::sortNewestFirst(ShareItemList& items)
{
    // Small pairs of key and position are sorted instead of the items, so each date is worked out
    // once and each item is moved once.
    std::vector<std::pair<std::int64_t, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        keys.emplace_back(itemDateKey(items[i]), i);
    // The swapped comparison gives descending keys, and the stable sort keeps equal ones in their
    // given order: keys 5, 9, 5 come out as positions 1, 0, 2. coverCandidate relies on the same
    // rule for ties.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
    ShareItemList sorted;
    sorted.reserve(items.size());
    // Every position occurs exactly once in the keys, so no item is moved from twice.
    for (const auto& [key, index] : keys)
        sorted.push_back(std::move(items[index]));
    items = std::move(sorted);
}

} // namespace quillfern
