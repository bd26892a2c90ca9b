// The upload entry: the roads an upload takes from what the store holds for its source, the
// uploader's public calls, and the small steps every road shares.
#include "upload_roads.h"

#include "quillfern/archive/reader.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/upload_locks.h"

#include <deque>
#include <map>
#include <sys/stat.h>

namespace quillfern {

namespace upload_roads {

// Saves the record, unless the session was signed out since the upload began: its records are
// gone and must stay gone, so the upload ends as cancelled.
void saveRecord(const UploadRun& run, const CorvelUploadState& state)
{
    if (!run.store->saveUnlessCleared(state, run.storeEpoch))
        throwCancelled();
}

// Saves a new record without waiting for the disk and makes it durable on another thread meanwhile.
// Until the finalize, the record's upload key is what settles a lost step with the service, and no
// request before the finalize can make an item: flushedBeforeFinalize() waits for the flush there.
void saveRecordFlushingLater(UploadRun& run, const CorvelUploadState& state)
{
    if (!run.store->saveUnflushedUnlessCleared(state, run.storeEpoch))
        throwCancelled();
    run.recordFlush = QtConcurrent::run([store = run.store, id = state.stateId] { return store->flushSaved(id); });
}

// Where a step goes on without saving: a sign-out since the upload began still ends it as cancelled.
void requireRecordsKept(const UploadRun& run)
{
    if (run.store->epoch() != run.storeEpoch)
        throwCancelled();
}

// A service id as one escaped path segment (never "", "." or ".."), without a leading "/".
QString idSegment(const std::string& id)
{
    QString segment = CorvelShareClient::pathSegment(id);
    if (segment.startsWith(u'/'))
        segment.remove(0, 1);
    return segment;
}

void touchRecord(const Run& run, CorvelUploadState state)
{
    state.updatedAtMs = currentTimeMillis();
    try {
        saveRecord(*run, state);
    } catch (...) {
    }
}

bool isCancellationError(const std::exception_ptr& e) { return isCancellation(e); }

// The file's attributes (following a final symlink, as a picked file may be one). Anything but a
// regular file is unsupportedFile.
FileFacts fileFacts(const fs::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot read the file's attributes", file, std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode))
        throw CorvelShareError::unsupportedFile();
    FileFacts f;
    f.size = std::int64_t(st.st_size);
    f.name = file.filename().string();
    f.mtimeMs = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return f;
}

} // namespace upload_roads

using namespace upload_roads;

// First passes started ahead of the uploads of their files (see prepare()): the latest two, so that a
// batch can prepare its next file while the upload of the current one has not yet taken its own.
struct CorvelShareUploader::Prepared {
    std::deque<std::pair<fs::path, QFuture<std::optional<FirstPass>>>> passes;
};

namespace {

std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const fs::filesystem_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

QCoro::Task<CorvelUploadFinalizeOutcome> uploadFileRun(Run run, std::string spaceId, std::optional<std::string> folderId,
                                                       CorvelUploadSource source)
{
    run->client.requireCsrfToken();
    const std::string accountId = (co_await run->client.accountID(run->cancel)).toStdString();
    const FileFacts facts = fileFacts(run->file);
    const CorvelUploadSourceIdentity identity = uploadSourceIdentity(run->file, source);
    const std::string size = std::to_string(facts.size);
    const std::string folder = folderId.value_or("");
    const std::string sourceKey = hashedKey({spaceId, folder, toString(identity.kind), identity.locator, size, facts.name});
    run->report(QStringLiteral("Preparing ") + toQString(facts.name) + QStringLiteral("\u2026"), 0.005);

    std::string digest;
    std::exception_ptr hashFailure;
    try {
        QFuture<std::optional<FirstPass>> ahead = std::exchange(run->ahead, {});
        FirstPass pass = co_await firstPass(run->file, run->cancel, std::move(ahead));
        digest = pass.sha256;
        run->firstRead = std::move(pass.bytes);
        run->firstReadSha256 = std::move(pass.sha256);
    } catch (...) {
        hashFailure = std::current_exception();
    }
    if (hashFailure) {
        // A user's cancel is a cancellation, never an unreadable file, and removes no record.
        if (isCancellationError(hashFailure) || run->cancel.isCancelled())
            throwCancelled();
        auto state = run->store->find(sourceKey, accountId);
        if (!state)
            std::rethrow_exception(hashFailure);
        run->replacesCommitted = state->phase != CorvelUploadPhase::committed;
        co_return co_await recoverUnreadableSource(run, *state, describe(hashFailure));
    }

    auto state = run->store->findBySourceOrContentKey(sourceKey, hashedKey({spaceId, folder, digest, size}), accountId);
    if (state && state->size == facts.size && state->wholeSha256 == digest) {
        if (state->phase != CorvelUploadPhase::committed) {
            // It may be the upload that replaces a committed record whose item was gone or refused.
            run->replacesCommitted = true;
            co_return co_await resumeExistingUpload(run, *state);
        }
        if (run->recognizeCommitted && state->itemId)
            co_return co_await recognizeCommittedUpload(run, *state, spaceId, folderId, source, digest);
        run->store->remove(state->stateId);
        state.reset();
    }
    if (state)
        co_return co_await replaceStaleUpload(run, *state, spaceId, folderId, source);
    co_return co_await startFreshUpload(run, spaceId, folderId, source, digest, facts.size, accountId);
}

} // namespace

// ---------------------------------------------------------------------------------------------

CorvelUploadSourceIdentity uploadSourceIdentity(const fs::path& file, const CorvelUploadSource& source)
{
    const std::string path = CorvelUploadLocks::standardizedPath(file).toStdString();
    switch (source.kind) {
    case CorvelUploadSourceKind::photoAsset: return {CorvelUploadSourceKind::photoAsset, source.localIdentifier, std::nullopt};
    case CorvelUploadSourceKind::fileURL: return {CorvelUploadSourceKind::fileURL, path, std::nullopt};
    case CorvelUploadSourceKind::securityScoped:
        // Linux has no bookmark of a picked file: the picked file is identified by its path.
        return {CorvelUploadSourceKind::securityScoped, path, std::nullopt};
    }
    return {CorvelUploadSourceKind::fileURL, path, std::nullopt};
}

std::string mimeTypeForFileExtension(const fs::path& file)
{
    static const std::map<std::string, std::string> table{
        {"kestrum", "application/x-quillfern-kestrum"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
        {"heic", "image/heic"}, {"heif", "image/heif"}, {"png", "image/png"}, {"mov", "video/quicktime"},
        {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"pdf", "application/pdf"}, {"zip", "application/zip"}};
    std::string ext = file.extension().string();
    if (!ext.empty())
        ext = asciiLower(ext.substr(1));
    auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

std::optional<std::int64_t> archiveCaptureTimeMillis(const fs::path& file)
{
    std::string ext = file.extension().string();
    if (asciiLower(ext) != ".kestrum")
        return std::nullopt;
    try {
        KestrumReader reader(file);
        const auto& date = reader.manifest().asset.creationDate;
        if (!date)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
    } catch (...) {
        return std::nullopt;
    }
}

CorvelShareUploader::CorvelShareUploader(CorvelShareClient client) : CorvelShareUploader(std::move(client), Options{}) {}

CorvelShareUploader::CorvelShareUploader(CorvelShareClient client, Options options)
    : client_(std::move(client)), store_(std::move(options.store)), staging_(std::move(options.stagingDirectory)),
      recognizeCommitted_(options.recognizeCommitted), prepared_(std::make_shared<Prepared>())
{
    if (!store_)
        store_ = client_.uploadStateStore();
    if (staging_.empty())
        staging_ = platform::privateTempSubdirectory("QuillfernUploadChunks");
    else
        platform::ensurePrivateDirectory(staging_);
    removeChunksOfEndedProcesses(staging_);
}

QCoro::Task<CorvelUploadFinalizeOutcome> CorvelShareUploader::uploadFile(fs::path file, std::string spaceId,
                                                                         std::optional<std::string> folderId,
                                                                         CorvelUploadSource source,
                                                                         CorvelUploadProgress progress,
                                                                         CancellationToken cancel)
{
    auto run = std::make_shared<UploadRun>(client_);
    run->store = store_;
    run->storeEpoch = store_->epoch();
    run->staging = staging_;
    run->file = std::move(file);
    run->progress = std::move(progress);
    run->cancel = std::move(cancel);
    run->recognizeCommitted = recognizeCommitted_;
    for (auto it = prepared_->passes.begin(); it != prepared_->passes.end(); ++it)
        if (it->first == run->file) {
            run->ahead = std::move(it->second);
            prepared_->passes.erase(it);
            break;
        }
    return uploadFileRun(run, std::move(spaceId), std::move(folderId), std::move(source));
}

void CorvelShareUploader::prepare(fs::path file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kCorvelMaxChunkSize)
        return;
    std::erase_if(prepared_->passes, [&](const auto& entry) { return entry.first == file; });
    if (prepared_->passes.size() >= 2)
        prepared_->passes.pop_front();
    prepared_->passes.emplace_back(file, QtConcurrent::run([file]() -> std::optional<FirstPass> {
        try {
            return firstPassNow(file, {});
        } catch (...) {
            return std::nullopt; // the upload reads the file again and reports what it finds
        }
    }));
}

QCoro::Task<CorvelUploadStatusResult> CorvelShareUploader::fetchUploadStatus(std::string uploadId)
{
    CorvelShareClient client = client_;
    std::exception_ptr failure;
    try {
        // Not cancelled with the caller: the answer settles what the record may do next.
        CorvelHttpResponse response = co_await client.request(
            client.resolve("/api/uploads/" + idSegment(uploadId)), "GET", std::nullopt, {}, 2, {});
        co_return decodeUploadServerStatus(std::string_view(response.body.constData(), size_t(response.body.size())));
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCancellation(failure))
        std::rethrow_exception(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const CorvelShareError& e) {
        if (e.errorCase() == CorvelShareError::Case::notAuthenticated)
            co_return CorvelUploadStatusFetchError::auth;
        if (e.errorCase() == CorvelShareError::Case::badResponse && e.status() == 404)
            co_return CorvelUploadStatusFetchError::notFound;
    } catch (...) {
    }
    co_return CorvelUploadStatusFetchError::transient;
}

QCoro::Task<void> CorvelShareUploader::abortUpload(std::string uploadId)
{
    CorvelShareClient client = client_;
    const std::optional<QString> token = client.csrfToken();
    if (!token)
        co_return;
    CorvelHeaders headers;
    headers.emplace_back(QByteArray("X-CSRF-Token"), token->toUtf8());
    try {
        const QUrl url = client.resolve("/api/uploads/" + idSegment(uploadId));
        co_await client.request(url, "DELETE", std::nullopt, headers, 1, {});
    } catch (...) {
    }
}

} // namespace quillfern
