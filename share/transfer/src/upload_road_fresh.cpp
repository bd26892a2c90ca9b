// The fresh road: a new record and upload key, the create, the continuation into the chunks, and
// the replacement of a stale record or a restart under a new key that lead onto it.
#include "upload_roads.h"

#include "quillfern/share/random_key.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/transfer_lane.h"

#include <QTimeZone>

namespace quillfern::upload_roads {

namespace {

// Rebuilds the source from a record for a restart. Only a photo asset needs its stored locator
// here; the return after the switch covers a stored value that matches no enumerator.
CorvelUploadSource sourceOf(const CorvelUploadState& state)
{
    switch (state.sourceKind) {
    case CorvelUploadSourceKind::photoAsset: return CorvelUploadSource::photoAsset(state.sourceLocator);
    case CorvelUploadSourceKind::securityScoped: return CorvelUploadSource::securityScoped();
    case CorvelUploadSourceKind::fileURL: return CorvelUploadSource::fileURL();
    }
    return CorvelUploadSource::fileURL();
}

} // namespace

// Sends the create that belongs to this record. Each attempt carries the record's own upload key,
// so a repeat after a lost answer refers to the same upload and does not open a second one.
QCoro::Task<UploadCreateResponse> createUpload(Run run, CorvelUploadState state)
{
    const QByteArray token = run->client.requireCsrfToken();
    CorvelJsonFields fields{
        {"space_id", jsonString(toQString(state.spaceId))},
        {"parent_id", state.parentId ? std::optional(jsonString(toQString(*state.parentId))) : std::nullopt},
        {"name", jsonString(toQString(state.name))},
        {"size", jsonInt(state.size)},
        {"mime", jsonString(toQString(state.mime))},
        {"browser_mtime", state.browserMtime ? std::optional(jsonInt(*state.browserMtime)) : std::nullopt},
        {"capture_time", state.captureTime ? std::optional(jsonInt(*state.captureTime)) : std::nullopt},
        {"capture_timezone", state.captureTimezone ? std::optional(jsonString(toQString(*state.captureTimezone))) : std::nullopt},
    };
    CorvelHeaders headers;
    headers.emplace_back(QByteArray("Content-Type"), QByteArray("application/json"));
    headers.emplace_back(QByteArray("X-CSRF-Token"), token);
    headers.emplace_back(QByteArray("X-Corvel-Upload-Key"), QByteArray::fromStdString(state.uploadKey));
    CorvelHttpResponse response = co_await run->client.request(run->client.resolve("/api/uploads"), "POST", jsonBody(fields),
                                                               headers, kRequestAttempts, CorvelTransferLane::shared(), run->cancel);
    co_return decodeUploadCreateResponse(std::string_view(response.body.constData(), size_t(response.body.size())));
}

// Failures other than a cancel become an empty result, a 401 and an answer that cannot be decoded
// included, so callers cannot tell these apart and must treat the upload's state as unknown.
QCoro::Task<std::optional<UploadCreateResponse>> createUploadUnlessFailed(Run run, CorvelUploadState state)
{
    std::exception_ptr failure;
    try {
        co_return co_await createUpload(run, state);
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCancellationError(failure))
        throwCancelled();
    co_return std::nullopt;
}

// Gives up the record's key and uploads the same content under a new one. The budget is spent
// before the fresh upload starts, because that road can lead back here when its own commit turns
// out to have no item; with 1 restart allowed, the second call ends as pending and keeps its
// record.
QCoro::Task<CorvelUploadFinalizeOutcome> restartUpload(Run run, CorvelUploadState state)
{
    if (run->restartsLeft <= 0)
        endPending(run, state, kPendingText);
    --run->restartsLeft;
    run->store->remove(state.stateId);
    const CorvelUploadSource source = sourceOf(state);
    // The recorded digest is reused without hashing the file again. startFreshUpload compares just
    // the size, and a change that keeps the size is caught by the check before the finalize.
    co_return co_await startFreshUpload(run, state.spaceId, state.parentId, source, state.wholeSha256, state.size,
                                        state.accountId);
}

// Builds a new record with a new key, saves it, sends the create and goes on to the chunks. The
// digest comes from the caller and must belong to a file of referenceSize bytes.
QCoro::Task<CorvelUploadFinalizeOutcome> startFreshUpload(Run run, std::string spaceId, std::optional<std::string> folderId,
                                                          CorvelUploadSource source, std::string digest,
                                                          std::optional<std::int64_t> referenceSize, std::string accountId)
{
    const FileFacts facts = fileFacts(run->file);
    // A file hashed at 5000 bytes that now has 5001 is refused before a record or request is made.
    // A missing reference size counts as 0, so only an empty file would pass then.
    if (facts.size != referenceSize.value_or(0))
        throw CorvelShareError::integrity("local file size changed before upload");
    const CorvelUploadSourceIdentity identity = uploadSourceIdentity(run->file, source);
    const std::string size = std::to_string(facts.size);
    const std::string folder = folderId.value_or("");

    CorvelUploadState state;
    state.stateId = randomHexKey(16);
    // The two keys answer different questions: sourceKey follows the file by locator, size and
    // name, contentKey follows its bytes by digest and size. A renamed copy in the same folder
    // changes the first and keeps the second. Both include space and folder, so the same file sent
    // elsewhere matches neither.
    state.sourceKey = hashedKey({spaceId, folder, toString(identity.kind), identity.locator, size, facts.name});
    state.contentKey = hashedKey({spaceId, folder, digest, size});
    state.phase = CorvelUploadPhase::creating;
    state.uploadKey = randomHexKey(16);
    state.spaceId = spaceId;
    state.parentId = folderId;
    state.sourceKind = identity.kind;
    state.sourceLocator = identity.locator;
    state.bookmarkBase64 = identity.bookmarkBase64;
    state.name = facts.name;
    state.size = facts.size;
    state.mime = mimeTypeForFileExtension(run->file);
    state.browserMtime = facts.mtimeMs;
    state.captureTime = archiveCaptureTimeMillis(run->file);
    state.captureTimezone = QTimeZone::systemTimeZoneId().toStdString();
    state.wholeSha256 = digest;
    state.accountId = accountId;
    state.createdAtMs = state.updatedAtMs = currentTimeMillis();
    // The record is stored before the create so that its key outlives a lost answer. The disk
    // flush runs alongside the requests and is awaited in finalizeAndVerify.
    saveRecordFlushingLater(*run, state);

    // If this throws, the record stays at creating without an upload id, which is the case
    // resumeExistingUpload settles by sending the key again.
    UploadCreateResponse response = co_await createUpload(run, state);
    co_return co_await continueUpload(run, state, response);
}

// Must run before a chunk size from the service is used: zero would divide by zero when the resume
// index is computed, and the upper bound limits how much of the file one chunk holds in memory.
void checkChunkSize(std::int64_t chunkSize)
{
    if (chunkSize < 1 || chunkSize > kCorvelMaxChunkSize)
        throw CorvelShareError::invalidResponse("server returned an unreasonable chunk size");
}

namespace {

// Sends the chunks in order from confirmedBytes, staging, sending and recording one at a time,
// then finalizes. With 10 bytes in chunks of 4 and 8 confirmed, it starts at index 2, offset 8,
// and sends the last 2 bytes.
QCoro::Task<CorvelUploadFinalizeOutcome> uploadChunks(Run run, CorvelUploadState state)
{
    if (!state.uploadId)
        throw CorvelShareError::invalidResponse("missing upload_id");
    const QByteArray token = run->client.requireCsrfToken();
    const std::int64_t count = chunkCountOf(state.size, state.chunkSize);
    // Exact, because continueUpload has set confirmedBytes to a whole number of chunks.
    std::int64_t i = state.confirmedBytes / state.chunkSize;
    const std::int64_t size = state.size;

    // The loop is skipped when everything is confirmed, except for an empty file: with size 0 and
    // index 0 it runs once and sends one chunk of length 0, after which 0 >= 0 ends it.
    if (!(state.confirmedBytes >= size && !(size == 0 && i == 0))) {
        for (;;) {
            if (run->cancel.isCancelled())
                throwCancelled();
            const std::int64_t o = state.confirmedBytes;
            const std::int64_t len = size > 0 ? std::min(size - o, state.chunkSize) : 0;
            const QString position = QString::number(i + 1) + '/' + QString::number(count);
            run->report(QStringLiteral("Hashing ") + position + QStringLiteral("\u2026"), uploadProgressFraction(o, size));
            StagedUploadChunk staged = co_await stageRunChunk(run, o, len, state.wholeSha256);
            run->report(QStringLiteral("Uploading ") + position + QStringLiteral("\u2026"), uploadProgressFraction(o, size));
            std::exception_ptr failure;
            try {
                co_await putChunk(run, chunkURL(run->client, *state.uploadId, i), staged.bytes, staged.sha256, token);
            } catch (...) {
                failure = std::current_exception();
            }
            // The block goes back whether or not the PUT succeeded. Exchanging it for an empty
            // array drops this reference, as the pool hands a block out again only when nothing
            // else shares it.
            sourceBlocks().give(std::exchange(staged.bytes, {}));
            if (failure) {
                state.updatedAtMs = currentTimeMillis();
                // confirmedBytes still stands at this chunk's start, so a later run does not count
                // the failed chunk as sent. For a first chunk, this is also the save that brings
                // the upload id into the stored record.
                touchRecord(run, state);
                removeStagedChunk(staged.fileURL); // before any recovery starts
                if (isCancellationError(failure))
                    throwCancelled();
                const RequestFailureInfo info = classifyRequestFailure(failure);
                // Only an upload the service no longer has is recovered within this call; other
                // failures go to the caller with the record kept.
                if (isUploadGone(info.status, info.uploadErrorCode))
                    co_return co_await recoverUpload(run, state);
                std::rethrow_exception(failure);
            }
            state.confirmedBytes = o + len;
            state.updatedAtMs = currentTimeMillis();
            // A chunk before the last is saved as progress. After the last one the finalize follows at
            // once and its outcome is saved: a record left at the earlier progress is settled by the
            // service (the upload's status, or its key) as well, so no flushed save is spent here.
            try {
                if (state.confirmedBytes >= size) {
                    state.phase = CorvelUploadPhase::finalizing;
                    requireRecordsKept(*run);
                } else {
                    saveRecord(*run, state);
                }
            } catch (...) {
                removeStagedChunk(staged.fileURL);
                throw;
            }
            if (size > 0)
                run->report(QStringLiteral("Uploaded ") + position, uploadProgressFraction(state.confirmedBytes, size));
            removeStagedChunk(staged.fileURL);
            ++i;
            if (state.confirmedBytes >= size)
                break;
        }
    }
    run->report(QString::fromUtf8(kCommitting), 0.95);
    // After the loop both values are already set, so this save happens only when the loop was
    // skipped because all bytes were confirmed before.
    if (state.phase != CorvelUploadPhase::finalizing || state.confirmedBytes != size) {
        state.phase = CorvelUploadPhase::finalizing;
        state.confirmedBytes = size;
        state.updatedAtMs = currentTimeMillis();
        saveRecord(*run, state);
    }
    co_return co_await finalizeAndVerify(run, state);
}

} // namespace

QCoro::Task<CorvelUploadFinalizeOutcome> continueUpload(Run run, CorvelUploadState state, UploadCreateResponse response)
{
    if (response.status == std::optional<std::string>("committed"))
        co_return co_await confirmCommittedUpload(run, state, response.itemID, response.sha256);
    if (!response.uploadID || response.uploadID->empty())
        throw CorvelShareError::invalidResponse("server did not return upload_id");
    checkChunkSize(response.chunkSize);
    std::int64_t resumeIndex = 0;
    // Progress counts only for the same upload cut into the same chunk size, and is rounded down
    // to whole chunks. With size 10, chunks of 4 and 10 confirmed, the index is 2 and
    // confirmedBytes becomes 8, so the short last chunk is sent again. A new record has no upload
    // id and starts at 0.
    if (state.uploadId == response.uploadID && state.chunkSize == response.chunkSize && state.confirmedBytes > 0)
        resumeIndex = state.confirmedBytes / response.chunkSize;
    state.phase = CorvelUploadPhase::uploading;
    state.uploadId = response.uploadID;
    state.chunkSize = response.chunkSize;
    state.confirmedBytes = resumeIndex * response.chunkSize;
    state.updatedAtMs = currentTimeMillis();
    // Not saved yet: the saved record holds the upload key, with which the service answers with this
    // same upload (or its commit) again. The first save after a chunk, or after a failure, adds the id.
    requireRecordsKept(*run);
    co_return co_await uploadChunks(run, state);
}

// Clears away an earlier upload and starts over with the file as it is now. The stale key is sent
// again just to learn which upload it belongs to; when that fails, the replacement goes on without
// an abort.
QCoro::Task<CorvelUploadFinalizeOutcome> replaceStaleUpload(Run run, CorvelUploadState stale, std::string spaceId,
                                                            std::optional<std::string> folderId, CorvelUploadSource source)
{
    const std::optional<UploadCreateResponse> response = co_await createUploadUnlessFailed(run, stale);
    // A committed upload is left alone, since it has already become an item.
    if (response && response->status != std::optional<std::string>("committed") && response->uploadID) {
        CorvelShareUploader uploader(run->client, {run->store, run->staging});
        co_await uploader.abortUpload(*response->uploadID);
    }
    run->store->remove(stale.stateId);
    // The stale record's digest is not reused: the file is hashed again, and only the account
    // carries over from the old record.
    const std::string digest = co_await wholeFileSHA256(run->file, run->cancel);
    const FileFacts facts = fileFacts(run->file);
    co_return co_await startFreshUpload(run, spaceId, folderId, source, digest, facts.size, stale.accountId);
}

} // namespace quillfern::upload_roads
