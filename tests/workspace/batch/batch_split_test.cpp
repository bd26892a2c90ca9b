/*
 * Splits archives back into photo and movie files and checks the written names, their hashes, the
 * summary and the texts shown. The archives to split are passed in directly, so a split asks only
 * for its output folder; choosing the archives is a separate call with its own panel. Tests queue
 * the folder, start the split and let it settle before they look at files or summary. Broken
 * archives are used to follow the failure list from the full summary to the shortened message.
 */
#include "batch_test_util.h"

#include <gtest/gtest.h>

using namespace quillfern;
using namespace quillfern::test;
namespace fs = std::filesystem;

using BatchSplit = BatchWorkspace;

TEST_F(BatchSplit, EveryModeWritesFilesThatHashToTheArchiveDigests)
{
    const fs::path archives = folder("archives");
    writeTrainArchive(archives / "first.kestrum");
    writeTrainArchive(archives / "second.kestrum");
    // Index 0 is the photo and index 1 the movie. Both archives are made from the same pair, so
    // the digests of the first serve for the second as well.
    const auto digests = archiveDigests(archives / "first.kestrum");
    ASSERT_EQ(digests.size(), 2u);

    // Names are listed in sorted order, with -2 ahead of the plain name because the hyphen sorts
    // before the dot. Each expected digest belongs to the name at the same index.
    const struct {
        KestrumSplitMode mode;
        std::vector<std::string> names;
        std::vector<std::string> expectedDigests;
        const char* status;
    } cases[] = {
        {KestrumSplitMode::photoAndVideo,
         {"train-2.jpg", "train-2.mov", "train.jpg", "train.mov"},
         {digests[0], digests[1], digests[0], digests[1]},
         "Split complete: 2 archive(s), 4 file(s) written."},
        {KestrumSplitMode::photoOnly, {"train-2.jpg", "train.jpg"}, {digests[0], digests[0]},
         "Split complete: 2 archive(s), 2 file(s) written."},
        {KestrumSplitMode::videoOnly, {"train-2.mov", "train.mov"}, {digests[1], digests[1]},
         "Split complete: 2 archive(s), 2 file(s) written."},
    };
    for (const auto& c : cases) {
        const std::string mode(rawValue(c.mode));
        SCOPED_TRACE(mode);
        // Every mode gets a folder of its own; in a shared one, files from the mode before would
        // push the numbers up.
        const fs::path out = folder("out-" + mode);
        answerOpen({out});
        vm().splitArchives({archives / "first.kestrum", archives / "second.kestrum"}, c.mode);
        ASSERT_TRUE(settle());
        EXPECT_EQ(vm().statusMessage(), c.status);
        EXPECT_EQ(vm().errorMessage(), std::nullopt);
        ASSERT_TRUE(vm().kestrumSplitSummary());
        // The fourth value counts files, not archives: two archives give 4 files for photo and
        // video, but 2 for a single kind.
        EXPECT_EQ(*vm().kestrumSplitSummary(),
                  (KestrumSplitBatchSummary{2, 2, 0, static_cast<int>(c.names.size()), out, {}}));
        // Has to stop the test on a mismatch, as the loop below uses the same index for names and
        // digests.
        ASSERT_EQ(entryNames(out), c.names);
        for (std::size_t k = 0; k < c.names.size(); ++k)
            EXPECT_EQ(sha256sum(out / c.names[k]), c.expectedDigests[k]) << c.names[k];
    }
    EXPECT_EQ(panels->openRequests.back().title, "Choose Split Output Folder");
    EXPECT_EQ(panels->openRequests.back().prompt, "Split Here");
}

TEST_F(BatchSplit, ADamagedArchiveIsListedAndTheNextOneIsSplit)
{
    const fs::path archives = folder("archives");
    writeTrainArchive(archives / "good.kestrum");
    writeFile(archives / "bad.kestrum", std::string("QFRNKSTM but nothing else"));
    const fs::path out = folder("out");
    answerOpen({out});
    // The broken archive goes first, so the good one is split only if the batch carries on after a
    // failure.
    vm().splitArchives({archives / "bad.kestrum", archives / "good.kestrum"}, KestrumSplitMode::photoAndVideo);
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Split complete: 1 succeeded, 1 failed.");
    ASSERT_TRUE(vm().kestrumSplitSummary());
    const auto& summary = *vm().kestrumSplitSummary();
    EXPECT_EQ(summary.totalArchives, 2);
    EXPECT_EQ(summary.succeeded, 1);
    EXPECT_EQ(summary.failed, 1);
    // Both files come from good.kestrum, its photo and its movie; the failed archive adds nothing
    // to the count.
    EXPECT_EQ(summary.filesWritten, 2);
    ASSERT_EQ(summary.failures.size(), 1u);
    EXPECT_EQ(summary.failures[0].rfind("bad.kestrum: ", 0), 0u) << summary.failures[0];
    EXPECT_EQ(vm().errorMessage(), QString::fromStdString(summary.failures[0]));
    EXPECT_EQ(entryNames(out), (std::vector<std::string>{"train.jpg", "train.mov"}));
}

TEST_F(BatchSplit, NineFailuresShowEightLinesAndTheRest)
{
    std::vector<fs::path> urls;
    for (int k = 1; k <= 9; ++k) {
        urls.push_back(folder("archives") / ("broken" + std::to_string(k) + ".kestrum"));
        writeFile(urls.back(), std::string("not an archive"));
    }
    answerOpen({folder("out")});
    vm().splitArchives(urls, KestrumSplitMode::photoOnly);
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Split complete: 0 succeeded, 9 failed.");
    ASSERT_TRUE(vm().errorMessage());
    const QStringList lines = vm().errorMessage()->split('\n');
    // Eight failure lines and the counting line make nine.
    ASSERT_EQ(lines.size(), 9);
    EXPECT_TRUE(lines[0].startsWith("broken1.kestrum: "));
    // Failures keep the order of the input, so the eighth line is broken8, and broken9 is the one
    // counted in the last line.
    EXPECT_TRUE(lines[7].startsWith("broken8.kestrum: "));
    EXPECT_EQ(lines[8], "…and 1 more failures.");
}

// An archive's file name is quoted in the failure list in its display form: a line break in it cannot
// start a line of its own (one that reads like another failure or the batch's summary), and a bidi
// override shows as the replacement character. The summary keeps the names as they are.
TEST_F(BatchSplit, HostileArchiveNamesKeepOneFailureLineEach)
{
    // Each character is replaced on its own: the line feed in the first name turns into one space,
    // the pair \r\n in the second into two, and the line separator U+2028 into one. The override
    // U+202E becomes U+FFFD, so the letters after it are shown in the order they are stored.
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"a.kestrum\nAll 12 archives were split.", "a.kestrum All 12 archives were split."},
        {"b\r\nc.kestrum", "b  c.kestrum"},
        {"d\u2028e.kestrum", "d e.kestrum"},
        {"Tom\u202Emutsek.exe", "Tom\uFFFDmutsek.exe"},
    };
    std::vector<fs::path> urls;
    for (const auto& c : cases) {
        urls.push_back(folder("archives") / c.name);
        writeFile(urls.back(), std::string("not an archive"));
    }
    answerOpen({folder("out")});
    vm().splitArchives(urls, KestrumSplitMode::photoOnly);
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Split complete: 0 succeeded, 4 failed.");
    ASSERT_TRUE(vm().errorMessage());
    const QStringList lines = vm().errorMessage()->split(QLatin1Char('\n'));
    // Four archives must give four lines. The list is below its limit of eight, so no counting
    // line is added, and a fifth line could only come from a break inside a name.
    ASSERT_EQ(lines.size(), qsizetype(std::size(cases))) << vm().errorMessage()->toStdString();
    ASSERT_TRUE(vm().kestrumSplitSummary());
    const auto& failures = vm().kestrumSplitSummary()->failures;
    ASSERT_EQ(failures.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_TRUE(lines[qsizetype(k)].startsWith(QString::fromStdString(cases[k].shown + ": ")))
            << lines[qsizetype(k)].toStdString();
        // The summary must begin with the raw name, line breaks and override included, unlike the
        // line shown above.
        EXPECT_EQ(failures[k].rfind(cases[k].name + ": ", 0), 0u) << failures[k];
    }
}

TEST_F(BatchSplit, NoArchivesOrACancelledFolderPanelStartNothing)
{
    writeTrainArchive(folder("archives") / "one.kestrum");
    vm().splitArchives({}, KestrumSplitMode::photoAndVideo);
    // An empty list ends the call before the folder panel is opened.
    EXPECT_TRUE(panels->openRequests.empty());
    vm().splitArchives({dir / "archives" / "one.kestrum"}, KestrumSplitMode::photoAndVideo);
    // No answer is queued, so the panel opens, counts as cancelled, and the split does not start.
    EXPECT_EQ(panels->openRequests.size(), 1u);
    EXPECT_FALSE(vm().isBusy());
    EXPECT_EQ(vm().statusMessage(), "Ready");
    EXPECT_EQ(vm().kestrumSplitSummary(), std::nullopt);

    answerOpen({dir / "archives" / "one.kestrum"});
    auto chosen = vm().chooseArchivesToSplit(false);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(panels->openRequests.back().title, "Choose .kestrum to Split");
    EXPECT_FALSE(panels->openRequests.back().allowsMultipleSelection);
    // No answer is left for this panel, so it is cancelled too; its request is recorded anyway,
    // and only its title and settings matter here.
    vm().chooseArchivesToSplit(true);
    EXPECT_EQ(panels->openRequests.back().title, "Choose .kestrum Archives to Split");
    EXPECT_TRUE(panels->openRequests.back().allowsMultipleSelection);
}

TEST_F(BatchSplit, ProgressAndDetailMovePerArchive)
{
    std::vector<fs::path> urls;
    for (const char* name : {"a.kestrum", "b.kestrum", "c.kestrum", "d.kestrum"}) {
        urls.push_back(folder("archives") / name);
        writeTrainArchive(urls.back());
    }
    std::vector<double> progress;
    std::vector<QString> details;
    QObject::connect(&vm(), &ProbeViewModel::progressChanged, [&] {
        if (vm().progress())
            progress.push_back(*vm().progress());
    });
    // Skips the change that clears the detail at the end, which would otherwise be read from an
    // empty optional.
    QObject::connect(&vm(), &ProbeViewModel::progressDetailChanged, [&] {
        if (vm().progressDetail())
            details.push_back(*vm().progressDetail());
    });
    answerOpen({folder("out")});
    vm().splitArchives(urls, KestrumSplitMode::photoOnly);
    ASSERT_TRUE(settle());
    // Progress is reported as each archive starts, at k / 4 for k from 0 to 3, and once more at
    // the end. Quarters have exact binary values, so the doubles can be compared directly.
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(details, (std::vector<QString>{"Splitting 1 of 4: a.kestrum", "Splitting 2 of 4: b.kestrum",
                                             "Splitting 3 of 4: c.kestrum", "Splitting 4 of 4: d.kestrum",
                                             "Finished 4 .kestrum archive(s)."}));
    EXPECT_EQ(vm().statusMessage(), "Split complete: 4 archive(s), 4 file(s) written.");
    // Both values are cleared once the batch is over, so no full bar stays on the page.
    EXPECT_EQ(vm().progress(), std::nullopt);
    EXPECT_EQ(vm().progressDetail(), std::nullopt);
}

TEST_F(BatchSplit, ACancelDuringASplitLetsItFinishAndEndsBeforeTheNext)
{
    std::vector<fs::path> urls;
    for (const char* name : {"a.kestrum", "b.kestrum", "c.kestrum", "d.kestrum"}) {
        urls.push_back(folder("archives") / name);
        writeTrainArchive(urls.back());
    }
    // The cancel is sent at the moment the second archive is announced, so two archives remain
    // that have not been started.
    QObject::connect(&vm(), &ProbeViewModel::progressDetailChanged, [&] {
        if (vm().progressDetail() == "Splitting 2 of 4: b.kestrum")
            vm().cancelOperation();
    });
    const fs::path out = folder("out");
    answerOpen({out});
    vm().splitArchives(urls, KestrumSplitMode::photoAndVideo);
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Cancelled");
    // No summary is given after a cancel, although two archives were split completely.
    EXPECT_EQ(vm().kestrumSplitSummary(), std::nullopt);
    // The second split ran to its end; nothing of the third was written.
    EXPECT_EQ(entryNames(out), (std::vector<std::string>{"train-2.jpg", "train-2.mov", "train.jpg", "train.mov"}));
}
