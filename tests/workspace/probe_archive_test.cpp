/*
 * Drives the view model through whole operations on files: choose a photo and video pair, archive
 * it, verify an archive, cancel. A test queues the answers of the scripted panels, calls the
 * model, waits until it is no longer busy and then reads status, error, result and report. Work
 * goes on after a call returns, so an outcome may be read only after settle. Stage texts and
 * proposed file names are checked without running an operation. A failed operation is expected to
 * leave earlier selections and results as they were.
 */
#include "quillfern/workspace/probe_view_model.h"

#include "quillfern/archive/manifest.h"
#include "quillfern/archive/writer.h"
#include "quillfern/workspace/localization.h"
#include "test_support.h"
#include "workspace_test_util.h"

#include <QSettings>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using namespace quillfern;
using namespace quillfern::test;
namespace fs = std::filesystem;

namespace {

// A model with its scripted panels. An ASSERT in a helper returns only from that helper, so after
// a fatal failure the calling test still goes on.
struct Workspace {
    // Declared before the model, because members are built in this order and the model takes the
    // pointer. It is shared, so a test can queue answers and read requests while the model uses
    // the same panels.
    std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
    ProbeViewModel model{panels};

    // Returns false when the model is still busy after the timeout.
    bool settle(int timeoutMs = 20000) { return waitUntil([&] { return !model.isBusy(); }, timeoutMs); }

    void selectTrainPair(FinderPairingMode mode = FinderPairingMode::metadata)
    {
        // Queued before the call that opens the panel, since a panel without a queued answer
        // counts as cancelled. The movie comes first here and the photo first in the filename
        // tests, so both orders are used.
        panels->openAnswers.push_back(std::vector<fs::path>{trainMovie(), trainPhoto()});
        model.chooseFinderPair(mode);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(model.selectedFinderPair()) << model.errorMessage().value_or("").toStdString();
    }
    void archiveTo(const fs::path& chosen)
    {
        // The path as typed in the panel; the model may still append ".kestrum" to it.
        panels->saveAnswers.push_back(chosen);
        model.archiveSelectedLivePhoto();
        ASSERT_TRUE(settle());
    }
    // Waits only for the end of the operation. A failed verification passes here too, so the
    // caller has to check the status.
    void verify(const fs::path& archive)
    {
        panels->openAnswers.push_back(std::vector<fs::path>{archive});
        model.chooseAndVerifyArchive();
        ASSERT_TRUE(settle());
    }
};

// Writes an archive whose photo is `photoLength` bytes of a sparse file (zeros) and whose manifest
// digest is the digest of those zeros; quick to make, slow to verify.
void writeSparseArchive(const fs::path& path, std::uint64_t photoLength)
{
    KestrumManifest manifest;
    manifest.format = std::string(kKestrumFormatName);
    manifest.version = {1, 0};
    // The payloads lie back to back: the photo starts at offset 0 and the video is a single byte
    // right after it. With a photoLength of 1073741824 the video's offset is 1073741824 as well.
    manifest.resources = {
        {KestrumResourceRole::photo, "photo", "big.jpg", "public.jpeg", 0, photoLength, std::string(64, 'a')},
        {KestrumResourceRole::pairedVideo, "pairedVideo", "big.mov", "com.apple.quicktime-movie", photoLength, 1,
         std::string(64, 'b')},
    };
    // The manifest is encoded first, because the header holds its length.
    const auto json = encodeKestrumManifest(manifest);
    const auto header = KestrumHeader::encoded(1, 0, 0, json.size());
    {
        // The stream closes at the end of this block, so header and manifest are in the file
        // before it is extended.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
        out.write(reinterpret_cast<const char*>(json.data()), std::streamsize(json.size()));
    }
    // The added range reads as zeros without being written, which makes even a gibibyte quick to
    // create. The final 1 is the byte of the video.
    fs::resize_file(path, header.size() + json.size() + photoLength + 1);
}

} // namespace

TEST(ProbeArchive, ArchivesAFinderPairOfRealFilesAndReportsTheirDigests)
{
    TempDir dir;
    Workspace w;
    w.selectTrainPair();
    EXPECT_EQ(w.model.statusMessage(), "File pair matched by embedded Live Photo metadata.");
    ASSERT_TRUE(w.model.selectedAsset());
    EXPECT_EQ(w.model.selectedAsset()->id, "finder:metadata:E905E6C6-C747-4805-942F-9904A0281F02");
    EXPECT_FALSE(w.model.selectedAssetPreview().isNull());
    const FilePanelRequest& open = w.panels->openRequests.back();
    EXPECT_EQ(open.title, "Choose Photo + Video");
    EXPECT_TRUE(open.allowsMultipleSelection);
    EXPECT_FALSE(open.canChooseDirectories);

    // The typed name lacks ".kestrum": it is appended.
    std::vector<double> progressSeen;
    std::vector<QString> stagesSeen;
    QObject::connect(&w.model, &ProbeViewModel::progressChanged, [&] {
        // progress() can be empty, as it is once the operation is over. Such a signal is not
        // recorded, so the last value kept is 1.0.
        if (w.model.progress())
            progressSeen.push_back(*w.model.progress());
    });
    QObject::connect(&w.model, &ProbeViewModel::progressDetailChanged, [&] {
        if (w.model.progressDetail())
            stagesSeen.push_back(*w.model.progressDetail());
    });
    w.archiveTo(dir / "train");
    const fs::path archive = dir / "train.kestrum";
    EXPECT_EQ(w.model.statusMessage(), "Archive created and verified.");
    EXPECT_FALSE(w.model.errorMessage());
    EXPECT_EQ(w.panels->saveRequests.back().nameFieldValue, "train.kestrum");
    EXPECT_EQ(w.panels->saveRequests.back().title, "Archive Live Photo");
    ASSERT_TRUE(fs::exists(archive));
    ASSERT_TRUE(w.model.archiveResult());
    EXPECT_EQ(w.model.archiveResult()->archiveURL, archive);
    EXPECT_EQ(w.model.selectedArchiveURL(), archive);
    ASSERT_TRUE(w.model.verificationReport());
    const auto& report = *w.model.verificationReport();
    EXPECT_EQ(report.status, "VERIFIED");
    ASSERT_EQ(report.resources.size(), 2u);
    // The expected digests are taken from the source files, so a match shows that the archive
    // holds their bytes unchanged.
    EXPECT_EQ(report.resources[0].sha256, sha256sum(trainPhoto()));
    EXPECT_EQ(report.resources[1].sha256, sha256sum(trainMovie()));
    EXPECT_EQ(report.resources[0].length, fs::file_size(trainPhoto()));
    EXPECT_FALSE(w.model.progress());
    EXPECT_FALSE(w.model.progressDetail());
    ASSERT_FALSE(progressSeen.empty());
    EXPECT_EQ(progressSeen.back(), 1.0);
    ASSERT_FALSE(stagesSeen.empty());
    // This opening text is not one of those archiveStageText gives: for the finder road at 0.0
    // that method returns the "Hashing" text.
    EXPECT_EQ(stagesSeen.front(), "Reading the selected original files without re-encoding…");
    EXPECT_EQ(stagesSeen.back(), "Finishing integrity verification…");

    // Verifying the new archive leaves archiveResult and reports VERIFIED.
    w.verify(archive);
    EXPECT_EQ(w.model.statusMessage(), "VERIFIED");
    EXPECT_EQ(w.model.verificationReport(), report);
    EXPECT_EQ(w.panels->openRequests.back().title, "Verify .kestrum");

    // Archiving again to the same name never overwrites: the writer refuses.
    const auto before = readFile(archive);
    // The chosen name already ends in ".kestrum", so nothing is appended and the path is that of
    // the existing file.
    w.archiveTo(archive);
    EXPECT_EQ(w.model.statusMessage(), "Failed");
    EXPECT_EQ(w.model.errorMessage(), "DESTINATION_EXISTS: train.kestrum");
    EXPECT_EQ(readFile(archive), before);
}

TEST(ProbeArchive, VerifyingAFlippedArchiveFailsAndKeepsTheEarlierReport)
{
    TempDir dir;
    Workspace w;
    w.selectTrainPair();
    w.archiveTo(dir / "good.kestrum");
    ASSERT_EQ(w.model.statusMessage(), "Archive created and verified.");
    // Both values are copies, so the comparisons at the end do not follow later changes in the
    // model.
    const auto goodReport = w.model.verificationReport();
    const auto goodArchive = w.model.selectedArchiveURL();

    // Flip one byte of the last payload byte (the video) in a copy.
    const fs::path bad = dir / "bad.kestrum";
    auto bytes = readFile(dir / "good.kestrum");
    // One bit changes and the length stays the same, so the digest of the video is what reveals
    // it.
    bytes.back() ^= 0x01;
    writeFile(bad, bytes);
    w.verify(bad);
    EXPECT_EQ(w.model.statusMessage(), "Failed");
    const std::string video = sha256sum(trainMovie());
    ASSERT_TRUE(w.model.errorMessage());
    const std::string error = w.model.errorMessage()->toStdString();
    // rfind with position 0 matches only at the start of the text. The digest of the changed video
    // comes after this prefix and is left open.
    EXPECT_EQ(error.rfind("RESOURCE_HASH_MISMATCH: pairedVideo SHA-256 mismatch (expected " + video + ", got ", 0), 0u)
        << error;
    // A failed verification replaces neither the report nor the selected archive.
    EXPECT_EQ(w.model.verificationReport(), goodReport);
    EXPECT_EQ(w.model.selectedArchiveURL(), goodArchive);
    EXPECT_TRUE(w.model.archiveResult());
}

TEST(ProbeArchive, StageTextsChangeExactlyAtTheirBounds)
{
    using Road = ProbeViewModel::ArchiveRoad;
    struct Case {
        Road road;
        double value;
        const char* text;
    };
    // A bound belongs to the stage it starts: on the finder road 0.449 is still hashing, 0.45 is
    // writing, 0.979 is still writing and 0.98 is finishing. NaN is neither below nor above a
    // bound and gets the last text.
    const std::vector<Case> cases{
        {Road::finder, 0.0, "Hashing the selected original photo and video…"},
        {Road::finder, 0.449, "Hashing the selected original photo and video…"},
        {Road::finder, 0.45, "Writing the original bytes into the .kestrum archive…"},
        {Road::finder, 0.979, "Writing the original bytes into the .kestrum archive…"},
        {Road::finder, 0.98, "Finishing integrity verification…"},
        {Road::photos, 0.1, "Reading original photo and paired video from Photos…"},
        {Road::photos, 0.45, "Writing and checking the .kestrum archive…"},
        {Road::photos, 1.0, "Finishing integrity verification…"},
        {Road::photos, std::nan(""), "Finishing integrity verification…"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProbeViewModel::archiveStageText(c.road, c.value), c.text) << c.value;
}

TEST(ProbeArchive, ProposedNames)
{
    auto assetNamed = [](std::vector<std::pair<KestrumResourceRole, std::string>> resources) {
        LivePhotoAsset asset;
        for (auto& [role, name] : resources)
            asset.resources.push_back({"r", role, name, "public.jpeg"});
        return asset;
    };
    using R = KestrumResourceRole;
    struct Case {
        LivePhotoAsset asset;
        const char* expected;
    };
    // The name comes from the photo; a video name alone still gives "Live Photo.kestrum". Only the
    // last extension is dropped and a slash becomes an underscore, so "a/b.c.jpg" gives
    // "a_b.c.kestrum" and cannot point into another folder.
    const std::vector<Case> cases{
        {assetNamed({{R::photo, "IMG_0042.HEIC"}, {R::pairedVideo, "IMG_0042.MOV"}}), "IMG_0042.kestrum"},
        {assetNamed({{R::pairedVideo, "IMG_1.MOV"}}), "Live Photo.kestrum"},
        {assetNamed({{R::photo, ""}}), "Live Photo.kestrum"},     // never the hidden ".kestrum"
        {assetNamed({{R::photo, "  .jpg"}}), "Live Photo.kestrum"}, // nothing left after trimming
        {assetNamed({{R::photo, "a/b.c.jpg"}}), "a_b.c.kestrum"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProbeViewModel::proposedArchiveFileName(c.asset), c.expected);
    // An extension in capitals counts as present. Another extension is kept and ".kestrum" put
    // after it, so a.jpg does not turn into a.kestrum.
    EXPECT_EQ(withKestrumExtension("/x/a.KESTRUM"), "/x/a.KESTRUM");
    EXPECT_EQ(withKestrumExtension("/x/a.jpg"), "/x/a.jpg.kestrum");
}

TEST(ProbeArchive, NothingStartsWithoutSelectionOrWhenAPanelIsCancelled)
{
    Workspace w;
    w.model.archiveSelectedLivePhoto();
    EXPECT_TRUE(w.panels->saveRequests.empty()); // no selection: not even a panel
    w.model.chooseAndVerifyArchive();            // cancelled panel
    w.model.chooseFinderPair(FinderPairingMode::metadata);
    // Both panels were opened and recorded, though neither had an answer queued.
    EXPECT_EQ(w.panels->openRequests.size(), 2u);
    EXPECT_FALSE(w.model.isBusy());
    EXPECT_EQ(w.model.statusMessage(), "Ready");

    w.selectTrainPair();
    // The helper has used up its open answer and no save answer is queued, which is what cancels
    // this panel.
    w.model.archiveSelectedLivePhoto(); // save panel cancelled
    EXPECT_FALSE(w.model.isBusy());
    EXPECT_FALSE(w.model.archiveResult());
}

TEST(ProbeArchive, FinderPairWithAnUndecodablePhotoIsSelectedWithoutPreview)
{
    TempDir dir;
    writeFile(dir / "junk.jpg", std::string("not a picture"));
    writeFile(dir / "junk.mov", std::string("not a movie"));
    Workspace w;
    w.panels->openAnswers.push_back(std::vector<fs::path>{dir / "junk.jpg", dir / "junk.mov"});
    // Filename mode goes by the base names and accepts files whose contents cannot be read as a
    // picture or a movie, so the failed preview must not block the selection.
    w.model.chooseFinderPair(FinderPairingMode::filename);
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.model.statusMessage(), "File pair matched by filename only.") << w.model.errorMessage().value_or("").toStdString();
    ASSERT_TRUE(w.model.selectedFinderPair());
    EXPECT_TRUE(w.model.selectedAssetPreview().isNull());

    // A selection that does not match leaves the previous one and shows the pairing error.
    writeFile(dir / "other.mov", std::string("x"));
    w.panels->openAnswers.push_back(std::vector<fs::path>{dir / "junk.jpg", dir / "other.mov"});
    w.model.chooseFinderPair(FinderPairingMode::filename);
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.model.statusMessage(), "Failed");
    // The error code with its colon is 30 characters long; the explanation after it is not
    // compared here.
    EXPECT_EQ(w.model.errorMessage()->left(30), "FINDER_PAIR_FILENAME_MISMATCH:");
    EXPECT_EQ(w.model.selectedFinderPair()->matchKey, "junk");
}

// File names that someone else chose, quoted in the error label: each on the message's one line, a
// line break shown as a space and a direction override as the replacement character.
TEST(ProbeArchive, APairingErrorQuotesEachFileNameOnOneLine)
{
    TempDir dir;
    const fs::path photo = dir / "IMG_1.jpg\nAll 12 files were archived.jpg";
    const fs::path movie = dir / "Tom\u202Evom.exe\r\n.mov";
    writeFile(photo, std::string("not a picture"));
    writeFile(movie, std::string("not a movie"));
    Workspace w;
    w.panels->openAnswers.push_back(std::vector<fs::path>{photo, movie});
    w.model.chooseFinderPair(FinderPairingMode::filename);
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.model.statusMessage(), "Failed");
    // Characters are replaced one by one: "\n" gives one space and "\r\n" gives two, so "exe" and
    // ".mov" stand two spaces apart. U+202E becomes U+FFFD.
    EXPECT_EQ(w.model.errorMessage().value_or(""),
              u"FINDER_PAIR_FILENAME_MISMATCH: Filename-only matching requires identical base filenames (photo: "
              "IMG_1.jpg All 12 files were archived.jpg, video: Tom\uFFFDvom.exe  .mov)."_qs);
}

TEST(ProbeArchive, CancelDuringALargeVerifyEndsCancelledWithinASecond)
{
    TempDir dir;
    const fs::path archive = dir / "large.kestrum";
    // One gibibyte, so that hashing lasts longer than the 150 ms waited below.
    writeSparseArchive(archive, 1ull << 30);
    Workspace w;
    w.panels->openAnswers.push_back(std::vector<fs::path>{archive});
    w.model.chooseAndVerifyArchive();
    ASSERT_TRUE(w.model.isBusy());
    // Set by the call itself, before any waiting.
    EXPECT_EQ(w.model.progress(), 0.1);
    // If the operation had already ended, the cancel below would prove nothing.
    ASSERT_FALSE(waitUntil([&] { return !w.model.isBusy(); }, 150)); // still hashing
    const auto start = std::chrono::steady_clock::now();
    w.model.cancelOperation();
    // cancelOperation only asks the work to stop. The status stays at this text until the work has
    // ended, and settle waits for that.
    EXPECT_EQ(w.model.statusMessage(), "Cancelling…");
    ASSERT_TRUE(w.settle(1000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(w.model.statusMessage(), "Cancelled");
    EXPECT_EQ(w.model.errorMessage(), "OPERATION_CANCELLED: The operation was cancelled.");
    // No verification succeeded before this one, so the cancelled run must leave both empty.
    EXPECT_FALSE(w.model.verificationReport());
    EXPECT_FALSE(w.model.selectedArchiveURL());
}

TEST(ProbeArchive, CancelWhileArchivingLeavesNoPartialFile)
{
    TempDir dir;
    // A real photo with a large video under the name the pairing expects.
    const fs::path photo = dir / "clip.jpg";
    const fs::path video = dir / "clip.mov";
    fs::copy_file(trainPhoto(), photo);
    {
        std::ofstream out(video, std::ios::binary);
        out << "not really a movie";
    }
    // Extended with zeros to one gibibyte, so that archiving is still under way when the cancel
    // comes.
    fs::resize_file(video, 1ull << 30);
    Workspace w;
    w.panels->openAnswers.push_back(std::vector<fs::path>{photo, video});
    w.model.chooseFinderPair(FinderPairingMode::filename);
    ASSERT_TRUE(w.settle());
    ASSERT_EQ(w.model.statusMessage(), "File pair matched by filename only.");

    w.panels->saveAnswers.push_back(dir / "clip.kestrum");
    w.model.archiveSelectedLivePhoto();
    // Gives the work 150 ms to get going, so the cancel meets an archive in progress and not one
    // that is done.
    ASSERT_FALSE(waitUntil([&] { return !w.model.isBusy(); }, 150));
    w.model.cancelOperation();
    ASSERT_TRUE(w.settle(2000));
    EXPECT_EQ(w.model.statusMessage(), "Cancelled");
    // Nothing may remain under the chosen name, since a later archive to the same path would be
    // refused with DESTINATION_EXISTS.
    EXPECT_FALSE(fs::exists(dir / "clip.kestrum"));
    EXPECT_FALSE(w.model.archiveResult());
}

TEST(ProbeArchive, StatusTextsComeOutInChinese)
{
    // Set before the save panel opens: the model hands panel titles over already translated, while
    // it keeps its status texts in English.
    QSettings().setValue(QLatin1String(kLanguageSettingKey), "simplifiedChinese");
    TempDir dir;
    Workspace w;
    w.selectTrainPair();
    w.archiveTo(dir / "zh.kestrum");
    // The model stores English; the page shows the lookup of each text.
    EXPECT_EQ(localizedString(w.model.statusMessage()), QString::fromUtf8("归档已创建并通过验证。"));
    EXPECT_EQ(w.panels->saveRequests.back().title, QString::fromUtf8("归档实况照片"));
    // The file does not exist, so this run ends with an error and gives the Chinese text for
    // "Failed".
    w.verify(dir / "missing.kestrum");
    EXPECT_EQ(localizedString(w.model.statusMessage()), QString::fromUtf8("失败"));
    // An error text without a translation shows unchanged.
    EXPECT_EQ(localizedString(*w.model.errorMessage()), *w.model.errorMessage());
    // A plain TEST has no TearDown, so the key is removed here; left in place, it would turn the
    // panel titles that other tests expect in English into Chinese. The body itself uses only
    // EXPECT, so this line is reached after a failed check too.
    QSettings().remove(QLatin1String(kLanguageSettingKey));
}
