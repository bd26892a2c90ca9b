#pragma once
// Helpers of the batch tests: a view model with scripted panels over a private photo library, and
// photo/video pairs and archives made from the real-device fixture pair.
#include "quillfern/livephoto/round_trip_coordinator.h"
#include "quillfern/photos/photo_library.h"
#include "quillfern/platform/background.h"
#include "quillfern/workspace/probe_view_model.h"
#include "test_support.h"
#include "workspace_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillfern::test {

class BatchWorkspace : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = photos::PhotoLibrary::open(dir / "library");
        library->setAuthorization(photos::AuthorizationStatus::authorized);
        photos::PhotoLibrary::setShared(library);
    }
    void TearDown() override
    {
        model.reset();
        photos::PhotoLibrary::setShared(nullptr);
    }

    ProbeViewModel& vm()
    {
        if (!model)
            model = std::make_unique<ProbeViewModel>(panels);
        return *model;
    }
    bool settle(int timeoutMs = 60000) { return waitUntil([&] { return !vm().isBusy(); }, timeoutMs); }
    std::filesystem::path folder(const std::string& name)
    {
        std::filesystem::create_directories(dir / name);
        return dir / name;
    }
    // Answers the next open panels with these items, in turn.
    void answerOpen(std::vector<std::filesystem::path> items) { panels->openAnswers.push_back(std::move(items)); }

    TempDir dir;
    std::shared_ptr<photos::PhotoLibrary> library;
    std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
    std::unique_ptr<ProbeViewModel> model;
};

// Copies of the fixture photo and movie as <folder>/<base>.jpg and <base>.mov; `extraMovieBytes`
// zero bytes appended to the movie make it as large as a test needs.
inline void makePair(const std::filesystem::path& folder, const std::string& base, std::uintmax_t extraMovieBytes = 0)
{
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(trainPhoto(), folder / (base + ".jpg"));
    std::filesystem::copy_file(trainMovie(), folder / (base + ".mov"));
    if (extraMovieBytes > 0)
        std::filesystem::resize_file(folder / (base + ".mov"),
                                     std::filesystem::file_size(folder / (base + ".mov")) + extraMovieBytes);
}

// An archive of the fixture pair written directly by the writer.
inline void writeTrainArchive(const std::filesystem::path& archive)
{
    KestrumArchiveInput input;
    input.photo = {KestrumResourceRole::photo, "photo", "train.jpg", "public.jpeg", trainPhoto()};
    input.pairedVideo = {KestrumResourceRole::pairedVideo, "pairedVideo", "train.mov", "com.apple.quicktime-movie",
                         trainMovie()};
    platform::waitForTask(RoundTripCoordinator::writeArchive(input, archive, {}));
}

// Opens and verifies an archive; the digests of its photo and video.
inline std::vector<std::string> archiveDigests(const std::filesystem::path& archive)
{
    auto report = platform::waitForTask(RoundTripCoordinator::verifyArchive(archive));
    std::vector<std::string> digests;
    for (const auto& resource : report.resources)
        digests.push_back(resource.sha256);
    return digests;
}

// The names of the entries of a folder, sorted.
inline std::vector<std::string> entryNames(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// n lines "item<k>: failed" (k from 1).
inline std::vector<std::string> numberedLines(int n)
{
    std::vector<std::string> lines;
    for (int k = 1; k <= n; ++k)
        lines.push_back("item" + std::to_string(k) + ": failed");
    return lines;
}

} // namespace quillfern::test
