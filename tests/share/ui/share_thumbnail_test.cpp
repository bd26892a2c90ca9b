// Thumbnails of Corvel Share items against the HTTPS stand-in: the preview road with orientation,
// the verified-original road for archives, the one cache with its generation, cancellation when a
// tile leaves the screen, and the gallery and details views that draw them.
#include "share_client_fixture.h"
#include "share_media_fixtures.h"
#include "share_ui_test_support.h"

#include "quillfern/archive/writer.h"
#include "quillfern/share/transfer/preview.h"
#include "quillfern/share_ui/share_album_cards.h"
#include "quillfern/share_ui/share_item_views.h"
#include "quillfern/share_ui/share_media_preview.h"
#include "quillfern/share_ui/thumbnail_cache.h"

#include <QBuffer>
#include <QJsonArray>
#include <QScrollBar>

#include <limits>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern::test {
namespace {

class ShareThumbnailTest : public ShareClientTest {
protected:
    void SetUp() override
    {
        ShareClientTest::SetUp();
        ::chmod(downloads.path().c_str(), 0700);
        // The memo and the image cache are shared by the whole process, and ids such as notes and
        // it-2 recur in several tests. Emptying both here keeps one test's results from answering
        // for the next.
        CorvelPreviewUnavailableMemo::shared().clear();
        thumbnailImageCache().removeAllObjects();
        // The loader's source is built on the client held in the optional, so the client has to be
        // in place first and must not be replaced while the loader lives.
        client.emplace(connectedClient());
        loader = std::make_unique<ShareThumbnailLoader>(clientThumbnailSource(*client, downloads.path()));
    }
    void TearDown() override
    {
        // The loader goes before the base class takes its part down, so no load is left working
        // against a fixture that is already gone.
        loader.reset();
        ShareClientTest::TearDown();
    }

    // Builds a plain file item whose preview path follows from its id, which is the same path
    // previewRequests counts. Without a size argument the item's size stays unset, which is not
    // the same as 0.
    static CorvelShareItem item(const std::string& id, const std::string& name, std::optional<std::int64_t> size = {})
    {
        CorvelShareItem it;
        it.id = id;
        it.kind = "file";
        it.name = name;
        it.size = size;
        it.previewURL = "/api/items/" + id + "/preview";
        return it;
    }

    void setPreviews(const QJsonObject& previews) { standin().setState(QJsonObject{{"previews", previews}}); }
    void setOriginals(const QJsonObject& originals) { standin().setState(QJsonObject{{"originals", originals}}); }
    int previewRequests(const std::string& id)
    {
        return standin().requests("GET", QString::fromStdString("/api/items/" + id + "/preview")).size();
    }
    int originalRequests(const std::string& id)
    {
        return standin().requests("GET", QString::fromStdString("/api/items/" + id + "/download")).size();
    }

    // Asks until the tile is no longer loading; returns what it shows then.
    ShareTileContent settle(const CorvelShareItem& it, double side = 100)
    {
        // Asking is what drives the loader: the first call starts the load and later calls pick up
        // its outcome. The result of the wait is not checked, so after a timeout the content is
        // still progress and the caller's own check of the kind fails.
        ShareTileContent content = loader->content(it, side);
        waitUntil([&] {
            content = loader->content(it, side);
            return content.kind != ShareTileContent::Kind::progress;
        });
        return content;
    }

    // The walk is recursive and lists folders as well as files, so a staging folder left behind
    // shows up even when it is empty.
    std::vector<std::string> downloadFolderEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Members are destroyed in reverse order: the loader first, then the client it reads through,
    // and the folder they write to last. Keep this order when adding a member.
    TempDir downloads;
    std::optional<CorvelShareClient> client;
    std::unique_ptr<ShareThumbnailLoader> loader;
};

TEST_F(ShareThumbnailTest, PreviewWithOrientationSixIsDrawnUprightAndCachedUnderItsKey)
{
    setPreviews(QJsonObject{{"it-1", QJsonObject{{"body_b64", QString::fromLatin1(orientedJpeg(6).toBase64())}}}});
    CorvelShareItem photo = item("it-1", "IMG_1.JPG", 1200);
    photo.previewRevision = 3;
    const ShareTileContent content = settle(photo);
    ASSERT_EQ(content.kind, ShareTileContent::Kind::image);
    // Stored 40 x 20 with red on the left; turned a quarter clockwise it stands 20 x 40, red on top.
    EXPECT_EQ(content.image.width(), 20);
    EXPECT_EQ(content.image.height(), 40);
    EXPECT_TRUE(near(content.image.pixelColor(10, 5), Qt::red));
    EXPECT_TRUE(near(content.image.pixelColor(10, 35), Qt::blue));
    // The key joins the id, the preview revision and the size, here it-1, 3 and 1200. A change in
    // one of them leads to another entry.
    EXPECT_TRUE(thumbnailImageCache().contains("thumb:it-1-3-1200"));

    // Another view of the same item takes the cached thumbnail; a new preview revision fetches again.
    ShareThumbnailLoader second(clientThumbnailSource(*client, downloads.path()));
    EXPECT_EQ(second.content(photo, 100).kind, ShareTileContent::Kind::image);
    EXPECT_EQ(previewRequests("it-1"), 1);
    // Revision 4 makes a different key, so the entry stored under revision 3 no longer matches and
    // the count rises to 2.
    photo.previewRevision = 4;
    EXPECT_EQ(settle(photo).kind, ShareTileContent::Kind::image);
    EXPECT_EQ(previewRequests("it-1"), 2);
}

TEST(ShareTileImage, ScaledToFillTheSquareAndCutToIt)
{
    // Red on the left half, blue on the right.
    QImage wide(40, 20, QImage::Format_RGB32);
    wide.fill(Qt::blue);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            wide.setPixelColor(x, y, Qt::red);
    // To fill a square of 10 the 40 x 20 image shrinks by half to 20 x 10, and 5 columns go on
    // each side. What remains comes from source columns 10 to 29, so x 1 lands near column 12,
    // which is red, and x 8 near column 26, which is blue.
    const QImage square = squareTileImage(wide, 10);
    ASSERT_EQ(square.size(), QSize(10, 10));
    EXPECT_TRUE(near(square.pixelColor(1, 5), Qt::red)) << "the middle is kept, the sides are cut";
    EXPECT_TRUE(near(square.pixelColor(8, 5), Qt::blue));
    // An opaque source keeps its format without alpha; the next check shows that one with alpha
    // becomes premultiplied.
    EXPECT_EQ(square.format(), QImage::Format_RGB32);
    EXPECT_EQ(squareTileImage(wide.convertToFormat(QImage::Format_ARGB32), 60).format(),
              QImage::Format_ARGB32_Premultiplied)
        << "a small image is enlarged to fill, in a format drawn without converting";
    // A side of 0, a side of 4097 and a null source each give a null image, so callers have to
    // check for null before drawing.
    EXPECT_TRUE(squareTileImage(wide, 0).isNull());
    EXPECT_TRUE(squareTileImage(wide, 4097).isNull());
    EXPECT_TRUE(squareTileImage(QImage(), 10).isNull());

    // The side in device pixels is the side times the ratio, so 58 at 1.5 gives 87, and 122.5
    // becomes 123 rather than 122. Zero, negative and NaN sides give 0, and a huge side stops at
    // 16384, which keeps the conversion to int in range.
    const struct {
        double side, ratio;
        int pixels;
    } sides[] = {{122.5, 1, 123}, {131, 1, 131}, {100, 2, 200}, {58, 1.5, 87}, {0, 1, 0}, {-3, 1, 0},
                 {std::numeric_limits<double>::quiet_NaN(), 1, 0}, {1e9, 1, 16384}};
    for (const auto& c : sides)
        EXPECT_EQ(tilePixelSide(c.side, c.ratio), c.pixels) << c.side << " at " << c.ratio;
}

TEST_F(ShareThumbnailTest, TilesGetTheirThumbnailMadeForTheirSize)
{
    setPreviews(QJsonObject{{"it-5", QJsonObject{{"body_b64", QString::fromLatin1(orientedJpeg(6).toBase64())}}}});
    const CorvelShareItem photo = item("it-5", "IMG_5.JPG", 1200);
    // The load makes the tile's image with the thumbnail: upright, red on top.
    const ShareTileContent loaded = settle(photo);
    ASSERT_EQ(loaded.kind, ShareTileContent::Kind::image);
    // The upright thumbnail is 20 x 40. Filling 100 x 100 scales it by 5 to 100 x 200 and cuts 50
    // rows at the top and at the bottom. Tile row 10 is then source row 12, still red, and tile
    // row 90 is source row 28, blue.
    ASSERT_EQ(loaded.tileImage.size(), QSize(100, 100));
    EXPECT_TRUE(near(loaded.tileImage.pixelColor(50, 10), Qt::red));
    EXPECT_TRUE(near(loaded.tileImage.pixelColor(50, 90), Qt::blue));
    EXPECT_EQ(loaded.image.size(), QSize(20, 40)) << "the cached thumbnail stays as decoded";

    // Another size, or a thumbnail taken from the cache: the decoded image at once, the tile's
    // own a moment later, for its device pixels.
    ShareThumbnailLoader second(clientThumbnailSource(*client, downloads.path()));
    // A side of 60 at ratio 2 needs 120 device pixels. The new loader has no such image yet, so it
    // answers at once with the cached thumbnail and an empty tileImage, and a view can draw that
    // until the fitted one is ready.
    const ShareTileContent first = second.content(photo, 60, 2);
    ASSERT_EQ(first.kind, ShareTileContent::Kind::image);
    EXPECT_TRUE(first.tileImage.isNull());
    ShareTileContent made;
    ASSERT_TRUE(waitUntil([&] {
        made = second.content(photo, 60, 2);
        return !made.tileImage.isNull();
    }));
    EXPECT_EQ(made.tileImage.size(), QSize(120, 120));
    // The image carries its ratio, so its 120 pixels cover 60 logical ones when painted. Without
    // it the tile would be drawn at twice its size.
    EXPECT_EQ(made.tileImage.devicePixelRatio(), 2);
    EXPECT_EQ(previewRequests("it-5"), 1);
    // A tile that left the screen lets go of its image; the cache keeps the thumbnail.
    second.retainOnly({});
    EXPECT_TRUE(second.content(photo, 60, 2).tileImage.isNull());
    EXPECT_TRUE(thumbnailImageCache().contains(serverThumbnailCacheKey(photo)));
}

TEST_F(ShareThumbnailTest, ArchiveWhosePreviewFailsShowsItsVerifiedPhotoAndLeavesNoFile)
{
    const QByteArray archive = archiveBytes(Qt::green);
    // The 404 is what sends the loader to the second road: only after the preview has failed does
    // it fetch the original, and the count further down shows that it does so once.
    setPreviews(QJsonObject{{"arc-1", QJsonObject{{"status", 404}}}});
    setOriginals(QJsonObject{{"arc-1", QJsonObject{{"data_b64", QString::fromLatin1(archive.toBase64())}}}});
    const CorvelShareItem it = item("arc-1", "Beach.kestrum", archive.size());
    const ShareTileContent content = settle(it);
    ASSERT_EQ(content.kind, ShareTileContent::Kind::image);
    EXPECT_TRUE(near(content.image.pixelColor(content.image.width() / 2, content.image.height() / 2), Qt::green));
    EXPECT_EQ(originalRequests("arc-1"), 1);
    // A picture made from the original is stored under the key from verifiedThumbnailCacheKey,
    // while a server preview uses serverThumbnailCacheKey. A test that looks for an entry has to
    // pick the function that fits the road taken.
    EXPECT_TRUE(thumbnailImageCache().contains(verifiedThumbnailCacheKey(it)));
    EXPECT_TRUE(downloadFolderEntries().empty()) << "the original and any staging are gone";
}

TEST_F(ShareThumbnailTest, DamagedArchiveShowsTheLivePhotoSymbolAndLeavesNoFile)
{
    QByteArray archive = archiveBytes(Qt::green);
    // XOR with a value other than zero always changes the byte, and the length stays the same. The
    // size given for the item therefore still matches, and the damage can only be noticed from the
    // contents.
    archive[archive.size() - 5000] = char(archive[archive.size() - 5000] ^ 0x55); // inside the photo's bytes
    setPreviews(QJsonObject{{"arc-2", QJsonObject{{"status", 404}}}});
    setOriginals(QJsonObject{{"arc-2", QJsonObject{{"data_b64", QString::fromLatin1(archive.toBase64())}}}});
    const CorvelShareItem it = item("arc-2", "Beach.kestrum", archive.size());
    const ShareTileContent content = settle(it);
    EXPECT_EQ(content.kind, ShareTileContent::Kind::symbol);
    EXPECT_EQ(content.symbol, "livephoto");
    EXPECT_EQ(originalRequests("arc-2"), 1);
    EXPECT_TRUE(downloadFolderEntries().empty());
    // The failure is remembered in this view: no second download.
    EXPECT_EQ(loader->content(it, 100).kind, ShareTileContent::Kind::symbol);
    EXPECT_EQ(originalRequests("arc-2"), 1);
}

TEST_F(ShareThumbnailTest, VideoWhosePreviewFailsShowsAFrameOfItsOriginal)
{
    // The clip is made in a folder of its own, so the later check that the download folder is
    // empty sees only what the loader left there.
    TempDir work;
    const std::string clip = (work / "clip.mp4").string();
    int status = 0;
    runCommand("ffmpeg -v error -y -f lavfi -i color=c=blue:s=96x64:d=1 -c:v mpeg4 -pix_fmt yuv420p " + clip, &status);
    if (status != 0)
        GTEST_SKIP() << "ffmpeg is needed to make the clip";
    const auto bytes = readFile(clip);
    const QByteArray data(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    setPreviews(QJsonObject{{"vid-1", QJsonObject{{"status", 404}}}});
    setOriginals(QJsonObject{{"vid-1", QJsonObject{{"data_b64", QString::fromLatin1(data.toBase64())}}}});
    const ShareTileContent content = settle(item("vid-1", "clip.mp4", data.size()));
    ASSERT_EQ(content.kind, ShareTileContent::Kind::image);
    EXPECT_EQ(content.image.size(), QSize(96, 64)) << "a small frame is never enlarged";
    EXPECT_TRUE(near(content.image.pixelColor(48, 32), Qt::blue));
    EXPECT_TRUE(downloadFolderEntries().empty());
    // Bytes that are no video at all fail at every time with the frame error.
    writeFile(work / "junk.mp4", std::string(2048, 'j'));
    // The call is caught by hand because the test wants the error's kind, not just its type.
    // ADD_FAILURE covers the case where no error is thrown at all.
    try {
        thumbnailFromVerifiedOriginal(item("j", "junk.mp4"), work / "junk.mp4", 512);
        ADD_FAILURE() << "a frame from junk";
    } catch (const ShareThumbnailError& e) {
        EXPECT_EQ(e.kind(), ShareThumbnailError::Kind::couldNotGenerateVideoFrame);
    }
}

// Someone else's upload is opened only as a movie container, from the file itself: a playlist
// or a script named .mp4 gives no frame and never makes the demuxer open what it names.
TEST(ShareVideoFrame, OnlyMovieContainersAndNothingTheyName)
{
    TempDir work;
    // Returns the path of a one second blue clip in the given container, or an empty string when
    // the command fails. The caller skips the whole test if one of the four is empty.
    auto make = [&](const std::string& name, const std::string& format) {
        const std::string path = (work / name).string();
        int status = 0;
        runCommand("ffmpeg -v error -y -f lavfi -i color=c=blue:s=96x64:d=1 -c:v mpeg4 -pix_fmt yuv420p -f " + format
                       + " " + path,
                   &status);
        return status == 0 ? path : std::string();
    };
    const std::string clip = make("clip.mp4", "mp4"), movie = make("clip.mov", "mov"),
                      matroska = make("clip.mkv", "matroska"), segment = make("segment.ts", "mpegts");
    if (clip.empty() || movie.empty() || matroska.empty() || segment.empty())
        GTEST_SKIP() << "ffmpeg is needed to make the clips";

    for (const std::string& good : {clip, movie, matroska}) {
        const QImage frame = videoFrameAt(good, 0, 512);
        EXPECT_EQ(frame.size(), QSize(96, 64)) << good;
    }

    // The playlist names both the segment and the clip, while the manifest and the concat script
    // name the clip alone. All of them are real files, so a demuxer that followed a name would
    // succeed and leave a trace.
    const std::string hls = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXTINF:1.0,\n" + segment + "\n#EXTINF:1.0,\n" + clip + "\n#EXT-X-ENDLIST\n";
    const std::string dash =
        "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
        "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">"
        "<Period><AdaptationSet mimeType=\"video/mp4\"><Representation id=\"1\" bandwidth=\"100000\" width=\"96\" "
        "height=\"64\" codecs=\"mp4v.20.9\"><BaseURL>file://" + clip + "</BaseURL></Representation></AdaptationSet>"
        "</Period></MPD>\n";
    const std::string concat = "ffconcat version 1.0\nfile '" + clip + "'\n";
    // Empty bytes mark the case that copies the real segment file instead of writing a script.
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case refused[] = {
        {"HLS playlist", hls},
        {"DASH manifest", dash},
        {"concat script", concat},
        {"MPEG-TS stream", std::string()}, // a real video, but no container a photo service keeps
    };
    for (const Case& c : refused) {
        const auto file = work / "upload.mp4";
        // Every case reuses the name upload.mp4, so the extension cannot decide the outcome. The
        // old file has to go first, because copy_file throws when its target exists.
        std::filesystem::remove(file);
        if (c.bytes.empty())
            std::filesystem::copy_file(segment, file);
        else
            writeFile(file, c.bytes);
        // Watches the files a playlist names: opening them at all is the fault.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // The watch has to start after upload.mp4 is in place: copying the segment opens it, and
        // an earlier watch would report the test's own access as a fault.
        for (const std::string& named : {clip, segment})
            ASSERT_GE(inotify_add_watch(watch, named.c_str(), IN_OPEN), 0);
        bool gaveFrame = false;
        try {
            videoFrameAt(file, 0, 512);
            gaveFrame = true;
        } catch (const ShareThumbnailError& e) {
            EXPECT_EQ(e.kind(), ShareThumbnailError::Kind::couldNotGenerateVideoFrame) << c.what;
        }
        EXPECT_FALSE(gaveFrame) << c.what;
        char events[4096];
        // The descriptor does not block, so with no event waiting read returns -1 at once. A
        // positive count means that the clip or the segment was opened during the call.
        EXPECT_LE(::read(watch, events, sizeof events), 0) << c.what << ": a file it names was opened";
        ::close(watch);
    }
}

TEST_F(ShareThumbnailTest, OriginalsOverTheLimitAreNeverFetched)
{
    setPreviews(QJsonObject{{"big", QJsonObject{{"status", 404}}}, {"neg", QJsonObject{{"status", 404}}},
                            {"liar", QJsonObject{{"status", 404}}}});
    // The service says 1000 bytes but sends 33 MiB: the download stops, nothing stays.
    setOriginals(QJsonObject{{"liar", QJsonObject{{"size", 33 * 1024 * 1024 + 1}, {"seed", 3}}}});
    // The limit is 32 MiB, or 33,554,432 bytes, and the first item is one byte over it. That size
    // and the negative one are refused from the item alone, without a request. The third item
    // claims 1000 bytes and passes that check, so one request goes out before the real length is
    // known.
    EXPECT_EQ(settle(item("big", "a.jpg", 33'554'433)).symbol, "photo.fill");
    EXPECT_EQ(settle(item("neg", "a.jpg", -1)).symbol, "photo.fill");
    EXPECT_EQ(settle(item("liar", "a.jpg", 1000)).symbol, "photo.fill");
    EXPECT_EQ(originalRequests("big"), 0);
    EXPECT_EQ(originalRequests("neg"), 0);
    EXPECT_EQ(originalRequests("liar"), 1);
    // (The media host's announced length is refused before a byte of it is stored.)
    EXPECT_TRUE(downloadFolderEntries().empty());
}

TEST_F(ShareThumbnailTest, ClearingTheCacheDuringALoadKeepsTheTileButNotTheCacheEntry)
{
    setPreviews(QJsonObject{{"it-2", QJsonObject{{"body_b64", QString::fromLatin1(jpegOf(Qt::red).toBase64())}}}});
    // The preview's answer waits at the stand-in until the cache has been cleared.
    standin().addFault({{"method", "GET"}, {"path", "/api/items/it-2/preview"}, {"hold_answer", "preview"}});
    const CorvelShareItem it = item("it-2", "a.jpg", 10);
    EXPECT_EQ(loader->content(it, 100).kind, ShareTileContent::Kind::progress);
    // The load must be under way before the cache is cleared. If the generation advanced before
    // the request was made, the load would belong to the new generation and its result would be
    // stored after all.
    ASSERT_TRUE(waitUntil([&] { return standin().held().size() == 1; }));
    // The settings window's "Clear Cache".
    advanceThumbnailCacheGeneration();
    // Emptying the cache is not enough by itself, since the held load would put its entry back
    // when it ends. The advanced generation is what keeps the late result out, while the waiting
    // tile still gets its image.
    thumbnailImageCache().removeAllObjects();
    standin().release();
    EXPECT_EQ(settle(it).kind, ShareTileContent::Kind::image);
    EXPECT_FALSE(thumbnailImageCache().contains(serverThumbnailCacheKey(it)));

    ShareThumbnailLoader second(clientThumbnailSource(*client, downloads.path()));
    // Nothing is cached, so a fresh loader has to begin with progress. Its load starts under the
    // new generation, and this time the entry is stored.
    EXPECT_EQ(second.content(it, 100).kind, ShareTileContent::Kind::progress);
    ASSERT_TRUE(waitUntil([&] { return second.content(it, 100).kind == ShareTileContent::Kind::image; }));
    EXPECT_EQ(previewRequests("it-2"), 2) << "the second view fetched again";
    EXPECT_TRUE(thumbnailImageCache().contains(serverThumbnailCacheKey(it)));
}

TEST_F(ShareThumbnailTest, ATileLeavingTheScreenCancelsItsLoadWithoutFailing)
{
    setPreviews(QJsonObject{{"arc-3", QJsonObject{{"status", 404}}}});
    setOriginals(QJsonObject{{"arc-3", QJsonObject{{"size", 4 * 1024 * 1024}, {"seed", 1}, {"drop_at_percent", 50}}}});
    // The delay holds the preview's answer back, so that the load is still waiting for it when the
    // tile is dropped below.
    standin().setState(QJsonObject{{"preview_delay", 0.3}});
    const CorvelShareItem it = item("arc-3", "IMG.JPG", 4 * 1024 * 1024);
    EXPECT_EQ(loader->content(it, 100).kind, ShareTileContent::Kind::progress);
    ASSERT_TRUE(waitUntil([&] { return previewRequests("arc-3") == 1; }));
    loader->retainOnly({});
    EXPECT_FALSE(loader->isLoading("arc-3"));
    // Gives the late answer to the dropped load time to come in. If it were recorded as a failure,
    // the next request for content would show the symbol instead of progress.
    spin(600);
    EXPECT_EQ(loader->content(it, 100).kind, ShareTileContent::Kind::progress) << "no failure: it starts again";
    EXPECT_TRUE(loader->isLoading("arc-3"));
    ASSERT_TRUE(waitUntil([&] {
        loader->content(it, 100); // what a repaint after the preview's failure does
        return originalRequests("arc-3") == 1;
    }));
    // Now the load is cancelled by id while the original is being fetched, a later stage than the
    // drop above, when a partial file may already be on disk.
    loader->cancel("arc-3");
    // The cancelled load ends and takes its partial file with it.
    EXPECT_TRUE(waitUntil([&] { return loader->runningLoads() == 0 && downloadFolderEntries().empty(); }));
    EXPECT_TRUE(downloadFolderEntries().empty());
    EXPECT_EQ(loader->runningLoads(), 0);
}

// Off the screen a tile keeps only what it learnt: back on the screen, a preview that failed shows
// its symbol without being asked for again, and a loaded one comes from the cache at once.
TEST_F(ShareThumbnailTest, ATileBackOnTheScreenKeepsItsFailureAndTakesItsImageFromTheCache)
{
    setPreviews(QJsonObject{{"notes", QJsonObject{{"status", 500}}},
                            {"it-2", QJsonObject{{"body_b64", QString::fromLatin1(jpegOf(Qt::red).toBase64())}}}});
    const CorvelShareItem notes = item("notes", "notes.pdf", 1234);
    const CorvelShareItem photo = item("it-2", "IMG_2.JPG", 1200);
    EXPECT_EQ(settle(notes).kind, ShareTileContent::Kind::symbol);
    EXPECT_EQ(settle(photo).kind, ShareTileContent::Kind::image);
    // The number so far serves as the baseline, since the test only cares that it does not grow.
    const int notesRequests = previewRequests("notes");
    loader->retainOnly({});
    // The first pass runs after both tiles were dropped. It ends by keeping only the photo, so in
    // the second pass the failed item has been dropped once more and still has to remember its
    // failure.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(loader->content(notes, 100).kind, ShareTileContent::Kind::symbol);
        EXPECT_EQ(loader->content(photo, 100).kind, ShareTileContent::Kind::image);
        loader->retainOnly({"it-2"});
    }
    spin(200);
    EXPECT_EQ(previewRequests("notes"), notesRequests);
    EXPECT_EQ(previewRequests("it-2"), 1);
    EXPECT_EQ(loader->runningLoads(), 0);
}

// The views: a gallery 500 pixels wide with 4 columns, and the details list with its kind words.
class ShareItemViewsTest : public ShareThumbnailTest {
protected:
    // Builds fourteen items and scripts the previews to match: ten photos, a movie, an archive, a
    // document and a folder. The archive and the document get a 404, and the folder has no preview
    // entry.
    std::vector<CorvelShareItem> album()
    {
        std::vector<CorvelShareItem> items;
        QJsonObject previews;
        const QColor colours[] = {Qt::red, Qt::darkGreen, Qt::blue, Qt::darkYellow, Qt::darkCyan, Qt::magenta};
        for (int i = 0; i < 10; ++i) {
            const std::string id = "img-" + std::to_string(i);
            items.push_back(item(id, "IMG_" + std::to_string(i) + ".JPG", 2'000'000 + i * 1000));
            // Each photo's capture time is 86,400,000 lower than the one before, so img-0 is the
            // newest. With its red preview it is the photo that the gallery test expects right
            // after the folder.
            items.back().captureTime = 1'700'000'000'000 - i * 86'400'000LL;
            previews.insert(QString::fromStdString(id),
                            QJsonObject{{"body_b64", QString::fromLatin1(jpegOf(colours[i % 6]).toBase64())}});
        }
        items.push_back(item("clip", "clip.mov", 5'000'000));
        previews.insert("clip", QJsonObject{{"body_b64", QString::fromLatin1(jpegOf(Qt::gray).toBase64())}});
        // At 40,000,000 bytes the archive is over the limit of 33,554,432, so the loader settles
        // on a symbol and no original has to be scripted for it.
        items.push_back(item("live", "Beach.kestrum", 40'000'000));
        previews.insert("live", QJsonObject{{"status", 404}});
        items.push_back(item("notes", "notes.pdf", 1234));
        previews.insert("notes", QJsonObject{{"status", 404}});
        CorvelShareItem sub;
        sub.id = "sub";
        sub.kind = "folder";
        sub.name = "Trip";
        // The folder is added last on purpose or not, yet the gallery test finds it in row 0: the
        // model orders the items itself, so rows do not follow this list.
        items.push_back(sub);
        setPreviews(previews);
        return items;
    }
};

TEST_F(ShareItemViewsTest, GalleryFiveHundredWideShowsFourColumnsOfLoadedTiles)
{
    ShareItemListModel model;
    model.setItems(album());
    ShareGalleryView view(&model, loader.get());
    view.resize(600, 420);
    view.show();
    // The view is wider than the width the gallery uses. The difference is measured on the shown
    // view and added to 500; if 600 left 580, for instance, the view would be made 520 wide.
    view.resize(500 + view.width() - int(view.galleryWidth()), 420);
    ASSERT_EQ(view.galleryWidth(), 500);
    // Four tiles of 122.5 take 490 of the 500 pixels and leave 10 for spacing.
    EXPECT_EQ(view.metrics(), (ShareGalleryMetrics{4, 122.5}));
    // The first tiles sit side by side in four columns.
    const QRect first = view.visualRect(model.index(0));
    const QRect fourth = view.visualRect(model.index(3));
    const QRect fifth = view.visualRect(model.index(4));
    EXPECT_EQ(first.top(), fourth.top());
    EXPECT_GT(fifth.top(), first.top());
    EXPECT_EQ(fifth.left(), first.left());
    // Row 0 is the folder; the first photo's tile (row 1) shows its red preview once it is drawn.
    const QRect photo = view.visualRect(model.index(1));
    // visualRect answers in viewport coordinates, but the screenshot shows the whole view, so the
    // point has to be mapped before its pixel is read.
    const QPoint photoCentre = view.viewport()->mapTo(&view, photo.center());
    QImage shot;
    EXPECT_TRUE(waitUntil([&] {
        // Painting is what asks the loader for a tile, so every round paints again to start the
        // load and later to pick up its image.
        view.viewport()->repaint();
        shot = screenshot(view).toImage();
        return near(shot.pixelColor(photoCentre), Qt::red);
    })) << "the first photo's tile shows its preview";
    saveScreenshot(view, "share-gallery-500.png");
    // A scrollbar that is there from the start never changes the width the gallery uses.
    model.setItems({});
    EXPECT_EQ(view.galleryWidth(), 500);
}

TEST_F(ShareItemViewsTest, DetailsListShowsKindWordsAndFacts)
{
    ShareItemListModel model;
    model.setItems(album());
    ShareDetailsView view(&model, loader.get());
    view.resize(520, 560);
    view.show();
    // Until every row on the screen shows what it keeps showing (a load ending can start the next
    // one on the following paint, so no running load alone does not tell).
    ASSERT_TRUE(waitUntil([&] {
        view.viewport()->repaint();
        // Each visible row is asked at the side the details view uses. One row still in progress
        // means another round, and running loads are only looked at once no row is waiting.
        for (const std::string& id : view.visibleItemIDs())
            if (loader->content(*model.itemAt(model.rowOf(id)), ShareItemDelegate::kDetailsTileSide).kind
                == ShareTileContent::Kind::progress)
                return false;
        return loader->runningLoads() == 0;
    }));
    // The row was painted and asked many times during the wait, yet its preview was fetched once.
    EXPECT_EQ(previewRequests("img-3"), 1);
    saveScreenshot(view, "share-details-list.png");
    EXPECT_EQ(model.data(model.indexOf("sub"), ShareItemListModel::FactsRole).toString(), "Folder");
    // Sizes are counted in thousands: 40,000,000 bytes read as 40 MB, where units of 1024 would
    // give about 38, and 1234 bytes read as 1 KB. Only the start is compared, so further facts may
    // follow.
    EXPECT_TRUE(model.data(model.indexOf("live"), ShareItemListModel::FactsRole).toString().startsWith("Kestrum \u00B7 40 MB"));
    EXPECT_TRUE(model.data(model.indexOf("notes"), ShareItemListModel::FactsRole).toString().startsWith("File \u00B7 1 KB"));
    EXPECT_EQ(originalRequests("live"), 0) << "over 32 MiB: the symbol, no download";
}

TEST(ShareAlbumCards, WordsSymbolsAndColumns)
{
    // The locale is passed in, so the expected words do not depend on the machine's settings.
    const QLocale english(QLocale::English);
    // An unknown count and a count of 0 are different: the first reads as loading, the second as
    // an empty album.
    EXPECT_EQ(albumCountText(std::nullopt, english), QString::fromUtf8("Loading…"));
    EXPECT_EQ(albumCountText(0, english), "0 items");
    EXPECT_EQ(albumCountText(1, english), "1 item");
    EXPECT_EQ(albumCountText(12, english), "12 items");
    EXPECT_EQ(albumKindTitle("gALLery"), "Gallery");
    EXPECT_EQ(albumKindTitle("shared drive"), "Shared Drive");
    const std::pair<const char*, const char*> symbols[] = {
        {"Gallery", "photo.on.rectangle.angled"}, {"ALBUM", "photo.on.rectangle.angled"}, {"drive", "externaldrive.fill"},
        {"photos", "rectangle.stack.fill"},       {"other", "rectangle.stack.fill"},
    };
    // Kinds are matched without regard to case, and one the table does not know, such as other,
    // gets the same stack symbol as photos.
    for (const auto& [kind, symbol] : symbols)
        EXPECT_EQ(albumKindSymbol(CorvelShareSpace{"s", "S", kind, "owner"}), symbol) << kind;
    // Widths of 300 and 100 give one card 48 pixels narrower. At 400 the card stops at 260 instead
    // of taking 352. For 1080, taking off the same 48 leaves 1032, of which five cards of 192 use
    // 960 and 72 remain for the gaps.
    EXPECT_EQ(shareAlbumColumns(1080), (ShareAlbumColumns{5, 192}));
    EXPECT_EQ(shareAlbumColumns(300), (ShareAlbumColumns{1, 252}));
    EXPECT_EQ(shareAlbumColumns(400), (ShareAlbumColumns{1, 260}));
    EXPECT_EQ(shareAlbumColumns(100), (ShareAlbumColumns{1, 52}));
}

TEST_F(ShareItemViewsTest, AlbumCardsShowCoverSymbolAndLoading)
{
    setPreviews(QJsonObject{{"cover-1", QJsonObject{{"body_b64", QString::fromLatin1(jpegOf(Qt::darkCyan).toBase64())}}}});
    ShareAlbumsGrid grid(loader.get());
    grid.resize(700, 420);
    grid.show();
    grid.setAlbums({}, {}, {}, false);
    EXPECT_TRUE(grid.emptyState()->isVisible());
    saveScreenshot(grid, "share-albums-empty.png");

    const std::vector<CorvelShareSpace> spaces{{"a", "Holidays", "gallery", "owner"}, {"b", "Team Drive", "drive", "editor"},
                                               {"c", "Family", "album", "viewer"}};
    // Album c has no entry in the counts, so its card reads as loading, and only album a has a
    // cover item.
    grid.setAlbums(spaces, {{"a", 12}, {"b", 1}}, {{"a", item("cover-1", "IMG.JPG", 1000)}}, false);
    EXPECT_FALSE(grid.emptyState()->isVisible());
    ASSERT_EQ(grid.cards().size(), 3u);
    EXPECT_EQ(grid.cards()[1]->countText(), "1 item");
    EXPECT_EQ(grid.cards()[2]->countText(), QString::fromUtf8("Loading…"));
    // The first card shows its cover once it is drawn.
    const QPoint coverCentre = grid.viewport()->mapTo(&grid, grid.cards()[0]->geometry().center());
    EXPECT_TRUE(waitUntil([&] {
        grid.viewport()->repaint();
        return near(screenshot(grid).toImage().pixelColor(coverCentre), Qt::darkCyan);
    })) << "the first card shows its cover";
    saveScreenshot(grid, "share-albums.png");

    std::vector<std::string> opened;
    QObject::connect(&grid, &ShareAlbumsGrid::albumPressed, [&](const CorvelShareSpace& s) { opened.push_back(s.id); });
    grid.cards()[1]->click();
    grid.setAlbums(spaces, {{"a", 12}, {"b", 1}}, {}, true);
    // The last argument of setAlbums marked an operation as running, so this click must add
    // nothing. The cards are asked for anew because the call may have changed them.
    grid.cards()[0]->click();
    EXPECT_EQ(opened, std::vector<std::string>{"b"}) << "cards do not react while an operation runs";
}

} // namespace
} // namespace quillfern::test
