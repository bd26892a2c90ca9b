#pragma once
// The long archive operations strung together: archive a photo-library asset, write an archive from
// prepared input, verify an archive, restore an archive into the photo library, and the local round
// trip that proves bit-exactness (extract and hash, restore, export the restored asset again, hash
// and compare). Owns the staging folders of these operations and keeps a failed round trip's
// folder, with a short account of the failure, for diagnosis. Call from the GUI thread; heavy steps
// run off it.
#include <qcoro/qcorotask.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "quillfern/archive/manifest.h"
#include "quillfern/archive/models.h"
#include "quillfern/archive/writer.h"
#include "quillfern/platform/cancellation.h"

namespace quillfern {

class RoundTripCoordinator {
public:
    RoundTripCoordinator() = delete;
    // A fraction, delivered on the GUI thread. For the two restore operations this is the workspace
    // view model's progress (set at the fixed points of each operation).
    using ProgressHandler = std::function<void(double)>;

    // A round trip that failed after its staging folder existed: the folder is kept and named.
    class RestoreDiagnosticsError : public std::exception {
    public:
        RestoreDiagnosticsError(std::string underlyingDescription, std::filesystem::path diagnosticsDirectory);
        const std::string& underlyingDescription() const { return underlyingDescription_; }
        const std::filesystem::path& diagnosticsDirectory() const { return diagnosticsDirectory_; }
        // underlyingDescription + "\nDIAGNOSTICS_RETAINED: " + the folder's path.
        const std::string& errorDescription() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        std::string underlyingDescription_;
        std::filesystem::path diagnosticsDirectory_;
        std::string description_;
    };

    struct ExtractedPair {
        KestrumManifest manifest;
        std::map<KestrumResourceRole, std::filesystem::path> files;
        std::string photoSHA256;
        std::string pairedVideoSHA256;
    };

    // Exports the asset's two originals into a "staging" folder (progress 0..0.45), writes and
    // verifies the archive at `destination` (0.45..1); the folder is removed on every outcome.
    static QCoro::Task<ArchiveResult> archiveFromPhotos(std::string localIdentifier, std::filesystem::path destination,
                                                        ProgressHandler progress, platform::CancellationToken cancel = {});
    // The writer off the GUI thread; its progress values are handed to `progress` unchanged.
    static QCoro::Task<KestrumVerificationReport> writeArchive(KestrumArchiveInput input, std::filesystem::path destination,
                                                               ProgressHandler progress,
                                                               platform::CancellationToken cancel = {});
    // Cancels a write started with that source's token.
    static void cancelArchiveTask(platform::CancellationSource& task) { task.cancel(); }
    // Opens and verifies the archive off the GUI thread; status "VERIFIED".
    static QCoro::Task<KestrumVerificationReport> verifyArchive(std::filesystem::path archive,
                                                                platform::CancellationToken cancel = {});
    // The bit-exact round trip in a "restore" staging folder. Differing digests are returned, not
    // thrown, with the folder and its copies kept. Cancellation: operationCancelled and the folder
    // removed. Any other failure: RestoreDiagnosticsError naming the kept folder, which then holds
    // only "diagnostics.txt", a short account of the failure (the copies are removed).
    static QCoro::Task<LocalRoundTripResult> localRoundTrip(std::filesystem::path archive,
                                                            ProgressHandler viewModelProgress,
                                                            platform::CancellationToken cancel = {});
    // Restores one archive of a batch (`index` of `total`) in a "restore-import" staging folder and
    // returns the new asset's identifier.
    static QCoro::Task<std::string> restoreArchiveToPhotos(std::filesystem::path archive, ProgressHandler viewModelProgress,
                                                           int index, int total, platform::CancellationToken cancel = {});

    // Opens the archive, extracts its payloads into stagingFolder/"archive-extract" and confirms
    // their digests against the manifest. Blocking.
    static ExtractedPair extractVerifiedPair(const std::filesystem::path& archive,
                                             const std::filesystem::path& stagingFolder,
                                             const platform::CancellationToken& cancel = {});
};

} // namespace quillfern
