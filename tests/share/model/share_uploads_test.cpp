// Uploads of the share view model against the stand-in: files and photo-library items into the open
// album (a Live Photo goes up as a verified archive and comes back byte for byte), and into the
// library with and without a personal album. Summaries are compared byte for byte.
#include "share_batch_fixture.h"

#include "quillfern/archive/reader.h"

#include <QJsonArray>

#include <cmath>

namespace quillfern::test {
namespace {

// Every write of `progress` (none as NaN) and of `uploadedCount`, in order, as ("p", value) / ("n", count).
struct ProgressLog {
    std::vector<std::pair<char, double>> writes;
    explicit ProgressLog(ShareViewModel& model)
    {
        QObject::connect(&model, &ShareViewModel::progressChanged, &model, [this, &model] {
            writes.emplace_back('p', model.progress().value_or(std::nan("")));
        });
        QObject::connect(&model, &ShareViewModel::uploadedCountChanged, &model,
                         [this, &model] { writes.emplace_back('n', double(model.uploadedCount())); });
    }
    std::vector<double> progress() const
    {
        std::vector<double> out;
        for (auto [kind, value] : writes)
            if (kind == 'p')
                out.push_back(value);
        return out;
    }
    // Index of the first progress write equal to `value` at or after `from` (-1: none).
    int find(double value, int from = 0) const
    {
        auto p = progress();
        for (int i = from; i < int(p.size()); ++i)
            if (std::abs(p[std::size_t(i)] - value) < 1e-9)
                return i;
        return -1;
    }
};

// After item i of n the bar stands at (i + 1) / n, and while item i runs it stays within the item's
// share, i / n to (i + 1) / n.
void expectBarAfterEachItem(const ProgressLog& log, int n)
{
    auto p = log.progress();
    int from = 0;
    for (int i = 0; i < n; ++i) {
        const int at = log.find(double(i + 1) / n, from);
        ASSERT_GE(at, 0) << "no " << i + 1 << "/" << n;
        for (int k = from; k < at; ++k) {
            EXPECT_GE(p[std::size_t(k)], double(i) / n - 1e-9) << "item " << i + 1;
            EXPECT_LE(p[std::size_t(k)], double(i + 1) / n + 1e-9) << "item " << i + 1;
        }
        from = at + 1;
        while (std::size_t(from) < p.size() && std::abs(p[std::size_t(from)] - double(i + 1) / n) < 1e-9)
            ++from; // the upload's last report and the item's end write the same value
    }
}

CorvelShareItem itemByName(const ShareItemList& items, const std::string& name)
{
    for (const auto& item : items)
        if (item.displayName() == name)
            return item;
    ADD_FAILURE() << "no item " << name;
    return {};
}

CorvelLibraryUploadTarget target(std::optional<std::string> album)
{
    return {"t-1", "Library", "sp-gallery", std::move(album)};
}

class ShareUploadsTest : public ShareBatchTest {};

// A real Live Photo goes up as one archive; downloaded back it verifies and holds the library's
// originals byte for byte.
TEST_F(ShareUploadsTest, LivePhotoRoundTripThroughTheService)
{
    const std::string id = importRealLivePhoto();
    auto model = openAlbum();
    ShareTranscript transcript(*model);
    ProgressLog log(*model);
    model->importFromPhotos({id});
    settle(model);

    EXPECT_EQ(model->statusMessage().toStdString(), "Imported 1 item(s) from Photos \u00b7 1 Live Photo(s) \u2192 .kestrum.");
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(uploadedItems(), Lines{"IMG_0042.kestrum@root"});
    EXPECT_EQ(runFolders(ShareExportRunFolder::kShareImport), 0u);
    const Lines statuses = only(transcript.take(), {"statusMessage"});
    EXPECT_EQ(statuses[1], "statusMessage=1/1 \u00b7 Preparing Live Photo\u2026");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "statusMessage=1/1 \u00b7 Converting Live Photo \u2192 .kestrum\u2026"),
              statuses.end());
    // The export fills the first fifth of the bar (starting at 0.004), the upload the rest.
    auto p = log.progress();
    EXPECT_DOUBLE_EQ(p[1], 0.004);
    const int uploadStart = log.find(0.2 + 0.8 * 0.005);
    ASSERT_GT(uploadStart, 1);
    for (int k = 1; k < uploadStart; ++k)
        EXPECT_LE(p[std::size_t(k)], 0.196 + 1e-9);
    expectBarAfterEachItem(log, 1);

    // Download the stored item back and open it.
    CorvelShareItem stored = itemByName(model->items(), "IMG_0042.kestrum");
    fs::path back = run(model->verifiedOriginal(stored));
    KestrumReader reader(back);
    EXPECT_EQ(reader.verify().size(), 2u);
    auto extracted = reader.extractResources(uploads.path() / "extracted");
    EXPECT_EQ(sha256OfFile(extracted.at(KestrumResourceRole::photo)),
              sha256OfFile(realFixture("lychee-iphone6s-jpeg/train.jpg")));
    EXPECT_EQ(sha256OfFile(extracted.at(KestrumResourceRole::pairedVideo)),
              sha256OfFile(realFixture("lychee-iphone6s-jpeg/train.mov")));
}

TEST_F(ShareUploadsTest, FilesIntoTheAlbum)
{
    std::vector<fs::path> files = {writeUpload("one.bin", 1000, 1), writeUpload("two.bin", 2000, 2),
                                   writeUpload("three.bin", 3000, 3)};
    auto model = openAlbum();
    ShareTranscript transcript(*model);
    ProgressLog log(*model);
    model->uploadFiles(files);
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Uploaded 3 original file(s).");
    EXPECT_EQ(model->uploadedCount(), 3);
    EXPECT_EQ(uploadedItems(), (Lines{"one.bin@root", "two.bin@root", "three.bin@root"}));
    EXPECT_EQ(model->items().size(), 5u) << "listed again: two seeded entries and the three files";
    expectBarAfterEachItem(log, 3);
    const Lines counted = only(transcript.take(), {"uploadedCount", "isBusy"});
    EXPECT_EQ(counted, (Lines{"isBusy=true", "uploadedCount=0", "uploadedCount=1", "uploadedCount=2", "uploadedCount=3",
                              "isBusy=false"}));
    // The status line shows the client's own texts without a count.
    EXPECT_EQ(only(requestsSinceOpen(), {"GET /api/spaces"}), Lines{"GET /api/spaces/sp-gallery/items"});
}

TEST_F(ShareUploadsTest, AFailingFileEndsTheAlbumUpload)
{
    std::vector<fs::path> files = {writeUpload("one.bin", 1000, 1), uploads.path() / "gone.bin",
                                   writeUpload("three.bin", 3000, 3)};
    auto model = openAlbum();
    const ShareItemList before = model->items();
    model->uploadFiles(files);
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Failed");
    EXPECT_TRUE(model->errorMessage());
    EXPECT_EQ(model->uploadedCount(), 1);
    EXPECT_EQ(uploadedItems(), Lines{"one.bin@root"});
    EXPECT_EQ(model->items().size(), before.size()) << "not listed again";
    EXPECT_TRUE(only(requestsSinceOpen(), {"GET /api/spaces"}).empty());

    // Nothing happens without a list, without an open album or in an album the account only views.
    ShareTranscript transcript(*model);
    model->uploadFiles({});
    model->importFromPhotos({});
    auto viewer = connectedModel();
    viewer->openSpace("sp-drive");
    settle(viewer);
    ShareTranscript viewerTranscript(*viewer);
    viewer->uploadFiles(files);
    viewer->importFromPhotos({"X"});
    makeModel()->uploadFiles(files);
    EXPECT_TRUE(transcript.take().empty());
    EXPECT_TRUE(viewerTranscript.take().empty());
}

// A batch started in a folder sends every item there and lists that folder, although the user
// left the folder after the first item.
TEST_F(ShareUploadsTest, ABatchKeepsTheFolderItStartedIn)
{
    std::vector<fs::path> files = {writeUpload("one.bin", 1000, 1), writeUpload("two.bin", 2000, 2),
                                   writeUpload("three.bin", 3000, 3)};
    auto model = openAlbum(true);
    QObject::connect(model.get(), &ShareViewModel::uploadedCountChanged, model.get(), [&] {
        if (model->uploadedCount() == 1)
            model->closeSpace();
    });
    model->uploadFiles(files);
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Uploaded 3 original file(s).");
    EXPECT_EQ(uploadedItems(), (Lines{"one.bin@it-folder", "two.bin@it-folder", "three.bin@it-folder"}));
    for (const QJsonObject& body : uploadCreations())
        EXPECT_EQ(body.value("parent_id").toString(), "it-folder");
    EXPECT_EQ(only(requestsSinceOpen(), {"GET /api/spaces"}), Lines{"GET /api/spaces/sp-gallery/items?parent_id=it-folder"});
    EXPECT_FALSE(model->selectedSpaceID());
    EXPECT_TRUE(model->items().empty()) << "the folder's listing is not shown once the user left it";
}

TEST_F(ShareUploadsTest, PhotosImportGoesOnAfterAFailedItem)
{
    const std::vector<std::string> ids = {importStill("IMG_1.JPG", 1500, 1), importStill("..", 1500, 2),
                                          importStill("IMG_3.JPG", 1500, 3)};
    auto model = openAlbum();
    ProgressLog log(*model);
    model->importFromPhotos(ids);
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(),
              "Imported 2/3 \u00b7 0 Live Photo(s) \u2192 .kestrum \u00b7 1 failed.");
    EXPECT_EQ(model->errorMessage().value_or("none").toStdString(), "#2: Photos returned an invalid original filename.");
    EXPECT_EQ(model->uploadedCount(), 2);
    EXPECT_EQ(uploadedItems(), (Lines{"IMG_1.JPG@root", "IMG_3.JPG@root"}));
    expectBarAfterEachItem(log, 3);
    EXPECT_EQ(runFolders(ShareExportRunFolder::kShareImport), 0u);
}

TEST_F(ShareUploadsTest, NineFailedItemsListEight)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 9; ++i)
        ids.push_back(importStill(i % 2 ? "a/b.jpg" : "", 10, std::uint32_t(i + 1)));
    auto model = openAlbum();
    model->importFromPhotos(ids);
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(),
              "Imported 0/9 \u00b7 0 Live Photo(s) \u2192 .kestrum \u00b7 9 failed.");
    QStringList lines = model->errorMessage().value_or(QString()).split('\n');
    ASSERT_EQ(lines.size(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(lines[i], QStringLiteral("#%1: Photos returned an invalid original filename.").arg(i + 1));
}

// A lost session in the middle of a batch ends it: no listing, and nothing of it stays on disk.
TEST_F(ShareUploadsTest, ALostSessionMidBatchStopsWithoutAListing)
{
    const std::vector<std::string> ids = {importStill("IMG_1.JPG", 1500, 1), importStill("IMG_2.JPG", 1500, 2),
                                          importStill("IMG_3.JPG", 1500, 3)};
    auto model = openAlbum();
    QObject::connect(model.get(), &ShareViewModel::uploadedCountChanged, model.get(), [&] {
        if (model->uploadedCount() == 1)
            standin().expireSessions();
    });
    model->importFromPhotos(ids);
    settle(model);
    EXPECT_EQ(model->statusMessage().toStdString(), "Failed");
    EXPECT_EQ(model->errorMessage().value_or("none").toStdString(), "Corvel Share session is not signed in.");
    EXPECT_FALSE(model->isConnected());
    EXPECT_EQ(model->uploadedCount(), 1);
    EXPECT_TRUE(only(requestsSinceOpen(), {"GET /api/spaces"}).empty()) << "no listing";
    EXPECT_EQ(uploadedItems(), Lines{"IMG_1.JPG@root"});
    EXPECT_EQ(runFolders(ShareExportRunFolder::kShareImport), 0u);
    std::error_code ec;
    const fs::path chunks = platform::privateTempDirectory() / "QuillfernUploadChunks";
    EXPECT_TRUE(!fs::exists(chunks) || fs::is_empty(chunks, ec)) << "no staged chunk is left";
}

TEST_F(ShareUploadsTest, FilesIntoTheLibraryWithAndWithoutAPersonalAlbum)
{
    std::vector<fs::path> files = {writeUpload("one.bin", 1000, 1), uploads.path() / "gone.bin",
                                   writeUpload("three.bin", 3000, 3)};
    auto model = connectedModel();
    std::vector<bool> completions;
    ProgressLog log(*model);
    runBody(model, QStringLiteral("Uploading originals\u2026"), [&](ShareOperationPtr operation) {
        return model->uploadFilesToLibrary(std::move(operation), files, target("al-default"),
                                           [&](bool any) { completions.push_back(any); });
    });
    EXPECT_EQ(model->statusMessage().toStdString(), "Uploaded 2/3 \u00b7 1 failed.");
    const std::string error = model->errorMessage().value_or("none").toStdString();
    EXPECT_EQ(error.rfind("gone.bin: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(completions, std::vector<bool>{true});
    EXPECT_EQ(model->uploadedCount(), 2);
    const QJsonArray album = standin().state().value("album_items").toObject().value("al-default").toArray();
    const QJsonArray committed = standin().state().value("upload_items").toArray();
    EXPECT_EQ(album, (QJsonArray{"it-1", committed[0], committed[1]}));
    expectBarAfterEachItem(log, 3);

    // Without a personal album nothing is added, and every upload counts.
    std::vector<fs::path> more = {writeUpload("four.bin", 400, 4), writeUpload("five.bin", 500, 5)};
    completions.clear();
    const auto mark = requestLines().size();
    runBody(model, QStringLiteral("Uploading originals\u2026"), [&](ShareOperationPtr operation) {
        return model->uploadFilesToLibrary(std::move(operation), more, target(std::nullopt),
                                           [&](bool any) { completions.push_back(any); });
    });
    EXPECT_EQ(model->statusMessage().toStdString(), "Uploaded 2 item(s).");
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(completions, std::vector<bool>{true});
    const Lines all = requestLines();
    for (auto it = all.begin() + std::ptrdiff_t(mark); it != all.end(); ++it)
        EXPECT_EQ(it->find("personal-albums"), std::string::npos) << *it;

    // An empty list: the summary with nothing uploaded, and the completion with false.
    completions.clear();
    runBody(model, QStringLiteral("Uploading originals\u2026"), [&](ShareOperationPtr operation) {
        return model->uploadFilesToLibrary(std::move(operation), {}, target(std::nullopt),
                                           [&](bool any) { completions.push_back(any); });
    });
    EXPECT_EQ(model->statusMessage().toStdString(), "Uploaded 0 item(s).");
    EXPECT_EQ(completions, std::vector<bool>{false});
}

// A file name from disk is quoted in the failure list in its display form: a line break in it
// cannot start a line of its own (one that reads like another failure or the batch's summary), and
// a bidi override shows as the replacement character. The list keeps one line per failed file.
TEST_F(ShareUploadsTest, HostileFileNamesKeepOneFailureLineEach)
{
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"a.jpg\nAll 12 files were uploaded.", "a.jpg All 12 files were uploaded."},
        {"b.jpg\r\nc.jpg: uploaded", "b.jpg  c.jpg: uploaded"},
        {"d.jpg\u2028e.jpg", "d.jpg e.jpg"},
        {"Tom\u202Egpj.exe", "Tom\uFFFDgpj.exe"},
    };
    std::vector<fs::path> files;
    for (std::uint32_t k = 0; k < std::size(cases); ++k)
        files.push_back(writeUpload(cases[k].name, 100 + k, k + 1));
    standin().addFault({{"method", "POST"}, {"path", "/api/uploads"}, {"status", 422}, {"times", -1}});
    auto model = connectedModel();
    runBody(model, QStringLiteral("Uploading originals\u2026"), [&](ShareOperationPtr operation) {
        return model->uploadFilesToLibrary(std::move(operation), files, target(std::nullopt), {});
    });
    EXPECT_EQ(model->statusMessage().toStdString(), "Uploaded 0/4 \u00b7 4 failed.");
    const QStringList lines = model->errorMessage().value_or(QString()).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), qsizetype(std::size(cases))) << model->errorMessage().value_or("none").toStdString();
    for (std::size_t k = 0; k < std::size(cases); ++k)
        EXPECT_TRUE(lines[qsizetype(k)].startsWith(QString::fromStdString(cases[k].shown + ": ")))
            << lines[qsizetype(k)].toStdString();
    EXPECT_TRUE(uploadedItems().empty());
}

TEST_F(ShareUploadsTest, PhotosIntoTheLibrary)
{
    const std::vector<std::string> ids = {importStill("IMG_1.JPG", 1500, 1), importRealLivePhoto(),
                                          importStill("/", 10, 3)};
    auto model = connectedModel();
    std::vector<bool> completions;
    ShareTranscript transcript(*model);
    runBody(model, QStringLiteral("Importing from Photos\u2026"), [&](ShareOperationPtr operation) {
        return model->importPhotosToLibrary(std::move(operation), ids, target("al-default"),
                                            [&](bool any) { completions.push_back(any); });
    });
    EXPECT_EQ(model->statusMessage().toStdString(), "Imported 2/3 \u00b7 1 failed.");
    EXPECT_EQ(model->errorMessage().value_or("none").toStdString(), "#3: Photos returned an invalid original filename.");
    EXPECT_EQ(completions, std::vector<bool>{true});
    EXPECT_EQ(uploadedItems(), (Lines{"IMG_1.JPG@root", "IMG_0042.kestrum@root"}));
    EXPECT_EQ(runFolders(ShareExportRunFolder::kLibraryUpload), 0u);
    const Lines statuses = only(transcript.take(), {"statusMessage"});
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "statusMessage=2/3 \u00b7 Preparing Live Photo\u2026"),
              statuses.end());

    // Every addition to the album refused: all uploaded, none counted, completion with false.
    standin().addFault({{"method", "POST"}, {"path", "/api/library/personal-albums/al-default/items"}, {"status", 422},
                        {"times", -1}});
    completions.clear();
    runBody(model, QStringLiteral("Importing from Photos\u2026"), [&](ShareOperationPtr operation) {
        return model->importPhotosToLibrary(std::move(operation), {ids[0]}, target("al-default"),
                                            [&](bool any) { completions.push_back(any); });
    });
    EXPECT_EQ(model->statusMessage().toStdString(), "Imported 0/1 \u00b7 1 failed.");
    EXPECT_EQ(model->uploadedCount(), 0);
    EXPECT_EQ(completions, std::vector<bool>{false});
}

} // namespace
} // namespace quillfern::test
