#pragma once
// Splitting turns an archive back into ordinary files: the photo, the paired video or both, written
// into a chosen folder under their original file names, made unique. The archive is opened with the
// strict reader and every digest verified; each chosen file is then created exclusively at the
// destination, copied straight from the archive, hashed again against the manifest and flushed to
// the disk. Nothing at the destination is ever overwritten, and a split that fails removes the files
// it created.
#include "quillfern/archive/manifest.h"
#include "quillfern/platform/cancellation.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern {

// What a split writes. Raw values "photoAndVideo", "photoOnly", "videoOnly".
enum class KestrumSplitMode { photoAndVideo, photoOnly, videoOnly };

inline constexpr KestrumSplitMode allKestrumSplitModes[] = {KestrumSplitMode::photoAndVideo, KestrumSplitMode::photoOnly,
                                                            KestrumSplitMode::videoOnly};
std::string_view rawValue(KestrumSplitMode mode);
// The mode of an exact raw value; any other text gives no value.
std::optional<KestrumSplitMode> kestrumSplitModeFromRawValue(std::string_view raw);
// The roles a mode writes, in the order they are written (photo before paired video).
std::vector<KestrumResourceRole> rolesWritten(KestrumSplitMode mode);

struct KestrumSplitResult {
    std::filesystem::path archiveURL;              // the archive that was split
    std::vector<std::filesystem::path> writtenURLs; // the files written, in role order
};

// The outcome of splitting several archives into one folder.
struct KestrumSplitBatchSummary {
    int totalArchives = 0;
    int succeeded = 0;
    int failed = 0;
    int filesWritten = 0; // over the archives split without error
    std::filesystem::path destinationDirectory;
    std::vector<std::string> failures; // "<archive file name>: <error description>", in batch order
    bool operator==(const KestrumSplitBatchSummary&) const = default;
};

// Splits one archive into `destination` (blocking). Throws QuillfernError (from the reader, its
// verification, the file-name checks of extraction, hashing, or resourceHashMismatch when a copy does
// not hash to the manifest's digest), std::filesystem::filesystem_error for platform file errors (a full disk, a file that
// appeared at a planned name), or QuillfernError operationCancelled when `cancellation` fires
// (checked before each file and between chunks). On any failure every file this call created at the
// destination is removed again.
KestrumSplitResult splitArchive(const std::filesystem::path& archiveURL, const std::filesystem::path& destination,
                                KestrumSplitMode mode, const platform::CancellationToken& cancellation = {});

// Free destination names for the chosen resources, one number for all of them: round n = 1, 2, ...
// tries numberedFilename(name, n) for every resource and takes the first round in which no target
// exists and no two targets are equal ignoring letter case. Reads the folder, writes nothing.
// Throws ioFailure("The split destination is not a directory."), or unsafeFilename for an unusable
// name, or for two names equal ignoring letter case (no round could ever separate them).
std::map<KestrumResourceRole, std::filesystem::path>
planSplitOutputNames(const std::vector<KestrumManifestResource>& resources, const std::filesystem::path& destination);

// For n below 2 the name itself; otherwise base + "-" + n, then "." + extension when the name has a
// non-empty extension (the part after its last "."). "IMG_0001.HEIC", 2 gives "IMG_0001-2.HEIC";
// "IMG", 2 gives "IMG-2".
std::string numberedFilename(std::string_view name, std::size_t n);

} // namespace quillfern
