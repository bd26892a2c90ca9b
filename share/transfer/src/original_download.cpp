// The original download road: media redirect, part file, streamed transfer, verification, final move.
#include "quillfern/share/transfer/original_download.h"

#include "part_file_digest.h"

#include "quillfern/archive/sha256.h"
#include "quillfern/platform/background.h"
#include "quillfern/platform/display_form.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/transfer/redirect_recorder.h"

#include <QUuid>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillfern {

using CorvelOriginalTransfer::Plan;

namespace {

// Characters that end a piece of the name: the ten that no file name on some system can hold, the
// characters that would act or hide in a file manager's view of the name rather than show (those
// the display form of outside text replaces: control characters, line and paragraph separators, the
// bidirectional embeddings, overrides, isolates and marks, and what draws as nothing, such as tag
// characters or a zero-width space), and bytes that are no UTF-8. Letters of every script, and the
// joiners, variation selectors and subdivision flags that emoji are made with, stay.
bool separatesPieces(const platform::ShownCharacter& c)
{
    // A character ends a piece on either count: the display form would replace it, or it is one of
    // these ten. The view is UTF-32, so find compares whole code points, never single bytes.
    static constexpr std::u32string_view kUnfitForFileNames = U"/:\\?%*|\"<>";
    return c.as != platform::DisplayedAs::itself || kUnfitForFileNames.find(c.c) != std::u32string_view::npos;
}

} // namespace

// Cuts the name at every separator and joins the non-empty pieces with one '-', so a run of
// separators shrinks to a single dash and those at either end vanish. "a/:b?" gives "a-b": '/'
// flushes "a", ':' finds an empty piece, '?' flushes "b" and the last flush is empty. A name made
// of separators alone becomes "Original".
std::string sanitizedDownloadFilename(std::string_view name)
{
    std::string out;
    std::string_view piece;
    std::size_t pieceStart = 0;
    auto flush = [&](std::size_t end) {
        piece = name.substr(pieceStart, end - pieceStart);
        if (!piece.empty()) {
            if (!out.empty())
                out += '-';
            out += piece;
        }
    };
    for (std::size_t at = 0; at < name.size();) {
        const platform::ShownCharacter c = platform::shownAt(name, at);
        if (separatesPieces(c)) {
            flush(at);
            // Lengths are in bytes, so a separator of several bytes is skipped whole and none of
            // it leaks into the next piece.
            pieceStart = at + c.length;
        }
        at += c.length;
    }
    // The last piece has no separator behind it to flush it.
    flush(name.size());
    return out.empty() ? std::string("Original") : out;
}

namespace {

// The length of the longest prefix of `text` of at most `limit` bytes that ends on a UTF-8
// character boundary.
std::size_t utf8Prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    std::size_t n = limit;
    // text[n] is the first byte left out; while it is a continuation byte (10xxxxxx), cutting
    // there would split a character. With "aé" (61 C3 A9) and limit 2, text[2] is A9, so n drops
    // to 1, where C3 starts a character, and only "a" is kept. The early return above keeps
    // text[n] in range.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

} // namespace

// The limit counts bytes, not characters, as file systems do. A name that fits is left whole;
// otherwise only the stem gives way, while prefix and extension are kept in full.
std::string finalDownloadFilename(std::string_view prefix, std::string_view displayName, std::size_t maxNameBytes)
{
    const std::string name = sanitizedDownloadFilename(displayName);
    const std::string head = std::string(prefix) + "-";
    if (head.size() + name.size() <= maxNameBytes)
        return head + name;
    // Keep a short extension (".jpg", ".kestrum") and shorten the stem before it.
    std::string_view stem = name;
    std::string_view extension;
    const std::size_t dot = name.rfind('.');
    // The 16 includes the dot, so up to 15 bytes may follow it; a longer tail counts as part of
    // the stem. A dot in first place starts a name, not an extension.
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
        stem = std::string_view(name).substr(0, dot);
        extension = std::string_view(name).substr(dot);
    }
    // With a limit of 255, a 9-byte head and ".jpg", the stem gets 242 bytes. The comparison comes
    // first because these sizes are unsigned and the subtraction would wrap round to a huge
    // number.
    const std::size_t room = maxNameBytes > head.size() + extension.size() ? maxNameBytes - head.size() - extension.size() : 0;
    return head + std::string(stem.substr(0, utf8Prefix(stem, room))) + std::string(extension);
}

void moveWithoutReplacing(const fs::path& from, const fs::path& to)
{
    if (const std::error_code ec = platform::moveFileWithoutReplacing(from, to))
        throw fs::filesystem_error("Cannot move the downloaded original into place", from, to, ec);
}

// A file that cannot be examined counts as empty, so the caller sees a failure as a length
// mismatch instead of an exception.
std::int64_t fileSizeOrZero(const fs::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return 0;
    return std::int64_t(st.st_size);
}

// An unknown size and a size of zero both answer no; a size exactly at the limit still fits.
bool originalFitsThumbnailLimit(const CorvelShareItem& item)
{
    return item.size && *item.size > 0 && *item.size <= kThumbnailOriginalLimit;
}

// The answer is given by throwing, not by a return value: a call that returns means the URL
// passed.
void isAllowedOriginalRedirect(const CorvelShareSettings& hosts, const QUrl& url)
{
    if (!CorvelOriginalTransfer::isAllowedMediaURL(url, hosts.mediaOrigin.host(), hosts.origin.host()))
        throw CorvelShareError::invalidResponse("unexpected original download redirect");
}

// Asks the server where the original lies and returns that address without fetching it. Statuses
// 401, 403 and 404 are settled before a captured target is looked at, and a 401 also clears the
// session.
QCoro::Task<QUrl> mediaRedirect(CorvelShareClient client, std::string itemId, platform::CancellationToken cancel)
{
    const QUrl url = client.resolve(QStringLiteral("/api/items/") + CorvelShareClient::pathSegment(itemId) + QStringLiteral("/download"));
    CorvelSendOptions options;
    // The redirect must come back as the answer itself, so that its target can be checked before
    // anything is requested from it.
    options.followRedirects = false;
    options.timeout = std::chrono::milliseconds(60000);
    // Read before the first suspension, so saveSessionCookie is told which session the request
    // began under, even if that changes during the wait.
    const quint64 generation = client.sessionGeneration();
    CorvelShareRedirectCapture capture;
    CorvelHttpResponse response = co_await client.send(url, "GET", std::nullopt, {}, options, cancel);
    capture.observe(url, response);

    if (response.status == 401) {
        co_await client.clearSession();
        throw CorvelShareError::notAuthenticated();
    }
    if (response.status == 403)
        throw CorvelShareError::badResponse(403, "download forbidden");
    if (response.status == 404)
        throw CorvelShareError::badResponse(404, "download failed");
    if (auto target = capture.storedURL()) {
        isAllowedOriginalRedirect(client.settings(), *target);
        // Reached only once the target has passed the check; a refused redirect throws before the
        // cookie is saved.
        co_await client.saveSessionCookie(generation);
        co_return *target;
    }
    if (response.status >= 200 && response.status <= 299)
        throw CorvelShareError::invalidResponse("original download did not return a media redirect");
    // The cut at 400 bytes may fall inside a character, hence the lossy decoding.
    throw CorvelShareError::badResponse(response.status, decodeUTF8Lossy(response.body.left(400)).toStdString());
}

QCoro::Task<QUrl> mediaRedirectWithRetry(CorvelShareClient client, std::string itemId, int maxAttempts,
                                         platform::CancellationToken cancel, std::shared_ptr<CorvelRetryClock> clock)
{
    if (!clock)
        clock = steadyRetryClock();
    // At least one attempt is made, even for zero or a negative count. With 5 there are at most
    // four pauses, since the fifth failure is rethrown.
    const int limit = std::max(1, maxAttempts);
    for (int attempt = 1;; ++attempt) {
        if (cancel.isCancelled())
            throwCancelled();
        // co_await is not allowed inside a catch handler, so the exception is carried out of it
        // and judged below, where the pause can be awaited.
        std::exception_ptr failure;
        try {
            co_return co_await mediaRedirect(client, itemId, cancel);
        } catch (...) {
            failure = std::current_exception();
        }
        // Tested before the retry rule, so a cancelled request is never tried again.
        if (isCancellation(failure))
            throwCancelled();
        if (!isRetryableTransferFailure(failure) || attempt >= limit)
            std::rethrow_exception(failure);
        co_await clock->sleep(retryPause(attempt), cancel);
    }
}

namespace {

fs::path downloadFolder(const CorvelDownloadOptions& options)
{
    if (!options.downloadDirectory.empty()) {
        platform::ensurePrivateDirectory(options.downloadDirectory);
        return options.downloadDirectory;
    }
    fs::path dir = defaultOriginalDownloadDirectory();
    platform::ensurePrivateDirectory(dir);
    return dir;
}

QString uuidText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Removes the part file when the download leaves before handing it over.
class PartFileGuard {
public:
    // Owns the file through its path; an empty path means there is nothing left to remove. Copying
    // is barred because a second guard would still delete the file after the first was released.
    explicit PartFileGuard(fs::path path) : path_(std::move(path)) {}
    ~PartFileGuard()
    {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    PartFileGuard(const PartFileGuard&) = delete;
    PartFileGuard& operator=(const PartFileGuard&) = delete;
    void release() { path_.clear(); }

private:
    fs::path path_;
};

std::size_t maxNameBytes(const fs::path& dir)
{
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both on error and when there is no fixed limit; NAME_MAX stands in for
    // either.
    return limit > 0 ? std::size_t(limit) : std::size_t(NAME_MAX);
}

// Not coroutines: GCC 12 mishandles a capturing lambda temporary inside a co_await expression.
QCoro::Task<std::int64_t> sizeInBackground(const fs::path& file)
{
    // The lambda holds its own copy of the path, since the work may outlast the caller's
    // reference.
    return platform::runInBackground([file] { return fileSizeOrZero(file); });
}

QCoro::Task<std::string> sha256InBackground(const fs::path& file, const platform::CancellationToken& cancel)
{
    return platform::runInBackground([file, cancel] {
        const std::uint64_t size = regularFileSize(file);
        return fileRangeSHA256Hex(file, 0, size, std::int64_t(kSha256ChunkSize), cancel);
    });
}

void reportProgress(const CorvelDownloadProgress& progress, const QString& text, double fraction)
{
    if (progress)
        progress(text, fraction);
}

} // namespace

fs::path defaultOriginalDownloadDirectory()
{
    return platform::privateTempSubdirectory("Quillfern") / "ShareDownloads";
}

// Arguments are taken by value because the coroutine frame must keep them across its suspensions.
// The file gets its final name only after length and digest both match the plan; any exception
// before that leaves the guard to delete the part file.
QCoro::Task<fs::path> downloadOriginal(CorvelShareClient client, CorvelShareItem item, CorvelDownloadProgress progress,
                                       platform::CancellationToken cancel, CorvelDownloadOptions options)
{
    reportProgress(progress, QStringLiteral("Authorizing original\u2026"), 0.04);
    const QUrl mediaURL = co_await mediaRedirectWithRetry(client, item.id, 5, cancel, options.clock);

    const fs::path folder = downloadFolder(options);
    const fs::path partFile = folder / (uuidText().toStdString() + ".part");
    {
        std::error_code ec;
        platform::UniqueFd fd = platform::createExclusive(partFile, ec, 0600);
        if (!fd)
            throw fs::filesystem_error("Cannot create the part file", partFile, ec);
    }
    // Set up only after the exclusive creation succeeded, so a failed creation never deletes a
    // file that was already there.
    PartFileGuard guard(partFile);

    reportProgress(progress, QStringLiteral("Downloading original\u2026"), 0.12);
    // The transfer hashes the bytes as it writes them; the file is read again only when that
    // running digest could not follow it.
    auto digest = std::make_shared<detail::PartFileDigest>();
    auto transfer = detail::streamOriginalWithDigest(client.settings(), mediaURL, partFile, progress, cancel, options, digest);
    const Plan plan = co_await std::move(transfer);

    reportProgress(progress, QStringLiteral("Verifying downloaded bytes\u2026"), 0.82);
    // Length goes first: it is cheap to check, and the digest needs the measured size to tell
    // whether it covered the whole file.
    const std::int64_t measured = co_await sizeInBackground(partFile);
    if (measured != plan.expectedBytes)
        throw CorvelShareError::integrity("byte length " + std::to_string(measured) + " != " + std::to_string(plan.expectedBytes));
    std::string computed;
    if (std::optional<std::string> streamed = digest->finish(measured))
        computed = std::move(*streamed);
    else
        computed = co_await sha256InBackground(partFile, cancel);
    if (computed != plan.expectedSHA256)
        throw CorvelShareError::integrity("SHA-256 " + computed + " != " + plan.expectedSHA256);
    // The last point at which cancelling has an effect; from the move onwards the download
    // completes or fails on its own.
    if (cancel.isCancelled())
        throwCancelled();

    const std::string prefix = uuidText().left(8).toStdString();
    const fs::path finalFile = folder / finalDownloadFilename(prefix, item.displayName(), maxNameBytes(folder));
    moveWithoutReplacing(partFile, finalFile);
    // Released after the move, so that a move that throws still has the part file cleaned up.
    guard.release();

    reportProgress(progress, QStringLiteral("Downloaded and SHA-256 verified."), 1.0);
    co_return finalFile;
}

} // namespace quillfern
