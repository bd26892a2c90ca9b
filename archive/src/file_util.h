#pragma once
// Small file helpers shared by the reader, the writer and the splitter (not part of the public interface).
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "quillfern/archive/manifest.h"
#include "quillfern/platform/cancellation.h"

namespace quillfern::detail {

// The last path component, also for a path that ends with a separator.
std::string lastPathComponent(const std::filesystem::path& path);

// A file this process created exclusively, remembered by its identity so that removing it on
// failure never deletes something another program put at the same path afterwards.
struct CreatedFile {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;

    static CreatedFile of(const std::filesystem::path& path, int fd);
    // Unlinks the path if it still names the file that was created; errors are ignored.
    void removeIfStillOurs() const noexcept;
};

// The file names extraction writes the resources under, in order: each must pass
// validatedResourceFilename, and no two may be equal ignoring letter case (Unicode lower-casing), as
// they would be one file on a case-insensitive volume. Throws unsafeFilename otherwise.
std::vector<std::string> extractionFilenames(const std::vector<KestrumManifestResource>& resources);

// Copies the bytes of one manifest resource from the open archive `archive` (whose payload starts
// at `payloadStart`) to the current position of `to`, as copyArchiveBytes does.
void copyResourceBytes(int archive, const std::filesystem::path& archiveURL, std::uint64_t payloadStart,
                       const KestrumManifestResource& resource, int to, const platform::CancellationToken& cancel);

} // namespace quillfern::detail
