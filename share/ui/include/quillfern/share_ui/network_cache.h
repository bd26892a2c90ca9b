#pragma once
// The process-wide cache of network responses: one folder in the user's caches directory that every
// network access manager of the application may cache into. The settings pane empties it.
#include <QString>

class QNetworkDiskCache;
class QObject;

namespace quillfern {

// Upper bound of the folder's size; the oldest responses are expired beyond it.
inline constexpr qint64 kSharedNetworkCacheMaximumBytes = qint64(64) * 1024 * 1024;

// "<caches>/com.brackwell.quillfern/network-cache".
QString sharedNetworkCacheDirectory();

// A disk cache on the shared folder, for QNetworkAccessManager::setCache (which takes ownership).
QNetworkDiskCache* makeSharedNetworkCache(QObject* parent = nullptr);

// Removes every cached response of the shared folder and nothing else.
void clearSharedNetworkCache();

} // namespace quillfern
