/*
 * Builds disk caches over one per-user folder and empties that folder on request. Building and
 * clearing take the path from the same function, so both reach the same files.
 */
#include "quillfern/share_ui/network_cache.h"

#include <QDir>
#include <QNetworkDiskCache>
#include <QStandardPaths>

namespace quillfern {

QString sharedNetworkCacheDirectory()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
        .filePath(QStringLiteral("com.brackwell.quillfern/network-cache"));
}

QNetworkDiskCache* makeSharedNetworkCache(QObject* parent)
{
    auto* cache = new QNetworkDiskCache(parent);
    cache->setCacheDirectory(sharedNetworkCacheDirectory());
    cache->setMaximumCacheSize(kSharedNetworkCacheMaximumBytes);
    return cache;
}

void clearSharedNetworkCache()
{
    // QNetworkDiskCache only removes its own cache files below the folder.
    if (!QDir(sharedNetworkCacheDirectory()).exists())
        return;
    // A temporary cache object is enough here, since clear() works on the directory's files.
    QNetworkDiskCache cache;
    cache.setCacheDirectory(sharedNetworkCacheDirectory());
    cache.clear();
}

} // namespace quillfern
