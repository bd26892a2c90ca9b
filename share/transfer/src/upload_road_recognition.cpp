// The recognition road: a source committed to the same place before is its stored item while the
// service still has that item; the look-up of a committed item that this and the commit road ask.
#include "upload_roads.h"

#include "quillfern/share/share_error.h"

namespace quillfern::upload_roads {

// ---------------------------------------------------------------------------------------------
// The committed item's look-up

ItemLookUp itemLookUpOf(const CorvelHttpResponse& response)
{
    const int s = response.status;
    const bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !response.header("Location").isEmpty();
    if (s == 401)
        return {CommittedItemStatus::unauthorized};
    if (s == 403)
        return {CommittedItemStatus::undetermined, true};
    if (redirect)
        return {CommittedItemStatus::present};
    if (s == 404)
        return {CommittedItemStatus::missing};
    if (s >= 200 && s <= 299)
        return {CommittedItemStatus::present};
    return {CommittedItemStatus::undetermined};
}

// Asks for the item's view without following its redirect (the redirect itself says the item is
// there). A status or transport failure that may pass is asked again after the request core's pauses,
// as the create that may follow would be: one blip must not count as an item that cannot be found.
// `cancel` ends the look-up at once, in a request or a pause.
QCoro::Task<ItemLookUp> lookUpCommittedItem(CorvelShareClient client, std::string itemId, CancellationToken cancel)
{
    for (int attempt = 1;; ++attempt) {
        if (cancel.isCancelled())
            throwCancelled();
        CorvelHttpResponse response;
        std::exception_ptr failure;
        try {
            CorvelSendOptions options;
            options.followRedirects = false;
            options.timeout = std::chrono::milliseconds(60000);
            response = co_await client.send(client.resolve("/api/items/" + idSegment(itemId) + "/view"), "GET",
                                            std::nullopt, {}, options, cancel);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && isCancellation(failure))
            std::rethrow_exception(failure);
        const bool passing = failure ? isPassingFailure(failure) : isRetryableStatus(response.status);
        if (!passing || attempt >= kRequestAttempts)
            co_return failure ? ItemLookUp{} : itemLookUpOf(response);
        co_await client.retryClock()->sleep(retryPause(attempt), cancel);
    }
}

// The source was committed here before: when its item is still on the server, that item is the
// result and nothing is sent again. When the service says it is gone (404), or refuses this account
// the item (403: it is no longer the account's to reach in that place, and asking again will not
// change that), the source is uploaded afresh; the earlier record stays until the new upload commits,
// so an interrupted one is resumed by the next run instead of started a third time. When the service
// cannot answer even after the retries, nothing is sent: the record stays and the next run asks again,
// as a second item would be a copy of one that may well still be there. Cancel ends the look-up at once.
QCoro::Task<CorvelUploadFinalizeOutcome> recognizeCommittedUpload(Run run, CorvelUploadState state, std::string spaceId,
                                                                  std::optional<std::string> folderId,
                                                                  CorvelUploadSource source, std::string digest)
{
    const ItemLookUp found = co_await lookUpCommittedItem(run->client, state.itemId.value_or(""), run->cancel);
    switch (found.status) {
    case CommittedItemStatus::present:
        touchRecord(run, state);
        co_return uploadResultSummary(run, state);
    case CommittedItemStatus::unauthorized:
        throw CorvelShareError::notAuthenticated();
    case CommittedItemStatus::undetermined:
        if (!found.refused)
            endPending(run, state, kUnconfirmedText);
        break;
    case CommittedItemStatus::missing:
        break;
    }
    run->replacesCommitted = true;
    co_return co_await startFreshUpload(run, spaceId, folderId, source, digest, state.size, state.accountId);
}

} // namespace quillfern::upload_roads

namespace quillfern {

using namespace upload_roads;

QCoro::Task<CommittedItemStatus> CorvelShareUploader::checkCommittedItem(std::string itemId, CancellationToken cancel)
{
    const ItemLookUp found = co_await lookUpCommittedItem(client_, std::move(itemId), std::move(cancel));
    co_return found.status;
}

} // namespace quillfern
