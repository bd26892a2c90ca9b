#pragma once
// CorvelUploadLocks: one upload per key (destination and source) at a time. Later requests for a held
// key wait and can be cancelled; a release hands the key to one waiter. Lives on the GUI thread;
// cancellation may come from any thread.
#include "quillfern/platform/cancellation.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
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

    bool isHeld(const QString& key) const { return held_.count(key) != 0; }
    std::size_t waiterCount(const QString& key) const;

    // The keys the share view model forms.
    static QString fileKey(const QString& spaceId, const QString& folderId, const QString& standardizedPath);
    static QString photosKey(const QString& spaceId, const QString& folderId, const QString& localIdentifier);

    struct Waiter;

private:
    void cancelWaiter(const QString& key, std::uint64_t id);

    std::set<QString> held_;
    std::map<QString, std::map<std::uint64_t, std::shared_ptr<Waiter>>> waiters_;
    std::set<std::uint64_t> cancelledWaiters_;
    std::uint64_t nextId_ = 1;
    QObject context_; // queued wake-ups and cancellations are dropped once the locks are gone
};

} // namespace quillfern
