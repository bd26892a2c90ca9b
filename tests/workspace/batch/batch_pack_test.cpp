/*
 * Packs photo and movie pairs into archives through the view model and checks the files on disk,
 * the summary, the status line and the error text. A test queues its panel answers first, starts
 * the batch, and then waits for it to settle, because packing goes on after the call returns.
 * Tests that must act in the middle of a run wait for a certain progress detail. One test calls
 * the naming function directly, without running a batch.
 */
#include "batch_test_util.h"

#include "quillfern/archive/error.h"

#include <gtest/gtest.h>

using namespace quillfern;
using namespace quillfern::test;
namespace fs = std::filesystem;

using BatchPack = BatchWorkspace;

TEST_F(BatchPack, PacksEveryPairOfATreeAndASecondRunTakesTheNextNames)
{
    const fs::path in = folder("in");
    // The pairs lie at different depths, so both are found only if the scan descends through the
    // whole tree.
    makePair(in / "a", "IMG_0042");
    makePair(in / "b" / "deeper", "IMG_0043");
    const fs::path out = folder("out");

    // Both runs use the same input and output folders. The first run's archives are still there in
    // the second, so the second has to choose new names.
    for (int run = 1; run <= 2; ++run) {
        answerOpen({in});
        answerOpen({out});
        vm().batchPackFinderPairs(FinderPairingMode::filename);
        ASSERT_TRUE(settle());
        EXPECT_EQ(vm().statusMessage(), "Batch pack complete: 2 .kestrum archive(s) created.");
        EXPECT_EQ(vm().errorMessage(), std::nullopt);
        EXPECT_EQ(vm().progress(), std::nullopt);
        ASSERT_TRUE(vm().finderBatchPackSummary());
        const auto& summary = *vm().finderBatchPackSummary();
        // Two photos and two movies make four media files, which form two pairs.
        EXPECT_EQ(summary.mediaFiles, 4);
        EXPECT_EQ(summary.matchedPairs, 2);
        EXPECT_EQ(summary.archivesCreated, 2);
        EXPECT_EQ(summary.failedArchives, 0);
        EXPECT_EQ(summary.unmatchedOrAmbiguous, 0);
        EXPECT_EQ(summary.outputFolderPath, out.string());
        EXPECT_TRUE(summary.details.empty());
    }
    // The hyphen sorts before the dot, so the numbered archive of the second run stands ahead of
    // the plain one.
    EXPECT_EQ(entryNames(out), (std::vector<std::string>{"IMG_0042-2.kestrum", "IMG_0042.kestrum",
                                                         "IMG_0043-2.kestrum", "IMG_0043.kestrum"}));
    // Photo first, movie second, the order in which archiveDigests gives them. Equal hashes show
    // that the payloads were stored byte for byte.
    const std::vector<std::string> originals{sha256sum(trainPhoto()), sha256sum(trainMovie())};
    for (const auto& name : entryNames(out))
        EXPECT_EQ(archiveDigests(out / name), originals) << name;

    // The panels as the page shows them.
    ASSERT_GE(panels->openRequests.size(), 2u);
    // Requests stay in the order the panels opened: index 0 is the input panel and index 1 the
    // output folder panel of the first run.
    EXPECT_EQ(panels->openRequests[0].title, "Choose Photos, Videos, or Folders");
    EXPECT_TRUE(panels->openRequests[0].allowsMultipleSelection);
    EXPECT_TRUE(panels->openRequests[0].canChooseDirectories);
    EXPECT_EQ(panels->openRequests[1].title, "Choose .kestrum Output Folder");
    EXPECT_EQ(panels->openRequests[1].prompt, "Pack Here");
    EXPECT_FALSE(panels->openRequests[1].canChooseFiles);
}

TEST_F(BatchPack, UnmatchedFilesAndAFailedWriteAreListedAndTheBatchGoesOn)
{
    const fs::path in = folder("in");
    makePair(in, "IMG_1", 160u << 20); // large enough to still be packing when IMG_2 is broken
    makePair(in, "IMG_2");
    fs::copy_file(trainPhoto(), in / "lonely.jpg");
    const fs::path out = folder("out");
    // A folder already holds the first archive's name: it moves on to "-2".
    fs::create_directories(out / "IMG_1.kestrum");

    // Files are picked one by one here instead of through their folder; pairing by name works the
    // same way.
    answerOpen({in / "IMG_1.jpg", in / "IMG_1.mov", in / "IMG_2.jpg", in / "IMG_2.mov", in / "lonely.jpg"});
    answerOpen({out});
    // IMG_2's movie vanishes after the pairing, while IMG_1 is packed: its write fails.
    vm().batchPackFinderPairs(FinderPairingMode::filename);
    // The movie must be there for the matching and gone before its own pair is packed. The detail
    // of the first pair marks that gap, and value_or covers the time before any detail is set.
    ASSERT_TRUE(waitUntil([&] { return vm().progressDetail().value_or("").startsWith("Packing 1 of 2"); }));
    fs::remove(in / "IMG_2.mov");
    ASSERT_TRUE(settle());

    ASSERT_TRUE(vm().finderBatchPackSummary());
    const auto& summary = *vm().finderBatchPackSummary();
    EXPECT_EQ(summary.mediaFiles, 5);
    EXPECT_EQ(summary.matchedPairs, 2);
    // One archive created and one failed add up to the two matched pairs; lonely.jpg never became
    // a pair and is counted apart.
    EXPECT_EQ(summary.archivesCreated, 1);
    EXPECT_EQ(summary.failedArchives, 1);
    EXPECT_EQ(summary.unmatchedOrAmbiguous, 1);
    ASSERT_EQ(summary.details.size(), 2u);
    // Files left over from the matching are listed before write failures, which only come up
    // later, during packing.
    EXPECT_NE(summary.details[0].find("lonely"), std::string::npos) << summary.details[0];
    // rfind with position 0 returns 0 only if the text starts with the prefix. The wording of the
    // error after the colon is left open.
    EXPECT_EQ(summary.details[1].rfind("IMG_2.jpg + IMG_2.mov: ", 0), 0u) << summary.details[1];
    EXPECT_EQ(vm().statusMessage(), "Batch pack complete: 1 created, 1 failed, 1 unmatched or ambiguous.");
    EXPECT_EQ(vm().errorMessage(), QString::fromStdString(summary.details[0] + "\n" + summary.details[1]));
    // Nothing of the failed pair is left behind.
    EXPECT_EQ(entryNames(out), (std::vector<std::string>{"IMG_1-2.kestrum", "IMG_1.kestrum"}));
    // The folder that held the name must still be a folder: packing may neither replace it nor
    // write into its place.
    EXPECT_TRUE(fs::is_directory(out / "IMG_1.kestrum"));
    // Two digests, one for the photo and one for the movie, show that the large pair was packed
    // whole.
    EXPECT_EQ(archiveDigests(out / "IMG_1-2.kestrum").size(), 2u);
}

TEST_F(BatchPack, TwelveIssuesShowTenLinesAndTheRest)
{
    const fs::path in = folder("in");
    for (int k = 1; k <= 12; ++k)
        fs::copy_file(trainPhoto(), in / ("single" + std::to_string(k) + ".jpg"));
    answerOpen({in});
    answerOpen({folder("out")});
    vm().batchPackFinderPairs(FinderPairingMode::filename);
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Batch pack found no valid Live Photo pairs.");
    ASSERT_TRUE(vm().errorMessage());
    const QStringList lines = vm().errorMessage()->split('\n');
    // Ten detail lines and one counting line make eleven; 12 - 10 leaves the 2 named in the last
    // line.
    ASSERT_EQ(lines.size(), 11);
    EXPECT_EQ(lines.last(), "…and 2 more item(s).");
    ASSERT_TRUE(vm().finderBatchPackSummary());
    EXPECT_EQ(vm().finderBatchPackSummary()->unmatchedOrAmbiguous, 12);
    // Only the message is shortened. The summary keeps one detail for each of the twelve photos.
    EXPECT_EQ(vm().finderBatchPackSummary()->details.size(), 12u);
}

TEST_F(BatchPack, AFolderWithoutMediaFindsNoPairs)
{
    const fs::path in = folder("in");
    writeFile(in / "notes.txt", std::string("no media here"));
    const fs::path out = folder("out");
    answerOpen({in});
    answerOpen({out});
    vm().batchPackFinderPairs(FinderPairingMode::metadata);
    // The wait also ends once the batch is no longer busy, so a detail that was set and cleared
    // between two checks does not make it time out.
    ASSERT_TRUE(waitUntil([&] { return vm().progressDetail() == "No valid pairs found." || !vm().isBusy(); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Batch pack found no valid Live Photo pairs.");
    // The status is the same as for twelve single photos, but with no media there is no detail to
    // list, so no error text appears.
    EXPECT_EQ(vm().errorMessage(), std::nullopt);
    ASSERT_TRUE(vm().finderBatchPackSummary());
    const auto& summary = *vm().finderBatchPackSummary();
    EXPECT_EQ(summary.mediaFiles, 0);
    EXPECT_EQ(summary.matchedPairs, 0);
    EXPECT_EQ(summary.archivesCreated, 0);
    EXPECT_EQ(summary.unmatchedOrAmbiguous, 0);
    // The chosen folder is reported even though nothing was written to it.
    EXPECT_EQ(summary.outputFolderPath, out.string());
    EXPECT_TRUE(entryNames(out).empty());
}

TEST_F(BatchPack, CancelledPanelsStartNothing)
{
    makePair(folder("in"), "IMG_1");
    answerOpen({dir / "in"}); // then the output folder panel is cancelled
    vm().batchPackFinderPairs(FinderPairingMode::filename);
    EXPECT_FALSE(vm().isBusy());
    EXPECT_EQ(vm().statusMessage(), "Ready");
    EXPECT_EQ(vm().finderBatchPackSummary(), std::nullopt);
    // A panel with no queued answer counts as cancelled, yet its request is recorded, which makes
    // two.
    EXPECT_EQ(panels->openRequests.size(), 2u);

    vm().batchPackFinderPairs(FinderPairingMode::filename); // the inputs panel is cancelled
    EXPECT_FALSE(vm().isBusy());
    // Just one request is added: once the input panel is cancelled, the output folder is not asked
    // for.
    EXPECT_EQ(panels->openRequests.size(), 3u);
}

TEST_F(BatchPack, PairsWithTheSameNameInOneRunGetDistinctNames)
{
    const fs::path out = folder("out");
    FinderLivePhotoPair first;
    first.photoURL = dir / "one" / "IMG_7.HEIC";
    FinderLivePhotoPair second;
    second.photoURL = dir / "two" / "img_7.JPG";
    // Holds the names already given out in one run. No archive is written between the calls, so
    // only this set can keep the second pair off the first one's name.
    std::set<std::string> used;
    EXPECT_EQ(ProbeViewModel::uniquePackArchiveURL(first, out, used), out / "IMG_7.kestrum");
    // IMG_7 and img_7 count as the same name, whatever their case. The number is added to the
    // photo's own spelling, which gives img_7-2.
    EXPECT_EQ(ProbeViewModel::uniquePackArchiveURL(second, out, used), out / "img_7-2.kestrum");

    // Names taken in the folder (a file, or a dangling link) move both one number on.
    writeFile(out / "IMG_7.kestrum", std::string("taken"));
    // The link's target does not exist, so a check that follows links would take the name for
    // free. The name must count as taken all the same.
    fs::create_symlink(dir / "nowhere", out / "IMG_7-3.kestrum");
    // A fresh set stands for a new run: names from the earlier calls are forgotten, and only the
    // folder's entries count at first.
    std::set<std::string> nextRun;
    EXPECT_EQ(ProbeViewModel::uniquePackArchiveURL(first, out, nextRun), out / "IMG_7-2.kestrum");
    FinderLivePhotoPair third;
    third.photoURL = dir / "two" / "IMG_7.JPG";
    // IMG_7 is taken by the file, -2 was given to the first pair in this run, and -3 is the
    // dangling link, so the next free number is 4.
    EXPECT_EQ(ProbeViewModel::uniquePackArchiveURL(third, out, nextRun), out / "IMG_7-4.kestrum");
}

TEST_F(BatchPack, CancelDuringAPackKeepsTheWrittenArchivesAndLeavesNoPartialOne)
{
    const fs::path in = folder("in");
    // Movies large enough that a write is still running when the cancel arrives.
    for (int k = 1; k <= 3; ++k)
        makePair(in, "IMG_" + std::to_string(k), 160u << 20);
    const fs::path out = folder("out");
    answerOpen({in});
    answerOpen({out});
    vm().batchPackFinderPairs(FinderPairingMode::filename);
    // The longer limit leaves time for the first large archive to be written in full before the
    // second one starts.
    ASSERT_TRUE(waitUntil([&] { return vm().progressDetail().value_or("").startsWith("Packing 2 of 3"); }, 60000));
    vm().cancelOperation();
    ASSERT_TRUE(settle());

    EXPECT_EQ(vm().statusMessage(), "Cancelled");
    // A cancelled batch leaves no summary, even though archives were written.
    EXPECT_EQ(vm().finderBatchPackSummary(), std::nullopt);
    const auto names = entryNames(out);
    // The cancel races with the second write: that archive is either finished or dropped, so one
    // or two names are right. A third would mean that the batch went on.
    ASSERT_GE(names.size(), 1u);
    ASSERT_LE(names.size(), 2u);
    EXPECT_EQ(names[0], "IMG_1.kestrum");
    for (const auto& name : names)
        EXPECT_EQ(archiveDigests(out / name).size(), 2u) << name;
}

TEST_F(BatchPack, ProgressAndDetailMovePerPair)
{
    const fs::path in = folder("in");
    makePair(in, "IMG_1");
    makePair(in, "IMG_2");
    std::vector<QString> details;
    // The detail is cleared when the batch ends; the check keeps that last change out of the list.
    QObject::connect(&vm(), &ProbeViewModel::progressDetailChanged, [&] {
        if (vm().progressDetail())
            details.push_back(*vm().progressDetail());
    });
    std::vector<double> progress;
    QObject::connect(&vm(), &ProbeViewModel::progressChanged, [&] {
        if (vm().progress())
            progress.push_back(*vm().progress());
    });
    answerOpen({in});
    answerOpen({folder("out")});
    vm().batchPackFinderPairs(FinderPairingMode::filename);
    ASSERT_TRUE(settle());
    // One scan step, one matching step, one line per pair and a closing line, in exactly this
    // order. Four media files are two photos and two movies.
    EXPECT_EQ(details, (std::vector<QString>{"Scanning selected files and folders…", "Matching 4 media file(s)…",
                                             "Packing 1 of 2: IMG_1.jpg + IMG_1.mov",
                                             "Packing 2 of 2: IMG_2.jpg + IMG_2.mov", "Finished 2 matched pair(s)."}));
    // Within a pair the bar stays inside that pair's half and never goes back.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // With two pairs the first covers 0 to 0.5 and the second 0.5 to 1, so the boundary itself has
    // to be reported.
    EXPECT_NE(std::find(progress.begin(), progress.end(), 0.5), progress.end());
    EXPECT_EQ(progress.back(), 1.0);
}
