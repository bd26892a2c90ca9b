/*
 * Drives the round-trip coordinator between archive files and a photo library, in both directions,
 * and checks what each run leaves behind. Each test starts a coordinator task through the
 * fixture's run and then compares digests, error texts, library contents and staging folders. The
 * progress callback is also the hook for interference: tests damage stored files, withdraw access
 * or cancel when a certain value such as 0.28 or 0.62 is reported. Those values are therefore part
 * of the behaviour under test, and changing them in the coordinator means changing them here.
 */
#include "bridge_test_util.h"

#include "quillfern/archive/sha256.h"
#include "quillfern/livephoto/live_photo_asset_reader.h"
#include "quillfern/livephoto/photo_library_service.h"
#include "quillfern/livephoto/round_trip_coordinator.h"

#include <QTimer>

#include <fstream>
#include <sys/stat.h>

using namespace quillfern;
using namespace quillfern::bridge_testing;
using Coordinator = RoundTripCoordinator;

namespace {

// Builds the same values on every call, so a test can write them into an archive and later compare
// what came back with a fresh copy. The dereference needs a date text that the parser accepts.
KestrumAssetMetadata trainMetadata()
{
    KestrumAssetMetadata m;
    m.creationDate = *parseKestrumDate("2021-05-21T09:31:07Z");
    m.location = KestrumLocation{46.5197, 6.6323};
    return m;
}

// Changes one byte in place and keeps the file's length, so that a digest check, not a size check,
// has to notice. XOR with a non-zero value gives a different byte whatever was there: 0x00 becomes
// 0x5a and 0x5a becomes 0x00.
void flipByte(const fs::path& file, std::uint64_t offset)
{
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    // The read moved the shared file position on by one, so the write must seek back to the same
    // byte. A file stream also needs a seek between reading and writing.
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
}

// The digest comes from the system's command, so expected values do not depend on the hashing code
// under test. The output begins with 64 hex digits, followed by the file name, which is cut off.
std::string sha256sum(const fs::path& file)
{
    auto out = test::runCommand("sha256sum '" + file.string() + "'");
    return out.substr(0, 64);
}

// The stored file of a resource of the one asset of a library that holds one asset.
fs::path onlyAssetFile(const photos::PhotoLibrary& library, int ordinal)
{
    // Takes the first image, and at() throws if there is no such asset or resource. Ordinal 0 is
    // used below for the photo and 1 for the paired video.
    const auto assets = library.fetchAssets(photos::MediaType::image, {});
    return library.storedFile(library.resources(assets.at(0)).at(std::size_t(ordinal)));
}

// Reads the permission bits of the path itself without following a link. A failed lstat gives 0,
// which matches neither 0700 nor 0600, so a missing path fails the comparison.
unsigned modeOf(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// Every folder in and above a kept staging folder (up to the program folder) is 0700, every file 0600.
void expectPrivate(const fs::path& kept)
{
    // Climbs one parent at a time and stops before the parent of the caches folder. For a folder
    // kept in "restore" it checks that folder, "restore" and the caches folder. The path given
    // must lie below the stop folder, or the loop never meets its end condition.
    for (fs::path folder = kept; folder != quillfernCachesDirectory().parent_path(); folder = folder.parent_path())
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(kept))
        EXPECT_EQ(modeOf(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
}

} // namespace

// Archive -> restore -> read back: the new asset holds the archive's payload byte for byte, with the
// manifest's names, type identifiers, date and location.
TEST_F(BridgeFixture, RestoredAssetHoldsTheArchivePayloadExactly)
{
    auto archive = writeArchive("train.kestrum", trainMetadata());
    std::vector<double> progress;
    // The last two arguments place this restore as item 2, counted from zero, in a batch of 5.
    auto id = run(Coordinator::restoreArchiveToPhotos(archive, [&](double v) { progress.push_back(v); }, 2, 5));
    // Each report is (index + share done) / count: (2 + 0.7) / 5 = 0.54 and (2 + 1.0) / 5 = 0.6.
    // Comparing whole vectors also requires exactly two reports, in this order.
    EXPECT_EQ(progress, (std::vector<double>{(2 + 0.7) / 5, (2 + 1.0) / 5}));
    EXPECT_DOUBLE_EQ(progress[0], 0.54);
    EXPECT_DOUBLE_EQ(progress[1], 0.6);
    EXPECT_EQ(stagingFolders("restore-import"), 0u);

    auto asset = PhotoLibraryService::fetchAsset(id);
    auto live = LivePhotoAssetReader::read(asset);
    EXPECT_EQ(live.resources[0].originalFilename, "train.jpg");
    EXPECT_EQ(live.resources[0].uniformTypeIdentifier, "public.jpeg");
    EXPECT_EQ(live.resources[1].originalFilename, "train.mov");
    EXPECT_EQ(live.resources[1].uniformTypeIdentifier, "com.apple.quicktime-movie");
    EXPECT_EQ(live.creationDate, trainMetadata().creationDate);
    EXPECT_EQ(live.location, trainMetadata().location);

    // The exported files are hashed further down, so the staging folder is held in a local until
    // the test ends.
    auto staging = std::make_shared<StagingDirectory>(StagingDirectory::kStaging);
    auto input = run(LivePhotoAssetReader::exportArchiveInput(asset, staging, "", {}));
    EXPECT_EQ(sha256sum(input.photo.fileURL), sha256sum(test::realFixture("lychee-iphone6s-jpeg/train.jpg")));
    EXPECT_EQ(sha256sum(input.pairedVideo.fileURL), sha256sum(test::realFixture("lychee-iphone6s-jpeg/train.mov")));
    // Closes the circle: the exported bytes already equal the fixtures, and here they must also
    // equal the digests recorded in the archive.
    auto manifest = KestrumReader(archive).manifest();
    EXPECT_EQ(sha256sum(input.photo.fileURL), manifest.resources[0].sha256);
    EXPECT_EQ(sha256sum(input.pairedVideo.fileURL), manifest.resources[1].sha256);
}

TEST_F(BridgeFixture, RoundTripOnAValidArchivePassesAndLeavesNoFolder)
{
    auto archive = writeArchive("train.kestrum", trainMetadata());
    std::vector<double> progress;
    auto result = run(Coordinator::localRoundTrip(archive, [&](double v) { progress.push_back(v); }));
    EXPECT_TRUE(result.restoredAsLivePhoto);
    EXPECT_EQ(result.originalPhotoSHA256, sha256sum(test::realFixture("lychee-iphone6s-jpeg/train.jpg")));
    EXPECT_EQ(result.restoredPhotoSHA256, result.originalPhotoSHA256);
    EXPECT_EQ(result.originalVideoSHA256, sha256sum(test::realFixture("lychee-iphone6s-jpeg/train.mov")));
    EXPECT_EQ(result.restoredVideoSHA256, result.originalVideoSHA256);
    // A folder is named only when the digests differ, so a matching run returns none here.
    EXPECT_FALSE(result.diagnosticsDirectory);
    EXPECT_EQ(stagingFolders("restore"), 0u);
    EXPECT_NO_THROW(PhotoLibraryService::fetchAsset(result.restoredAssetIdentifier));

    // Guards the indexing below. The four are the two fixed steps 0.28 and 0.62, at least one step
    // of reading the asset back, and the final 1.0.
    ASSERT_GE(progress.size(), 4u);
    EXPECT_DOUBLE_EQ(progress.front(), 0.28);
    EXPECT_DOUBLE_EQ(progress[1], 0.62);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // Skips the first two reports and the last. What remains belongs to reading back and must lie
    // above 0.62 and at or below 0.87.
    for (std::size_t i = 2; i + 1 < progress.size(); ++i)
        EXPECT_TRUE(progress[i] > 0.62 && progress[i] <= 0.87) << progress[i];
}

TEST_F(BridgeFixture, RoundTripWithDifferingRestoredBytesKeepsTheFolder)
{
    auto archive = writeArchive("train.kestrum", trainMetadata());
    // Once the restore finished, damage one byte of the photo the library stored.
    auto damage = [&](double v) {
        // The exact comparison relies on the coordinator reporting this very value. If it never
        // came, nothing would be damaged and the differing digest expected below would be missing.
        if (v == 0.62)
            flipByte(onlyAssetFile(*library, 0), 100);
    };
    // Differing bytes are an outcome, not an error: the call returns normally, and the result
    // carries both digests and the kept folder.
    auto result = run(Coordinator::localRoundTrip(archive, damage));
    EXPECT_NE(result.restoredPhotoSHA256, result.originalPhotoSHA256);
    EXPECT_EQ(result.restoredVideoSHA256, result.originalVideoSHA256);
    ASSERT_TRUE(result.diagnosticsDirectory);
    auto kept = *result.diagnosticsDirectory;
    EXPECT_EQ(kept.parent_path(), quillfernCachesDirectory() / "restore");
    EXPECT_TRUE(fs::exists(kept / "archive-extract" / "train.jpg"));
    EXPECT_TRUE(fs::exists(kept / "archive-extract" / "train.mov"));
    // The kept copy is the damaged one that was read back from the library, so its digest equals
    // the reported restored digest and not the original one.
    EXPECT_EQ(sha256sum(kept / "restored-photo.payload"), result.restoredPhotoSHA256);
    EXPECT_TRUE(fs::exists(kept / "restored-paired-video.payload"));
    expectPrivate(kept);
}

// A failed round trip keeps its folder and names it, but the folder keeps only a small account of
// the failure: the copies of the photo and the video extracted or exported for it are removed.
TEST_F(BridgeFixture, RoundTripFailuresKeepOnlySmallDiagnosticsAndNameThem)
{
    // One failure scenario. The archive is built by a function so that it is written inside the
    // loop, an empty during means no interference, and prefix is how the error text must begin.
    struct Case {
        const char* what;
        std::function<fs::path()> archive;
        std::function<void(double)> during;
        std::string prefix;
    };
    // Ten bytes past the payload start lies within the photo, as the expected message shows. The
    // manifest before it stays readable, so the failure appears only when the payload is hashed.
    auto payloadFlipped = [&] {
        auto a = writeArchive("flipped.kestrum", trainMetadata());
        flipByte(a, KestrumReader(a).payloadStart() + 10);
        return a;
    };
    // The cases fail at three stages: while extracting, while reading back a video cut to 1000
    // bytes once 0.62 is reported, and at the restore itself after access was withdrawn at 0.28.
    const std::vector<Case> cases = {
        {"payload differs from its digest", payloadFlipped, {}, "RESOURCE_HASH_MISMATCH: photo SHA-256 mismatch (expected "},
        {"restored original lost bytes", [&] { return writeArchive("short.kestrum"); },
         [&](double v) { if (v == 0.62) fs::resize_file(onlyAssetFile(*library, 1), 1000); }, "RESOURCE_DOWNLOAD_FAILED: "},
        {"access withdrawn before the restore", [&] { return writeArchive("denied.kestrum"); },
         [&](double v) { if (v == 0.28) library->setAuthorization(photos::AuthorizationStatus::denied); }, kDenied + "\n"},
    };
    for (const auto& c : cases) {
        for (auto& e : fs::directory_iterator(library->folder() / "originals"))
            fs::remove_all(e.path()); // start each case with an empty library folder
        auto archive = c.archive();
        std::vector<double> seen;
        std::string text;
        fs::path kept;
        try {
            run(Coordinator::localRoundTrip(archive, [&](double v) {
                seen.push_back(v);
                if (c.during)
                    c.during(v);
            }));
        } catch (const Coordinator::RestoreDiagnosticsError& e) {
            text = e.what();
            kept = e.diagnosticsDirectory();
        }
        // The third case leaves the library denied, so access is given back before the checks and
        // whatever follows.
        library->setAuthorization(photos::AuthorizationStatus::authorized);
        // An empty path means no diagnostics error was thrown. The checks below need a real
        // folder, so the test stops here.
        ASSERT_FALSE(kept.empty()) << c.what;
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.what << ": " << text;
        // The text has two parts: the cause on the first line, then the retained folder. Without a
        // line break find returns npos and substr throws, so the test fails in that case too.
        EXPECT_EQ(text.substr(text.find('\n')), "\nDIAGNOSTICS_RETAINED: " + kept.string()) << c.what;
        EXPECT_TRUE(fs::is_directory(kept)) << c.what;
        EXPECT_EQ(kept.parent_path(), quillfernCachesDirectory() / "restore") << c.what;
        EXPECT_FALSE(fs::exists(kept / "archive-extract")) << c.what;
        std::uintmax_t left = 0;
        for (const auto& entry : fs::recursive_directory_iterator(kept)) {
            // Requires plain files only, so no subfolder may remain, not even an empty one.
            EXPECT_TRUE(entry.is_regular_file()) << entry.path();
            left += entry.file_size();
        }
        EXPECT_LT(left, 16384u) << c.what;
        const std::vector<std::uint8_t> bytes = test::readFile(kept / "diagnostics.txt");
        const std::string diagnostics(bytes.begin(), bytes.end());
        // The diagnostics must repeat the first line of the error and name the archive, so that
        // the folder can be understood without the thrown text.
        EXPECT_NE(diagnostics.find(text.substr(0, text.find('\n'))), std::string::npos) << diagnostics;
        EXPECT_NE(diagnostics.find(archive.string()), std::string::npos) << diagnostics;
        expectPrivate(kept);
        // The case is recognised by its description, so rewording that text in the table would
        // silently drop this check.
        if (std::string(c.what) == "payload differs from its digest") {
            EXPECT_TRUE(seen.empty()) << "progress never reaches 0.28";
        }
    }
}

TEST_F(BridgeFixture, CancellationRemovesTheFolderButNotTheRestoredAsset)
{
    auto archive = writeArchive("train.kestrum", trainMetadata());
    platform::CancellationSource cancel;
    auto text = errorText([&] {
        // At 0.62 the restore is finished, so the asset already exists in the library. Cancelling
        // then clears the working folder but does not undo the import.
        run(Coordinator::localRoundTrip(archive, [&](double v) { if (v == 0.62) cancel.cancel(); }, cancel.token()));
    });
    EXPECT_EQ(text, "OPERATION_CANCELLED: The operation was cancelled.");
    EXPECT_EQ(stagingFolders("restore"), 0u);
    EXPECT_EQ(PhotoLibraryService::livePhotoIdentifiers().size(), 1u) << "the restored asset remains";

    // A token cancelled before the start must give the same error text and also leave no folder.
    platform::CancellationSource early;
    early.cancel();
    EXPECT_EQ(errorText([&] { run(Coordinator::localRoundTrip(archive, {}, early.token())); }),
              "OPERATION_CANCELLED: The operation was cancelled.");
    EXPECT_EQ(stagingFolders("restore"), 0u);
}

TEST_F(BridgeFixture, RestoreCancelledWhileTheAssetIsCreatedReportsCancelledAndKeepsTheAsset)
{
    // A bigger photo so that the creation is still running when the cancellation arrives.
    const std::size_t mib = 1024 * 1024;
    KestrumArchiveInput input{trainMetadata(),
                              {KestrumResourceRole::photo, "photo", "big.jpg", "public.jpeg", source("big", 24 * mib, 3)},
                              {KestrumResourceRole::pairedVideo, "pairedVideo", "big.mov", "com.apple.quicktime-movie",
                               test::realFixture("lychee-iphone6s-jpeg/train.mov")}};
    KestrumWriter::write(input, dir / "big.kestrum");
    platform::CancellationSource cancel;
    auto text = errorText([&] {
        run(Coordinator::restoreArchiveToPhotos(dir / "big.kestrum", [&](double v) {
            // With index 0 of 1 the reports are 0.7 and 1.0, so only the first one arms the timer.
            // The zero timer fires when control returns to the event loop, after the callback has
            // ended, which lets the creation start before the cancellation arrives.
            if (v < 0.9)
                QTimer::singleShot(0, [&] { cancel.cancel(); });
        }, 0, 1, cancel.token()));
    });
    EXPECT_EQ(text, "OPERATION_CANCELLED: The operation was cancelled.");
    EXPECT_EQ(stagingFolders("restore-import"), 0u);
    EXPECT_EQ(PhotoLibraryService::livePhotoIdentifiers().size(), 1u) << "the created asset remains";
}

TEST_F(BridgeFixture, RestoreFailuresPassOnAndRemoveTheFolder)
{
    auto archive = writeArchive("train.kestrum");
    library->setAuthorization(photos::AuthorizationStatus::restricted);
    EXPECT_EQ(errorText([&] { run(Coordinator::restoreArchiveToPhotos(archive, {}, 0, 1)); }), kDenied);
    library->setAuthorization(photos::AuthorizationStatus::authorized);

    // A manifest name that cannot be a file name stops the extraction; the library is untouched.
    auto evil = writeArchive("evil.kestrum", {}, "../../evil");
    EXPECT_EQ(errorText([&] { run(Coordinator::restoreArchiveToPhotos(evil, {}, 0, 1)); }), "UNSAFE_FILENAME: ../../evil");
    // One that can is stored as data.
    auto sql = writeArchive("sql.kestrum", {}, "x'); DROP TABLE assets;--");
    auto id = run(Coordinator::restoreArchiveToPhotos(sql, {}, 0, 1));
    EXPECT_EQ(LivePhotoAssetReader::read(PhotoLibraryService::fetchAsset(id)).resources[0].originalFilename,
              "x'); DROP TABLE assets;--");
    // The list holds just this asset, which also shows that the denied restore and the refused
    // name added nothing.
    EXPECT_EQ(PhotoLibraryService::livePhotoIdentifiers(), std::vector<std::string>{id});
    EXPECT_EQ(stagingFolders("restore-import"), 0u);
    // Two steps up from a folder inside "restore-import" is the caches folder, so this is where
    // the refused name would have led.
    EXPECT_FALSE(fs::exists(quillfernCachesDirectory() / "evil"));
}

TEST_F(BridgeFixture, ArchiveFromPhotosWritesAVerifiedArchiveOfTheOriginals)
{
    // Fills the library through a restore first, so the asset to archive has known bytes and
    // metadata.
    auto id = run(Coordinator::restoreArchiveToPhotos(writeArchive("train.kestrum", trainMetadata()), {}, 0, 1));
    std::vector<double> progress;
    auto result = run(Coordinator::archiveFromPhotos(id, dir / "again.kestrum", [&](double v) { progress.push_back(v); }));
    EXPECT_EQ(result.archiveURL, dir / "again.kestrum");
    EXPECT_EQ(result.report.status, "VERIFIED");
    auto manifest = KestrumReader(dir / "again.kestrum").manifest();
    EXPECT_EQ(manifest.resources[0].sha256, sha256sum(test::realFixture("lychee-iphone6s-jpeg/train.jpg")));
    EXPECT_EQ(manifest.resources[1].originalFilename, "train.mov");
    EXPECT_EQ(manifest.asset, trainMetadata());
    EXPECT_EQ(stagingFolders("staging"), 0u);
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // Finds the first report above 0.45, which separates exporting the originals from writing the
    // archive. The step back below needs at least one report before that point, and the last of
    // them must be 0.45 itself.
    auto writerStart = std::find_if(progress.begin(), progress.end(), [](double v) { return v > 0.45; });
    EXPECT_TRUE(std::all_of(progress.begin(), writerStart, [](double v) { return v <= 0.45; }));
    EXPECT_DOUBLE_EQ(*std::prev(writerStart), 0.45);

    // A destination that exists: the writer's error, no staging folder left.
    EXPECT_EQ(errorText([&] { run(Coordinator::archiveFromPhotos(id, dir / "again.kestrum", {})); }),
              "DESTINATION_EXISTS: again.kestrum");
    EXPECT_EQ(stagingFolders("staging"), 0u);
    EXPECT_EQ(errorText([&] { run(Coordinator::archiveFromPhotos("F00D0000-0000-4000-8000-000000000000", dir / "x.kestrum", {})); }),
              "NO_LIVE_PHOTO_FOUND: No accessible Live Photo was found.");
    library->setAuthorization(photos::AuthorizationStatus::denied);
    EXPECT_EQ(errorText([&] { run(Coordinator::archiveFromPhotos(id, dir / "y.kestrum", {})); }), kDenied);
    // Passes both when the staging folder does not exist and when it exists with nothing left in
    // it.
    EXPECT_FALSE(fs::exists(quillfernCachesDirectory() / "staging") && stagingFolders("staging") != 0);
}

TEST_F(BridgeFixture, VerifyAndWriteArchive)
{
    auto archive = writeArchive("train.kestrum");
    auto report = run(Coordinator::verifyArchive(archive));
    EXPECT_EQ(report.status, "VERIFIED");
    ASSERT_EQ(report.resources.size(), 2u);
    EXPECT_EQ(report.resources[1].sha256, sha256sum(test::realFixture("lychee-iphone6s-jpeg/train.mov")));

    test::writeFile(dir / "not.kestrum", std::string(64, 'x'));
    EXPECT_EQ(errorText([&] { run(Coordinator::verifyArchive(dir / "not.kestrum")); }),
              "INVALID_MAGIC: The file does not begin with the QFRNKSTM signature.");

    // The sizes of 10 and 30 bytes give easy shares of a 40-byte total for the progress values
    // below.
    KestrumArchiveInput input{{}, {KestrumResourceRole::photo, "photo", "a.jpg", "public.jpeg", source("a", 10, 1)},
                              {KestrumResourceRole::pairedVideo, "pairedVideo", "a.mov", "com.apple.quicktime-movie", source("b", 30, 2)}};
    std::vector<double> progress;
    auto written = run(Coordinator::writeArchive(input, dir / "w.kestrum", [&](double v) { progress.push_back(v); }));
    EXPECT_EQ(written.status, "VERIFIED");
    // The values follow the byte shares: after 0.45 the photo adds 0.4 * 10 / 40 to reach 0.55,
    // and the video adds 0.4 * 30 / 40 to reach 0.85. The tolerance below absorbs rounding.
    const std::vector<double> expected{0.25, 0.4, 0.45, 0.55, 0.85, 1.0};
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(progress[i], expected[i], 1e-12) << i;

    platform::CancellationSource cancel;
    // The source is cancelled before the write starts, so not even a partial destination file may
    // appear.
    Coordinator::cancelArchiveTask(cancel);
    EXPECT_EQ(errorText([&] { run(Coordinator::writeArchive(input, dir / "c.kestrum", {}, cancel.token())); }),
              "OPERATION_CANCELLED: The operation was cancelled.");
    EXPECT_FALSE(fs::exists(dir / "c.kestrum"));
}
