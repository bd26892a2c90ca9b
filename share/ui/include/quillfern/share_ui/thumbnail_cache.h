#pragma once
// The process-wide in-memory cache of the sharing section's thumbnails and its generation counter.
//
// Thumbnail loaders remember the generation when a load starts and store their result only when it
// is still the same when the load ends, so a load that was under way while the caches were cleared
// shows its image but does not put it back into the cache. Both objects belong to the GUI thread.
//
// Unlike a cache that relies on the system to evict entries under memory pressure, this one has an
// explicit limit: the sum of the stored images' byte sizes; the least recently used images go first.
#include <QCache>
#include <QImage>
#include <QString>
#include <QtGlobal>

namespace quillfern {

class ThumbnailImageCache {
public:
    static constexpr qint64 kDefaultCostLimitBytes = qint64(96) * 1024 * 1024;

    explicit ThumbnailImageCache(qint64 costLimitBytes = kDefaultCostLimitBytes);
    ThumbnailImageCache(const ThumbnailImageCache&) = delete;
    ThumbnailImageCache& operator=(const ThumbnailImageCache&) = delete;

    // The cached image for `key`, or a null image when there is none. A hit counts as a use.
    QImage object(const QString& key) const;
    bool contains(const QString& key) const;
    // Stores `image` under `key` at the cost of its byte size. A null image, or one larger than the
    // whole limit, is not stored (an older entry under the key is dropped all the same).
    void setObject(const QString& key, const QImage& image);
    // Empties the cache; it stays usable.
    void removeAllObjects();

    int count() const;
    qint64 totalCost() const;
    qint64 costLimit() const;

private:
    mutable QCache<QString, QImage> cache_;
};

// The one cache of the process, created on first use.
ThumbnailImageCache& thumbnailImageCache();

// The generation of the thumbnail cache: 0 at start, advanced by one (wrapping) each time the caches
// are cleared.
quint64 thumbnailCacheGeneration();
void advanceThumbnailCacheGeneration();

} // namespace quillfern
