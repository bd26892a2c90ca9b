/*
 * Restores a Live Photo from a manifest and a pair of extracted files into a test photo library,
 * then reads the new asset back and compares it with what went in. The fixture builds one complete
 * manifest and file map before each test, and the tests pass those or altered copies to the
 * restorer. The identifier it returns goes through the library service and the asset reader, so
 * names, types, date and location are checked after a full round trip. Failures are judged by
 * their error text and by how many images the library holds afterwards.
 */
#include "bridge_test_util.h"

#include "quillfern/livephoto/live_photo_asset_reader.h"
#include "quillfern/livephoto/live_photo_restorer.h"
#include "quillfern/livephoto/photo_library_service.h"

using namespace quillfern;
using namespace quillfern::bridge_testing;

namespace {

// The type string is derived from the role, so the two cannot disagree. Name and type identifier
// are taken unchecked, which lets a test put unusual text in either.
KestrumManifestResource manifestResource(KestrumResourceRole role, std::string name, std::string type)
{
    KestrumManifestResource r;
    r.role = role;
    r.phAssetResourceType = std::string(rawValue(role));
    r.originalFilename = std::move(name);
    r.uniformTypeIdentifier = std::move(type);
    return r;
}

struct RestorerFixture : BridgeFixture {
    KestrumManifest manifest;
    std::map<KestrumResourceRole, fs::path> files;

    void SetUp() override
    {
        BridgeFixture::SetUp();
        manifest.format = "Quillfern Kestrum";
        manifest.version = {1, 0};
        // The parsed date is dereferenced at once, so the literal must stay one the parser
        // accepts. The first test expects formatKestrumDate to give back the same text.
        manifest.asset.creationDate = *parseKestrumDate("2021-12-10T11:14:50Z");
        manifest.asset.location = KestrumLocation{-33.8568, 151.2153};
        manifest.resources = {manifestResource(KestrumResourceRole::photo, "live-image.heic", "public.heic"),
                              manifestResource(KestrumResourceRole::pairedVideo, "live-image.mov", "com.apple.quicktime-movie")};
        // The two files need different contents, otherwise a restore that swapped photo and video
        // would still pass the hash comparisons.
        files = {{KestrumResourceRole::photo, source("extracted-photo", 1234, 1)},
                 {KestrumResourceRole::pairedVideo, source("extracted-video", 5678, 2)}};
    }
};

} // namespace

TEST_F(RestorerFixture, CreatesALivePhotoFromTheManifestAndCopiesTheFiles)
{
    auto id = run(LivePhotoRestorer::restoreLivePhoto(manifest, files));
    auto asset = LivePhotoAssetReader::read(PhotoLibraryService::fetchAsset(id));
    EXPECT_EQ(formatKestrumDate(*asset.creationDate), "2021-12-10T11:14:50Z");
    EXPECT_EQ(asset.location, manifest.asset.location);
    // The photo is expected at index 0 and the paired video at index 1, and the storedFile calls
    // below rely on the same order.
    EXPECT_EQ(asset.resources[0].originalFilename, "live-image.heic");
    EXPECT_EQ(asset.resources[0].uniformTypeIdentifier, "public.heic");
    EXPECT_EQ(asset.resources[1].originalFilename, "live-image.mov");
    EXPECT_EQ(asset.resources[1].uniformTypeIdentifier, "com.apple.quicktime-movie");
    EXPECT_TRUE(fs::exists(files[KestrumResourceRole::photo]) && fs::exists(files[KestrumResourceRole::pairedVideo]))
        << "the extracted files stay where they are";
    EXPECT_EQ(test::sha256OfFile(storedFile(id, 0)), test::sha256OfFile(files[KestrumResourceRole::photo]));
    EXPECT_EQ(test::sha256OfFile(storedFile(id, 1)), test::sha256OfFile(files[KestrumResourceRole::pairedVideo]));

    // Without location or date: no location, and the library's own date.
    manifest.asset = {};
    // The same two files are restored a second time, which can work only because the first restore
    // copied them instead of moving them.
    auto bare = LivePhotoAssetReader::read(PhotoLibraryService::fetchAsset(run(LivePhotoRestorer::restoreLivePhoto(manifest, files))));
    EXPECT_FALSE(bare.location);
    EXPECT_TRUE(bare.creationDate);
}

TEST_F(RestorerFixture, ChecksComeInOrderAndWriteNothing)
{
    const std::string extracted = "INVALID_RESOURCE_TABLE: The extracted resource pair is incomplete.";
    const std::string manifestPair = "INVALID_RESOURCE_TABLE: The manifest resource pair is incomplete.";
    auto noVideo = files;
    noVideo.erase(KestrumResourceRole::pairedVideo);
    auto photoOnly = manifest;
    photoOnly.resources.pop_back();

    library->setAuthorization(photos::AuthorizationStatus::denied);
    // Both the manifest and the file map are incomplete here, yet the access error is the one
    // reported, so authorization is checked before either pair.
    EXPECT_EQ(errorText([&] { run(LivePhotoRestorer::restoreLivePhoto(photoOnly, noVideo)); }), kDenied);
    library->setAuthorization(photos::AuthorizationStatus::restricted);
    EXPECT_EQ(errorText([&] { run(LivePhotoRestorer::restoreLivePhoto(manifest, files)); }), kDenied);
    library->setAuthorization(photos::AuthorizationStatus::authorized);
    // With access granted and both pairs incomplete, the extracted files are complained about
    // first. The next call completes the files, and only then does the manifest error appear.
    EXPECT_EQ(errorText([&] { run(LivePhotoRestorer::restoreLivePhoto(photoOnly, noVideo)); }), extracted);
    EXPECT_EQ(errorText([&] { run(LivePhotoRestorer::restoreLivePhoto(photoOnly, files)); }), manifestPair);

    // The first resource of each role is used.
    auto doubled = manifest;
    doubled.resources.push_back(manifestResource(KestrumResourceRole::photo, "second.heic", "public.heic"));
    auto id = run(LivePhotoRestorer::restoreLivePhoto(doubled, files));
    EXPECT_EQ(LivePhotoAssetReader::read(PhotoLibraryService::fetchAsset(id)).resources[0].originalFilename,
              "live-image.heic");
    // One image means that the four refused calls above stored nothing and that the doubled
    // manifest made a single asset.
    EXPECT_EQ(library->fetchAssets(photos::MediaType::image, {}).size(), 1u);

    // A file the library cannot read: the change is rejected with the library's text.
    auto missing = files;
    missing[KestrumResourceRole::pairedVideo] = dir / "gone.mov";
    auto text = errorText([&] { run(LivePhotoRestorer::restoreLivePhoto(manifest, missing)); });
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix. The rest is the library's own wording and is left open.
    EXPECT_EQ(text.rfind("PHOTO_LIBRARY_WRITE_FAILED: ", 0), 0u) << text;
    // The count is still one, so the readable photo was not kept as half an asset when its video
    // failed.
    EXPECT_EQ(library->fetchAssets(photos::MediaType::image, {}).size(), 1u);
}

TEST_F(RestorerFixture, HostileManifestNamesAreStoredAsData)
{
    const std::vector<std::string> names = {"x'); DROP TABLE assets;--", "../../evil", "../../../../tmp/evil.heic",
                                            "/etc/passwd", "a\\b:c"};
    auto libraryParent = library->folder().parent_path();
    for (const auto& name : names) {
        auto m = manifest;
        m.resources[0].originalFilename = name;
        m.resources[1].originalFilename = name + ".mov";
        m.resources[1].uniformTypeIdentifier = "'); DELETE FROM resources;--";
        auto asset = LivePhotoAssetReader::read(PhotoLibraryService::fetchAsset(run(LivePhotoRestorer::restoreLivePhoto(m, files))));
        EXPECT_EQ(asset.resources[0].originalFilename, name);
        EXPECT_EQ(asset.resources[1].originalFilename, name + ".mov");
        EXPECT_EQ(asset.resources[1].uniformTypeIdentifier, "'); DELETE FROM resources;--");
    }
    // Five names give five Live Photos. Had one of the SQL fragments run as a statement, rows
    // would be missing or the query would fail.
    EXPECT_EQ(PhotoLibraryService::livePhotoIdentifiers().size(), names.size()) << "the index is intact";
    // Nothing was written outside the library folder.
    for (auto& e : fs::recursive_directory_iterator(libraryParent)) {
        // A path relative to the library folder starts with two dots when the entry lies outside
        // it, while the folder's own contents give plain relative paths.
        auto rel = fs::relative(e.path(), library->folder()).string();
        EXPECT_TRUE(rel.rfind("..", 0) != 0) << e.path();
    }
    // From the library folder, one step up leads to the first path and two steps up, as in
    // ../../evil, to the second. The walk above does not reach the second, so it is checked by
    // itself.
    EXPECT_FALSE(fs::exists(libraryParent / "evil"));
    EXPECT_FALSE(fs::exists(libraryParent.parent_path() / "evil"));
}
