/*
 * Exercises staging folders from creation to removal: where they lie, who may open them, and what
 * is left after cleanup, preserve or a failure. Each test points XDG_CACHE_HOME into a temporary
 * folder before it builds a StagingDirectory, which keeps the user's own cache out of the run.
 * That variable belongs to the whole process, so these tests must not run on parallel threads of
 * one process.
 */
#include "quillfern/archive/error.h"
#include "quillfern/archive/staging.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace quillfern;

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // Copied before setenv, which may invalidate the text that getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // A variable that was unset before is removed again, not left behind as an empty one.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Kept as a pointer, so the name must outlive the object; the tests here pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

unsigned modeOf(const fs::path& path)
{
    // lstat judges a link itself, not its target. The mask drops the file type, so a folder's
    // 040700 becomes 0700; a failed call gives 0, which cannot pass for 0700.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

} // namespace

TEST(StagingDirectoryTest, LivesUnderTheCachesFolderAndCleansUpOnce)
{
    test::TempDir dir;
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    EXPECT_EQ(quillfernCachesDirectory(), dir / "cache" / "com.brackwell.quillfern");

    StagingDirectory a(StagingDirectory::kSplit);
    StagingDirectory b(StagingDirectory::kSplit);
    EXPECT_NE(a.url(), b.url());
    EXPECT_EQ(a.url().parent_path(), dir / "cache" / "com.brackwell.quillfern" / "split");
    // A version 4 UUID in capitals: the third group starts with 4, the fourth with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(a.url().filename().string(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_TRUE(fs::is_directory(a.url()));
    test::writeFile(a.url() / "file", std::string("x"));
    a.cleanup();
    EXPECT_FALSE(fs::exists(a.url()));
    a.cleanup();
    EXPECT_TRUE(fs::is_directory(b.url()));
    EXPECT_TRUE(fs::is_directory(a.url().parent_path()));
}

TEST(StagingDirectoryTest, PreservedFolderOutlivesTheObject)
{
    test::TempDir dir;
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    fs::path kept;
    fs::path dropped;
    {
        auto staging = std::make_shared<StagingDirectory>(StagingDirectory::kRestore);
        kept = staging->url();
        test::writeFile(kept / "evidence", std::string("x"));
        staging->preserve();
        // After preserve, neither this call nor the destructor may remove the folder; the second
        // object is not preserved and loses its folder at the closing brace.
        staging->cleanup();
        StagingDirectory other(StagingDirectory::kRestoreImport);
        dropped = other.url();
    }
    EXPECT_TRUE(fs::exists(kept / "evidence"));
    EXPECT_FALSE(fs::exists(dropped));
}

TEST(StagingDirectoryTest, FallsBackToHomeAndReportsCreationFailures)
{
    test::TempDir dir;
    {
        ScopedEnv cache("XDG_CACHE_HOME", "");
        ScopedEnv home("HOME", (dir / "home").string());
        EXPECT_EQ(quillfernCachesDirectory(), dir / "home" / ".cache" / "com.brackwell.quillfern");
    }
    // A plain file where the cache root should be makes creating a folder below it fail with
    // ENOTDIR, whose text is expected.
    test::writeFile(dir / "not-a-folder", std::string("x"));
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "not-a-folder").string());
    try {
        StagingDirectory staging(StagingDirectory::kStaging);
        FAIL();
    } catch (const QuillfernError& e) {
        EXPECT_EQ(e.description(), "STAGING_FAILED: Not a directory");
    }
}

// Staging folders hold copies of the user's photos and videos: the program folder, the purpose
// folders and each staging folder are private (0700), also where an earlier run left the first two
// open to others. A symbolic link in their place is refused and nothing is made where it points.
TEST(StagingDirectoryTest, FoldersArePrivate)
{
    test::TempDir dir;
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    const fs::path program = dir / "cache" / "com.brackwell.quillfern";
    fs::create_directories(program / "restore");
    fs::permissions(program, fs::perms(0755));
    fs::permissions(program / "restore", fs::perms(0755));

    // This one meets folders left at 0755 and must tighten them, while the split purpose folder
    // does not exist yet.
    StagingDirectory restore(StagingDirectory::kRestore);
    StagingDirectory split(StagingDirectory::kSplit);
    for (const fs::path& folder : {program, program / "restore", program / "split", restore.url(), split.url()})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;

    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, program / "staging");
    try {
        StagingDirectory staging(StagingDirectory::kStaging);
        ADD_FAILURE() << "a linked purpose folder was used: " << staging.url();
    } catch (const QuillfernError& e) {
        EXPECT_EQ(e.description().rfind("STAGING_FAILED: ", 0), 0u) << e.description();
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}
