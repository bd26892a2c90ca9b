/*
 * Gives each bridge test a fresh start: BridgeFixture fetches the shared photo library, grants it
 * access and drops it again afterwards. Its helpers write patterned source files, import them as
 * assets, pack real phone files into archives and look at what is left on disk. errorText and run
 * are meant to be combined, so that a failing coroutine can be compared by its message.
 */
#pragma once
// Shared set-up for the photo-library bridge tests: the process-wide library under the test's
// private application-data folder, seeded assets and archives written from real phone files.
#include "quillfern/archive/error.h"
#include "quillfern/archive/reader.h"
#include "quillfern/archive/staging.h"
#include "quillfern/archive/writer.h"
#include "quillfern/photos/photo_library.h"
#include "quillfern/platform/background.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace quillfern::bridge_testing {

namespace fs = std::filesystem;

inline photos::Timestamp at(long long seconds)
{
    // Timestamp is built from milliseconds, so whole seconds are scaled by 1000.
    return photos::Timestamp(std::chrono::milliseconds(seconds * 1000));
}

// The error description of whatever `f` throws ("" when it throws nothing).
template <typename F>
std::string errorText(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Runs a coroutine to its end on a nested event loop.
template <typename T>
T run(QCoro::Task<T>&& task)
{
    return platform::waitForTask(std::move(task));
}

inline const std::string kDenied = "PHOTOS_AUTHORIZATION_DENIED: Quillfern does not have read/write access to Photos.";

struct BridgeFixture : ::testing::Test {
    // Declared first and therefore destroyed last, after the fixture has let go of its library
    // pointer.
    test::TempDir dir;
    fs::path sources = dir / "sources";
    std::shared_ptr<photos::PhotoLibrary> library;

    void SetUp() override
    {
        fs::create_directories(sources);
        library = photos::PhotoLibrary::shared();
        library->setAuthorization(photos::AuthorizationStatus::authorized);
    }
    void TearDown() override
    {
        // The library and the consent prompt are process-wide, so both are cleared here to keep
        // one test's assets and answers out of the next.
        photos::PhotoLibrary::setShared(nullptr);
        photos::PhotoLibrary::setConsentPrompt(nullptr);
    }

    fs::path source(const std::string& name, std::size_t size, std::uint32_t seed)
    {
        auto p = sources / name;
        test::writeFile(p, test::patternBytes(size, seed));
        return p;
    }

    // An asset imported into the library with the given resources (type, size).
    std::string importAsset(std::vector<std::pair<photos::ResourceType, std::size_t>> resources,
                            std::optional<photos::Timestamp> date = at(1'600'000'000),
                            std::optional<photos::Coordinate> location = std::nullopt,
                            std::optional<std::uint32_t> subtypes = std::nullopt)
    {
        // The counter is static and runs on across imports and tests in one process, so file names
        // do not repeat. It also seeds the pattern bytes. A first Live Photo gets IMG_1.HEIC and
        // IMG_2.MOV.
        static int counter = 0;
        photos::AssetCreationRequest r;
        r.origin = photos::AssetOrigin::userImport;
        r.creationDate = date;
        r.location = location;
        r.importedMediaSubtypes = subtypes;
        for (auto [type, size] : resources) {
            ++counter;
            // Only the plain photo type gets the HEIC name and type; each other resource,
            // full-size photos and adjustment data included, is labelled as a movie.
            std::string name = "IMG_" + std::to_string(counter) + (type == photos::ResourceType::photo ? ".HEIC" : ".MOV");
            r.resources.push_back({type, source("src" + std::to_string(counter), size, static_cast<std::uint32_t>(counter)),
                                   name, type == photos::ResourceType::photo ? "public.heic" : "com.apple.quicktime-movie"});
        }
        return library->createAsset(r);
    }
    std::string importLivePhoto(std::optional<photos::Timestamp> date = at(1'600'000'000), std::size_t photoSize = 1000,
                                std::size_t videoSize = 3000)
    {
        return importAsset({{photos::ResourceType::photo, photoSize}, {photos::ResourceType::pairedVideo, videoSize}}, date);
    }
    std::string importStill(std::optional<photos::Timestamp> date)
    {
        return importAsset({{photos::ResourceType::photo, 800}}, date);
    }

    // An archive of the real iPhone 6s Live Photo (train.jpg + train.mov).
    fs::path writeArchive(const std::string& name, KestrumAssetMetadata asset = {}, std::string photoName = "train.jpg",
                          std::string videoName = "train.mov")
    {
        // The name arguments change only the file names recorded in the archive. The bytes come
        // from the same two fixture files whatever the names.
        KestrumArchiveInput input{asset,
                                  {KestrumResourceRole::photo, "photo", std::move(photoName), "public.jpeg",
                                   test::realFixture("lychee-iphone6s-jpeg/train.jpg")},
                                  {KestrumResourceRole::pairedVideo, "pairedVideo", std::move(videoName),
                                   "com.apple.quicktime-movie", test::realFixture("lychee-iphone6s-jpeg/train.mov")}};
        auto out = dir / name;
        KestrumWriter::write(input, out);
        return out;
    }

    // Entries left in the caches folder's staging area for `purpose`.
    static std::size_t stagingFolders(const std::string& purpose)
    {
        auto base = quillfernCachesDirectory() / purpose;
        std::size_t n = 0;
        std::error_code ec;
        // A missing folder sets ec and counts as zero, so callers need not create it first. An
        // error while advancing ends the count instead of throwing.
        for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

    fs::path storedFile(const std::string& identifier, int ordinal)
    {
        // The resource is made by hand from just the asset identifier and the ordinal, its
        // position among the imported resources from 0, so no fetch is needed.
        photos::AssetResource resource;
        resource.assetLocalIdentifier = identifier;
        resource.ordinal = ordinal;
        return library->storedFile(resource);
    }
};

} // namespace quillfern::bridge_testing
