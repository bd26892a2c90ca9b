#pragma once
// What the upload roads share (the engine's own, not part of the library's interface): the run that
// one call of uploadFile carries through its roads, the steps on its record, the source's bytes and
// chunks, the committed item's look-up, and the roads themselves, which call one another. Each road
// lives in a file of its own: upload_road_fresh.cpp, upload_road_resume.cpp, upload_road_commit.cpp
// and upload_road_recognition.cpp; the entry that chooses among them is in upload_engine.cpp.
#include "quillfern/share/uploads.h"

#include "quillfern/platform/background.h"
#include "quillfern/platform/cancellation.h"
#include "quillfern/share/upload_resume.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillfern::upload_roads {

namespace fs = std::filesystem;
using platform::CancellationToken;

inline const char* const kPendingText = "The server has not confirmed this upload yet. Retry later; it will not create a second item.";
inline const char* const kIdentityPendingText =
    "The upload identity is not confirmed yet. Retry later; the original upload key will be reused.";
inline const char* const kSameKeyConflict = "same upload key resolved to a different object";
inline const char* const kUnconfirmedText = "The server could not confirm the previous result. Retry later.";
inline const char* const kCommitting = "Committing immutable original\u2026";
// Attempts of a request that is retried when its failure may pass (the create, a chunk, a look-up).
inline constexpr int kRequestAttempts = 5;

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

ReusedBlocks& sourceBlocks();

// What tells one state of a file from another: its identity, size and change times.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileVersion&) const = default;
};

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

struct FileFacts {
    std::int64_t size = 0;
    std::string name;
    std::optional<std::int64_t> mtimeMs;
};

// A chunk copied out of the source while it was hashed. The PUT sends `bytes`, which are the staged
// file's content as it was written: Qt reads an upload body from a file in 16 KiB pieces on the thread
// that sent the request, which would put dozens of file reads per MiB on the window's thread.
struct StagedUploadChunk {
    fs::path fileURL;
    std::string sha256;
    QByteArray bytes;
};

// What the look-up of a committed item found. A refusal (403) is told apart from the other answers
// that leave the item's presence open: it is a definite answer, not a passing one.
struct ItemLookUp {
    CommittedItemStatus status = CommittedItemStatus::undetermined;
    bool refused = false;
};

// ---------------------------------------------------------------------------------------------
// Steps every road takes (upload_engine.cpp)

// Saves the record, unless the session was signed out since the upload began: its records are
// gone and must stay gone, so the upload ends as cancelled.
void saveRecord(const UploadRun& run, const CorvelUploadState& state);
// Saves a new record without waiting for the disk and makes it durable on another thread meanwhile.
void saveRecordFlushingLater(UploadRun& run, const CorvelUploadState& state);
// Where a step goes on without saving: a sign-out since the upload began still ends it as cancelled.
void requireRecordsKept(const UploadRun& run);
inline QString toQString(const std::string& s) { return QString::fromStdString(s); }
// A service id as one escaped path segment (never "", "." or ".."), without a leading "/".
QString idSegment(const std::string& id);
// Saves the record with the current time as its last change; a failure to save is let pass (the record
// on disk stays as it was).
void touchRecord(const Run& run, CorvelUploadState state);
bool isCancellationError(const std::exception_ptr& e);
// The file's attributes (following a final symlink, as a picked file may be one). Anything but a
// regular file is unsupportedFile.
FileFacts fileFacts(const fs::path& file);

// ---------------------------------------------------------------------------------------------
// The source's bytes and the chunks (upload_chunks.cpp)

QCoro::Task<std::string> wholeFileSHA256(fs::path file, CancellationToken cancel);
// The source's SHA-256 before the upload starts (read into memory when it fits one chunk).
FirstPass firstPassNow(const fs::path& file, const CancellationToken& cancel);
// The first pass of the run's file: the one prepared for it when that read the file as it still is,
// else a new one.
QCoro::Task<FirstPass> firstPass(fs::path file, CancellationToken cancel, QFuture<std::optional<FirstPass>> ahead);
void removeStagedChunk(const fs::path& staged);
// Removes the staged chunks of processes that no longer run.
void removeChunksOfEndedProcesses(const fs::path& stagingDir);
QCoro::Task<std::string> hashChunk(fs::path file, std::int64_t offset, std::int64_t length);
QCoro::Task<StagedUploadChunk> stageChunkInBackground(fs::path stagingDir, fs::path file, std::int64_t offset, std::int64_t length);
QCoro::Task<StagedUploadChunk> stageRunChunk(std::shared_ptr<UploadRun> run, std::int64_t offset, std::int64_t length,
                                             std::string wholeSha256);
QCoro::Task<std::string> sourceSHA256BeforeFinalize(std::shared_ptr<UploadRun> run, CorvelUploadState record);
// Whether a failed attempt may pass when sent again.
bool isPassingFailure(const std::exception_ptr& failure);
QCoro::Task<void> putChunk(Run run, QUrl url, QByteArray body, std::string sha256, QByteArray token);
QUrl chunkURL(const CorvelShareClient& client, const std::string& uploadId, std::int64_t index);
std::int64_t chunkCountOf(std::int64_t size, std::int64_t chunkSize);
// The progress bar's fraction once `bytes` of the file's `size` are hashed or sent; the last part
// of the bar is the commit's.
inline double uploadProgressFraction(std::int64_t bytes, std::int64_t size)
{
    return size > 0 ? double(bytes) / double(size) * 0.92 : 0.02;
}

// ---------------------------------------------------------------------------------------------
// The roads

// Fresh (upload_road_fresh.cpp)
QCoro::Task<UploadCreateResponse> createUpload(Run run, CorvelUploadState state);
// The create sent again for a record whose earlier create left no answer it can use: nothing when it
// fails, so the caller keeps the record its own way; Cancel is thrown.
QCoro::Task<std::optional<UploadCreateResponse>> createUploadUnlessFailed(Run run, CorvelUploadState state);
QCoro::Task<CorvelUploadFinalizeOutcome> startFreshUpload(Run run, std::string spaceId, std::optional<std::string> folderId,
                                                          CorvelUploadSource source, std::string digest,
                                                          std::optional<std::int64_t> referenceSize, std::string accountId);
QCoro::Task<CorvelUploadFinalizeOutcome> restartUpload(Run run, CorvelUploadState state);
void checkChunkSize(std::int64_t chunkSize);
QCoro::Task<CorvelUploadFinalizeOutcome> continueUpload(Run run, CorvelUploadState state, UploadCreateResponse response);
QCoro::Task<CorvelUploadFinalizeOutcome> replaceStaleUpload(Run run, CorvelUploadState stale, std::string spaceId,
                                                            std::optional<std::string> folderId, CorvelUploadSource source);

// Resume (upload_road_resume.cpp)
QCoro::Task<CorvelUploadFinalizeOutcome> recoverUpload(Run run, CorvelUploadState state);
QCoro::Task<CorvelUploadFinalizeOutcome> reconcileWithServer(Run run, std::string uploadId, CorvelUploadState state);
QCoro::Task<CorvelUploadFinalizeOutcome> resumeExistingUpload(Run run, CorvelUploadState state);

// Commit and recovery (upload_road_commit.cpp)
// Removes the committed records that the run's upload replaces, now that `committed` is saved.
void forgetReplacedRecords(const UploadRun& run, const CorvelUploadState& committed);
// Saves a record that has just become committed, then forgets the records it replaces.
void saveCommittedRecord(const UploadRun& run, const CorvelUploadState& committed);
CorvelUploadFinalizeOutcome uploadResultSummary(const Run& run, const CorvelUploadState& state);
// Ends the upload as pending; the record is kept (touched) and the next attempt reconciles again.
[[noreturn]] void endPending(const Run& run, const CorvelUploadState& state, const char* text);
QCoro::Task<CorvelUploadFinalizeOutcome> confirmCommittedUpload(Run run, CorvelUploadState state,
                                                                std::optional<std::string> itemId,
                                                                std::optional<std::string> sha256);
QCoro::Task<CorvelUploadFinalizeOutcome> finalizeAndVerify(Run run, CorvelUploadState record);
QCoro::Task<CorvelUploadFinalizeOutcome> commitUpload(Run run, Box box);
QCoro::Task<CorvelUploadFinalizeOutcome> recoverUnreadableSource(Run run, CorvelUploadState state, std::string desc);

// Recognition (upload_road_recognition.cpp)
QCoro::Task<ItemLookUp> lookUpCommittedItem(CorvelShareClient client, std::string itemId, CancellationToken cancel);
QCoro::Task<CorvelUploadFinalizeOutcome> recognizeCommittedUpload(Run run, CorvelUploadState state, std::string spaceId,
                                                                  std::optional<std::string> folderId,
                                                                  CorvelUploadSource source, std::string digest);

} // namespace quillfern::upload_roads
