/*
 * Names files and deletes them by identity: removal compares the device and inode recorded at
 * creation.
 */
#include "file_util.h"

#include <unistd.h>

namespace fs = std::filesystem;

namespace quillfern::detail {

std::string lastPathComponent(const fs::path& path)
{
    fs::path p = path;
    // "a/b/" has an empty filename, so its parent "a/b" is tried; "/" is its own parent and must
    // end the loop.
    while (!p.empty() && !p.has_filename() && p.has_relative_path())
        p = p.parent_path();
    return p.filename().string();
}

CreatedFile CreatedFile::of(const fs::path& path, int fd)
{
    CreatedFile file{path};
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        file.device = st.st_dev;
        file.inode = st.st_ino;
    }
    return file;
}

void CreatedFile::removeIfStillOurs() const noexcept
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (st.st_dev == device && st.st_ino == inode)
        (void)::unlink(path.c_str());
}

} // namespace quillfern::detail
