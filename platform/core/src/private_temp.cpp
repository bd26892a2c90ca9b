#include "quillfern/platform/private_temp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <random>
#include <signal.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

fs::path homeFolder()
{
    const std::string home = environment("HOME");
    if (!home.empty() && home.front() == '/')
        return home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

// Per-process folders are named "p<pid>-<8 hex digits>"; one being set up carries ".new-" in front.
constexpr std::string_view kSettingUpPrefix = ".new-";

// The process id in a per-process folder name, or 0 when the name is not one.
pid_t processOfFolderName(std::string_view name)
{
    if (name.starts_with(kSettingUpPrefix))
        name.remove_prefix(kSettingUpPrefix.size());
    if (name.size() < 3 || name.front() != 'p')
        return 0;
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash < 2 || dash > 11 || name.size() - dash - 1 != 8)
        return 0;
    long long pid = 0;
    for (char c : name.substr(1, dash - 1)) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    for (char c : name.substr(dash + 1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return 0;
    }
    return pid > 0 && pid <= 0x7fffffff ? pid_t(pid) : 0;
}

int openFolder(const fs::path& dir)
{
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the per-process folders below `root` whose process no longer runs. A running process holds
// an exclusive lock on its folder; where the file system has no such locks, the process id decides.
void removeFoldersOfEndedProcesses(const fs::path& root)
{
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = processOfFolderName(it->path().filename().string());
        if (pid == 0 || pid == ::getpid())
            continue;
        const int fd = openFolder(it->path());
        if (fd < 0)
            continue;
        bool ended = false;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ended = true;
        else if (errno != EWOULDBLOCK)
            ended = ::kill(pid, 0) == -1 && errno == ESRCH;
        if (ended) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
        ::close(fd);
    }
}

std::string randomHex8()
{
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(generator()));
    return text;
}

// Makes this process's folder below `root`, locked for as long as `lockFd` stays open. The folder is
// set up under a ".new-" name and renamed once locked, so no other process ever sees it unlocked
// under its final name.
fs::path makeProcessFolder(const fs::path& root, int& lockFd)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = "p";
        name += std::to_string(::getpid());
        name += '-';
        name += randomHex8();
        const fs::path settingUp = root / (std::string(kSettingUpPrefix) + name);
        const fs::path folder = root / name;
        if (::mkdir(settingUp.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            throw PrivateDirectoryError("Cannot create " + settingUp.string() + ": " + std::strerror(errno));
        }
        const int fd = openFolder(settingUp);
        if (fd < 0)
            continue; // another process found it unlocked and removed it
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(fd); // another process is removing it
            continue;
        }
        if (::rename(settingUp.c_str(), folder.c_str()) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == ENOENT || error == EEXIST || error == ENOTEMPTY)
                continue;
            throw PrivateDirectoryError("Cannot create " + folder.string() + ": " + std::strerror(error));
        }
        lockFd = fd;
        return folder;
    }
    throw PrivateDirectoryError("Cannot create a private temporary folder in " + root.string() + ".");
}

// The per-process folders this process made, by root. They stay when the process ends (a downloaded
// original may still be open in another program): the next process to start removes them.
class ProcessFolders {
public:
    fs::path folderIn(const fs::path& root)
    {
        std::lock_guard lock(mutex_);
        auto it = folders_.find(root);
        if (it != folders_.end() && it->second.owner == ::getpid()) {
            struct stat st {};
            if (::lstat(it->second.path.c_str(), &st) == 0 || errno != ENOENT) {
                checkPrivate(it->second.path);
                return it->second.path;
            }
        }
        if (it != folders_.end()) {
            ::close(it->second.lockFd);
            folders_.erase(it);
        } else {
            removeFoldersOfEndedProcesses(root);
        }
        Folder folder;
        folder.path = makeProcessFolder(root, folder.lockFd);
        folder.owner = ::getpid();
        checkPrivate(folder.path);
        return folders_.emplace(root, folder).first->second.path;
    }

private:
    struct Folder {
        fs::path path;
        int lockFd = -1;
        pid_t owner = 0;
    };
    std::mutex mutex_;
    std::map<fs::path, Folder> folders_;
};

ProcessFolders& processFolders()
{
    static ProcessFolders* folders = new ProcessFolders; // never destroyed: the locks last to the end
    return *folders;
}

} // namespace

fs::path userCacheHome()
{
    const std::string cache = environment("XDG_CACHE_HOME");
    if (!cache.empty() && cache.front() == '/')
        return cache;
    return homeFolder() / ".cache";
}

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

namespace {

// userCacheHome()/quillfern, made 0700 when missing; what it holds is checked on its own.
fs::path applicationCacheFolder()
{
    const fs::path application = userCacheHome() / "quillfern";
    std::error_code ec;
    if (!fs::exists(application, ec)) {
        fs::create_directories(application.parent_path(), ec);
        ::mkdir(application.c_str(), 0700);
    }
    return application;
}

} // namespace

fs::path privateTempRoot()
{
    const fs::path root = applicationCacheFolder() / "tmp";
    ensurePrivateDirectory(root);
    return root;
}

fs::path viewerStagingRoot()
{
    const fs::path root = applicationCacheFolder() / "viewer";
    ensurePrivateDirectory(root);
    return root;
}

fs::path privateTempDirectory()
{
    return processFolders().folderIn(privateTempRoot());
}

fs::path privateTempSubdirectory(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw PrivateDirectoryError("Invalid private folder name: " + name);
    fs::path dir = privateTempDirectory() / name;
    ensurePrivateDirectory(dir);
    return dir;
}

fs::path privateRuntimeDirectory()
{
    fs::path dir;
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        dir = fs::path(runtime) / "quillfern";
    } else {
        const std::string tmp = environment("TMPDIR");
        dir = fs::path(tmp.empty() ? "/tmp" : tmp) / ("quillfern-" + std::to_string(::geteuid()));
    }
    ensurePrivateDirectory(dir);
    return dir;
}

} // namespace quillfern::platform
