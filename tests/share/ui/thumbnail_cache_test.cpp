/*
 * Exercises two caches: one for decoded images, bounded by their size in bytes, and one on disk
 * for network responses. The image tests fill private instances, apart from one that uses the
 * process-wide instance and leaves an image in it. The disk tests store a response through one
 * cache object, clear the shared folder and look again through a new object, so the answer has to
 * come from disk. The generation counter and the cache folder are shared state, and two tests here
 * expect them untouched when they start.
 */
#include "quillfern/share_ui/network_cache.h"
#include "quillfern/share_ui/thumbnail_cache.h"
#include "test_support.h"

#include <QBuffer>
#include <QDir>
#include <QNetworkCacheMetaData>
#include <QNetworkDiskCache>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

using quillfern::ThumbnailImageCache;

QImage solid(int side, QColor colour)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    return image; // side * side * 4 bytes
}

TEST(ThumbnailImageCache, EvictsLeastRecentlyUsedImagesBeyondItsByteLimit)
{
    const QImage tile = solid(64, Qt::red); // 16 KiB each
    // Room for exactly three tiles: 64 * 64 * 4 = 16384 bytes each, 49152 together. A fourth tile
    // must therefore push out one, and no more than one.
    ThumbnailImageCache cache(3 * tile.sizeInBytes());
    cache.setObject("a", tile);
    cache.setObject("b", solid(64, Qt::green));
    cache.setObject("c", solid(64, Qt::blue));
    ASSERT_EQ(cache.count(), 3);
    // The read is part of the setup: without it "a" would be the oldest entry and the next
    // insertion would evict it instead of "b".
    EXPECT_EQ(cache.object("a").pixelColor(0, 0), QColor(Qt::red)); // "a" is now the most recent use

    cache.setObject("d", solid(64, Qt::yellow));
    EXPECT_EQ(cache.count(), 3);
    EXPECT_FALSE(cache.contains("b")) << "the least recently used image goes first";
    EXPECT_TRUE(cache.contains("a"));
    EXPECT_TRUE(cache.contains("d"));
    EXPECT_LE(cache.totalCost(), cache.costLimit());
}

TEST(ThumbnailImageCache, RefusesImagesLargerThanTheLimitAndNullImages)
{
    // 10240 bytes: the 128-pixel image (65536 bytes) can never fit, while the 16-pixel one (1024
    // bytes) does.
    ThumbnailImageCache cache(10 * 1024);
    cache.setObject("big", solid(128, Qt::red)); // 64 KiB
    EXPECT_FALSE(cache.contains("big"));
    EXPECT_TRUE(cache.object("big").isNull());

    cache.setObject("small", solid(16, Qt::red));
    // Storing a null image under a key in use drops the old entry, and its cost must go with it,
    // hence the total of 0 below.
    cache.setObject("small", QImage());
    EXPECT_FALSE(cache.contains("small")) << "a null image replaces nothing with something stale";
    EXPECT_EQ(cache.totalCost(), 0);
}

TEST(ThumbnailImageCache, EmptyingLeavesTheSharedCacheUsable)
{
    ThumbnailImageCache& cache = quillfern::thumbnailImageCache();
    EXPECT_EQ(&cache, &quillfern::thumbnailImageCache());
    EXPECT_EQ(cache.costLimit(), ThumbnailImageCache::kDefaultCostLimitBytes);
    cache.setObject("thumb:abc-3-1200", solid(32, Qt::red));
    cache.removeAllObjects();
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(cache.totalCost(), 0);
    cache.setObject("thumb:abc-3-1200", solid(32, Qt::blue));
    EXPECT_EQ(cache.object("thumb:abc-3-1200").pixelColor(1, 1), QColor(Qt::blue));
}

TEST(ThumbnailImageCache, GenerationStartsAtZeroAndAdvancesByOne)
{
    // Holds only while nothing else in the process has advanced the counter before this test.
    EXPECT_EQ(quillfern::thumbnailCacheGeneration(), 0u);
    quillfern::advanceThumbnailCacheGeneration();
    quillfern::advanceThumbnailCacheGeneration();
    EXPECT_EQ(quillfern::thumbnailCacheGeneration(), 2u);
}

// Writes one response into the disk cache the way the network stack does: prepare() hands out a
// device, the body goes into it, and insert() takes the device back and files it. A failed
// assertion here leaves this helper only, so the calling test runs on.
void storeResponse(QNetworkDiskCache& cache, const QUrl& url, const QByteArray& body)
{
    QNetworkCacheMetaData meta;
    meta.setUrl(url);
    meta.setSaveToDisk(true);
    meta.setLastModified(QDateTime::currentDateTimeUtc());
    meta.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
    QIODevice* device = cache.prepare(meta);
    ASSERT_NE(device, nullptr);
    device->write(body);
    cache.insert(device);
}

TEST(SharedNetworkCache, ClearingRemovesCachedResponsesAndLeavesNeighbouringFoldersAlone)
{
    const QDir caches(QDir(quillfern::sharedNetworkCacheDirectory()).absoluteFilePath(".."));
    ASSERT_TRUE(quillfern::sharedNetworkCacheDirectory().endsWith("com.brackwell.quillfern/network-cache"));
    ASSERT_TRUE(QDir().mkpath(caches.filePath("staging/0A1B")));
    quillfern::test::writeFile(caches.filePath("staging/0A1B/photo.heic").toStdString(), std::string("keep me"));

    const QUrl url("https://share.example.test/preview/abc.jpg");
    {
        // The inner scope destroys this cache and its open device before the folder is cleared.
        std::unique_ptr<QNetworkDiskCache> cache(quillfern::makeSharedNetworkCache());
        EXPECT_EQ(cache->maximumCacheSize(), quillfern::kSharedNetworkCacheMaximumBytes);
        storeResponse(*cache, url, "jpeg bytes");
        std::unique_ptr<QIODevice> data(cache->data(url));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->readAll(), "jpeg bytes");
    }

    quillfern::clearSharedNetworkCache();

    std::unique_ptr<QNetworkDiskCache> cache(quillfern::makeSharedNetworkCache());
    EXPECT_EQ(cache->data(url), nullptr);
    EXPECT_EQ(cache->cacheSize(), 0);
    // "keep me" is 7 bytes: the file beside the cache folder must survive whole.
    EXPECT_EQ(quillfern::test::readFile(caches.filePath("staging/0A1B/photo.heic").toStdString()).size(), 7u);
}

TEST(SharedNetworkCache, ClearingWithoutAnyCacheFolderDoesNothing)
{
    // Needs a cache folder that nothing has created yet; clearing must not create it either.
    EXPECT_FALSE(QDir(quillfern::sharedNetworkCacheDirectory()).exists());
    quillfern::clearSharedNetworkCache();
    EXPECT_FALSE(QDir(quillfern::sharedNetworkCacheDirectory()).exists());
}

} // namespace
