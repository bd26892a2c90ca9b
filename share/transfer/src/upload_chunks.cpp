// What the upload roads do with the source's bytes: the first read and its SHA-256, the staged
// chunks with their hashes, and the PUT of a chunk with its retries.
#include "upload_roads.h"

#include "quillfern/archive/error.h"
#include "quillfern/archive/sha256.h"
#include "quillfern/platform/background.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/transfer_lane.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillfern::upload_roads {

namespace {

constexpr std::size_t kStageReadSize = 1048576;
// Reads that only pass through memory (hashing, comparing) use pieces small enough for the heap.
constexpr std::size_t kPassingReadSize = 128 * 1024;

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

} // namespace

ReusedBlocks& sourceBlocks()
{
    static ReusedBlocks blocks;
    return blocks;
}

QCoro::Task<std::string> wholeFileSHA256(fs::path file, CancellationToken cancel)
{
    // The job is a named object: GCC 12 destroys a capturing lambda or a braced aggregate with a
    // destructor made in a co_await's full-expression twice.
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

} // namespace quillfern::upload_roads
