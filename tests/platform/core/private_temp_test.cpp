/*
 * Checks the private folders for temporary data and sockets, and the file helpers for exclusive
 * creation and moving. The folder tests point the environment variables at a fresh temporary
 * folder and then call the functions, which must follow the current values. Ownership of a process
 * folder is shown by a lock held on it, so the tests take or probe such locks to play another
 * process. The file tests check that existing files and links are never overwritten or followed.
 */
#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"
#include "test_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillfern::platform;
using quillfern::test::TempDir;

namespace {
using quillfern::test::ScopedEnv;

// Looks at the path itself, not at a link's target. If lstat fails, the zeroed structure gives
// mode 0, which none of the checks accept.
mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The id of a process that has ended.
pid_t endedProcess()
{
    // The child leaves at once through _exit, which skips the exit handlers and buffered output
    // inherited from the test. Waiting for it reaps it, so the returned id no longer names a live
    // process.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}
} // namespace

TEST(PrivateTemp, FileDataGoesToAPerProcessFolderOnDiskNotToTheRuntimeFolder)
{
    TempDir tmp;
    ScopedEnv cache("XDG_CACHE_HOME", tmp.path().string() + "/cache");
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string() + "/run");
    const fs::path root = privateTempRoot();
    EXPECT_EQ(root, tmp.path() / "cache" / "quillfern" / "tmp");
    EXPECT_EQ(modeOf(root), 0700u);

    const fs::path dir = privateTempDirectory();
    EXPECT_EQ(dir.parent_path(), root);
    // The name starts with "p", the process id and a dash; the rest is left open here.
    EXPECT_EQ(dir.filename().string().rfind("p" + std::to_string(::getpid()) + "-", 0), 0u) << dir;
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(privateTempDirectory(), dir) << "one folder for the whole process";
    const fs::path sub = privateTempSubdirectory("QuillfernKestrumViewer");
    EXPECT_EQ(sub, dir / "QuillfernKestrumViewer");
    EXPECT_EQ(modeOf(sub), 0700u);
    EXPECT_FALSE(fs::exists(tmp.path() / "run")) << "nothing of it is in the runtime folder";

    // While this process runs its folder is locked: another process's sweep leaves it alone.
    UniqueFd other(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(other);
    // A flock belongs to the open file description, not to the process. This second open of the
    // folder therefore conflicts with the lock already held, even within one process, and the
    // non-blocking request fails.
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

    // A folder removed under the process is made again.
    fs::remove_all(dir);
    // The remembered folder is not enough: the call must notice that it is gone and make one with
    // the same owner-only mode.
    const fs::path again = privateTempDirectory();
    EXPECT_TRUE(fs::is_directory(again));
    EXPECT_EQ(modeOf(again), 0700u);

    // Without XDG_CACHE_HOME (or with a relative one) the cache folder is in the home folder.
    ScopedEnv home("HOME", tmp.path().string() + "/home");
    // Covers an unset variable and a relative path, which must both fall back to the home folder.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("rel/cache")}) {
        ScopedEnv unset("XDG_CACHE_HOME", value);
        EXPECT_EQ(privateTempRoot(), tmp.path() / "home" / ".cache" / "quillfern" / "tmp");
        // The process folder moves along when the cache location changes, although it was already
        // made under the earlier root.
        EXPECT_EQ(privateTempDirectory().parent_path(), privateTempRoot());
    }
}

TEST(PrivateTemp, TheFirstUseRemovesWhatEndedProcessesLeft)
{
    TempDir tmp;
    ScopedEnv cache("XDG_CACHE_HOME", tmp.path().string());
    const fs::path root = tmp.path() / "quillfern" / "tmp";
    // The root is made by hand so that leftovers are in place before the first call. It needs mode
    // 0700, because a root open to others is refused.
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    const std::string ended = std::to_string(endedProcess());
    // Folders of ended processes (one still being set up when it ended) and their contents.
    for (const std::string& name : {"p" + ended + "-0123abcd", ".new-p" + ended + "-89abcdef"}) {
        fs::create_directories(root / name / "QuillfernUploadChunks");
        quillfern::test::writeFile(root / name / "QuillfernUploadChunks" / "chunk", std::string(1000, 'x'));
    }
    // The folder of a running process: it holds the lock (here this test does).
    const fs::path running = root / ("p" + ended + "-00000001");
    fs::create_directories(running);
    quillfern::test::writeFile(running / "part", std::string("in use"));
    UniqueFd lock(::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    // Whatever is not a process folder is not ours to remove.
    quillfern::test::writeFile(root / "notes.txt", std::string("keep"));
    // Begins like a process folder, but what follows the dash does not have the form of the names
    // above, so it must stay.
    fs::create_directories(root / "p12-not-a-process-folder");

    // This call triggers the sweep. Afterwards the root may hold only the new own folder, the
    // locked one and the two foreign entries.
    const fs::path own = privateTempDirectory();
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(root))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{own.filename().string(), running.filename().string(), "notes.txt",
                                           "p12-not-a-process-folder"}));
    EXPECT_EQ(quillfern::test::readFile(running / "part").size(), 6u);
}

TEST(PrivateTemp, RuntimeFolderHoldsSocketsWithOwnerOnlyAccess)
{
    TempDir tmp;
    {
        // The inner block limits this setting, so that the fallback below is tested separately.
        ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
        const fs::path dir = privateRuntimeDirectory();
        EXPECT_EQ(dir, tmp.path() / "quillfern");
        EXPECT_EQ(modeOf(dir), 0700u);
        EXPECT_EQ(privateRuntimeDirectory(), dir) << "a second call accepts the folder it made";
    }
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    // In the shared temporary folder the name carries the effective user id, which keeps the
    // folders of different users apart.
    EXPECT_EQ(privateRuntimeDirectory(), tmp.path() / ("quillfern-" + std::to_string(::geteuid())));
}

TEST(PrivateTemp, RefusesUnsafeExistingFolders)
{
    TempDir tmp;
    ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp.path() / "run").string());
    ScopedEnv cache("XDG_CACHE_HOME", (tmp.path() / "cache").string());
    // Only the parents are made here, because create_directory in the loop makes just the last
    // level.
    fs::create_directories(tmp.path() / "run");
    fs::create_directories(tmp.path() / "cache" / "quillfern");
    fs::create_directory(tmp.path() / "elsewhere");
    ::chmod((tmp.path() / "elsewhere").c_str(), 0700);

    // Pairs the folder to spoil with the call that must refuse it. The temporary root appears
    // twice, since asking for the process folder must check the root as well.
    const struct {
        fs::path dir;
        std::function<fs::path()> call;
    } folders[] = {
        {tmp.path() / "run" / "quillfern", privateRuntimeDirectory},
        {tmp.path() / "cache" / "quillfern" / "tmp", privateTempRoot},
        {tmp.path() / "cache" / "quillfern" / "tmp", privateTempDirectory},
    };
    for (const auto& f : folders) {
        SCOPED_TRACE(f.dir);
        // Open to others.
        fs::create_directory(f.dir);
        ::chmod(f.dir.c_str(), 0755);
        // Mode 0755 lets others list the folder, and the call must throw rather than tighten the
        // mode and carry on.
        EXPECT_THROW(f.call(), PrivateDirectoryError);
        fs::remove_all(f.dir);
        // A symlink to a private-looking folder elsewhere.
        fs::create_directory_symlink(tmp.path() / "elsewhere", f.dir);
        EXPECT_THROW(f.call(), PrivateDirectoryError);
        // Removes the link itself and leaves its target in place for the next round.
        fs::remove(f.dir);
        // A plain file.
        quillfern::test::writeFile(f.dir, std::string("x"));
        EXPECT_THROW(f.call(), PrivateDirectoryError);
        fs::remove(f.dir);
    }
    // Nothing may have been created through the links, even though their target had the right
    // mode.
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
    EXPECT_THROW(privateTempSubdirectory("../escape"), PrivateDirectoryError);
}

TEST(PosixFile, MovesWithoutReplacingWithinAndAcrossFileSystems)
{
    TempDir tmp;
    quillfern::test::SmallTmpfs other(4);
    // The size is 3 * 1048576 + 7 = 3145735 bytes, so a copy made in even-sized blocks ends with a
    // short last piece.
    const std::vector<std::uint8_t> bytes = quillfern::test::patternBytes(3 * 1024 * 1024 + 7);
    const struct {
        const char* what;
        fs::path destinationFolder;
    } cases[] = {{"same file system", tmp.path() / "dest"}, {"another file system", other.path()}};
    fs::create_directories(tmp.path() / "dest");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // If the second file system could not be mounted, only that case is skipped and the reason
        // printed; the move within one file system is still checked.
        if (c.destinationFolder == other.path() && !other.mounted()) {
            std::cout << "[  SKIPPED ] the move across file systems: " << other.failure() << "\n";
            continue;
        }
        const fs::path from = tmp / "original.bin";
        quillfern::test::writeFile(from, bytes);
        ::chmod(from.c_str(), 0600);

        // Something already at the destination is never replaced, and the source stays.
        quillfern::test::writeFile(c.destinationFolder / "taken.bin", std::string("keep"));
        EXPECT_EQ(moveFileWithoutReplacing(from, c.destinationFolder / "taken.bin"), std::errc::file_exists);
        EXPECT_EQ(quillfern::test::readFile(c.destinationFolder / "taken.bin").size(), 4u);
        EXPECT_TRUE(fs::exists(from));

        const fs::path to = c.destinationFolder / "moved.bin";
        // The function returns an error code, so false means success.
        EXPECT_FALSE(moveFileWithoutReplacing(from, to));
        EXPECT_FALSE(fs::exists(from));
        EXPECT_EQ(quillfern::test::readFile(to), bytes);
        // The mode must survive the move, also where the data has to be copied to another file
        // system.
        EXPECT_EQ(modeOf(to), 0600u);
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(c.destinationFolder))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"moved.bin", "taken.bin"})) << "no partial copy is left";
        fs::remove(to);
        fs::remove(c.destinationFolder / "taken.bin");
    }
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
    // An exclusive create must not follow the link: it fails because the link exists, and the
    // missing target is not created.
    EXPECT_FALSE(createExclusive(tmp / "dangling", ec));
    EXPECT_FALSE(fs::exists(tmp / "target-not-there"));

    UniqueFd fd = createExclusive(tmp / "new", ec);
    ASSERT_TRUE(fd) << ec.message();
    EXPECT_TRUE(writeFully(fd.get(), "abc", 3, ec));
    // Closing reports an error code as well, so false means that the file was closed without
    // error.
    EXPECT_FALSE(fd.close());
    UniqueFd in = openForReading(tmp / "new", ec);
    char buf[8] = {};
    // Eight bytes are asked for and the file holds three, so reaching the end gives a short count.
    EXPECT_EQ(readFully(in.get(), buf, sizeof buf, ec), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
}
