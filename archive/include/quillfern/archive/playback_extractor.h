#pragma once
// The lenient extractor behind the archive viewer and archive thumbnails. It reads the fixed header
// and the manifest only as far as it needs to find the first photo and the first paired video, and
// stages both byte ranges as ordinary files in a private per-user folder that outlives the process,
// reused while the archive is unchanged (also by later runs). It compares no digest: an archive with damaged resource bytes still opens for
// viewing. Structural problems are reported as KestrumPlaybackError with short lower-case texts;
// platform errors (std::system_error, std::filesystem::filesystem_error,
// platform::PrivateDirectoryError) pass through unchanged.
#include "quillfern/platform/cancellation.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillfern {

// The two staged files of one archive state.
struct KestrumPlaybackResources {
    std::filesystem::path photoURL; // <staging folder>/photo.<image extension>
    std::filesystem::path videoURL; // <staging folder>/paired-video.<video extension>
};

// The error of the viewing path. It has one case, invalidArchive, whose payload is one of the
// extractor's texts (for example "invalid magic"); its description is "Could not open .kestrum: "
// followed by the payload. The archive document throws it for problems of its own too.
class KestrumPlaybackError : public std::exception {
public:
    enum class Case { invalidArchive };

    static KestrumPlaybackError invalidArchive(std::string text);

    Case kind() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    // "Could not open .kestrum: " + text.
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    KestrumPlaybackError(Case c, std::string text);
    Case case_;
    std::string text_;
    std::string description_;
};

class KestrumPlaybackExtractor {
public:
    // Byte ranges are copied in chunks of this size.
    static constexpr std::size_t copyChunkSize = 1024 * 1024;
    // A staging folder not used (staged into or reused) for this long is removed.
    static constexpr std::chrono::seconds unusedStagingFolderLifetime = std::chrono::hours(24 * 7);

    // The per-user folder that holds one staging folder per archive state:
    // $XDG_CACHE_HOME/quillfern/viewer, created 0700 and checked (a folder of this user, not a
    // symbolic link, closed to others) on every call; platform::PrivateDirectoryError otherwise.
    static std::filesystem::path stagingRoot();
    // Removes the staging folders not used for `unusedFor` (by their modification time, which every
    // staging and reuse sets to now); one that another caller holds at that moment stays. The
    // application calls it as it starts. Throws platform::PrivateDirectoryError as stagingRoot().
    static void removeUnusedStagingFolders(std::chrono::seconds unusedFor = unusedStagingFolderLifetime);

    // Stages the archive's first photo and first paired-video resource and returns the two files,
    // each exactly as long as its resource. Blocking; keeps no state; callable from any thread.
    // Calls for the same archive state share one staging folder, in this and later runs: they wait
    // for each other, reuse a staged file whose size equals the resource length, never expose a
    // half-written file, and set the folder's modification time to now. The first call in a process
    // removes the staging folders not used for a week.
    // Cancellation is observed between 1 MiB chunks and while waiting for another caller; it throws
    // QuillfernError operationCancelled and leaves no partial file.
    static KestrumPlaybackResources extract(const std::filesystem::path& archiveURL,
                                            const platform::CancellationToken& cancellation = {});

    // The staging key text of an archive state: path (as given) + "|" + size + "|" + modification
    // time in seconds since 1970 (shortest round-trip decimal, always with a fractional part).
    static std::string stagingKeyText(const std::filesystem::path& archiveURL, std::uint64_t size,
                                      double modificationSeconds);
    // 64-bit FNV-1a of the key's UTF-8 bytes with the start value 0x14650fb0739d0383, the same value
    // the thumbnailer names its cache files with.
    static std::uint64_t stagingKeyHash(std::string_view keyText);
    // The folder name for a hash: lower-case hexadecimal without leading zeros.
    static std::string stagingFolderName(std::uint64_t hash);

    // The photo's file extension from its first bytes (at most 32 are looked at), else from its
    // original file name, else from its type identifier; "img" when nothing tells.
    static std::string stagingImageExtension(std::string_view leadingBytes, std::string_view originalFilename,
                                             std::string_view uniformTypeIdentifier);

    // Copies `length` bytes at `absoluteOffset` of the open archive `archiveFd` to `destination`,
    // unless a regular file of exactly `length` bytes is already there. The bytes go to a new file
    // with a unique temporary name beside the destination, which is renamed into place once complete;
    // on any failure the temporary file is removed. Returns whether it copied (false: reused).
    static bool copyPayloadToStagingFile(int archiveFd, std::uint64_t absoluteOffset, std::uint64_t length,
                                         const std::filesystem::path& destination,
                                         const platform::CancellationToken& cancellation = {});
};

} // namespace quillfern
