// The commit and its recovery: the finalize and its check, a commit the service reports confirmed
// before it is trusted, the result of a stored upload, and a source that can no longer be read.
#include "upload_roads.h"

#include "quillfern/share/share_error.h"
#include "quillfern/share/transfer_lane.h"

namespace quillfern::upload_roads {

// Removes the committed records that the run's upload replaces, now that `committed` is saved.
void forgetReplacedRecords(const UploadRun& run, const CorvelUploadState& committed)
{
    // Only recognizeCommittedUpload sets this flag, when the earlier item turned out gone or
    // refused; an ordinary upload leaves the other records alone.
    if (!run.replacesCommitted)
        return;
    // The account is compared on its own because contentKey is hashed from space, folder, digest
    // and size and does not cover it. Excluding the new stateId keeps the record just saved, and
    // the phase check spares unfinished uploads of the same content.
    for (const CorvelUploadState& other : run.store->loadAll())
        if (other.stateId != committed.stateId && other.phase == CorvelUploadPhase::committed
            && other.accountId == committed.accountId && other.contentKey == committed.contentKey)
            run.store->remove(other.stateId);
}

// Saves a record that has just become committed, then forgets the records it replaces.
void saveCommittedRecord(const UploadRun& run, const CorvelUploadState& committed)
{
    // The order matters: a save that throws ends the call before anything is removed, so the
    // earlier committed record still stands for the next run.
    saveRecord(run, committed);
    forgetReplacedRecords(run, committed);
}

CorvelUploadFinalizeOutcome uploadResultSummary(const Run& run, const CorvelUploadState& state)
{
    if (!state.itemId)
        throw CorvelShareError::invalidResponse("server committed the upload without an item id");
    // The service's digest is preferred; a record that never stored one falls back to the digest
    // computed from the source. Only its first 12 characters go into the progress text, while the
    // outcome carries all of it.
    const std::string digest = state.serverSha256.value_or(state.wholeSha256);
    run->report(QStringLiteral("Stored \u00b7 SHA-256 ") + toQString(digest.substr(0, 12)) + QStringLiteral("\u2026"), 1.0);
    return {state.itemId, digest};
}

// Ends the upload as pending; the record is kept (touched) and the next attempt reconciles again.
[[noreturn]] void endPending(const Run& run, const CorvelUploadState& state, const char* text)
{
    touchRecord(run, state);
    throw CorvelShareError::uploadPending(text);
}

// Settles a commit the service reports for a key. The look-up runs first, so a cancel there leaves
// the record untouched; then the digest, the item id and the item's presence are judged in that
// order, and a digest conflict wins over whatever the look-up found.
QCoro::Task<CorvelUploadFinalizeOutcome> confirmCommittedUpload(Run run, CorvelUploadState state,
                                                                std::optional<std::string> itemId,
                                                                std::optional<std::string> sha256)
{
    const CommittedItemStatus presence = (co_await lookUpCommittedItem(run->client, itemId.value_or(""), run->cancel)).status;
    const std::int64_t now = currentTimeMillis();
    // An absent digest counts as a conflict, just as a different one does. The record is removed
    // so that the next run does not send this key again and meet the same answer.
    if (!sha256 || asciiLower(*sha256) != state.wholeSha256) {
        run->store->remove(state.stateId);
        throw CorvelShareError::integrity(kSameKeyConflict);
    }
    if (!itemId || itemId->empty())
        throw CorvelShareError::invalidResponse("server committed the upload without an item id");
    switch (presence) {
    case CommittedItemStatus::present: {
        state.phase = CorvelUploadPhase::committed;
        state.itemId = itemId;
        state.serverSha256 = asciiLower(*sha256);
        state.updatedAtMs = now;
        // A failed save does not take back an item the service has confirmed, so the result is
        // still returned. The replaced records are then kept, because the new record never reached
        // the store to stand in for them.
        bool saved = true;
        try {
            saveRecord(*run, state);
        } catch (...) {
            saved = false;
        }
        if (saved)
            forgetReplacedRecords(*run, state);
        co_return uploadResultSummary(run, state);
    }
    case CommittedItemStatus::missing:
        // The old key would go on answering with the item that is gone, so the upload has to start
        // again under a new one; restartUpload limits how often.
        co_return co_await restartUpload(run, state);
    case CommittedItemStatus::unauthorized:
        throw CorvelShareError::notAuthenticated();
    // Only the status is read from the look-up here, so a refusal (403) ends as pending like an
    // answer that never came.
    case CommittedItemStatus::undetermined:
        break;
    }
    endPending(run, state, kUnconfirmedText);
}

// Commits the uploaded bytes in a fixed order: the source is checked against the recorded digest,
// a postponed record flush is awaited, the finalize is sent, and the reply's digest must match
// before the record becomes committed. A lost reply goes to reconcileWithServer, which may lead
// back here.
QCoro::Task<CorvelUploadFinalizeOutcome> finalizeAndVerify(Run run, CorvelUploadState record)
{
    if (!record.uploadId)
        throw CorvelShareError::invalidResponse("missing upload_id");
    const QByteArray token = run->client.requireCsrfToken();
    const std::string local = co_await sourceSHA256BeforeFinalize(run, record);
    if (local != record.wholeSha256) {
        // The service holds chunks of content that no longer matches the file, so that upload is
        // abandoned. The record goes last: should the abort throw, the record is still there with
        // its upload id.
        CorvelShareUploader uploader(run->client, {run->store, run->staging});
        co_await uploader.abortUpload(*record.uploadId);
        run->store->remove(record.stateId);
        throw CorvelShareError::integrity("local file changed before finalize");
    }
    if (run->recordFlush.isValid()) {
        // Taking the future out of the run means it is awaited once, even when a recovery reaches
        // this function again. The record has to be on disk before the finalize, since its key is
        // what settles a lost answer after a crash.
        QFuture<std::error_code> flush = std::exchange(run->recordFlush, {});
        co_await flush;
        if (const std::error_code ec = flush.result()) {
            // A sign-out in the meantime ends the upload as cancelled, ahead of the write error.
            requireRecordsKept(*run);
            throw std::system_error(ec, "cannot write the upload record");
        }
    }
    std::exception_ptr failure;
    CorvelHttpResponse response;
    const QUrl finalizeURL = run->client.resolve("/api/uploads/" + idSegment(*record.uploadId) + "/finalize");
    CorvelHeaders finalizeHeaders;
    finalizeHeaders.emplace_back(QByteArray("Content-Type"), QByteArray("application/json"));
    finalizeHeaders.emplace_back(QByteArray("X-CSRF-Token"), token);
    try {
        // Sent once, and not cancelled with the caller: a lost answer is settled by asking the server.
        platform::CancellationToken uncancelled;
        response = co_await run->client.request(finalizeURL, "POST", QByteArray("{}"), finalizeHeaders, 1,
                                                CorvelTransferLane::shared(), uncancelled);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellationError(failure))
            throwCancelled();
        // The failure paths below work on a record marked finalizing, so that what they save or
        // reconcile shows the finalize was attempted.
        CorvelUploadState copy = record;
        copy.phase = CorvelUploadPhase::finalizing;
        copy.updatedAtMs = currentTimeMillis();
        // A refused session ends the upload whatever the recovery budget: the session is gone.
        if (classifyRequestFailure(failure).status == 401) {
            touchRecord(run, copy);
            throw CorvelShareError::notAuthenticated();
        }
        // After the finalize request: at most one recovery per call, then the upload stays pending.
        if (run->finalizeRecoveriesLeft <= 0)
            endPending(run, copy, kPendingText);
        // Counted down before the recovery, since that can come back here through commitUpload.
        // With a budget of 1, a second failed finalize ends as pending and cannot loop.
        --run->finalizeRecoveriesLeft;
        co_return co_await reconcileWithServer(run, *copy.uploadId, copy);
    }
    // An answer refused here leaves the record at finalizing: the finalize was sent.
    UploadFinalizeResponse reply;
    try {
        reply = decodeUploadFinalizeResponse(std::string_view(response.body.constData(), size_t(response.body.size())));
    } catch (...) {
        touchRecord(run, record);
        throw;
    }
    if (reply.sha256 != local || reply.sha256 != record.wholeSha256) {
        touchRecord(run, record);
        throw CorvelShareError::integrity("local SHA-256 " + local + " != stored " + reply.sha256);
    }
    record.phase = CorvelUploadPhase::committed;
    record.itemId = reply.itemId;
    record.serverSha256 = reply.sha256;
    record.updatedAtMs = currentTimeMillis();
    saveCommittedRecord(*run, record);
    co_return uploadResultSummary(run, record);
}

// Finalizes from the box and not from the state the reconcile began with, as the chunk steps have
// updated the box since. The finalizing phase is saved before the request, so an interruption
// between the two leaves a record that says so.
QCoro::Task<CorvelUploadFinalizeOutcome> commitUpload(Run run, Box box)
{
    run->report(QString::fromUtf8(kCommitting), 0.95);
    CorvelUploadState record = box->get();
    record.phase = CorvelUploadPhase::finalizing;
    record.confirmedBytes = record.size;
    record.updatedAtMs = currentTimeMillis();
    saveRecord(*run, record);
    co_return co_await finalizeAndVerify(run, record);
}

// Without the source's bytes nothing can be sent, so only the service can still turn this into a
// success. The stored key is sent again, and the upload succeeds only when the answer is a commit
// with the same digest whose item is present.
QCoro::Task<CorvelUploadFinalizeOutcome> recoverUnreadableSource(Run run, CorvelUploadState state, std::string desc)
{
    const std::string gone = "The original file is no longer readable (" + desc + ").";
    const std::string kept = gone + " The in-progress upload was kept and was not deleted.";
    // A committed record has no transfer left to resume, so it is dropped and the message does not
    // promise a kept upload.
    if (state.phase == CorvelUploadPhase::committed) {
        run->store->remove(state.stateId);
        throw CorvelShareError::sourceUnavailable(gone);
    }
    const std::optional<UploadCreateResponse> created = co_await createUploadUnlessFailed(run, state);
    if (!created) {
        touchRecord(run, state);
        throw CorvelShareError::sourceUnavailable(kept);
    }
    const UploadCreateResponse& response = *created;
    // The id in the answer wins over the one in the record, which serves only when the answer has
    // none.
    const std::optional<std::string> itemId = response.itemID ? response.itemID : state.itemId;
    if (response.status == std::optional<std::string>("committed") && response.sha256
        && asciiLower(*response.sha256) == state.wholeSha256 && itemId) {
        // Cancel ends the look-up at once and leaves the record as it was.
        const CommittedItemStatus presence = (co_await lookUpCommittedItem(run->client, *itemId, run->cancel)).status;
        if (presence == CommittedItemStatus::present) {
            state.phase = CorvelUploadPhase::committed;
            state.itemId = itemId;
            state.serverSha256 = asciiLower(*response.sha256);
            state.updatedAtMs = currentTimeMillis();
            saveCommittedRecord(*run, state);
            co_return uploadResultSummary(run, state);
        }
        if (presence == CommittedItemStatus::unauthorized)
            throw CorvelShareError::notAuthenticated();
    }
    // A different digest, a missing item and an undetermined one all end here with the record
    // kept. A restart, which a missing item gets in confirmCommittedUpload, would need the file.
    touchRecord(run, state);
    throw CorvelShareError::sourceUnavailable(kept);
}

} // namespace quillfern::upload_roads
