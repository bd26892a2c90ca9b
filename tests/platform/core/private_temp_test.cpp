#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"
#include "test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillfern::platform;
using quillfern::test::TempDir;

namespace {
// Sets an environment variable for one scope.
struct EnvOverride {
    std::string name;
    std::string old;
    bool had;
    EnvOverride(const char* n, const std::string& value) : name(n)
    {
        const char* v = std::getenv(n);
        had = v != nullptr;
        if (had)
            old = v;
        ::setenv(n, value.c_str(), 1);
    }
    ~EnvOverride()
    {
        if (had)
            ::setenv(name.c_str(), old.c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};
mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}
} // namespace

TEST(PrivateTemp, CreatesRuntimeFolderWithOwnerOnlyAccess)
{
    TempDir tmp;
    EnvOverride runtime("XDG_RUNTIME_DIR", tmp.path().string());
    fs::path dir = privateTempDirectory();
    EXPECT_EQ(dir, tmp.path() / "quillfern");
    EXPECT_EQ(modeOf(dir), 0700u);
    // A second call accepts the folder it made.
    EXPECT_EQ(privateTempDirectory(), dir);
    fs::path sub = privateTempSubdirectory("QuillfernKestrumViewer");
    EXPECT_EQ(sub, dir / "QuillfernKestrumViewer");
    EXPECT_EQ(modeOf(sub), 0700u);
}

TEST(PrivateTemp, FallsBackToUidFolderUnderTmpdir)
{
    TempDir tmp;
    EnvOverride runtime("XDG_RUNTIME_DIR", "");
    EnvOverride tmpdir("TMPDIR", tmp.path().string());
    EXPECT_EQ(privateTempDirectory(), tmp.path() / ("quillfern-" + std::to_string(::geteuid())));
}

TEST(PrivateTemp, RefusesUnsafeExistingFolders)
{
    TempDir tmp;
    EnvOverride runtime("XDG_RUNTIME_DIR", tmp.path().string());
    fs::path dir = tmp.path() / "quillfern";

    // Open to others.
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    EXPECT_THROW(privateTempDirectory(), PrivateDirectoryError);
    fs::remove(dir);

    // A symlink to a private-looking folder elsewhere.
    fs::create_directory(tmp.path() / "elsewhere");
    ::chmod((tmp.path() / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
    EXPECT_THROW(privateTempDirectory(), PrivateDirectoryError);
    fs::remove(dir);

    // A plain file.
    quillfern::test::writeFile(dir, std::string("x"));
    EXPECT_THROW(privateTempDirectory(), PrivateDirectoryError);

    EXPECT_THROW(privateTempSubdirectory("../escape"), PrivateDirectoryError);
}

TEST(PosixFile, CreateExclusiveNeverOpensExistingPathsOrLinks)
{
    TempDir tmp;
    std::error_code ec;
    quillfern::test::writeFile(tmp / "existing", std::string("keep"));
    EXPECT_FALSE(createExclusive(tmp / "existing", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(quillfern::test::readFile(tmp / "existing").size(), 4u);

    fs::create_symlink(tmp / "target-not-there", tmp / "dangling");
    EXPECT_FALSE(createExclusive(tmp / "dangling", ec));
    EXPECT_FALSE(fs::exists(tmp / "target-not-there"));

    UniqueFd fd = createExclusive(tmp / "new", ec);
    ASSERT_TRUE(fd) << ec.message();
    EXPECT_TRUE(writeFully(fd.get(), "abc", 3, ec));
    EXPECT_FALSE(fd.close());
    UniqueFd in = openForReading(tmp / "new", ec);
    char buf[8] = {};
    EXPECT_EQ(readFully(in.get(), buf, sizeof buf, ec), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
}
