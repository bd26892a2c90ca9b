/*
 * Holds thumbnails in memory by key, bounded by their size in bytes, next to a separate generation
 * counter. The shared cache and the counter are reached through functions that assert the GUI
 * thread, and no lock is taken here. Emptying the cache does not touch the counter: code that
 * clears must also advance it for a change of generation to be seen.
 */
#include "quillfern/share_ui/thumbnail_cache.h"

#include <QCoreApplication>
#include <QThread>

namespace quillfern {

namespace {

void assertGuiThread()
{
    // Passes while no application object exists, and is not evaluated in builds without
    // assertions.
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
}

quint64 generation = 0;

} // namespace

ThumbnailImageCache::ThumbnailImageCache(qint64 costLimitBytes) : cache_(costLimitBytes) {}

QImage ThumbnailImageCache::object(const QString& key) const
{
    const QImage* image = cache_.object(key);
    return image ? *image : QImage();
}

bool ThumbnailImageCache::contains(const QString& key) const
{
    return cache_.contains(key);
}

void ThumbnailImageCache::setObject(const QString& key, const QImage& image)
{
    // object() answers a miss with a null image, so a stored null would look like a miss while
    // contains() said true.
    if (image.isNull()) {
        cache_.remove(key);
        return;
    }
    const qint64 cost = qMax<qint64>(1, image.sizeInBytes());
    // QCache deletes the object itself when the cost exceeds the limit.
    cache_.insert(key, new QImage(image), cost);
}

void ThumbnailImageCache::removeAllObjects()
{
    cache_.clear();
}

int ThumbnailImageCache::count() const
{
    return int(cache_.count());
}

qint64 ThumbnailImageCache::totalCost() const
{
    return cache_.totalCost();
}

qint64 ThumbnailImageCache::costLimit() const
{
    return cache_.maxCost();
}

ThumbnailImageCache& thumbnailImageCache()
{
    assertGuiThread();
    static ThumbnailImageCache cache;
    return cache;
}

quint64 thumbnailCacheGeneration()
{
    assertGuiThread();
    return generation;
}

void advanceThumbnailCacheGeneration()
{
    assertGuiThread();
    ++generation; // unsigned: wraps to 0 after the maximum
}

} // namespace quillfern
