#pragma once
// Small file helpers shared by the reader and the writer (not part of the public interface).
#include <filesystem>
#include <string>
#include <sys/stat.h>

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

} // namespace quillfern::detail
