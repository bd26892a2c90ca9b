#include "quillfern/platform/private_temp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillfern::platform {

namespace {

void checkPrivate(const fs::path& dir)
{
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        throw PrivateDirectoryError("Cannot inspect " + dir.string() + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        throw PrivateDirectoryError(dir.string() + " is a symbolic link, not a private folder.");
    if (!S_ISDIR(st.st_mode))
        throw PrivateDirectoryError(dir.string() + " is not a folder.");
    if (st.st_uid != ::geteuid())
        throw PrivateDirectoryError(dir.string() + " belongs to another user.");
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw PrivateDirectoryError(dir.string() + " is accessible to other users.");
}

} // namespace

void ensurePrivateDirectory(const fs::path& dir)
{
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        std::error_code ec;
        if (!fs::exists(dir.parent_path(), ec))
            fs::create_directories(dir.parent_path(), ec);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw PrivateDirectoryError("Cannot create " + dir.string() + ": " + std::strerror(errno));
    checkPrivate(dir);
}

fs::path privateTempDirectory()
{
    fs::path dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        dir = fs::path(runtime) / "quillfern";
    } else {
        const char* tmp = std::getenv("TMPDIR");
        fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
        dir = base / ("quillfern-" + std::to_string(::geteuid()));
    }
    ensurePrivateDirectory(dir);
    return dir;
}

fs::path privateTempSubdirectory(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw PrivateDirectoryError("Invalid private folder name: " + name);
    fs::path dir = privateTempDirectory() / name;
    ensurePrivateDirectory(dir);
    return dir;
}

} // namespace quillfern::platform
