#pragma once
// CorvelUploadLocks: one upload per key (destination and source) at a time. Later requests for a held
// key wait and can be cancelled; a release hands the key to one waiter. Lives on the GUI thread;
// cancellation may come from any thread.
#include "quillfern/platform/cancellation.h"
#include "quillfern/platform/waiter_queue.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <map>
#include <set>

namespace quillfern {

class CorvelUploadLocks {
public:
    CorvelUploadLocks();
    ~CorvelUploadLocks();
    CorvelUploadLocks(const CorvelUploadLocks&) = delete;
    CorvelUploadLocks& operator=(const CorvelUploadLocks&) = delete;

    // Returns once the caller owns `key`; throws the cancellation error (QuillfernError
    // operationCancelled) when cancelled before that. Not re-entrant.
    QCoro::Task<void> acquire(QString key, platform::CancellationToken cancel = {});
    // Gives the key up: to one waiter, else frees it. Releasing a free key does nothing.
    void release(const QString& key);

    // The one set of locks of the process (GUI thread), shared by every client.
    static std::shared_ptr<CorvelUploadLocks> processWide();

    bool isHeld(const QString& key) const { return held_.count(key) != 0; }
    std::size_t waiterCount(const QString& key) const;

    // The keys the share view model forms.
    static QString fileKey(const QString& spaceId, const QString& folderId, const QString& standardizedPath);
    static QString photosKey(const QString& spaceId, const QString& folderId, const QString& localIdentifier);
    // The path that names a file in a lock key and in its upload record: absolute, with "." and ".."
    // resolved (symbolic links are not followed).
    static QString standardizedPath(const std::filesystem::path& file);

private:
    std::set<QString> held_;
    // A key's queue, from its first waiter until a release finds it empty.
    std::map<QString, platform::WaiterQueue> waiters_;
};

} // namespace quillfern
