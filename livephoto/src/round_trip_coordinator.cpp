/*
 * Moves photo and video pairs between the photo library and archives, and checks whether a pair
 * survives the trip unchanged. The coroutines push hashing, extraction, writing and verification
 * to background jobs and await the library's exports and imports in between. Restoring and the
 * round trip both start with extractVerifiedPair; the round trip then compares its digests with
 * those of the files exported again after the import. The cancellation token goes into the jobs
 * and is also checked between steps. Staging folders are cleaned up on success, error and
 * cancellation, except that a round trip that fails or finds a difference keeps its folder for
 * diagnosis.
 */
#include "quillfern/livephoto/round_trip_coordinator.h"

#include "photos_bridge_internal.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/reader.h"
#include "quillfern/archive/sha256.h"
#include "quillfern/archive/staging.h"
#include "quillfern/livephoto/live_photo_asset_reader.h"
#include "quillfern/livephoto/live_photo_restorer.h"
#include "quillfern/livephoto/photo_library_service.h"
#include "quillfern/platform/background.h"
#include "quillfern/platform/posix_file.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace quillfern {

using photos_bridge::scaled;
using photos_bridge::throwIfCancelled;
namespace fs = std::filesystem;

namespace {

constexpr const char* kArchiveExtractFolder = "archive-extract";
constexpr const char* kDiagnosticsFile = "diagnostics.txt";

// The size is taken first because the hash works on an explicit range, here from 0 to the end of
// the file. The token is passed along so that hashing a long video can be cancelled.
std::string fileSHA256(const fs::path& file, const platform::CancellationToken& cancel)
{
    auto size = regularFileSize(file);
    return fileRangeSHA256Hex(file, 0, size, static_cast<std::int64_t>(kSha256ChunkSize), cancel);
}

// Callers may pass an empty handler; calling an empty std::function would throw
// std::bad_function_call.
void setProgress(const RoundTripCoordinator::ProgressHandler& progress, double value)
{
    if (progress)
        progress(value);
}

// Rethrowing is the way to get at the type behind an exception_ptr. The pointer must not be null.
// Exceptions other than QuillfernError count as ordinary failures.
bool isCancellation(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const QuillfernError& e) {
        return e.isCancellation();
    } catch (...) {
        return false;
    }
}

// Has the same precondition as isCancellation: a non-null pointer. Something thrown that is not a
// std::exception still gets a text, so the account and the error are not left blank.
std::string describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

// Each result ends in a newline, so the lines can simply be appended to the account. A missing
// resource gets a line of its own instead of being left out.
std::string resourceLine(const char* label, const KestrumManifestResource* resource)
{
    if (!resource)
        return std::string(label) + ": none\n";
    return std::string(label) + ": " + resource->originalFilename + ", " + std::to_string(resource->length)
        + " bytes, SHA-256 " + resource->sha256 + "\n";
}

// What a failed round trip leaves for diagnosis. The copies of the photo and the video made for it
// are removed (they are as large as the originals, and the archive still holds them); a short
// account of the failure, private to the user, takes their place. Errors are ignored: the failure
// itself is what the caller reports.
void keepOnlyDiagnostics(const fs::path& folder, const std::string& account)
{
    // The names are collected before anything is deleted, since it is unspecified whether a
    // directory iterator notices entries removed during the walk.
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        // Each entry has its own error code, so one that can't be removed doesn't keep the others
        // from being deleted.
        std::error_code ignored;
        fs::remove_all(entry, ignored);
    }
    // Comes after the clearing, because exclusive creation fails if a file of this name is still
    // there. Mode 0600 gives access to the owner alone.
    platform::UniqueFd out = platform::createExclusive(folder / kDiagnosticsFile, ec, 0600);
    if (out && platform::writeFully(out.get(), account.data(), account.size(), ec))
        out.close();
}

// Background jobs, built by plain functions outside the coroutines: no lambda with captures is made
// in a co_await's full-expression (GCC 12 destroys such a lambda twice).
std::function<KestrumVerificationReport()> writeJob(KestrumArchiveInput input, fs::path destination,
                                                    std::function<void(double)> progress, platform::CancellationToken cancel)
{
    // The captures are values, not references: the job runs after this function has returned,
    // possibly on another thread.
    return [input = std::move(input), destination = std::move(destination), progress = std::move(progress),
            cancel = std::move(cancel)] { return KestrumWriter::write(input, destination, progress, cancel); };
}

std::function<std::vector<KestrumVerifiedResource>()> verifyJob(fs::path archive, platform::CancellationToken cancel)
{
    // The reader is constructed inside the job, so opening the archive also happens in the
    // background.
    return [archive = std::move(archive), cancel = std::move(cancel)] { return KestrumReader(archive).verify(cancel); };
}

std::function<RoundTripCoordinator::ExtractedPair()> extractJob(fs::path archive, fs::path folder,
                                                                platform::CancellationToken cancel)
{
    return [archive = std::move(archive), folder = std::move(folder), cancel = std::move(cancel)] {
        return RoundTripCoordinator::extractVerifiedPair(archive, folder, cancel);
    };
}

std::function<std::pair<std::string, std::string>()> hashPairJob(fs::path photo, fs::path video,
                                                                  platform::CancellationToken cancel)
{
    return [photo = std::move(photo), video = std::move(video), cancel = std::move(cancel)] {
        // A separate statement fixes the order, photo before video; as two arguments of one call
        // they could be hashed in either order.
        auto photoDigest = fileSHA256(photo, cancel);
        return std::make_pair(std::move(photoDigest), fileSHA256(video, cancel));
    };
}

} // namespace

// The description is built from the members because the parameters have been moved from by then.
// Members are initialized in declaration order, so description_ has to be declared after the other
// two.
RoundTripCoordinator::RestoreDiagnosticsError::RestoreDiagnosticsError(std::string underlyingDescription,
                                                                       fs::path diagnosticsDirectory)
    : underlyingDescription_(std::move(underlyingDescription)),
      diagnosticsDirectory_(std::move(diagnosticsDirectory)),
      description_(underlyingDescription_ + "\nDIAGNOSTICS_RETAINED: " + diagnosticsDirectory_.string())
{
}

// Extracts the pair and hashes the files as they lie on disk, then compares them with the
// manifest. It blocks while doing so, which is why the coroutines call it through extractJob. The
// returned digests are the measured ones.
RoundTripCoordinator::ExtractedPair RoundTripCoordinator::extractVerifiedPair(const fs::path& archive,
                                                                              const fs::path& stagingFolder,
                                                                              const platform::CancellationToken& cancel)
{
    KestrumReader reader(archive);
    const auto* photo = photos_bridge::firstOfRole(reader.manifest(), KestrumResourceRole::photo);
    const auto* video = photos_bridge::firstOfRole(reader.manifest(), KestrumResourceRole::pairedVideo);
    // Tested before extraction, so an incomplete manifest ends the operation before any resource
    // is written.
    if (!photo || !video)
        throw QuillfernError::invalidResourceTable("The manifest resource pair is incomplete.");
    auto files = reader.extractResources(stagingFolder / kArchiveExtractFolder, cancel);
    // The manifest check doesn't cover what was really extracted; without this one, at() below
    // would throw a bare std::out_of_range.
    if (!files.count(KestrumResourceRole::photo) || !files.count(KestrumResourceRole::pairedVideo))
        throw QuillfernError::invalidResourceTable("The extracted resource pair is incomplete.");
    std::string photoDigest = fileSHA256(files.at(KestrumResourceRole::photo), cancel);
    if (photoDigest != photo->sha256)
        throw QuillfernError::resourceHashMismatch("photo", photo->sha256, photoDigest);
    std::string videoDigest = fileSHA256(files.at(KestrumResourceRole::pairedVideo), cancel);
    if (videoDigest != video->sha256)
        throw QuillfernError::resourceHashMismatch("pairedVideo", video->sha256, videoDigest);
    return ExtractedPair{reader.manifest(), std::move(files), std::move(photoDigest), std::move(videoDigest)};
}

QCoro::Task<ArchiveResult> RoundTripCoordinator::archiveFromPhotos(std::string localIdentifier, fs::path destination,
                                                                   ProgressHandler progress,
                                                                   platform::CancellationToken cancel)
{
    // Fetched before the staging folder is made, so a failure here leaves nothing to clean up.
    auto asset = PhotoLibraryService::fetchAsset(localIdentifier);
    auto staging = std::make_shared<StagingDirectory>(StagingDirectory::kStaging);
    try {
        // Named tasks throughout: GCC 12 destroys a capturing lambda or braced aggregate made in a
        // co_await's full-expression twice.
        auto exporting = LivePhotoAssetReader::exportArchiveInput(asset, staging, "", scaled(progress, 0, 0.45), cancel);
        auto input = co_await std::move(exporting);
        // The export fills 0 to 0.45 and the writer the rest: a writer value of 0.5 is reported as
        // 0.45 + 0.55 * 0.5 = 0.725. The writer calls its handler from the background job, hence
        // the hop to the GUI thread.
        auto writerProgress = photos_bridge::deliverOnGuiThread(scaled(progress, 0.45, 0.55));
        auto writing = platform::runInBackground(writeJob(input, destination, writerProgress, cancel));
        auto report = co_await std::move(writing);
        // The exported files must stay until the writer has finished with them, so cleanup has to
        // follow the await.
        staging->cleanup();
        co_return ArchiveResult{destination, std::move(report)};
    } catch (...) {
        staging->cleanup();
        throw;
    }
}

// Makes no staging folder and removes nothing: the files named by the input remain the caller's
// and must exist until the task ends. The parameters are values because the coroutine frame has to
// keep them across the suspension.
QCoro::Task<KestrumVerificationReport> RoundTripCoordinator::writeArchive(KestrumArchiveInput input, fs::path destination,
                                                                          ProgressHandler progress,
                                                                          platform::CancellationToken cancel)
{
    auto writerProgress = photos_bridge::deliverOnGuiThread(std::move(progress));
    auto writing = platform::runInBackground(writeJob(input, destination, writerProgress, cancel));
    co_return co_await std::move(writing);
}

QCoro::Task<KestrumVerificationReport> RoundTripCoordinator::verifyArchive(fs::path archive,
                                                                           platform::CancellationToken cancel)
{
    auto verifying = platform::runInBackground(verifyJob(archive, cancel));
    auto resources = co_await std::move(verifying);
    // The status is a constant, since this line is reached only if verify returned without
    // throwing. A failed check arrives as an exception, not as a report with another status.
    co_return KestrumVerificationReport{std::string(kKestrumVerifiedStatus), std::move(resources)};
}

// Extracts the pair, imports it into the library, exports the new asset and compares digests.
// Differing digests are a normal result with both flags of the comparison visible in the hashes;
// exceptions are sorted into cancellation and failure after the try block.
QCoro::Task<LocalRoundTripResult> RoundTripCoordinator::localRoundTrip(fs::path archive, ProgressHandler viewModelProgress,
                                                                       platform::CancellationToken cancel)
{
    auto staging = std::make_shared<StagingDirectory>(StagingDirectory::kRestore);
    // Set by the catch block below. The try block otherwise leaves through co_return, so the code
    // after it can rely on a non-null pointer.
    std::exception_ptr failure;
    std::string facts; // for the account of a failure: what was known when it happened
    try {
        auto extraction = platform::runInBackground(extractJob(archive, staging->url(), cancel));
        auto pair = co_await std::move(extraction);
        facts += resourceLine("Photo", photos_bridge::firstOfRole(pair.manifest, KestrumResourceRole::photo));
        facts += resourceLine("Paired video", photos_bridge::firstOfRole(pair.manifest, KestrumResourceRole::pairedVideo));
        setProgress(viewModelProgress, 0.28);
        throwIfCancelled(cancel);

        auto restoring = LivePhotoRestorer::restoreLivePhoto(pair.manifest, pair.files);
        auto identifier = co_await std::move(restoring);
        // Recorded straight after the import, so that the account names the new asset if the
        // export or the hashing fails later.
        facts += "Restored asset: ";
        facts += identifier;
        facts += "\n";
        setProgress(viewModelProgress, 0.62);
        throwIfCancelled(cancel);

        auto asset = PhotoLibraryService::fetchAsset(identifier);
        // The export moves progress from 0.62 to 0.62 + 0.25 = 0.87; the remainder is reported
        // once the hashes have been compared.
        auto reExport = LivePhotoAssetReader::exportArchiveInput(asset, staging, "restored-",
                                                                 scaled(viewModelProgress, 0.62, 0.25), cancel);
        auto restored = co_await std::move(reExport);
        auto hashing = platform::runInBackground(hashPairJob(restored.photo.fileURL, restored.pairedVideo.fileURL, cancel));
        auto digests = co_await std::move(hashing);

        bool photoMatches = pair.photoSHA256 == digests.first;
        bool videoMatches = pair.pairedVideoSHA256 == digests.second;
        // A difference is no exception, so the folder is marked for keeping here and its path goes
        // into the result below. The extracted files are not cleared in this case, unlike after a
        // failure.
        if (!photoMatches || !videoMatches)
            staging->preserve();
        setProgress(viewModelProgress, 1.0);

        LocalRoundTripResult result{identifier, true, pair.photoSHA256, digests.first, pair.pairedVideoSHA256,
                                    digests.second, std::nullopt};
        if (photoMatches && videoMatches)
            staging->cleanup();
        else
            result.diagnosticsDirectory = staging->url();
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled run is no failure to diagnose: its folder is removed and no account is written.
    if (isCancellation(failure)) {
        staging->cleanup();
        throw QuillfernError::operationCancelled();
    }
    // Must come before the account is written, as the folder has to outlive this coroutine for the
    // path in the error to be of use.
    staging->preserve();
    const std::string description = describe(failure);
    std::string account = "Round trip of ";
    account += archive.string();
    account += " failed.\n";
    account += description;
    account += "\n";
    account += facts;
    keepOnlyDiagnostics(staging->url(), account);
    throw RestoreDiagnosticsError(description, staging->url());
}

// Reports progress as a share of a batch, with index counted from 0. For index 1 of 4, extraction
// ends at 1.7 / 4 = 0.425 and the import at 2 / 4 = 0.5.
QCoro::Task<std::string> RoundTripCoordinator::restoreArchiveToPhotos(fs::path archive, ProgressHandler viewModelProgress,
                                                                      int index, int total,
                                                                      platform::CancellationToken cancel)
{
    auto staging = std::make_shared<StagingDirectory>(StagingDirectory::kRestoreImport);
    try {
        auto extraction = platform::runInBackground(extractJob(archive, staging->url(), cancel));
        auto pair = co_await std::move(extraction);
        // A total of 0 or less counts as 1, which avoids a division by zero.
        const double batchSize = static_cast<double>(std::max(total, 1));
        setProgress(viewModelProgress, (static_cast<double>(index) + 0.7) / batchSize);
        throwIfCancelled(cancel);

        auto restoring = LivePhotoRestorer::restoreLivePhoto(pair.manifest, pair.files);
        auto identifier = co_await std::move(restoring);
        throwIfCancelled(cancel);
        setProgress(viewModelProgress, (static_cast<double>(index) + 1.0) / batchSize);
        // The import works from the extracted files, so they may go only after it has been
        // awaited.
        staging->cleanup();
        co_return identifier;
    } catch (...) {
        staging->cleanup();
        throw;
    }
}

} // namespace quillfern
