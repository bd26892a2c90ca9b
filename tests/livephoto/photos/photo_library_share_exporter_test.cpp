/*
 * Exports library assets into a run folder, ready for upload, and checks the resulting files, the
 * progress written on the way and the folders left behind. Assets are imported with chosen
 * resource types and original names, then sent down the album road, which reports with a base and
 * span, or the library road, which reports with an index and total. A Live Photo is converted into
 * an archive, while other items are copied as their preferred original. A recording target keeps
 * progress calls in order, and the event loop must be run before they are inspected. The remaining
 * tests cover refused names, cancellation and the lifetime of run folders.
 */
#include "bridge_test_util.h"

#include "quillfern/archive/reader.h"
#include "quillfern/livephoto/photo_library_share_exporter.h"
#include "quillfern/platform/private_temp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillfern;
using namespace quillfern::bridge_testing;
using photos::ResourceType;
using Exporter = PhotoLibraryShareExporter;

namespace {

// The share view model's side of an export, written down in order.
struct RecordingTarget : ShareExportProgressTarget {
    // One flat record serves all four kinds of call, and fields a kind does not use keep their
    // defaults. The overrides below fill it by position, so changing the order of these fields
    // would change what gets recorded.
    struct Write {
        std::string what; // "progress", "status", "report", "library"
        double value = 0; // progress, or the reported fraction
        QString text;     // status line or stage text
        int index = -1;
        std::size_t count = 0;
        double base = 0, span = 0, total = 0;
    };
    std::vector<Write> writes;

    void setExportProgress(double progress) override { writes.push_back({"progress", progress, {}}); }
    void setExportStatusMessage(const QString& status) override { writes.push_back({"status", 0, status}); }
    void reportExportProgress(const QString& stage, double fraction, int index, const std::vector<std::string>& identifiers,
                              double base, double span) override
    {
        // Only the number of identifiers is kept, which is enough to check that the whole list was
        // passed on.
        writes.push_back({"report", fraction, stage, index, identifiers.size(), base, span, 0});
    }
    void reportLibraryExportProgress(const QString& stage, double fraction, int index,
                                     const std::vector<std::string>& identifiers, double total) override
    {
        writes.push_back({"library", fraction, stage, index, identifiers.size(), 0, 0, total});
    }
};

// Runs the event loop for at least the given time, so that reports still queued for the target are
// delivered before a test looks at its writes. The 10 caps a single round in milliseconds, so the
// elapsed time is checked often.
void settle(int milliseconds = 50)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Counts direct children only. A folder that is missing or cannot be opened sets the error code,
// which ends the loop and gives 0 instead of an exception.
std::size_t entriesIn(const fs::path& folder)
{
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

struct ExporterFixture : BridgeFixture {
    // Only the path is set here. The exporter has to create the folder itself, and the
    // cancellation test relies on it not existing beforehand.
    fs::path runFolder = dir / "run";
    std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();

    // An asset made of the given (type, file, original file name) resources.
    std::string importFiles(const std::vector<std::tuple<ResourceType, fs::path, std::string>>& resources,
                            std::optional<std::uint32_t> subtypes = std::nullopt,
                            std::optional<photos::Timestamp> date = at(1'600'000'000))
    {
        photos::AssetCreationRequest r;
        r.origin = photos::AssetOrigin::userImport;
        r.creationDate = date;
        r.importedMediaSubtypes = subtypes;
        // The resources all get the same type identifier, so the choices the exporter makes in
        // these tests cannot come from it.
        for (const auto& [type, file, name] : resources)
            r.resources.push_back({type, file, name, "public.data"});
        return library->createAsset(r);
    }
    std::string importRealLivePhoto()
    {
        // The original names differ from the names on disk, so a test notices if the exporter used
        // the wrong one. The date returns later as the archive's modification time.
        return importFiles({{ResourceType::photo, test::realFixture("lychee-iphone6s-jpeg/train.jpg"), "IMG_0042.JPG"},
                            {ResourceType::pairedVideo, test::realFixture("lychee-iphone6s-jpeg/train.mov"), "IMG_0042.MOV"}},
                           std::nullopt, at(1'621'589'467));
    }

    PreparedPhotoLibraryFile exportForAlbum(const std::string& id, int index = 0, double base = 0, double span = 1,
                                            std::vector<std::string> ids = {}, platform::CancellationToken cancel = {})
    {
        // Without a list, the item stands alone as its own list of one.
        if (ids.empty())
            ids = {id};
        return run(Exporter::prepareForShareImport(id, runFolder, target, index, base, span, ids, cancel));
    }
    // The library road takes the item's position and the total, and the exporter works out the
    // progress from them. No base or span is passed.
    PreparedPhotoLibraryFile exportForLibrary(const std::string& id, int index, double total, std::vector<std::string> ids)
    {
        return run(Exporter::prepareForLibraryUpload(id, runFolder, target, index, total, ids));
    }
};

// Turns an outcome into text that can be compared: nothing thrown gives an empty string, a share
// export error gives its description, and other standard exceptions get the prefix "other: ". The
// share export handler has to come first, or the general one could catch its errors and the prefix
// would no longer tell them apart.
template <typename F>
std::string exportError(F&& f)
{
    try {
        f();
    } catch (const PhotoLibraryShareExportError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

} // namespace

// A real Live Photo becomes a verified archive named after its photo, in a new item folder, whose
// payloads are the library's originals byte for byte; the file carries the asset's date.
TEST_F(ExporterFixture, LivePhotoBecomesAVerifiedArchiveOfTheOriginals)
{
    auto id = importRealLivePhoto();
    // The identifier sits at position 3 while the index passed is 1. The status line is expected
    // to read 2/5, so the numbering follows the index and not a search through the list.
    std::vector<std::string> ids = {"A", "B", "C", id, "E"};
    auto file = exportForAlbum(id, 1, 0.2, 0.2, ids);

    EXPECT_TRUE(file.convertedLivePhoto);
    EXPECT_EQ(file.sourceName, "IMG_0042.JPG");
    EXPECT_EQ(file.url.filename(), "IMG_0042.kestrum");
    // The file lies two levels down, as run folder, then item folder, then archive, which keeps
    // items with equal names apart.
    EXPECT_EQ(file.url.parent_path().parent_path(), runFolder);
    EXPECT_EQ(file.url.parent_path().filename().string().size(), 36u) << "a new UUID-named item folder";

    KestrumReader reader(file.url);
    // Two entries are verified, one for the photo and one for the paired video.
    EXPECT_EQ(reader.verify().size(), 2u);
    auto extracted = reader.extractResources(dir / "extracted");
    EXPECT_EQ(test::sha256OfFile(extracted.at(KestrumResourceRole::photo)),
              test::sha256OfFile(test::realFixture("lychee-iphone6s-jpeg/train.jpg")));
    EXPECT_EQ(test::sha256OfFile(extracted.at(KestrumResourceRole::pairedVideo)),
              test::sha256OfFile(test::realFixture("lychee-iphone6s-jpeg/train.mov")));
    EXPECT_EQ(reader.manifest().resources[0].originalFilename, "IMG_0042.JPG");

    struct stat st {};
    ASSERT_EQ(::stat(file.url.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'621'589'467);
    EXPECT_EQ(::stat(file.url.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits, leaving only the permissions. 0700 means that only the
    // owner can enter the item folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(stagingFolders("staging"), 0u) << "the conversion's own staging folder is gone";

    // Start: progress base + span * 0.004, then the status line; then the conversion's reports.
    settle();
    auto& w = target->writes;
    // Four writes are the progress value, the status line and at least two reports from the
    // conversion.
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w[0].what, "progress");
    // With base and span both 0.2 the first value is 0.2008, so the bar moves a little within this
    // item's share before work begins.
    EXPECT_DOUBLE_EQ(w[0].value, 0.2 + 0.2 * 0.004);
    EXPECT_EQ(w[1].what, "status");
    EXPECT_EQ(w[1].text, QString::fromUtf8("2/5 · Preparing Live Photo…"));
    for (std::size_t i = 2; i < w.size(); ++i) {
        EXPECT_EQ(w[i].what, "report");
        EXPECT_EQ(w[i].text, QString::fromUtf8("Converting Live Photo → .kestrum…"));
        EXPECT_EQ(w[i].index, 1);
        EXPECT_EQ(w[i].count, 5u);
        EXPECT_DOUBLE_EQ(w[i].base, 0.2);
        EXPECT_DOUBLE_EQ(w[i].span, 0.2);
        // Reports stop at 0.98 of the item, and the tiny allowance is there for floating-point
        // rounding.
        EXPECT_LE(w[i].value, 0.98 + 1e-12);
    }
}

// The preferred original: photo before full-size before alternate; video before full-size video.
// The library road writes (index + 0.004) / total first and reports through its own reporter.
TEST_F(ExporterFixture, OtherItemsUploadTheirPreferredOriginalByteForByte)
{
    struct Case {
        const char* what;
        std::vector<std::pair<ResourceType, std::string>> resources; // type, original name
        std::string expectedName;
    };
    // Where two originals compete, the expected one stands second in the list, so picking the
    // first resource would fail. Adjustment data also comes first once and must be passed over.
    const std::vector<Case> cases = {
        {"edited photo", {{ResourceType::fullSizePhoto, "FullSizeRender.jpg"}, {ResourceType::photo, "IMG_1.HEIC"}}, "IMG_1.HEIC"},
        {"rendition only", {{ResourceType::adjustmentData, "Adjust.plist"}, {ResourceType::fullSizePhoto, "Render.jpg"}}, "Render.jpg"},
        {"alternate only", {{ResourceType::alternatePhoto, "IMG_2.DNG"}}, "IMG_2.DNG"},
        {"video", {{ResourceType::fullSizeVideo, "Render.mov"}, {ResourceType::video, "IMG_3.MOV"}}, "IMG_3.MOV"},
        {"video rendition only", {{ResourceType::fullSizeVideo, "IMG_4.mp4"}}, "IMG_4.mp4"},
    };
    std::uint32_t seed = 100;
    for (const auto& c : cases) {
        std::vector<std::tuple<ResourceType, fs::path, std::string>> resources;
        fs::path expectedSource;
        for (const auto& [type, name] : c.resources) {
            ++seed;
            // The seed grows with each file and goes into its name, size and contents, as in
            // src101 with 1101 and 101. No two sources are alike, so a matching hash proves which
            // resource was exported.
            auto src = source("src" + std::to_string(seed), 1000 + seed, seed);
            if (name == c.expectedName)
                expectedSource = src;
            resources.emplace_back(type, src, name);
        }
        auto id = importFiles(resources);
        // The target is shared by all cases, so it is emptied to make the first write below belong
        // to this export.
        target->writes.clear();
        auto file = exportForLibrary(id, 2, 4, {"a", "b", id, "d"});
        EXPECT_FALSE(file.convertedLivePhoto) << c.what;
        EXPECT_EQ(file.sourceName, c.expectedName) << c.what;
        EXPECT_EQ(file.url.filename(), c.expectedName) << c.what;
        EXPECT_EQ(test::sha256OfFile(file.url), test::sha256OfFile(expectedSource)) << c.what;

        settle(20);
        auto& w = target->writes;
        ASSERT_GE(w.size(), 2u) << c.what;
        EXPECT_EQ(w[0].what, "progress");
        EXPECT_DOUBLE_EQ(w[0].value, 0.501) << "(2 + 0.004) / 4";
        // Index 2 of 4 is shown to the user as 3/4, counting from one.
        EXPECT_EQ(w[1].text, QString::fromUtf8("3/4 · Reading original from Photos…"));
        // The write's reports, as far as they came before the export returned (later ones are dropped).
        for (std::size_t i = 2; i < w.size(); ++i) {
            EXPECT_EQ(w[i].what, "library");
            EXPECT_EQ(w[i].text, QString::fromStdString("Reading original " + c.expectedName + "…"));
            EXPECT_DOUBLE_EQ(w[i].total, 4.0);
            EXPECT_EQ(w[i].index, 2);
            EXPECT_EQ(w[i].count, 4u);
        }
    }
}

TEST_F(ExporterFixture, ItemsWithoutAnUploadableOriginalFail)
{
    // An asset holding nothing but adjustment data is neither image nor video, so it is refused by
    // kind before an original is looked for.
    auto audio = importFiles({{ResourceType::adjustmentData, source("adj", 10, 1), "Adjust.plist"}});
    EXPECT_EQ(exportError([&] { exportForAlbum(audio); }), "The selected Photos item is not a supported image or video.");

    // The library makes every image or video asset with one preferred original, so this case is
    // reached only through a library that lost one: its text names the asset.
    EXPECT_EQ(PhotoLibraryShareExportError::noOriginalResource("ABC-1").errorDescription(),
              "Photos did not expose a byte-preserving original resource for ABC-1.");

    // The explicit subtype makes a lone photo count as a Live Photo. The export therefore takes
    // the conversion road and fails there, where an ordinary photo would simply be copied.
    auto still = importFiles({{ResourceType::photo, source("s", 10, 5), "s.jpg"}}, 8u);
    EXPECT_EQ(exportError([&] { exportForAlbum(still); }),
              "other: UNSUPPORTED_ASSET_RESOURCE_GRAPH: The asset does not contain exactly one photo and one paired "
              "video resource.")
        << "a Live Photo without its paired video";

    // This error and the one after it come from the library service and pass through unchanged,
    // hence the "other: " prefix.
    EXPECT_EQ(exportError([&] { exportForAlbum("00000000-0000-0000-0000-000000000000"); }),
              "other: NO_LIVE_PHOTO_FOUND: No accessible Live Photo was found.");
    library->setAuthorization(photos::AuthorizationStatus::denied);
    // The same asset gave the resource graph error above. Now the access error appears instead, so
    // access is checked before the resources.
    EXPECT_EQ(exportError([&] { exportForAlbum(still); }), "other: " + kDenied);
}

// An original file name that is not a plain name is never used as a path.
TEST_F(ExporterFixture, AnUnsafeOriginalFilenameIsInvalid)
{
    fs::create_directories(runFolder);
    // The last name has a zero byte inside, and the explicit length of 7 keeps the bytes behind
    // it. Without the length the string would end after "a" and be a valid name.
    const std::vector<std::string> names = {"", ".", "..", "/", "../escape.jpg", "a/b.jpg", "/etc/x.jpg",
                                            std::string("a\0b.jpg", 7)};
    std::uint32_t seed = 200;
    for (const auto& name : names) {
        ++seed;
        auto id = importFiles({{ResourceType::photo, source("n" + std::to_string(seed), 50, seed), name}});
        // Each of these names is refused with one and the same message. None is shortened to its
        // last component, as is done for the name of an archive.
        EXPECT_EQ(exportError([&] { exportForAlbum(id); }), "Photos returned an invalid original filename.") << name;
    }
    // Nothing was written next to or above the item folders: only empty item folders remain.
    for (const auto& entry : fs::directory_iterator(runFolder)) {
        EXPECT_TRUE(entry.is_directory()) << entry.path();
        // An item folder is made before the name is checked, so refused exports leave folders
        // behind, but no file in them.
        EXPECT_EQ(entriesIn(entry.path()), 0u) << entry.path();
    }
    EXPECT_EQ(entriesIn(dir.path()), 2u) << "sources and run, nothing else";
    // A plain name comes back unchanged, with its space and colon, while the base name for an
    // archive replaces the colon.
    EXPECT_EQ(Exporter::originalFileName("IMG 1:2.HEIC"), "IMG 1:2.HEIC");
}

TEST_F(ExporterFixture, ArchiveBaseNames)
{
    // The pairs fix the order of the rules: the last path component is taken, its extension is
    // dropped, colons become hyphens and outer white space is trimmed. "Clip: Day 1.HEIC" thus
    // gives "Clip- Day 1". Only the last extension goes, so "x.tar.gz" keeps ".tar", and a leading
    // dot does not start one. If just white space is left the result is "LivePhoto", while a name
    // without any component gives "original".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IMG_0001.HEIC", "IMG_0001"},  {"Live Photo", "Live Photo"}, {"Clip: Day 1.HEIC", "Clip- Day 1"},
        {"   ", "LivePhoto"},           {" \n.HEIC", "LivePhoto"},        {"dir/IMG_7.JPG", "IMG_7"},
        {"a/b/", "b"},                  {"", "original"},             {"/", "original"},
        {"..", ".."},                   {".hidden", ".hidden"},       {"x.tar.gz", "x.tar"},
        {"  pad.JPG  ", "pad"},         {"../../up.jpg", "up"},
    };
    for (const auto& [name, base] : cases)
        EXPECT_EQ(Exporter::sanitizedBaseName(name), base) << "'" << name << "'";
    // A name with a zero byte is refused and not cut down to "a". Again the length has to be given
    // for the byte to be part of the string.
    EXPECT_EQ(exportError([] { Exporter::sanitizedBaseName(std::string("a\0b", 3)); }),
              "Photos returned an invalid original filename.");

    // A Live Photo named with a path keeps its last component; a blank name gives LivePhoto.kestrum.
    auto slashed = importFiles({{ResourceType::photo, source("p1", 40, 1), "../x/IMG_9.HEIC"},
                                {ResourceType::pairedVideo, source("v1", 60, 2), "IMG_9.MOV"}});
    // The photo's name decides, and its leading path is discarded instead of refused, because the
    // archive gets a new name anyway.
    EXPECT_EQ(exportForAlbum(slashed).url.filename(), "IMG_9.kestrum");
    auto blank = importFiles({{ResourceType::photo, source("p2", 40, 3), "  "},
                              {ResourceType::pairedVideo, source("v2", 60, 4), "x.MOV"}});
    auto file = exportForAlbum(blank);
    EXPECT_EQ(file.url.filename(), "LivePhoto.kestrum");
    // The source name stays exactly as the library gave it, even where the file on disk needed a
    // substitute.
    EXPECT_EQ(file.sourceName, "  ");
}

TEST_F(ExporterFixture, CancellationEndsTheExportAndStopsItsReports)
{
    auto id = importRealLivePhoto();
    platform::CancellationSource before;
    // The source is cancelled before the export starts, so the token is already set at the first
    // check.
    before.cancel();
    EXPECT_EQ(exportError([&] { exportForAlbum(id, 0, 0, 1, {}, before.token()); }),
              "other: OPERATION_CANCELLED: The operation was cancelled.");
    EXPECT_FALSE(fs::exists(runFolder)) << "nothing is created for a cancelled item";

    // Cancelled once the conversion reports: operationCancelled, and no report after the return.
    platform::CancellationSource during;
    // Cancels from inside a progress report, so the export is certain to be under way. The report
    // is recorded before the cancel, which means the one that triggers it is part of the count
    // taken later.
    struct CancellingTarget : RecordingTarget {
        platform::CancellationSource* source = nullptr;
        void reportExportProgress(const QString& stage, double fraction, int index,
                                  const std::vector<std::string>& identifiers, double base, double span) override
        {
            RecordingTarget::reportExportProgress(stage, fraction, index, identifiers, base, span);
            source->cancel();
        }
    };
    auto cancelling = std::make_shared<CancellingTarget>();
    // The target holds a plain pointer, so the cancellation source has to outlive the export. Both
    // are locals of this test.
    cancelling->source = &during;
    std::string error;
    try {
        // The exporter is called directly because the fixture's helper would pass its own target
        // and not the cancelling one.
        run(Exporter::prepareForShareImport(id, runFolder, cancelling, 0, 0, 1, {id}, during.token()));
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "OPERATION_CANCELLED: The operation was cancelled.");
    // The count is taken before the event loop runs again. A report still queued at this point
    // would be delivered by the settling that follows and raise the number.
    const auto reportsAtReturn = cancelling->writes.size();
    settle(100);
    EXPECT_EQ(cancelling->writes.size(), reportsAtReturn) << "late reports are dropped";
    // A cancelled conversion also has to clear away its staging folder, not only a finished one.
    EXPECT_EQ(stagingFolders("staging"), 0u);
}

// A run folder lives in the private temporary folder, is private, and is removed with its contents;
// the run folders of processes that no longer run are removed when the next one is made.
TEST_F(ExporterFixture, RunFoldersArePrivateAndNeverOutliveTheirProcess)
{
    // The path is kept outside the block, so it can still be checked once the run folder object is
    // destroyed.
    fs::path kept;
    {
        ShareExportRunFolder run(ShareExportRunFolder::kShareImport);
        kept = run.path();
        EXPECT_EQ(kept.parent_path(), platform::privateTempDirectory() / "Quillfern-Share-Photos");
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The name starts with "p", the process number and a hyphen. Later runs can read from it
        // which process a folder belongs to.
        EXPECT_EQ(kept.filename().string().rfind("p" + std::to_string(::getpid()) + "-", 0), 0u);
        fs::create_directories(kept / "x");
        test::writeFile(kept / "x" / "y.bin", std::string("data"));
    }
    // Leaving the block destroyed the object, which removed the folder together with the nested
    // file written above.
    EXPECT_FALSE(fs::exists(kept));

    // A process that has ended, and one that still runs (this one's parent).
    pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the exit handlers it inherited from the
    // test program. Waiting for it matters too: until it is reaped, its number would still belong
    // to an existing process.
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    auto parent = ShareExportRunFolder::parentFolder(ShareExportRunFolder::kLibraryUpload);
    auto dead = parent / ("p" + std::to_string(child) + "-0F1E2D3C-0000-4000-8000-000000000001");
    // The parent process is running while this test runs, so its number stands for an owner that
    // is still alive.
    auto alive = parent / ("p" + std::to_string(::getppid()) + "-0F1E2D3C-0000-4000-8000-000000000002");
    // This name lacks the process prefix, so the cleanup cannot link it to an ended process and
    // has to leave it alone.
    auto foreign = parent / "notes";
    // The three folders get the same nested content, so only their names can decide which of them
    // is removed, and the removal has to be recursive.
    for (const auto& p : {dead, alive, foreign}) {
        fs::create_directories(p / "item");
        test::writeFile(p / "item" / "file.bin", std::string("left behind"));
    }

    // Creating this run folder triggers the cleanup of its parent folder, so the leftovers must be
    // in place before this line.
    ShareExportRunFolder next(ShareExportRunFolder::kLibraryUpload);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(foreign));
    next.remove();
    // The path can still be asked for after an explicit removal, and the destructor later meets a
    // folder that is already gone.
    EXPECT_FALSE(fs::exists(next.path()));
    // The cleanup spares these two by design, so the test has to delete them itself.
    fs::remove_all(alive);
    fs::remove_all(foreign);
}
