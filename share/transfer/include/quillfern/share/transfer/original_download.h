#pragma once
// Verified original downloads from Corvel Share. The web host answers a download request with a
// redirect to a short-lived media URL, which is recorded (never followed blindly) and checked; the
// media URL is streamed into a private part file with ranged resume after a dropped connection;
// the part file must then have exactly the announced length and SHA-256 before it is moved, never
// over an existing file, to its final name. A failed download leaves no file behind.
// The download's steps run on the GUI thread. Each transfer attempt (its connection, the answer's
// checks and the part-file writes) runs on a transfer thread and hands its outcome and coalesced
// progress back; a running SHA-256 of the bytes written is kept on a thread beside it; the size
// probe (and a hash of the file itself, when that running digest could not follow it) run on the
// thread pool.
#include "quillfern/platform/cancellation.h"
#include "quillfern/share/client.h"
#include "quillfern/share/share_models.h"
#include "quillfern/share/transfer/transfer_checks.h"

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern {

// Called on the GUI thread with a text and a fraction from 0 to 1.
using CorvelDownloadProgress = std::function<void(const QString& text, double fraction)>;

// Thumbnails are built from originals of at most this many bytes.
inline constexpr std::int64_t kThumbnailOriginalLimit = 32 * 1024 * 1024;

struct CorvelDownloadOptions {
    // The clock retry pauses wait on; null: the steady clock.
    std::shared_ptr<CorvelRetryClock> clock;
    // Where part files and final files go; empty: "Quillfern/ShareDownloads" in the private per-user
    // temporary folder. The folder (and, for the default, "Quillfern") must be private (0700, ours,
    // not a symlink).
    std::filesystem::path downloadDirectory;
    // Refuse an original whose announced length is larger, before a byte of it is written.
    std::optional<std::int64_t> maxBytes;
    // Decrypted bytes the connection may hold before it stops reading the network; the body is
    // written in pieces of up to this size (with the bytes waiting to be hashed, the memory bound
    // of a transfer). 256 KiB: pieces that stay in the processor's cache between decryption and the
    // write; 1 MiB measured no faster here.
    std::int64_t readBufferSize = 256 * 1024;
};

// "Quillfern/ShareDownloads" in the private per-user temporary folder: where verified originals go
// unless the options name another folder (the folder is made when a download needs it).
std::filesystem::path defaultOriginalDownloadDirectory();

// Fetches the original of `item`, checks its length and SHA-256 against what the media host
// announced, and returns the verified file (the caller owns it). Throws CorvelShareError, the
// cancellation error, CorvelTransportError, std::filesystem::filesystem_error,
// platform::PrivateDirectoryError or the SHA-256 helpers' QuillfernError.
QCoro::Task<std::filesystem::path> downloadOriginal(CorvelShareClient client, CorvelShareItem item,
                                                    CorvelDownloadProgress progress = {},
                                                    platform::CancellationToken cancel = {},
                                                    CorvelDownloadOptions options = {});

// The checked media URL of an item, asked for up to `maxAttempts` times while failures may pass.
QCoro::Task<QUrl> mediaRedirectWithRetry(CorvelShareClient client, std::string itemId, int maxAttempts,
                                         platform::CancellationToken cancel = {},
                                         std::shared_ptr<CorvelRetryClock> clock = {});
// One media redirect request.
QCoro::Task<QUrl> mediaRedirect(CorvelShareClient client, std::string itemId, platform::CancellationToken cancel = {});
// Throws invalidResponse("unexpected original download redirect") unless `url` may be used.
void isAllowedOriginalRedirect(const CorvelShareSettings& hosts, const QUrl& url);

// The display name made safe as one file name: split at / : \ ? % * | " < >, at control characters
// (C0, DEL, C1), line and paragraph separators, the bidirectional controls (embeddings, overrides,
// isolates, the marks LRM, RLM and ALM), at what draws as nothing (default-ignorable and format
// characters other than the joiners and variation selectors of emoji, and tag characters outside a
// subdivision flag) and at bytes that are no UTF-8; empty pieces dropped, joined with "-";
// "Original" when nothing is left.
std::string sanitizedDownloadFilename(std::string_view name);
// prefix + "-" + the sanitised name, shortened (keeping its extension, at a UTF-8 character
// boundary) so that it has at most `maxNameBytes` bytes.
std::string finalDownloadFilename(std::string_view prefix, std::string_view displayName, std::size_t maxNameBytes);
// Moves a verified download to its final name (on another file system: copied, flushed, then renamed
// into place there); anything already there (a file, a dangling symlink) is never replaced: that
// fails with std::filesystem::filesystem_error (file_exists).
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Size of the file, 0 when it cannot be read.
std::int64_t fileSizeOrZero(const std::filesystem::path& file);
// Whether a thumbnail may be built from the item's original: a known size from 1 byte to 32 MiB.
// (A negative or absent size never passes.)
bool originalFitsThumbnailLimit(const CorvelShareItem& item);

// ---------------------------------------------------------------------------------------------
// The streamed, ranged transfer of a media URL into an existing part file.

// How one transfer attempt failed.
class CorvelOriginalDownloadError : public std::exception {
public:
    enum class Kind { retry, restart, fail, interrupted };
    static CorvelOriginalDownloadError retry(int status);
    static CorvelOriginalDownloadError restart(std::optional<CorvelOriginalTransfer::Plan> plan);
    static CorvelOriginalDownloadError fail(int status, std::string message);
    static CorvelOriginalDownloadError interrupted(CorvelOriginalTransfer::Plan plan);

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const std::string& message() const { return message_; }
    const std::optional<CorvelOriginalTransfer::Plan>& plan() const { return plan_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    CorvelOriginalDownloadError(Kind kind, int status, std::string message, std::optional<CorvelOriginalTransfer::Plan> plan);
    Kind kind_;
    int status_ = 0;
    std::string message_;
    std::optional<CorvelOriginalTransfer::Plan> plan_;
};

// Fills `partFile` (which exists) from `mediaURL`, resuming with a Range request after a break when
// the server accepts ranges, at most 5 transfers. Returns what the server announced. The session
// cookie and the CSRF token are never sent: the media URL carries its own authorization.
QCoro::Task<CorvelOriginalTransfer::Plan> streamOriginal(CorvelShareSettings hosts, QUrl mediaURL,
                                                         std::filesystem::path partFile,
                                                         CorvelDownloadProgress progress = {},
                                                         platform::CancellationToken cancel = {},
                                                         CorvelDownloadOptions options = {});
// "bytes=<local>-" when a known plan accepts ranges and 0 < local < expected; nothing otherwise.
std::optional<std::string> rangeHeaderValue(std::int64_t localBytes, const std::optional<CorvelOriginalTransfer::Plan>& plan);
// A transient network error, or badResponse with a retryable status.
bool isRetryableTransferFailure(const std::exception_ptr& error);

} // namespace quillfern
