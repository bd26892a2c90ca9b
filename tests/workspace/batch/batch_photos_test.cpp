/*
 * Moves Live Photos from archives into the test's photo library and back out into archives, and
 * checks that payloads, names and counts survive. Restores fill the library that the exports then
 * read, so most tests here restore before they export. Damaged archives and missing assets are put
 * ahead of good items to show that a batch continues past a failure. Other tests cover refusals
 * before any work starts, the choice of free file names, and a cancel in the middle of a run.
 */
#include "batch_test_util.h"

#include "quillfern/archive/error.h"

#include <gtest/gtest.h>

using namespace quillfern;
using namespace quillfern::test;
namespace fs = std::filesystem;

using BatchPhotos = BatchWorkspace;

TEST_F(BatchPhotos, RestoredArchivesExportAgainWithTheOriginalPayloads)
{
    // Two archives of differently named pairs, packed by the batch pack.
    const fs::path in = folder("in");
    // The two pairs hold the same photo and movie, so their names are what tells them apart later
    // on.
    makePair(in, "beach");
    makePair(in, "hills");
    const fs::path packed = folder("packed");
    answerOpen({in});
    answerOpen({packed});
    vm().batchPackFinderPairs(FinderPairingMode::filename);
    ASSERT_TRUE(settle());
    ASSERT_EQ(vm().statusMessage(), "Batch pack complete: 2 .kestrum archive(s) created.");

    answerOpen({packed / "beach.kestrum", packed / "hills.kestrum"});
    vm().importArchivesToPhotos();
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Restore complete: 2 Live Photo(s) imported.");
    EXPECT_EQ(vm().errorMessage(), std::nullopt);
    ASSERT_TRUE(vm().kestrumImportSummary());
    EXPECT_EQ(vm().kestrumImportSummary()->totalArchives, 2);
    EXPECT_EQ(vm().kestrumImportSummary()->succeeded, 2);
    EXPECT_EQ(vm().kestrumImportSummary()->failed, 0);
    // The last request is still the restore panel at this point; the export below opens another
    // one.
    EXPECT_EQ(panels->openRequests.back().title, "Choose .kestrum Archives to Restore");

    const fs::path exported = folder("exported");
    answerOpen({exported});
    vm().exportAllLivePhotos();
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Batch export complete: 2 Live Photos exported.");
    EXPECT_EQ(vm().errorMessage(), std::nullopt);
    ASSERT_TRUE(vm().batchExportSummary());
    // The values are the number selected, exported and failed, then the folder and the failure
    // lines.
    EXPECT_EQ(*vm().batchExportSummary(), (BatchExportSummary{2, 2, 0, exported, {}}));
    EXPECT_EQ(entryNames(exported), (std::vector<std::string>{"beach.kestrum", "hills.kestrum"}));
    // After the way through pack, restore and export, the hashes must still be those of the source
    // files, photo first.
    const std::vector<std::string> originals{sha256sum(trainPhoto()), sha256sum(trainMovie())};
    for (const auto& name : entryNames(exported))
        EXPECT_EQ(archiveDigests(exported / name), originals) << name;

    // A second export into the same folder takes free names.
    answerOpen({exported});
    vm().exportAllLivePhotos();
    ASSERT_TRUE(settle());
    EXPECT_EQ(entryNames(exported), (std::vector<std::string>{"beach-2.kestrum", "beach.kestrum", "hills-2.kestrum",
                                                              "hills.kestrum"}));
}

TEST_F(BatchPhotos, ADamagedArchiveIsListedAndTheOthersAreRestored)
{
    const fs::path archives = folder("archives");
    writeTrainArchive(archives / "one.kestrum");
    writeFile(archives / "two.kestrum", std::string("damaged"));
    writeTrainArchive(archives / "three.kestrum");
    // The damaged archive stands in the middle, so a count of 2 is reached only if the batch goes
    // on to the third one.
    vm().restoreArchives({archives / "one.kestrum", archives / "two.kestrum", archives / "three.kestrum"});
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Restore complete: 2 succeeded, 1 failed.");
    ASSERT_TRUE(vm().kestrumImportSummary());
    const auto& summary = *vm().kestrumImportSummary();
    EXPECT_EQ(summary.totalArchives, 3);
    EXPECT_EQ(summary.succeeded, 2);
    EXPECT_EQ(summary.failed, 1);
    ASSERT_EQ(summary.failures.size(), 1u);
    // The line starts with the archive's file name without its folder; the error text that follows
    // is left open.
    EXPECT_EQ(summary.failures[0].rfind("two.kestrum: ", 0), 0u) << summary.failures[0];
    EXPECT_EQ(vm().errorMessage(), QString::fromStdString(summary.failures[0]));
    // Both good archives hold the same photo and movie, yet the library gets two Live Photos:
    // equal content is not merged.
    EXPECT_EQ(PhotoLibraryService::livePhotoIdentifiers().size(), 2u);
}

TEST_F(BatchPhotos, ExportListsAssetsThatCannotBeArchivedAndGoesOn)
{
    writeTrainArchive(folder("archives") / "train.kestrum");
    vm().restoreArchives({dir / "archives" / "train.kestrum"});
    ASSERT_TRUE(settle());
    // The library names its assets itself, so the identifier is read back after the restore
    // instead of being written into the test.
    const auto ids = PhotoLibraryService::livePhotoIdentifiers();
    ASSERT_EQ(ids.size(), 1u);

    const fs::path out = folder("out");
    answerOpen({out});
    // The second argument is the number of items picked, here equal to the number of identifiers.
    // The missing asset comes first, so the other is exported only if the batch goes on.
    vm().exportSelectedLivePhotos({"missing-asset", ids[0]}, 2);
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Batch export complete: 1 exported, 1 failed.");
    // A missing asset has no file name to show, so the failure line begins with its identifier.
    const std::string failure =
        "missing-asset: " + QuillfernError::noLivePhotoFound().description();
    EXPECT_EQ(vm().errorMessage(), QString::fromStdString(failure));
    ASSERT_TRUE(vm().batchExportSummary());
    EXPECT_EQ(*vm().batchExportSummary(), (BatchExportSummary{2, 1, 1, out, {failure}}));
    // The archive takes the name of the restored photo, and the missing asset leaves no file
    // behind.
    EXPECT_EQ(entryNames(out), std::vector<std::string>{"train.kestrum"});
    EXPECT_EQ(panels->openRequests.back().title, "Choose Batch Export Folder");
    EXPECT_EQ(panels->openRequests.back().prompt, "Export Here");
}

TEST_F(BatchPhotos, ExportChecksTheSelectionBeforeAnyPanel)
{
    vm().exportSelectedLivePhotos({}, 0);
    EXPECT_EQ(vm().statusMessage(), "Failed");
    EXPECT_EQ(vm().errorMessage(), "Select at least one Live Photo.");

    // Three items were picked but only two identifiers came with them. The whole export is
    // refused, not just the item without one.
    vm().exportSelectedLivePhotos({"a", "b"}, 3);
    EXPECT_EQ(vm().statusMessage(), "Failed");
    EXPECT_EQ(vm().errorMessage(), "One or more selected Photos items did not expose a local asset identifier.");
    // Both refusals come before a folder is asked for, so no panel has opened so far.
    EXPECT_TRUE(panels->openRequests.empty());
    EXPECT_FALSE(vm().isBusy());

    // Without photo-library access nothing is written.
    library->setAuthorization(photos::AuthorizationStatus::denied);
    const fs::path out = folder("out");
    // With a folder queued, a cancelled panel cannot be what stops this export.
    answerOpen({out});
    vm().exportSelectedLivePhotos({"a"}, 1);
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Failed");
    EXPECT_EQ(vm().errorMessage(), QString::fromStdString(QuillfernError::photosAuthorizationDenied().description()));
    EXPECT_TRUE(entryNames(out).empty());
}

TEST(BatchExportNames, DisplayNamesBecomeFreeArchiveNames)
{
    TempDir dir;
    const fs::path out = dir.path();
    // The photo's extension is replaced, not kept in front of the new one.
    EXPECT_EQ(ProbeViewModel::uniqueArchiveURL(out, "IMG_0001.HEIC"), out / "IMG_0001.kestrum");
    // Outer spaces are trimmed, and the slash becomes an underscore; left in, it would point into
    // a subfolder a.
    EXPECT_EQ(ProbeViewModel::uniqueArchiveURL(out, "  a/b.jpg "), out / "a_b.kestrum");
    // A name of spaces alone has nothing left after trimming, so a fixed name takes its place.
    EXPECT_EQ(ProbeViewModel::uniqueArchiveURL(out, "   "), out / "Live Photo.kestrum");
    writeFile(out / "IMG_0001.kestrum", std::string("taken"));
    writeFile(out / "IMG_0001-2.kestrum", std::string("taken"));
    // The plain name and -2 are both on disk, so the count goes on to 3.
    EXPECT_EQ(ProbeViewModel::uniqueArchiveURL(out, "IMG_0001.HEIC"), out / "IMG_0001-3.kestrum");
}

TEST_F(BatchPhotos, CancelEndsRestoreAndExportKeepingWhatIsDone)
{
    std::vector<fs::path> urls;
    for (const char* name : {"a.kestrum", "b.kestrum", "c.kestrum"}) {
        urls.push_back(folder("archives") / name);
        writeTrainArchive(urls.back());
    }
    // Cancelled as the second restore begins: the first Live Photo stays in the library.
    auto cancelAt = std::make_shared<QString>("Restoring 2 of 3: b.kestrum");
    // The handler compares with a shared string, so the test can move the cancel point for the
    // later batch without connecting again. Tying the cancel to a detail text makes its moment
    // independent of timing.
    QObject::connect(&vm(), &ProbeViewModel::progressDetailChanged, [&, cancelAt] {
        if (vm().progressDetail() == *cancelAt)
            vm().cancelOperation();
    });
    vm().restoreArchives(urls);
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Cancelled");
    EXPECT_EQ(vm().kestrumImportSummary(), std::nullopt);
    // Only a.kestrum got in: the cancel came with the detail for b.kestrum, before that Live Photo
    // was added.
    EXPECT_EQ(PhotoLibraryService::livePhotoIdentifiers().size(), 1u);

    *cancelAt = "";
    vm().restoreArchives(urls);
    ASSERT_TRUE(settle());
    // One Live Photo is left from the cancelled run, and the second run adds three, a.kestrum
    // among them again: 1 + 3 = 4.
    ASSERT_EQ(PhotoLibraryService::livePhotoIdentifiers().size(), 4u);

    // Cancelled as the third export begins: two whole archives stay, nothing of the third.
    *cancelAt = "Exporting 3 of 4: train.jpg";
    const fs::path out = folder("out");
    answerOpen({out});
    vm().exportAllLivePhotos();
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Cancelled");
    EXPECT_EQ(vm().batchExportSummary(), std::nullopt);
    // The names come from the photo train.jpg inside the archives, not from a, b and c, so the two
    // finished exports differ only by their number.
    EXPECT_EQ(entryNames(out), (std::vector<std::string>{"train-2.kestrum", "train.kestrum"}));
    for (const auto& name : entryNames(out))
        EXPECT_EQ(archiveDigests(out / name).size(), 2u) << name;
}
