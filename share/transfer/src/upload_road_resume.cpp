// The resume road: a record left by an earlier attempt is settled with the service (its status, or
// its upload key sent again), and the chunks the service lacks are sent before the commit.
#include "upload_roads.h"

#include "quillfern/share/share_error.h"
#include "quillfern/share/upload_resume.h"

namespace quillfern::upload_roads {

// The caller must have an upload id in the state; uploadChunks checks for it before its loop.
QCoro::Task<CorvelUploadFinalizeOutcome> recoverUpload(Run run, CorvelUploadState state)
{
    co_return co_await reconcileWithServer(run, *state.uploadId, state);
}

namespace {

// One chunk step of the walk in reconcileWithServer. Progress is written back to the box, from
// which the commit step later takes its record.
QCoro::Task<void> uploadChunkAtIndex(Run run, Box box, std::string uploadId, std::int64_t i, std::int64_t o,
                                     std::int64_t len, bool needsUpload)
{
    CorvelUploadState copy = box->get();
    // The service already has this chunk, so only the progress moves past it: the file is not
    // staged and no request is made.
    if (!needsUpload) {
        copy.confirmedBytes = o + len;
        copy.updatedAtMs = currentTimeMillis();
        box->set(copy);
        saveRecord(*run, box->get());
        co_return;
    }
    const std::int64_t n = chunkCountOf(copy.size, copy.chunkSize);
    const QString position = QString::number(i + 1) + '/' + QString::number(n);
    run->report(QStringLiteral("Uploading ") + position + QStringLiteral("\u2026"), uploadProgressFraction(o, copy.size));
    if (run->cancel.isCancelled())
        throwCancelled();
    const QByteArray token = run->client.requireCsrfToken();
    StagedUploadChunk staged = co_await stageChunkInBackground(run->staging, run->file, o, len);
    std::exception_ptr failure;
    try {
        co_await putChunk(run, chunkURL(run->client, uploadId, i), staged.bytes, staged.sha256, token);
    } catch (...) {
        failure = std::current_exception();
    }
    sourceBlocks().give(std::exchange(staged.bytes, {}));
    // For a chunk of 4 bytes at offset 8, progress becomes 12 after a successful PUT and stays at
    // 8 after a failed one. It is saved in both cases before the failure is looked at, so the next
    // run finds it.
    copy.confirmedBytes = failure ? o : o + len;
    copy.updatedAtMs = currentTimeMillis();
    box->set(copy);
    try {
        saveRecord(*run, box->get());
    } catch (...) {
        removeStagedChunk(staged.fileURL);
        throw;
    }
    removeStagedChunk(staged.fileURL);
    if (failure) {
        // Cancel comes first, then a refused session. An upload that is gone is simply rethrown
        // here, where uploadChunks would start a recovery, so one recovery does not open another
        // inside itself.
        if (isCancellationError(failure))
            throwCancelled();
        if (classifyRequestFailure(failure).status == 401)
            throw CorvelShareError::notAuthenticated();
        std::rethrow_exception(failure);
    }
    if (copy.size > 0)
        run->report(QStringLiteral("Uploaded ") + position, uploadProgressFraction(o + len, copy.size));
}

} // namespace

// Asks the service for the upload's status, lets reconcileUpload compare it with the record, and
// carries out the chosen action: send what is missing, commit, confirm, restart, or end with the
// record kept or dropped.
QCoro::Task<CorvelUploadFinalizeOutcome> reconcileWithServer(Run run, std::string uploadId, CorvelUploadState state)
{
    auto box = std::make_shared<CurrentBox>();
    box->set(state);
    CorvelShareUploader uploader(run->client, {run->store, run->staging});
    const CorvelUploadStatusResult result = co_await uploader.fetchUploadStatus(uploadId);
    const CorvelUploadReconcileAction action = reconcileUpload(state, result);
    using Kind = CorvelUploadReconcileAction::Kind;
    // Null when the result holds something other than a server status. The first two cases
    // dereference it, so they rely on reconcileUpload choosing them only for a real status.
    const auto* status = std::get_if<CorvelUploadServerStatus>(&result);
    switch (action.kind) {
    case Kind::uploadMissingChunks:
    case Kind::finalize:
        // While the upload is still open, even a finalize goes through the chunk walk, which
        // hashes and compares before committing. An upload that is no longer open takes no more
        // chunks and goes straight to the commit.
        if (action.kind == Kind::uploadMissingChunks || status->status == "open") {
            const fs::path file = run->file;
            // Named step objects (see wholeFileSHA256 on temporaries in co_await calls).
            CorvelHashChunkStep hashStep = [file](std::int64_t o, std::int64_t len) { return hashChunk(file, o, len); };
            // The captures are copies, so the run and the box stay alive as long as a step needs
            // them, whatever happens to this frame's variables.
            CorvelUploadChunkStep chunkStep = [run, box, uploadId](std::int64_t i, std::int64_t o, std::int64_t len, bool needs) {
                return uploadChunkAtIndex(run, box, uploadId, i, o, len, needs);
            };
            CorvelCommitStep commitStep = [run, box] { return commitUpload(run, box); };
            const CorvelUploadServerStatus walked = *status;
            co_return co_await verifyAndResumeChunks(walked, std::move(hashStep), std::move(chunkStep), std::move(commitStep));
        }
        co_return co_await commitUpload(run, box);
    case Kind::committed:
        co_return co_await confirmCommittedUpload(run, state, action.itemId, action.sha256);
    case Kind::keepPending:
        endPending(run, state, kPendingText);
    case Kind::restart:
        co_return co_await restartUpload(run, state);
    // The key belongs to other content on the service. Dropping the record keeps the next run from
    // sending that key again.
    case Kind::hashConflict:
        run->store->remove(state.stateId);
        throw CorvelShareError::integrity(kSameKeyConflict);
    case Kind::failAuth:
        throw CorvelShareError::notAuthenticated();
    }
    endPending(run, state, kPendingText);
}

// Settles a record left unfinished. With an upload id the service's status decides; without one
// the stored key is sent again, which leads to a commit to confirm, an upload to adopt, or a
// pending end that keeps the key.
QCoro::Task<CorvelUploadFinalizeOutcome> resumeExistingUpload(Run run, CorvelUploadState state)
{
    run->report(QStringLiteral("Checking ") + toQString(state.name) + QStringLiteral(" on the server\u2026"), 0.04);
    if (state.uploadId)
        co_return co_await reconcileWithServer(run, *state.uploadId, state);
    // The earlier create was never confirmed: send the same key again.
    const std::optional<UploadCreateResponse> created = co_await createUploadUnlessFailed(run, state);
    if (!created)
        endPending(run, state, kIdentityPendingText);
    const UploadCreateResponse& response = *created;
    if (response.status == std::optional<std::string>("committed"))
        co_return co_await confirmCommittedUpload(run, state, response.itemID, response.sha256);
    if (response.uploadID && !response.uploadID->empty()) {
        // The record takes over the upload the lost create made, so the chunk steps and the commit
        // work on it; it is saved before anything is sent.
        checkChunkSize(response.chunkSize);
        state.uploadId = response.uploadID;
        state.chunkSize = response.chunkSize;
        // Nothing is assumed sent for the adopted upload; the status fetched next tells which
        // chunks the service has.
        state.confirmedBytes = 0;
        state.phase = CorvelUploadPhase::uploading;
        state.updatedAtMs = currentTimeMillis();
        saveRecord(*run, state);
        co_return co_await reconcileWithServer(run, *response.uploadID, state);
    }
    endPending(run, state, kIdentityPendingText);
}

} // namespace quillfern::upload_roads
