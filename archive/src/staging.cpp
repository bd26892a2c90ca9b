#include "quillfern/archive/staging.h"

#include "quillfern/archive/error.h"
#include "quillfern/platform/private_temp.h"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillfern {

fs::path quillfernCachesDirectory()
{
    return platform::userCacheHome() / "com.brackwell.quillfern";
}

std::string makeUuidString()
{
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(device());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

namespace {

std::string errnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// Makes `dir` a private folder of this user (0700). A missing one is created so; an existing real
// folder of this user that is open to others (left so by an earlier version, or made with a
// library's default mode) is closed to them. A symbolic link, anything but a folder and another
// user's folder are refused with stagingFailed.
void makePrivateFolder(const fs::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) == 0)
        return;
    if (errno != EEXIST)
        throw QuillfernError::stagingFailed(errnoText(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        throw QuillfernError::stagingFailed(errnoText(errno));
    if (S_ISLNK(st.st_mode))
        throw QuillfernError::stagingFailed(dir.string() + " is a symbolic link, not a private folder.");
    if (!S_ISDIR(st.st_mode))
        throw QuillfernError::stagingFailed(errnoText(ENOTDIR));
    // Opened without following links, so the mode is changed on the folder that was checked.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw QuillfernError::stagingFailed(errnoText(errno));
    std::string refusal;
    if (::fstat(fd, &st) != 0)
        refusal = errnoText(errno);
    else if (st.st_uid != ::geteuid())
        refusal = dir.string() + " belongs to another user.";
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
        refusal = errnoText(errno);
    ::close(fd);
    if (!refusal.empty())
        throw QuillfernError::stagingFailed(refusal);
}

} // namespace

StagingDirectory::StagingDirectory(const std::string& purpose)
{
    // The user's caches folder keeps its own mode; the program's folders in it are private, as the
    // copies of photos and videos staged there are.
    const fs::path program = quillfernCachesDirectory();
    const fs::path parent = program / purpose;
    url_ = parent / makeUuidString();
    std::error_code ignored;
    fs::create_directories(program.parent_path(), ignored); // a failure shows in the next step
    makePrivateFolder(program);
    makePrivateFolder(parent);
    if (::mkdir(url_.c_str(), 0700) != 0)
        throw QuillfernError::stagingFailed(errnoText(errno));
}

StagingDirectory::~StagingDirectory() { cleanup(); }

void StagingDirectory::cleanup() noexcept
{
    std::lock_guard guard(lock_);
    if (isCleaned_ || isPreserved_)
        return;
    std::error_code ignored;
    fs::remove_all(url_, ignored);
    isCleaned_ = true;
}

void StagingDirectory::preserve() noexcept
{
    std::lock_guard guard(lock_);
    isPreserved_ = true;
}

} // namespace quillfern
