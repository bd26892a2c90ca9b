#pragma once
// A private working folder for one operation under the user's caches folder:
// <caches>/com.brackwell.quillfern/<purpose>/<UUID>, each of the three 0700. It removes itself (once)
// when cleaned up or destroyed, unless preserve() was called. Share it by std::shared_ptr; it is never
// copied.
#include <filesystem>
#include <mutex>
#include <string>

namespace quillfern {

// The program's caches folder: $XDG_CACHE_HOME (when set and absolute) or $HOME/.cache, then
// "com.brackwell.quillfern". Not created here.
std::filesystem::path quillfernCachesDirectory();

class StagingDirectory {
public:
    // Purposes used by the program.
    static constexpr const char* kSplit = "split";
    static constexpr const char* kStaging = "staging";
    static constexpr const char* kRestore = "restore";
    static constexpr const char* kRestoreImport = "restore-import";

    // Creates the folder; failures throw QuillfernError::stagingFailed with the system's text. The
    // program and purpose folders are made private when found open to others; a symbolic link or
    // another user's folder in their place is refused.
    explicit StagingDirectory(const std::string& purpose);
    ~StagingDirectory();
    StagingDirectory(const StagingDirectory&) = delete;
    StagingDirectory& operator=(const StagingDirectory&) = delete;

    const std::filesystem::path& url() const { return url_; }
    // Removes the folder with its contents unless cleaned or preserved already; errors are ignored.
    void cleanup() noexcept;
    // Keeps the folder for good: neither cleanup() nor destruction removes it afterwards.
    void preserve() noexcept;

private:
    std::filesystem::path url_;
    std::mutex lock_;
    bool isCleaned_ = false;
    bool isPreserved_ = false;
};

// A new random UUID in upper-case 8-4-4-4-12 form.
std::string makeUuidString();

} // namespace quillfern
