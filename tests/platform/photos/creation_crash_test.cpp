// A process killed in the middle of creating an asset must leave a library that, once opened again,
// shows no half asset and no orphan file.
#include "photos_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace quillfern::photos;
using namespace quillfern::photos::testing;
using quillfern::test::TempDir;

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawnHelper(const fs::path& library, const fs::path& photo, const fs::path& video, double killAt)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string lib = library.string(), p = photo.string(), v = video.string(), k = std::to_string(killAt);
    std::vector<char*> argv = {const_cast<char*>(PHOTOS_CRASH_HELPER), lib.data(), p.data(), v.data(), k.data(), nullptr};
    Child child;
    if (posix_spawn(&child.pid, PHOTOS_CRASH_HELPER, &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

int waitFor(Child& child)
{
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    return status;
}

struct CrashFixture : ::testing::Test {
    TempDir dir;
    fs::path folder = dir / "Photo Library";
    fs::path photo = makeSource(dir.path(), "photo", 3 * 1024 * 1024, 1);
    fs::path video = makeSource(dir.path(), "video", 6 * 1024 * 1024, 2);

    // Opens the library after a crash: consistent, and every asset readable.
    void expectConsistentAfterReopen(const std::string& what)
    {
        auto library = PhotoLibrary::open(folder);
        EXPECT_EQ(inconsistency(folder), "") << what;
        for (const auto& asset : library->fetchAssets(MediaType::image, {})) {
            auto res = library->resources(asset);
            ASSERT_EQ(res.size(), 2u) << what;
            EXPECT_TRUE(asset.isLivePhoto()) << what;
            EXPECT_EQ(quillfern::test::sha256OfFile(library->storedFile(res[1])),
                      quillfern::test::sha256OfFile(video)) << what;
        }
    }
};

} // namespace

// The helper kills itself at fixed points of its first creation: while copying, after the files were
// synced and moved into place but before the rows were committed, and just after the commit.
TEST_F(CrashFixture, KilledAtEachStepOfACreation)
{
    for (double killAt : {0.0, 0.3, 0.85, 0.95, 1.0}) {
        fs::remove_all(folder);
        auto child = spawnHelper(folder, photo, video, killAt);
        int status = waitFor(child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << killAt;
        expectConsistentAfterReopen("killed at " + std::to_string(killAt));
        EXPECT_EQ(indexRows(folder).size(), killAt < 1.0 ? 0u : 1u)
            << "only a committed creation shows an asset, and then a whole one";
    }
}

// The parent kills the helper at varying moments while it creates assets one after another.
TEST_F(CrashFixture, KilledByAnotherProcessAtRandomMoments)
{
    std::size_t lastCount = 0;
    for (int round = 0; round < 12; ++round) {
        auto child = spawnHelper(folder, photo, video, -1);
        char ready[6] = {};
        ASSERT_EQ(::read(child.out, ready, 6), 6);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
        ::kill(child.pid, SIGKILL);
        waitFor(child);
        expectConsistentAfterReopen("round " + std::to_string(round));
        auto count = indexRows(folder).size();
        EXPECT_GE(count, lastCount) << "committed assets survive";
        lastCount = count;
    }
}
