#pragma once
// Resumable, idempotent chunked uploads to Corvel Share. Every upload is a persisted record (its
// idempotency key, the server's upload id, the bytes the server confirmed), so an upload that was
// interrupted, also by a crash, resumes from what the server holds and never creates a second item.
// Runs on the GUI thread; hashing and chunk staging run on the thread pool.
#include "quillfern/platform/cancellation.h"
#include "quillfern/share/client.h"
#include "quillfern/share/upload_reconcile.h"
#include "quillfern/share/upload_state.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillfern {

// Where the file came from.
struct CorvelUploadSource {
    CorvelUploadSourceKind kind = CorvelUploadSourceKind::fileURL;
    std::string localIdentifier; // photoAsset only

    static CorvelUploadSource photoAsset(std::string localIdentifier)
    {
        return {CorvelUploadSourceKind::photoAsset, std::move(localIdentifier)};
    }
    static CorvelUploadSource securityScoped() { return {CorvelUploadSourceKind::securityScoped, {}}; }
    static CorvelUploadSource fileURL() { return {CorvelUploadSourceKind::fileURL, {}}; }
};

// Called on the GUI thread with a text and a fraction from 0 to 1.
using CorvelUploadProgress = std::function<void(const QString& text, double fraction)>;

enum class CommittedItemStatus { present, missing, unauthorized, undetermined };

struct CorvelUploadSourceIdentity {
    CorvelUploadSourceKind kind = CorvelUploadSourceKind::fileURL;
    std::string locator;
    std::optional<std::string> bookmarkBase64;
};
CorvelUploadSourceIdentity uploadSourceIdentity(const std::filesystem::path& file, const CorvelUploadSource& source);

// Media type by the lower-cased extension ("application/octet-stream" for any other).
std::string mimeTypeForFileExtension(const std::filesystem::path& file);
// An archive's capture time in ms since 1970, when the file is a valid archive that has one.
std::optional<std::int64_t> archiveCaptureTimeMillis(const std::filesystem::path& file);

class CorvelShareUploader {
public:
    struct Options {
        // Null: the client's store (its records are removed when the client signs out).
        std::shared_ptr<CorvelUploadStateStore> store;
        // Empty: "QuillfernUploadChunks" in the private per-user temporary folder.
        std::filesystem::path stagingDirectory;
        // A source committed to the same place before is recognised: while its item is still on the
        // server, that item is the result and nothing is uploaded again (a batch run again after a
        // crash stores no second copy). Off: such a source is uploaded as a new item.
        bool recognizeCommitted = false;
    };

    explicit CorvelShareUploader(CorvelShareClient client);
    CorvelShareUploader(CorvelShareClient client, Options options);

    // Uploads `file` into the space (and folder). The caller holds the upload lock of the destination
    // and source. Throws CorvelShareError, the cancellation error, file errors and the SHA-256
    // helpers' errors.
    QCoro::Task<CorvelUploadFinalizeOutcome> uploadFile(std::filesystem::path file, std::string spaceId,
                                                        std::optional<std::string> folderId, CorvelUploadSource source,
                                                        CorvelUploadProgress progress = {},
                                                        platform::CancellationToken cancel = {});

    // Starts the first read of `file` (the next source of a batch) on another thread, so that its
    // upload, when it starts soon on this uploader or a copy, finds the file read and hashed. The read
    // is used only when the file is still the one that was read (same size, times and identity), and
    // only for a file that fits one chunk; the latest two are kept.
    void prepare(std::filesystem::path file);
    struct Prepared; // what prepare() started (private to the upload engine)

    CorvelUploadStateStore& store() const { return *store_; }
    const std::filesystem::path& stagingDirectory() const { return staging_; }

    // The single requests, for callers that settle an upload by hand.
    QCoro::Task<CorvelUploadStatusResult> fetchUploadStatus(std::string uploadId);
    // Whether a committed item is still on the server; `cancel` ends the look-up at once (as the
    // cancellation error).
    QCoro::Task<CommittedItemStatus> checkCommittedItem(std::string itemId, platform::CancellationToken cancel = {});
    QCoro::Task<void> abortUpload(std::string uploadId);

private:
    CorvelShareClient client_;
    std::shared_ptr<CorvelUploadStateStore> store_;
    std::filesystem::path staging_;
    bool recognizeCommitted_ = false;
    std::shared_ptr<Prepared> prepared_; // shared by the uploader's copies
};

} // namespace quillfern
