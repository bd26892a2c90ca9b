// A process killed in the middle of creating an asset must leave a library that, once opened again,
// shows no half asset and no orphan file.
#include "photos_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <string_view>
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

namespace {

// Reads from the helper's output until `text` has come (true) or the output ended (false); with no
// text, to the end of the output.
bool readUntil(Child& child, std::string& seen, std::string_view text)
{
    char buffer[256];
    while (text.empty() || seen.find(text) == std::string::npos) {
        const ssize_t got = ::read(child.out, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

std::size_t occurrences(const std::string& text, std::string_view word)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++n;
    return n;
}

} // namespace

// The parent kills the helper at varying moments while it creates assets one after another. Every
// creation the helper reported committed is in the library afterwards; every other round waits for
// one such report before its moment, so the library grows.
TEST_F(CrashFixture, KilledByAnotherProcessAtRandomMoments)
{
    std::size_t lastCount = 0;
    for (int round = 0; round < 12; ++round) {
        auto child = spawnHelper(folder, photo, video, -1);
        std::string output;
        ASSERT_TRUE(readUntil(child, output, "ready\n"));
        output.erase(0, output.find("ready\n") + 6);
        const bool afterACommit = round % 2 == 1;
        if (afterACommit) {
            EXPECT_TRUE(readUntil(child, output, "committed\n")) << "round " << round;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
        ::kill(child.pid, SIGKILL);
        readUntil(child, output, {}); // everything it wrote before it died
        waitFor(child);
        expectConsistentAfterReopen("round " + std::to_string(round));
        const std::size_t count = indexRows(folder).size();
        const std::size_t committed = occurrences(output, "committed\n");
        EXPECT_GE(count, lastCount + committed) << "round " << round << ": committed assets survive";
        if (afterACommit) {
            EXPECT_GT(count, lastCount) << "round " << round;
        }
        lastCount = count;
    }
    EXPECT_GE(lastCount, 6u);
}
