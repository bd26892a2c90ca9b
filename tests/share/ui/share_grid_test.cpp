// The album grid's arithmetic, display order, dates and kind words, and the thumbnail roads and keys,
// as tables.
#include "quillfern/share_ui/share_item_model.h"
#include "quillfern/share_ui/share_media_preview.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillfern {
namespace {

// Without size, dates or media type, so each test sets just what it is about. The default name
// makes it a photo.
CorvelShareItem file(const std::string& id, const std::string& name = "a.jpg")
{
    CorvelShareItem item;
    item.id = id;
    item.kind = "file";
    item.name = name;
    return item;
}

// The id doubles as the name, and the dates stay unset.
CorvelShareItem folder(const std::string& id)
{
    CorvelShareItem item;
    item.id = id;
    item.kind = "folder";
    item.name = id;
    return item;
}

TEST(ShareGallery, WidthGivesColumnsAndSide)
{
    struct Case {
        double width;
        int columns;
        double side;
    };
    // The values follow from a gap of 2 around and between the tiles: the columns are (width - 2)
    // / 122 rounded down, at least 1, and the side is (width - 2) / columns - 2, held between 1
    // and 220. For 500 that is 4 columns and 498 / 4 - 2 = 122.5. One less than 246 drops to a
    // single column, whose 241 is cut to 220.
    const Case cases[] = {
        {500, 4, 122.5}, {246, 2, 120}, {245, 1, 220}, {100, 1, 96}, {0, 1, 1},   {-50, 1, 1},
        {4, 1, 1},       {127, 1, 123}, {1080, 8, 132.75}, {126, 1, 122}, {368, 3, 120},
    };
    for (const Case& c : cases) {
        const ShareGalleryMetrics metrics = shareGalleryMetrics(c.width);
        EXPECT_EQ(metrics.columns, c.columns) << "width " << c.width;
        EXPECT_DOUBLE_EQ(metrics.side, c.side) << "width " << c.width;
    }
    // Columns and their gaps fill the width exactly while the side is not capped.
    for (double width = 246; width < 2000; width += 37) {
        const ShareGalleryMetrics m = shareGalleryMetrics(width);
        EXPECT_GE(m.side, 120) << width;
        // For 500 the sum is 2 + 4 * (122.5 + 2) = 500. From 246 on there are at least two
        // columns, so the side stays well under the cap and no width is left over.
        EXPECT_NEAR(2 + m.columns * (m.side + 2), width, 1e-9) << width;
    }
}

TEST(ShareDisplayOrder, FoldersFirstThenNewestKeyThenListingOrder)
{
    // Capture and modification times are in milliseconds, creation times in seconds. That is why
    // the assignments to createdAt divide by 1000.
    const std::int64_t day = 86'400'000;
    const std::int64_t now = 1'760'000'000'000;
    CorvelShareItem lastYear = file("last-year");
    // This item and "yesterday" have their two dates the opposite way round, so they swap places
    // when the setting changes.
    lastYear.captureTime = now - 365 * day;
    lastYear.createdAt = now / 1000; // uploaded today
    CorvelShareItem yesterday = file("yesterday");
    yesterday.captureTime = now - day;
    yesterday.createdAt = (now - 30 * day) / 1000; // uploaded a month ago
    // The two undated files have no date of any kind. They come last and keep the order in which
    // they were listed.
    CorvelShareItem undatedA = file("undated-a");
    CorvelShareItem undatedB = file("undated-b");
    // With no capture or creation time, the modification time serves under both settings. Two days
    // old, it falls between the other two dated files each time.
    CorvelShareItem mtimeOnly = file("mtime-only");
    mtimeOnly.browserMtime = now - 2 * day;
    CorvelShareItem oldFolder = folder("old-folder");
    oldFolder.createdAt = 1;
    CorvelShareItem newFolder = folder("new-folder");
    newFolder.createdAt = now / 1000;

    const std::vector<CorvelShareItem> listing{undatedA, lastYear, oldFolder, yesterday, mtimeOnly, undatedB, newFolder};
    struct Case {
        const char* setting;
        std::vector<std::string> order;
    };
    // An unknown setting orders like "captureTime". Folders lead in every case, newest first among
    // themselves.
    const Case cases[] = {
        {"captureTime", {"new-folder", "old-folder", "yesterday", "mtime-only", "last-year", "undated-a", "undated-b"}},
        {"addedTime", {"new-folder", "old-folder", "last-year", "mtime-only", "yesterday", "undated-a", "undated-b"}},
        {"something else", {"new-folder", "old-folder", "yesterday", "mtime-only", "last-year", "undated-a", "undated-b"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        for (const auto& item : shareDisplayOrder(listing, c.setting))
            ids.push_back(item.id);
        EXPECT_EQ(ids, c.order) << c.setting;
    }
    // Seven entries less the two folders.
    EXPECT_EQ(shareFileItems(shareDisplayOrder(listing, "captureTime")).size(), 5u);
}

TEST(ShareDisplayOrder, CreationTimeKeySaturatesAndDatesOutsideQDateTimeShowNone)
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t createdAt;
        std::int64_t key;
    };
    // Seconds become milliseconds, so -5 gives -5000. One above max / 1000 would overflow when
    // multiplied, and the key stays at the maximum instead; the smallest value stays at the
    // minimum likewise.
    const Case cases[] = {{1'700'000'000, 1'700'000'000'000}, {max / 1000 + 1, max}, {max, max}, {min, min}, {-5, -5000}};
    for (const Case& c : cases) {
        CorvelShareItem item = file("x");
        item.createdAt = c.createdAt;
        EXPECT_EQ(shareItemDateKey(item, "addedTime"), c.key) << c.createdAt;
        // There is no capture time, so this setting falls back to the creation time and gives the
        // same key.
        EXPECT_EQ(shareItemDateKey(item, "captureTime"), c.key) << c.createdAt;
    }
    // A saturated key is either shown exactly as it is or not at all, never wrapped.
    if (const auto date = shareItemDate(max)) {
        EXPECT_EQ(date->toMSecsSinceEpoch(), max);
    }
    // Zero and negative keys count as no date rather than as 1970 or earlier.
    EXPECT_FALSE(shareItemDate(0).has_value());
    EXPECT_FALSE(shareItemDate(-1).has_value());
    ASSERT_TRUE(shareItemDate(1'700'000'000'000).has_value());
    EXPECT_EQ(shareItemDate(1'700'000'000'000)->toMSecsSinceEpoch(), 1'700'000'000'000);

    CorvelShareItem huge = file("huge", "clip.mov");
    huge.createdAt = max;
    EXPECT_TRUE(shareItemFacts(huge, "addedTime", QLocale::c()).startsWith("Video")) << "no overflow on the way";
    CorvelShareItem sized = file("sized", "IMG_1.JPG");
    sized.size = 1'234'567;
    sized.captureTime = 1'700'000'000'000;
    const QString facts = shareItemFacts(sized, "captureTime", QLocale::c());
    // The moment is 14 November 2023, 22:13:20 UTC, which is already the 15th in zones further
    // east. The expected text stops after "Nov 1" so that it holds for both days.
    EXPECT_TRUE(facts.startsWith(QString::fromUtf8("Photo \u00B7 1.2 MB \u00B7 Nov 1"))) << facts.toStdString();
}

TEST(ShareDisplayOrder, FileSizesInFileStyle)
{
    // Units are powers of 1000. KB are rounded to whole numbers, so 1500 bytes read "2 KB". MB and
    // GB keep one decimal unless it is zero: 33,554,432 bytes read "33.6 MB" and 2,000,000 read "2
    // MB".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "Zero KB"}, {1, "1 byte"}, {999, "999 bytes"}, {1000, "1 KB"}, {1'500, "2 KB"}, {2'000'000, "2 MB"},
        {1'234'567, "1.2 MB"}, {33'554'432, "33.6 MB"}, {1'500'000'000, "1.5 GB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(shareFileSizeText(bytes, QLocale::c()), text) << bytes;
}

TEST(ShareItemWords, KindLabelsSymbolsAndBadges)
{
    CorvelShareItem archive = file("a", "Beach.KESTRUM");
    archive.mime = "video/quicktime"; // the name decides, whatever the media type
    CorvelShareItem video = file("v", "clip.mov");
    // The extension is matched whatever its case, here as in the archive's name above.
    CorvelShareItem photo = file("p", "IMG.HEIC");
    CorvelShareItem pdf = file("d", "report.pdf");
    struct Case {
        CorvelShareItem item;
        const char* label;
        const char* symbol;
    };
    const Case cases[] = {
        {folder("f"), "Folder", "folder.fill"}, {archive, "Kestrum", "livephoto"}, {video, "Video", "video.fill"},
        {photo, "Photo", "photo.fill"},         {pdf, "File", "doc.fill"},
    };
    ShareItemListModel model;
    std::vector<CorvelShareItem> items;
    for (const Case& c : cases) {
        EXPECT_EQ(itemKindLabel(c.item), c.label);
        EXPECT_EQ(itemKindSymbol(c.item), c.symbol);
        items.push_back(c.item);
    }
    model.setItems(items);
    EXPECT_EQ(model.data(model.indexOf("a"), ShareItemListModel::BadgeSymbolRole).toString(), "livephoto");
    // The badge on a tile is not simply the kind's symbol: a video has "play.fill" here and
    // "video.fill" there, and a photo has no badge at all.
    EXPECT_EQ(model.data(model.indexOf("v"), ShareItemListModel::BadgeSymbolRole).toString(), "play.fill");
    EXPECT_EQ(model.data(model.indexOf("p"), ShareItemListModel::BadgeSymbolRole).toString(), "");
    EXPECT_EQ(model.rowOf("f"), 0) << "folders first";

    // Rows by id in a listing kept in its order: an id listed twice finds its first row; a library
    // of many ids finds each; an id not listed finds none.
    model.setKeepsListingOrder(true);
    model.setItems({file("x", "1.jpg"), file("y", "2.jpg"), file("x", "3.jpg"), file("z", "4.jpg")});
    EXPECT_EQ(model.rowOf("x"), 0);
    EXPECT_EQ(model.rowOf("y"), 1);
    EXPECT_EQ(model.rowOf("z"), 3);
    EXPECT_EQ(model.rowOf("w"), -1);
    std::vector<CorvelShareItem> many;
    for (int n = 0; n < 5000; ++n)
        many.push_back(file("it-" + std::to_string(n), "IMG.JPG"));
    model.setItems(many);
    // Samples the first rows, two neighbours in the middle and the last row, so an index off by
    // one shows.
    for (int n : {0, 1, 2047, 2048, 4999})
        EXPECT_EQ(model.rowOf("it-" + std::to_string(n)), n);
    EXPECT_EQ(model.rowOf("it-5000"), -1);
    // An empty list has to clear the lookup too, or an old id would still give a row that no
    // longer exists.
    model.setItems({});
    EXPECT_EQ(model.rowOf("it-0"), -1);
}

TEST(ShareThumbnails, RoadsByKindPreviewAndSize)
{
    constexpr std::int64_t limit = 33'554'432;
    // Works on its own copy of the item, so the tables can write each variation inline. The
    // preview address is set on request and otherwise left unset.
    auto sized = [](CorvelShareItem item, std::optional<std::int64_t> size, bool preview = false) {
        item.size = size;
        if (preview)
            item.previewURL = "/api/items/" + item.id + "/preview";
        return item;
    };
    using Road = ShareThumbnailRoad;
    struct Case {
        const char* what;
        CorvelShareItem item;
        Road road;
    };
    // A folder shows its symbol even with a preview, while a document depends on having one.
    // Photos, videos and archives may fall back to the original, but only with a known size from 0
    // up to and including the limit. A negative size must not pass as small, hence the -1 and the
    // smallest 64-bit value.
    const Case cases[] = {
        {"folder with a preview", sized(folder("f"), 10, true), Road::symbol},
        {"document without preview", sized(file("d", "notes.txt"), 10), Road::symbol},
        {"document with preview", sized(file("d", "notes.pdf"), 10, true), Road::serverPreview},
        {"photo at the limit", sized(file("p", "a.jpg"), limit), Road::serverPreviewThenOriginal},
        {"photo one byte over", sized(file("p", "a.jpg"), limit + 1), Road::serverPreview},
        {"photo without size", sized(file("p", "a.jpg"), std::nullopt), Road::serverPreview},
        {"photo of negative size", sized(file("p", "a.jpg"), -1), Road::serverPreview},
        {"photo of the smallest size", sized(file("p", "a.jpg"), std::numeric_limits<std::int64_t>::min()), Road::serverPreview},
        {"empty photo", sized(file("p", "a.jpg"), 0), Road::serverPreviewThenOriginal},
        {"video", sized(file("v", "a.mp4"), 5000), Road::serverPreviewThenOriginal},
        {"archive without preview", sized(file("k", "a.Kestrum"), 5000), Road::serverPreviewThenOriginal},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shareThumbnailRoad(c.item), c.road) << c.what;
}

TEST(ShareThumbnails, CacheKeysAndPixelBounds)
{
    CorvelShareItem item = file("abc");
    // Unset revision and size both count as 0 in the keys.
    EXPECT_EQ(serverThumbnailCacheKey(item), "thumb:abc-0-0");
    EXPECT_EQ(verifiedThumbnailCacheKey(item), "abc-0");
    item.previewRevision = 3;
    item.size = 1200;
    // The server's thumbnail is keyed by id, preview revision and size, the verified one by id and
    // size. A new preview revision therefore changes the first key and leaves the second.
    EXPECT_EQ(serverThumbnailCacheKey(item), "thumb:abc-3-1200");
    EXPECT_EQ(verifiedThumbnailCacheKey(item), "abc-1200");
    item.previewRevision = -2;
    item.size = -7;
    // A minus sign simply follows the separator, which gives the double dashes.
    EXPECT_EQ(serverThumbnailCacheKey(item), "thumb:abc--2--7");
    EXPECT_EQ(verifiedThumbnailCacheKey(item), "abc--7");

    // The server bound is twice the side but at least 256, the verified bound two and a half times
    // the side but at least 512. A side of 300 gives 600 and 750; 122.5 would give 245 and about
    // 306, so both minimums apply.
    const std::tuple<double, int, int> bounds[] = {{100, 256, 512}, {300, 600, 750}, {58, 256, 512}, {122.5, 256, 512},
                                                   {220, 440, 550}, {0, 256, 512}};
    for (const auto& [side, server, verified] : bounds) {
        EXPECT_EQ(serverThumbnailPixelBound(side), server) << side;
        EXPECT_EQ(verifiedThumbnailPixelBound(side), verified) << side;
    }
}

} // namespace
} // namespace quillfern
