// The upload roads: entry, creation, continuation, chunks, commit, status and recovery.
#include "quillfern/share/uploads.h"

#include "quillfern/archive/error.h"
#include "quillfern/archive/reader.h"
#include "quillfern/archive/sha256.h"
#include "quillfern/platform/background.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/share/random_key.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/transfer_lane.h"
#include "quillfern/share/upload_locks.h"
#include "quillfern/share/upload_resume.h"

#include <QTimeZone>

#include <cerrno>
#include <deque>
#include <ctime>
#include <cstring>
#include <map>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillfern {

namespace fs = std::filesystem;
using platform::CancellationToken;

namespace {

const char* const kPendingText = "The server has not confirmed this upload yet. Retry later; it will not create a second item.";
const char* const kIdentityPendingText =
    "The upload identity is not confirmed yet. Retry later; the original upload key will be reused.";
const char* const kSameKeyConflict = "same upload key resolved to a different object";
const char* const kUnconfirmedText = "The server could not confirm the previous result. Retry later.";
const char* const kCommitting = "Committing immutable original\u2026";
// Attempts of a request that is retried when its failure may pass (the create, a chunk, a look-up).
constexpr int kRequestAttempts = 5;
constexpr std::size_t kStageReadSize = 1048576;
// Reads that only pass through memory (hashing, comparing) use pieces small enough for the heap.
constexpr std::size_t kPassingReadSize = 128 * 1024;

// Blocks that hold a source's bytes (a whole small file, a chunk), used again from upload to upload.
// The application keeps blocks of 256 KiB and more out of its heap: each fresh one is mapped from the
// system and every page of it faulted in anew, about as long as the rest of the work on a small file.
// A block comes back when its upload is done with it; copies of it may still be on their way out
// (a request's last steps), so it is handed out again only once nothing else shares it.
class ReusedBlocks {
public:
    // `size` bytes, their content undefined.
    QByteArray take(qsizetype size)
    {
        {
            std::lock_guard lock(mutex_);
            auto best = free_.end();
            for (auto it = free_.begin(); it != free_.end(); ++it)
                if (it->isDetached() && it->capacity() >= size && (best == free_.end() || it->capacity() < best->capacity()))
                    best = it;
            if (best != free_.end()) {
                QByteArray block = std::move(*best);
                free_.erase(best);
                block.resize(size);
                return block;
            }
        }
        return QByteArray(size, Qt::Uninitialized);
    }

    void give(QByteArray block)
    {
        if (block.isNull() || block.capacity() > qsizetype(kCorvelMaxChunkSize))
            return;
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(block));
        qsizetype kept = 0;
        for (const QByteArray& b : free_)
            kept += b.capacity();
        while (free_.size() > kKept || kept > kKeptBytes) {
            kept -= free_.front().capacity();
            free_.erase(free_.begin());
        }
    }

private:
    // A batch uses a few at a time: the chunk being sent, the next file read ahead, and those on
    // their way back.
    static constexpr std::size_t kKept = 4;
    static constexpr qsizetype kKeptBytes = 32 * 1024 * 1024;
    std::mutex mutex_;
    std::vector<QByteArray> free_;
};

ReusedBlocks& sourceBlocks()
{
    static ReusedBlocks blocks;
    return blocks;
}

// What tells one state of a file from another: its identity, size and change times.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileVersion&) const = default;
};

FileVersion versionOf(const struct stat& st)
{
    return {st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

std::optional<FileVersion> currentVersion(const fs::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return std::nullopt;
    return versionOf(st);
}

struct FirstPass {
    std::string sha256;
    std::optional<QByteArray> bytes; // the whole file, when it fits the largest chunk
    std::optional<FileVersion> version; // with the bytes: the file's version, the same before and after the read
};

// What one call of uploadFile carries through its roads.
struct UploadRun {
    explicit UploadRun(CorvelShareClient c) : client(std::move(c)) {}

    CorvelShareClient client;
    std::shared_ptr<CorvelUploadStateStore> store;
    std::uint64_t storeEpoch = 0; // the store's epoch when the upload began
    fs::path staging;
    fs::path file;
    CorvelUploadProgress progress;
    CancellationToken cancel;
    bool recognizeCommitted = false;
    // The source's bytes as the first pass read and hashed them, when the whole file fits the largest
    // chunk a service may ask for; a first chunk that is the whole file is staged from them.
    std::optional<QByteArray> firstRead;
    std::string firstReadSha256;
    // The bytes of a whole-file chunk staged from the first read, and their SHA-256: the check before
    // the finalize compares the source with them instead of hashing it again.
    QByteArray sentWhole;
    std::string sentWholeSha256;
    // The first pass the uploader started ahead for this file, if any.
    QFuture<std::optional<FirstPass>> ahead;
    // The flush of a record saved without one, still to be awaited before the finalize is sent.
    QFuture<std::error_code> recordFlush;
    // Recovery is bounded per call: one restart under a new key, one recovery after finalize.
    int restartsLeft = 1;
    int finalizeRecoveriesLeft = 1;
    // This upload replaces earlier committed records of the same content in the same place (their item
    // is gone or refused): they are removed once this one commits, not before, so that an upload
    // interrupted on the way leaves the earlier record for the next run.
    bool replacesCommitted = false;

    void report(const QString& text, double fraction) const
    {
        if (progress)
            progress(text, fraction);
    }
};
using Run = std::shared_ptr<UploadRun>;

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

// Removes the committed records that the run's upload replaces, now that `committed` is saved.
void forgetReplacedRecords(const UploadRun& run, const CorvelUploadState& committed)
{
    if (!run.replacesCommitted)
        return;
    for (const CorvelUploadState& other : run.store->loadAll())
        if (other.stateId != committed.stateId && other.phase == CorvelUploadPhase::committed
            && other.accountId == committed.accountId && other.contentKey == committed.contentKey)
            run.store->remove(other.stateId);
}

// Saves a record that has just become committed, then forgets the records it replaces.
void saveCommittedRecord(const UploadRun& run, const CorvelUploadState& committed)
{
    saveRecord(run, committed);
    forgetReplacedRecords(run, committed);
}

// The live record of one reconcile, shared by its chunk steps and its commit.
struct CurrentBox {
    std::mutex lock;
    CorvelUploadState state;
    CorvelUploadState get()
    {
        std::lock_guard g(lock);
        return state;
    }
    void set(const CorvelUploadState& s)
    {
        std::lock_guard g(lock);
        state = s;
    }
};
using Box = std::shared_ptr<CurrentBox>;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A service id as one escaped path segment (never "", "." or ".."), without a leading "/".
QString idSegment(const std::string& id)
{
    QString segment = CorvelShareClient::pathSegment(id);
    if (segment.startsWith(u'/'))
        segment.remove(0, 1);
    return segment;
}

void touch(const Run& run, CorvelUploadState state)
{
    state.updatedAtMs = currentTimeMillis();
    try {
        saveRecord(*run, state);
    } catch (...) {
    }
}

bool isCancellationError(const std::exception_ptr& e) { return isCancellation(e); }

struct FileFacts {
    std::int64_t size = 0;
    std::string name;
    std::optional<std::int64_t> mtimeMs;
};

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

QCoro::Task<std::string> wholeFileSHA256(fs::path file, CancellationToken cancel)
{
    // The job is a named object: GCC 12 destroys an aggregate or closure temporary passed to a
    // coroutine inside a co_await expression twice.
    auto job = [file, cancel] {
        const std::uint64_t length = regularFileSize(file);
        return fileRangeSHA256Hex(file, 0, length, std::int64_t(kSha256ChunkSize), cancel);
    };
    std::string digest = co_await platform::runInBackground(std::move(job));
    co_return digest;
}

// The source's SHA-256 before the upload starts. A file that fits one chunk of the largest size is
// read into memory for it, so that its staging needs no second pass over the source.
FirstPass firstPassNow(const fs::path& file, const CancellationToken& cancel)
{
    const std::uint64_t length = regularFileSize(file);
    FirstPass pass;
    if (length > std::uint64_t(kCorvelMaxChunkSize)) {
        pass.sha256 = fileRangeSHA256Hex(file, 0, length, std::int64_t(kSha256ChunkSize), cancel);
        return pass;
    }
    // Read as fileRangeSHA256Hex reads, with its errors, into memory.
    std::error_code ec;
    platform::UniqueFd in = platform::openForReading(file, ec);
    if (!in)
        throw fs::filesystem_error("Cannot open the file for reading", file, ec);
    // The version read is known only when the file did not change during the read and was last changed
    // well before it: file times tick coarsely, so a write just before the read could be followed by
    // another that leaves the times as they were.
    struct timespec started {};
    ::clock_gettime(CLOCK_REALTIME, &started);
    struct stat before {};
    const bool versioned = ::fstat(in.get(), &before) == 0 && before.st_size == off_t(length)
                           && before.st_ctim.tv_sec + 1 < started.tv_sec;
    QByteArray bytes = sourceBlocks().take(qsizetype(length));
    Sha256Hasher hasher;
    for (std::uint64_t done = 0; done < length;) {
        if (cancel.isCancelled())
            throw QuillfernError::operationCancelled();
        const std::size_t want = std::size_t(std::min<std::uint64_t>(length - done, kStageReadSize));
        const std::size_t got = platform::preadFully(in.get(), bytes.data() + done, want, done, ec);
        if (ec)
            throw fs::filesystem_error("Cannot read the file", file, ec);
        if (got == 0)
            throw QuillfernError::resourceLengthMismatch("The file ended with " + std::to_string(length - done)
                                                         + " bytes left to hash.");
        hasher.update(bytes.constData() + done, got);
        done += got;
    }
    pass.sha256 = sha256Hex(hasher.finalize());
    pass.bytes = std::move(bytes);
    if (struct stat after {}; versioned && ::fstat(in.get(), &after) == 0 && versionOf(after) == versionOf(before))
        pass.version = versionOf(after);
    return pass;
}

} // namespace

// First passes started ahead of the uploads of their files (see prepare()): the latest two, so that a
// batch can prepare its next file while the upload of the current one has not yet taken its own.
struct CorvelShareUploader::Prepared {
    std::deque<std::pair<fs::path, QFuture<std::optional<FirstPass>>>> passes;
};

namespace {

// The first pass of the run's file: the one prepared for it when that read the file as it still is,
// else a new one.
QCoro::Task<FirstPass> firstPass(fs::path file, CancellationToken cancel, QFuture<std::optional<FirstPass>> ahead)
{
    if (ahead.isValid()) {
        co_await ahead;
        // Taken out of the future, so that its block is no longer shared once the upload is done with it.
        std::optional<FirstPass> pass = ahead.takeResult();
        if (pass && pass->version && currentVersion(file) == pass->version)
            co_return std::move(*pass);
        if (pass && pass->bytes)
            sourceBlocks().give(std::move(*pass->bytes));
    }
    auto job = [file, cancel] { return firstPassNow(file, cancel); };
    FirstPass pass = co_await platform::runInBackground(std::move(job));
    co_return pass;
}

// ---------------------------------------------------------------------------------------------
// Chunk blocks

// A chunk copied out of the source while it was hashed. The PUT sends `bytes`, which are the staged
// file's content as it was written: Qt reads an upload body from a file in 16 KiB pieces on the thread
// that sent the request, which would put dozens of file reads per MiB on the window's thread.
struct StagedUploadChunk {
    fs::path fileURL;
    std::string sha256;
    QByteArray bytes;
};

void removeStagedChunk(const fs::path& staged)
{
    std::error_code ec;
    fs::remove(staged, ec);
}

// Staged chunks carry the staging process's id ("qf-chunk-p<pid>-<UUID>"), so the chunk of a process
// that was killed mid-upload can be told apart from one another process is still sending.
constexpr std::string_view kStagedChunkPrefix = "qf-chunk-p";

std::string stagedChunkName()
{
    return std::string(kStagedChunkPrefix) + std::to_string(::getpid()) + "-" + uppercaseUUID();
}

// Removes the staged chunks of processes that no longer run.
void removeChunksOfEndedProcesses(const fs::path& stagingDir)
{
    std::error_code ec;
    for (fs::directory_iterator it(stagingDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kStagedChunkPrefix))
            continue;
        const std::size_t dash = name.find('-', kStagedChunkPrefix.size());
        const std::string digits = name.substr(kStagedChunkPrefix.size(), dash - kStagedChunkPrefix.size());
        if (dash == std::string::npos || digits.empty() || digits.size() > 9
            || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::stol(digits));
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) == -1 && errno == ESRCH)
            removeStagedChunk(it->path());
    }
}

[[noreturn]] void throwChangedOrEnded() { throw CorvelShareError::integrity("local file changed or ended during upload"); }

// Reads `length` bytes from `offset` in pieces of at most 1 MiB into a SHA-256, writing them to `out`
// when it is open. With `kept`, the bytes are read into it (sized to `length`) instead of a reused
// buffer. A file that ends early has changed under the upload.
std::string readAndHash(const fs::path& file, std::int64_t offset, std::int64_t length, int out, const fs::path& outPath,
                        QByteArray* kept = nullptr)
{
    std::error_code ec;
    platform::UniqueFd in = platform::openForReading(file, ec);
    if (!in)
        throw fs::filesystem_error("cannot open the file to upload", file, ec);
    Sha256Hasher hasher;
    std::vector<char> buffer;
    if (kept)
        *kept = sourceBlocks().take(qsizetype(length));
    else
        buffer.resize(std::size_t(std::min<std::int64_t>(std::max<std::int64_t>(length, 1), kPassingReadSize)));
    const std::int64_t piece = std::int64_t(kept ? kStageReadSize : kPassingReadSize);
    std::int64_t remaining = length;
    std::uint64_t position = std::uint64_t(offset);
    while (remaining > 0) {
        const std::size_t want = std::size_t(std::min<std::int64_t>(remaining, piece));
        char* const into = kept ? kept->data() + (length - remaining) : buffer.data();
        const std::size_t got = platform::preadFully(in.get(), into, want, position, ec);
        if (ec)
            throw fs::filesystem_error("cannot read the file to upload", file, ec);
        if (got == 0)
            throwChangedOrEnded();
        hasher.update(into, got);
        if (out >= 0 && !platform::writeFully(out, into, got, ec))
            throw fs::filesystem_error("cannot write a staged chunk", outPath, ec);
        remaining -= std::int64_t(got);
        position += got;
    }
    return sha256Hex(hasher.finalize());
}

// Copies `length` bytes from `offset` into a fresh private file while hashing them. The staged file
// is created exclusively with mode 0600 and removed again when staging fails.
StagedUploadChunk stageChunk(const fs::path& stagingDir, const fs::path& file, std::int64_t offset, std::int64_t length)
{
    fs::path staged = stagingDir / stagedChunkName();
    std::error_code ec;
    platform::UniqueFd out = platform::createExclusive(staged, ec, 0600);
    if (!out)
        throw fs::filesystem_error("cannot create a staged chunk", staged, ec);
    try {
        QByteArray bytes;
        std::string digest = readAndHash(file, offset, length, out.get(), staged, &bytes);
        if (std::error_code closeError = out.close())
            throw fs::filesystem_error("cannot write a staged chunk", staged, closeError);
        return {staged, std::move(digest), std::move(bytes)};
    } catch (...) {
        out.reset();
        removeStagedChunk(staged);
        throw;
    }
}

// Stages bytes already read and hashed (the first pass's whole file) without reading the source again.
StagedUploadChunk stageReadBytes(const fs::path& stagingDir, QByteArray bytes, std::string sha256)
{
    fs::path staged = stagingDir / stagedChunkName();
    std::error_code ec;
    platform::UniqueFd out = platform::createExclusive(staged, ec, 0600);
    if (!out)
        throw fs::filesystem_error("cannot create a staged chunk", staged, ec);
    if (!platform::writeFully(out.get(), bytes.constData(), std::size_t(bytes.size()), ec) || (ec = out.close())) {
        out.reset();
        removeStagedChunk(staged);
        throw fs::filesystem_error("cannot write a staged chunk", staged, ec);
    }
    return {staged, std::move(sha256), std::move(bytes)};
}

std::string hashChunkNow(const fs::path& file, std::int64_t offset, std::int64_t length)
{
    return readAndHash(file, offset, length, -1, {});
}

QCoro::Task<std::string> hashChunk(fs::path file, std::int64_t offset, std::int64_t length)
{
    auto job = [file, offset, length] { return hashChunkNow(file, offset, length); };
    std::string digest = co_await platform::runInBackground(std::move(job));
    co_return digest;
}

QCoro::Task<StagedUploadChunk> stageChunkInBackground(fs::path stagingDir, fs::path file, std::int64_t offset, std::int64_t length)
{
    auto job = [stagingDir, file, offset, length] { return stageChunk(stagingDir, file, offset, length); };
    StagedUploadChunk staged = co_await platform::runInBackground(std::move(job));
    co_return staged;
}

// Stages the run's chunk at `offset`: from the first pass's bytes when the chunk is the whole file
// they hold (and they are used once), else from the source.
QCoro::Task<StagedUploadChunk> stageRunChunk(std::shared_ptr<UploadRun> run, std::int64_t offset, std::int64_t length,
                                             std::string wholeSha256)
{
    std::optional<QByteArray> read = std::exchange(run->firstRead, std::nullopt);
    if (read && offset == 0 && length == read->size() && run->firstReadSha256 == wholeSha256) {
        auto job = [staging = run->staging, bytes = std::move(*read), sha256 = std::move(wholeSha256)]() mutable {
            return stageReadBytes(staging, std::move(bytes), std::move(sha256));
        };
        StagedUploadChunk staged = co_await platform::runInBackground(std::move(job));
        run->sentWhole = staged.bytes;
        run->sentWholeSha256 = staged.sha256;
        co_return staged;
    }
    StagedUploadChunk staged = co_await stageChunkInBackground(run->staging, run->file, offset, length);
    co_return staged;
}

// Whether the file holds exactly `bytes` now (no more, no fewer, none other). Any failure to read it
// answers no: the caller then hashes the file, which reports the failure as it always did.
bool fileHoldsExactly(const fs::path& file, const QByteArray& bytes)
{
    std::error_code ec;
    platform::UniqueFd in = platform::openForReading(file, ec);
    if (!in)
        return false;
    std::vector<char> buffer(std::min<std::size_t>(std::max<std::size_t>(std::size_t(bytes.size()), 1), kPassingReadSize));
    std::uint64_t done = 0;
    while (done < std::uint64_t(bytes.size())) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(std::uint64_t(bytes.size()) - done, buffer.size()));
        const std::size_t got = platform::preadFully(in.get(), buffer.data(), want, done, ec);
        if (ec || got != want || std::memcmp(buffer.data(), bytes.constData() + done, got) != 0)
            return false;
        done += got;
    }
    char extra = 0;
    return platform::preadFully(in.get(), &extra, 1, done, ec) == 0 && !ec;
}

// The source's SHA-256 for the check before the finalize. When the run sent the whole file from
// memory with the record's digest, the source still has that digest exactly when it still holds
// those bytes, which is compared without hashing.
QCoro::Task<std::string> sourceSHA256BeforeFinalize(std::shared_ptr<UploadRun> run, CorvelUploadState record)
{
    QByteArray sent = std::exchange(run->sentWhole, {});
    if (!sent.isNull() && qint64(sent.size()) == record.size && run->sentWholeSha256 == record.wholeSha256) {
        auto job = [file = run->file, bytes = &sent] { return fileHoldsExactly(file, *bytes); };
        const bool same = co_await platform::runInBackground(std::move(job));
        sourceBlocks().give(std::move(sent));
        if (same)
            co_return record.wholeSha256;
    }
    std::string digest = co_await wholeFileSHA256(run->file, run->cancel);
    co_return digest;
}

// One PUT of a staged chunk, over the process's transfer lane: the body goes out with the request's
// head. Redirects are never followed: the session cookie and the CSRF token go to the upload address
// and nowhere else.
QCoro::Task<int> putChunkOnce(CorvelShareClient client, QUrl url, QByteArray body, std::string sha256, QByteArray token)
{
    CorvelHeaders headers;
    headers.emplace_back(QByteArray("Content-Type"), QByteArray("application/octet-stream"));
    headers.emplace_back(QByteArray("X-CSRF-Token"), token);
    headers.emplace_back(QByteArray("X-Chunk-SHA256"), QByteArray::fromStdString(sha256));
    CorvelSendOptions options;
    options.followRedirects = false;
    options.lane = &CorvelTransferLane::shared();
    QByteArray method("PUT");
    std::optional<QByteArray> sent(std::move(body));
    platform::CancellationToken uncancelled;
    const CorvelHttpResponse response = co_await client.send(std::move(url), std::move(method), std::move(sent),
                                                             std::move(headers), std::move(options), uncancelled);
    co_return response.status;
}

// Whether a failed attempt may pass when sent again: a status the request core retries, or a transient
// transport failure.
bool isPassingFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CorvelShareError& e) {
        return e.errorCase() == CorvelShareError::Case::badResponse && isRetryableStatus(e.status());
    } catch (...) {
        return isTransientURLError(failure);
    }
}

QCoro::Task<void> putChunk(Run run, QUrl url, QByteArray body, std::string sha256, QByteArray token)
{
    for (int attempt = 1;; ++attempt) {
        if (run->cancel.isCancelled())
            throwCancelled();
        std::exception_ptr failure;
        try {
            const int status = co_await putChunkOnce(run->client, url, body, sha256, token);
            if (status >= 200 && status <= 299)
                co_return;
            if (status == 401)
                throw CorvelShareError::notAuthenticated();
            throw CorvelShareError::badResponse(status, "chunk upload failed");
        } catch (...) {
            failure = std::current_exception();
        }
        if (!isPassingFailure(failure) || attempt >= kRequestAttempts)
            std::rethrow_exception(failure);
        co_await run->client.retryClock()->sleep(retryPause(attempt), run->cancel);
    }
}

QUrl chunkURL(const CorvelShareClient& client, const std::string& uploadId, std::int64_t index)
{
    return client.resolve("/api/uploads/" + idSegment(uploadId) + "/chunks/" + QString::number(index));
}

std::int64_t chunkCountOf(std::int64_t size, std::int64_t chunkSize)
{
    const std::int64_t c = std::max<std::int64_t>(chunkSize, 1);
    return std::max<std::int64_t>(1, size / c + (size % c != 0 ? 1 : 0));
}

double share(std::int64_t bytes, std::int64_t size) { return size > 0 ? double(bytes) / double(size) * 0.92 : 0.02; }

// ---------------------------------------------------------------------------------------------
// The committed item's look-up

// What the look-up of a committed item found. A refusal (403) is told apart from the other answers
// that leave the item's presence open: it is a definite answer, not a passing one.
struct ItemLookUp {
    CommittedItemStatus status = CommittedItemStatus::undetermined;
    bool refused = false;
};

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

// ---------------------------------------------------------------------------------------------
// The roads (forward declarations: they call each other)

QCoro::Task<CorvelUploadFinalizeOutcome> startFreshUpload(Run run, std::string spaceId, std::optional<std::string> folderId,
                                                          CorvelUploadSource source, std::string digest,
                                                          std::optional<std::int64_t> referenceSize, std::string accountId);
QCoro::Task<CorvelUploadFinalizeOutcome> continueUpload(Run run, CorvelUploadState state, UploadCreateResponse response);
QCoro::Task<CorvelUploadFinalizeOutcome> confirmCommittedUpload(Run run, CorvelUploadState state,
                                                                std::optional<std::string> itemId,
                                                                std::optional<std::string> sha256);
QCoro::Task<CorvelUploadFinalizeOutcome> reconcileWithServer(Run run, std::string uploadId, CorvelUploadState state);
QCoro::Task<CorvelUploadFinalizeOutcome> finalizeAndVerify(Run run, CorvelUploadState record);

CorvelUploadSource sourceOf(const CorvelUploadState& state)
{
    switch (state.sourceKind) {
    case CorvelUploadSourceKind::photoAsset: return CorvelUploadSource::photoAsset(state.sourceLocator);
    case CorvelUploadSourceKind::securityScoped: return CorvelUploadSource::securityScoped();
    case CorvelUploadSourceKind::fileURL: return CorvelUploadSource::fileURL();
    }
    return CorvelUploadSource::fileURL();
}

CorvelUploadFinalizeOutcome uploadResultSummary(const Run& run, const CorvelUploadState& state)
{
    if (!state.itemId)
        throw CorvelShareError::invalidResponse("server committed the upload without an item id");
    const std::string digest = state.serverSha256.value_or(state.wholeSha256);
    run->report(QStringLiteral("Stored \u00b7 SHA-256 ") + qs(digest.substr(0, 12)) + QStringLiteral("\u2026"), 1.0);
    return {state.itemId, digest};
}

QCoro::Task<UploadCreateResponse> createUpload(Run run, CorvelUploadState state)
{
    const QByteArray token = run->client.requireCsrfToken();
    CorvelJsonFields fields{
        {"space_id", jsonString(qs(state.spaceId))},
        {"parent_id", state.parentId ? std::optional(jsonString(qs(*state.parentId))) : std::nullopt},
        {"name", jsonString(qs(state.name))},
        {"size", jsonInt(state.size)},
        {"mime", jsonString(qs(state.mime))},
        {"browser_mtime", state.browserMtime ? std::optional(jsonInt(*state.browserMtime)) : std::nullopt},
        {"capture_time", state.captureTime ? std::optional(jsonInt(*state.captureTime)) : std::nullopt},
        {"capture_timezone", state.captureTimezone ? std::optional(jsonString(qs(*state.captureTimezone))) : std::nullopt},
    };
    CorvelHeaders headers;
    headers.emplace_back(QByteArray("Content-Type"), QByteArray("application/json"));
    headers.emplace_back(QByteArray("X-CSRF-Token"), token);
    headers.emplace_back(QByteArray("X-Corvel-Upload-Key"), QByteArray::fromStdString(state.uploadKey));
    CorvelHttpResponse response = co_await run->client.request(run->client.resolve("/api/uploads"), "POST", jsonBody(fields),
                                                               headers, kRequestAttempts, CorvelTransferLane::shared(), run->cancel);
    co_return decodeUploadCreateResponse(std::string_view(response.body.constData(), size_t(response.body.size())));
}

// Ends the upload as pending; the record is kept (touched) and the next attempt reconciles again.
[[noreturn]] void endPending(const Run& run, const CorvelUploadState& state, const char* text)
{
    touch(run, state);
    throw CorvelShareError::uploadPending(text);
}

QCoro::Task<CorvelUploadFinalizeOutcome> restartUpload(Run run, CorvelUploadState state)
{
    if (run->restartsLeft <= 0)
        endPending(run, state, kPendingText);
    --run->restartsLeft;
    run->store->remove(state.stateId);
    const CorvelUploadSource source = sourceOf(state);
    co_return co_await startFreshUpload(run, state.spaceId, state.parentId, source, state.wholeSha256, state.size,
                                        state.accountId);
}

QCoro::Task<CorvelUploadFinalizeOutcome> startFreshUpload(Run run, std::string spaceId, std::optional<std::string> folderId,
                                                          CorvelUploadSource source, std::string digest,
                                                          std::optional<std::int64_t> referenceSize, std::string accountId)
{
    const FileFacts facts = fileFacts(run->file);
    if (facts.size != referenceSize.value_or(0))
        throw CorvelShareError::integrity("local file size changed before upload");
    const CorvelUploadSourceIdentity identity = uploadSourceIdentity(run->file, source);
    const std::string size = std::to_string(facts.size);
    const std::string folder = folderId.value_or("");

    CorvelUploadState state;
    state.stateId = randomHexKey(16);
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
    saveRecordFlushingLater(*run, state);

    UploadCreateResponse response = co_await createUpload(run, state);
    co_return co_await continueUpload(run, state, response);
}

void checkChunkSize(std::int64_t chunkSize)
{
    if (chunkSize < 1 || chunkSize > kCorvelMaxChunkSize)
        throw CorvelShareError::invalidResponse("server returned an unreasonable chunk size");
}

QCoro::Task<CorvelUploadFinalizeOutcome> recoverUpload(Run run, CorvelUploadState state)
{
    co_return co_await reconcileWithServer(run, *state.uploadId, state);
}

QCoro::Task<CorvelUploadFinalizeOutcome> uploadChunks(Run run, CorvelUploadState state)
{
    if (!state.uploadId)
        throw CorvelShareError::invalidResponse("missing upload_id");
    const QByteArray token = run->client.requireCsrfToken();
    const std::int64_t count = chunkCountOf(state.size, state.chunkSize);
    std::int64_t i = state.confirmedBytes / state.chunkSize;
    const std::int64_t size = state.size;

    if (!(state.confirmedBytes >= size && !(size == 0 && i == 0))) {
        for (;;) {
            if (run->cancel.isCancelled())
                throwCancelled();
            const std::int64_t o = state.confirmedBytes;
            const std::int64_t len = size > 0 ? std::min(size - o, state.chunkSize) : 0;
            const QString position = QString::number(i + 1) + '/' + QString::number(count);
            run->report(QStringLiteral("Hashing ") + position + QStringLiteral("\u2026"), share(o, size));
            StagedUploadChunk staged = co_await stageRunChunk(run, o, len, state.wholeSha256);
            run->report(QStringLiteral("Uploading ") + position + QStringLiteral("\u2026"), share(o, size));
            std::exception_ptr failure;
            try {
                co_await putChunk(run, chunkURL(run->client, *state.uploadId, i), staged.bytes, staged.sha256, token);
            } catch (...) {
                failure = std::current_exception();
            }
            sourceBlocks().give(std::exchange(staged.bytes, {}));
            if (failure) {
                state.updatedAtMs = currentTimeMillis();
                touch(run, state);
                removeStagedChunk(staged.fileURL); // before any recovery starts
                if (isCancellationError(failure))
                    throwCancelled();
                const RequestFailureInfo info = classifyRequestFailure(failure);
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
                run->report(QStringLiteral("Uploaded ") + position, share(state.confirmedBytes, size));
            removeStagedChunk(staged.fileURL);
            ++i;
            if (state.confirmedBytes >= size)
                break;
        }
    }
    run->report(QString::fromUtf8(kCommitting), 0.95);
    if (state.phase != CorvelUploadPhase::finalizing || state.confirmedBytes != size) {
        state.phase = CorvelUploadPhase::finalizing;
        state.confirmedBytes = size;
        state.updatedAtMs = currentTimeMillis();
        saveRecord(*run, state);
    }
    co_return co_await finalizeAndVerify(run, state);
}

QCoro::Task<CorvelUploadFinalizeOutcome> continueUpload(Run run, CorvelUploadState state, UploadCreateResponse response)
{
    if (response.status == std::optional<std::string>("committed"))
        co_return co_await confirmCommittedUpload(run, state, response.itemID, response.sha256);
    if (!response.uploadID || response.uploadID->empty())
        throw CorvelShareError::invalidResponse("server did not return upload_id");
    checkChunkSize(response.chunkSize);
    std::int64_t resumeIndex = 0;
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

QCoro::Task<CorvelUploadFinalizeOutcome> confirmCommittedUpload(Run run, CorvelUploadState state,
                                                                std::optional<std::string> itemId,
                                                                std::optional<std::string> sha256)
{
    const CommittedItemStatus presence = (co_await lookUpCommittedItem(run->client, itemId.value_or(""), run->cancel)).status;
    const std::int64_t now = currentTimeMillis();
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
        co_return co_await restartUpload(run, state);
    case CommittedItemStatus::unauthorized:
        throw CorvelShareError::notAuthenticated();
    case CommittedItemStatus::undetermined:
        break;
    }
    endPending(run, state, kUnconfirmedText);
}

QCoro::Task<CorvelUploadFinalizeOutcome> finalizeAndVerify(Run run, CorvelUploadState record)
{
    if (!record.uploadId)
        throw CorvelShareError::invalidResponse("missing upload_id");
    const QByteArray token = run->client.requireCsrfToken();
    const std::string local = co_await sourceSHA256BeforeFinalize(run, record);
    if (local != record.wholeSha256) {
        CorvelShareUploader uploader(run->client, {run->store, run->staging});
        co_await uploader.abortUpload(*record.uploadId);
        run->store->remove(record.stateId);
        throw CorvelShareError::integrity("local file changed before finalize");
    }
    if (run->recordFlush.isValid()) {
        QFuture<std::error_code> flush = std::exchange(run->recordFlush, {});
        co_await flush;
        if (const std::error_code ec = flush.result()) {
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
        CorvelUploadState copy = record;
        copy.phase = CorvelUploadPhase::finalizing;
        copy.updatedAtMs = currentTimeMillis();
        // A refused session ends the upload whatever the recovery budget: the session is gone.
        if (classifyRequestFailure(failure).status == 401) {
            touch(run, copy);
            throw CorvelShareError::notAuthenticated();
        }
        // After the finalize request: at most one recovery per call, then the upload stays pending.
        if (run->finalizeRecoveriesLeft <= 0)
            endPending(run, copy, kPendingText);
        --run->finalizeRecoveriesLeft;
        co_return co_await reconcileWithServer(run, *copy.uploadId, copy);
    }
    // An answer refused here leaves the record at finalizing: the finalize was sent.
    UploadFinalizeResponse reply;
    try {
        reply = decodeUploadFinalizeResponse(std::string_view(response.body.constData(), size_t(response.body.size())));
    } catch (...) {
        touch(run, record);
        throw;
    }
    if (reply.sha256 != local || reply.sha256 != record.wholeSha256) {
        touch(run, record);
        throw CorvelShareError::integrity("local SHA-256 " + local + " != stored " + reply.sha256);
    }
    record.phase = CorvelUploadPhase::committed;
    record.itemId = reply.itemId;
    record.serverSha256 = reply.sha256;
    record.updatedAtMs = currentTimeMillis();
    saveCommittedRecord(*run, record);
    co_return uploadResultSummary(run, record);
}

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

QCoro::Task<void> uploadChunkAtIndex(Run run, Box box, std::string uploadId, std::int64_t i, std::int64_t o,
                                     std::int64_t len, bool needsUpload)
{
    CorvelUploadState copy = box->get();
    if (!needsUpload) {
        copy.confirmedBytes = o + len;
        copy.updatedAtMs = currentTimeMillis();
        box->set(copy);
        saveRecord(*run, box->get());
        co_return;
    }
    const std::int64_t n = chunkCountOf(copy.size, copy.chunkSize);
    const QString position = QString::number(i + 1) + '/' + QString::number(n);
    run->report(QStringLiteral("Uploading ") + position + QStringLiteral("\u2026"), share(o, copy.size));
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
        if (isCancellationError(failure))
            throwCancelled();
        if (classifyRequestFailure(failure).status == 401)
            throw CorvelShareError::notAuthenticated();
        std::rethrow_exception(failure);
    }
    if (copy.size > 0)
        run->report(QStringLiteral("Uploaded ") + position, share(o + len, copy.size));
}

QCoro::Task<CorvelUploadFinalizeOutcome> reconcileWithServer(Run run, std::string uploadId, CorvelUploadState state)
{
    auto box = std::make_shared<CurrentBox>();
    box->set(state);
    CorvelShareUploader uploader(run->client, {run->store, run->staging});
    const CorvelUploadStatusResult result = co_await uploader.fetchUploadStatus(uploadId);
    const CorvelUploadReconcileAction action = reconcileUpload(state, result);
    using Kind = CorvelUploadReconcileAction::Kind;
    const auto* status = std::get_if<CorvelUploadServerStatus>(&result);
    switch (action.kind) {
    case Kind::uploadMissingChunks:
    case Kind::finalize:
        if (action.kind == Kind::uploadMissingChunks || status->status == "open") {
            const fs::path file = run->file;
            // Named step objects (see wholeFileSHA256 on temporaries in co_await calls).
            CorvelHashChunkStep hashStep = [file](std::int64_t o, std::int64_t len) { return hashChunk(file, o, len); };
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
    case Kind::hashConflict:
        run->store->remove(state.stateId);
        throw CorvelShareError::integrity(kSameKeyConflict);
    case Kind::failAuth:
        throw CorvelShareError::notAuthenticated();
    }
    endPending(run, state, kPendingText);
}

// ---------------------------------------------------------------------------------------------
// The entry

QCoro::Task<CorvelUploadFinalizeOutcome> resumeExistingUpload(Run run, CorvelUploadState state)
{
    run->report(QStringLiteral("Checking ") + qs(state.name) + QStringLiteral(" on the server\u2026"), 0.04);
    if (state.uploadId)
        co_return co_await reconcileWithServer(run, *state.uploadId, state);
    // The earlier create was never confirmed: send the same key again.
    std::exception_ptr failure;
    UploadCreateResponse response;
    try {
        response = co_await createUpload(run, state);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellationError(failure))
            throwCancelled();
        endPending(run, state, kIdentityPendingText);
    }
    if (response.status == std::optional<std::string>("committed"))
        co_return co_await confirmCommittedUpload(run, state, response.itemID, response.sha256);
    if (response.uploadID && !response.uploadID->empty()) {
        // The record takes over the upload the lost create made, so the chunk steps and the commit
        // work on it; it is saved before anything is sent.
        checkChunkSize(response.chunkSize);
        state.uploadId = response.uploadID;
        state.chunkSize = response.chunkSize;
        state.confirmedBytes = 0;
        state.phase = CorvelUploadPhase::uploading;
        state.updatedAtMs = currentTimeMillis();
        saveRecord(*run, state);
        co_return co_await reconcileWithServer(run, *response.uploadID, state);
    }
    endPending(run, state, kIdentityPendingText);
}

QCoro::Task<CorvelUploadFinalizeOutcome> replaceStaleUpload(Run run, CorvelUploadState stale, std::string spaceId,
                                                            std::optional<std::string> folderId, CorvelUploadSource source)
{
    std::optional<UploadCreateResponse> response;
    std::exception_ptr failure;
    try {
        response = co_await createUpload(run, stale);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && isCancellationError(failure))
        throwCancelled();
    if (response && response->status != std::optional<std::string>("committed") && response->uploadID) {
        CorvelShareUploader uploader(run->client, {run->store, run->staging});
        co_await uploader.abortUpload(*response->uploadID);
    }
    run->store->remove(stale.stateId);
    const std::string digest = co_await wholeFileSHA256(run->file, run->cancel);
    const FileFacts facts = fileFacts(run->file);
    co_return co_await startFreshUpload(run, spaceId, folderId, source, digest, facts.size, stale.accountId);
}

QCoro::Task<CorvelUploadFinalizeOutcome> recoverUnreadableSource(Run run, CorvelUploadState state, std::string desc)
{
    const std::string gone = "The original file is no longer readable (" + desc + ").";
    const std::string kept = gone + " The in-progress upload was kept and was not deleted.";
    if (state.phase == CorvelUploadPhase::committed) {
        run->store->remove(state.stateId);
        throw CorvelShareError::sourceUnavailable(gone);
    }
    std::exception_ptr failure;
    UploadCreateResponse response;
    try {
        response = co_await createUpload(run, state);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellationError(failure))
            throwCancelled();
        touch(run, state);
        throw CorvelShareError::sourceUnavailable(kept);
    }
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
    touch(run, state);
    throw CorvelShareError::sourceUnavailable(kept);
}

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
        touch(run, state);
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
    run->report(QStringLiteral("Preparing ") + qs(facts.name) + QStringLiteral("\u2026"), 0.005);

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

QCoro::Task<CommittedItemStatus> CorvelShareUploader::checkCommittedItem(std::string itemId, CancellationToken cancel)
{
    const ItemLookUp found = co_await lookUpCommittedItem(client_, std::move(itemId), std::move(cancel));
    co_return found.status;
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
