/*
 * Tests how a library asset becomes a Live Photo description and how its two originals are written
 * to a staging folder. Assets are imported through BridgeFixture, fetched back through
 * PhotoLibraryService and handed to LivePhotoAssetReader. Its synchronous read is called directly,
 * while the write and export coroutines are driven to their end by run(). Failures are compared by
 * message text, in full where the wording is fixed and by leading code where it can vary.
 */
#include "bridge_test_util.h"

#include "quillfern/livephoto/live_photo_asset_reader.h"
#include "quillfern/livephoto/photo_library_service.h"

using namespace quillfern;
using namespace quillfern::bridge_testing;
using photos::ResourceType;

namespace {
const std::string kGraph =
    "UNSUPPORTED_ASSET_RESOURCE_GRAPH: The asset does not contain exactly one photo and one paired video resource.";
}

TEST_F(BridgeFixture, ReadDescribesTheTwoOriginals)
{
    auto id = importAsset({{ResourceType::photo, 100}, {ResourceType::pairedVideo, 200}}, at(1'600'000'123),
                          photos::Coordinate{51.5, -0.12});
    auto asset = LivePhotoAssetReader::read(PhotoLibraryService::fetchAsset(id));
    EXPECT_EQ(asset.id, id);
    ASSERT_TRUE(asset.creationDate);
    // 1,600,000,000 seconds is 12:26:40 on that day; the extra 123 seconds make it 12:28:43.
    EXPECT_EQ(formatKestrumDate(*asset.creationDate), "2020-09-13T12:28:43Z");
    EXPECT_EQ(asset.location, (KestrumLocation{51.5, -0.12}));
    ASSERT_EQ(asset.resources.size(), 2u);
    auto photoName = asset.resources[0].originalFilename;
    // Resource ids are the role name joined to the original file name, so the generated name is
    // read back rather than written out here.
    EXPECT_EQ(asset.resources[0].id, "photo-" + photoName);
    EXPECT_EQ(asset.resources[0].role, KestrumResourceRole::photo);
    EXPECT_EQ(asset.resources[0].uniformTypeIdentifier, "public.heic");
    EXPECT_EQ(asset.resources[1].id, "pairedVideo-" + asset.resources[1].originalFilename);
    EXPECT_EQ(asset.resources[1].uniformTypeIdentifier, "com.apple.quicktime-movie");
    EXPECT_EQ(asset.displayName(), photoName);

    auto bare = LivePhotoAssetReader::read(PhotoLibraryService::fetchAsset(importLivePhoto(std::nullopt)));
    EXPECT_TRUE(bare.creationDate) << "an asset made without a date got the library's default";
    EXPECT_FALSE(bare.location);
}

TEST_F(BridgeFixture, TheResourceGraphRule)
{
    struct Case {
        const char* what;
        std::vector<std::pair<ResourceType, std::size_t>> resources;
        std::optional<std::uint32_t> subtypes;
        bool accepted;
    };
    // The sizes differ so that a file's length shows which resource it came from. Extra edited
    // versions do not break the rule, but a second original photo or a missing paired video does.
    // The last row has exactly the right two resources and is refused because of its subtypes
    // value of 0.
    const std::vector<Case> cases = {
        {"edited Live Photo", {{ResourceType::photo, 10}, {ResourceType::pairedVideo, 20}, {ResourceType::fullSizePhoto, 30},
                               {ResourceType::fullSizePairedVideo, 40}, {ResourceType::adjustmentData, 5}}, std::nullopt, true},
        {"two photos", {{ResourceType::photo, 10}, {ResourceType::photo, 11}, {ResourceType::pairedVideo, 20}}, 8u, false},
        {"no paired video", {{ResourceType::photo, 10}, {ResourceType::fullSizePhoto, 11}}, 8u, false},
        {"still with a paired video", {{ResourceType::photo, 10}, {ResourceType::pairedVideo, 20}}, 0u, false},
    };
    for (const auto& c : cases) {
        auto asset = PhotoLibraryService::fetchAsset(importAsset(c.resources, at(5), std::nullopt, c.subtypes));
        if (c.accepted) {
            auto live = LivePhotoAssetReader::read(asset);
            ASSERT_EQ(live.resources.size(), 2u) << c.what;
            auto staging = std::make_shared<StagingDirectory>(StagingDirectory::kStaging);
            auto input = run(LivePhotoAssetReader::exportArchiveInput(asset, staging, "", {}));
            // A size of 30 or 40 here would mean that the edited versions had been exported.
            EXPECT_EQ(fs::file_size(input.photo.fileURL), 10u) << "only the original photo is exported";
            EXPECT_EQ(fs::file_size(input.pairedVideo.fileURL), 20u);
        } else {
            EXPECT_EQ(errorText([&] { LivePhotoAssetReader::read(asset); }), kGraph) << c.what;
            // The export is expected to refuse the rows with wrong resources. For the row with
            // subtypes 0 only read is checked.
            if (c.subtypes != 0u) {
                auto staging = std::make_shared<StagingDirectory>(StagingDirectory::kStaging);
                EXPECT_EQ(errorText([&] { run(LivePhotoAssetReader::exportArchiveInput(asset, staging, "", {})); }), kGraph)
                    << c.what;
            }
        }
    }
    // A video is not a Live Photo whatever its resources.
    auto video = PhotoLibraryService::fetchAsset(importAsset({{ResourceType::video, 10}}));
    EXPECT_EQ(errorText([&] { LivePhotoAssetReader::read(video); }), kGraph);
}

TEST_F(BridgeFixture, ExportWritesBothOriginalsWithPrefixAndScaledProgress)
{
    const std::size_t mib = 1024 * 1024;
    auto id = importAsset({{ResourceType::photo, 10 * mib}, {ResourceType::pairedVideo, 10 * mib}}, at(1'700'000'000),
                          photos::Coordinate{1.5, 2.5});
    auto asset = PhotoLibraryService::fetchAsset(id);
    auto staging = std::make_shared<StagingDirectory>(StagingDirectory::kStaging);
    // Both rounds export into the same folder. The prefix keeps their names apart, which is needed
    // because a write to an existing file fails.
    for (std::string prefix : {"", "restored-"}) {
        std::vector<double> progress;
        auto input = run(LivePhotoAssetReader::exportArchiveInput(asset, staging, prefix,
                                                                  [&](double f) { progress.push_back(f); }));
        EXPECT_EQ(input.photo.fileURL, staging->url() / (prefix + "photo.payload"));
        EXPECT_EQ(input.pairedVideo.fileURL, staging->url() / (prefix + "paired-video.payload"));
        // The library numbers resources in import order, so 0 is the photo and 1 the paired video.
        // Equal hashes show that the export changed no bytes.
        EXPECT_EQ(test::sha256OfFile(input.photo.fileURL), test::sha256OfFile(storedFile(id, 0)));
        EXPECT_EQ(test::sha256OfFile(input.pairedVideo.fileURL), test::sha256OfFile(storedFile(id, 1)));
        EXPECT_EQ(input.photo.phAssetResourceType, "photo");
        EXPECT_EQ(input.pairedVideo.phAssetResourceType, "pairedVideo");
        EXPECT_EQ(input.photo.uniformTypeIdentifier, "public.heic");
        EXPECT_EQ(input.asset.location, (KestrumLocation{1.5, 2.5}));
        EXPECT_EQ(formatKestrumDate(*input.asset.creationDate), "2023-11-14T22:13:20Z");
        // Chunks of 4 MiB: 0.4, 0.8, 1.0 of each file.
        ASSERT_EQ(progress.size(), 6u);
        EXPECT_DOUBLE_EQ(progress[0], 0.2);
        EXPECT_DOUBLE_EQ(progress[2], 0.5);
        EXPECT_DOUBLE_EQ(progress[3], 0.7);
        EXPECT_DOUBLE_EQ(progress[5], 1.0);
    }
}

TEST_F(BridgeFixture, WriteFailuresAndCancellation)
{
    auto id = importLivePhoto();
    auto pair = LivePhotoAssetReader::resourcePair(PhotoLibraryService::fetchAsset(id));

    // The destination already exists. The write has to fail and leave the old three bytes as they
    // were.
    test::writeFile(dir / "taken", std::string("old"));
    auto text = errorText([&] { run(LivePhotoAssetReader::write(pair.photo, dir / "taken", {})); });
    // rfind with position 0 matches only at the start, so this checks the error code and leaves
    // the rest of the message open.
    EXPECT_EQ(text.rfind("RESOURCE_DOWNLOAD_FAILED: ", 0), 0u) << text;
    EXPECT_EQ(test::readFile(dir / "taken").size(), 3u);

    platform::CancellationSource cancel;
    // The token is cancelled before the write starts, so the outcome does not depend on timing,
    // and no file may be left behind.
    cancel.cancel();
    EXPECT_EQ(errorText([&] { run(LivePhotoAssetReader::write(pair.photo, dir / "c", {}, cancel.token())); }),
              "OPERATION_CANCELLED: The operation was cancelled.");
    EXPECT_FALSE(fs::exists(dir / "c"));

    // A photo write that fails skips the paired video.
    auto staging = std::make_shared<StagingDirectory>(StagingDirectory::kStaging);
    // Occupying the photo's target name makes the first of the two writes fail. The paired video's
    // absence then shows that the export stopped there.
    test::writeFile(staging->url() / "photo.payload", std::string("x"));
    auto asset = PhotoLibraryService::fetchAsset(id);
    text = errorText([&] { run(LivePhotoAssetReader::exportArchiveInput(asset, staging, "", {})); });
    EXPECT_EQ(text.rfind("RESOURCE_DOWNLOAD_FAILED: ", 0), 0u) << text;
    EXPECT_FALSE(fs::exists(staging->url() / "paired-video.payload"));
}
