#include "quillfern/share/upload_locks.h"

#include "quillfern/share/request_core.h"

namespace quillfern {

CorvelUploadLocks::CorvelUploadLocks() = default;
CorvelUploadLocks::~CorvelUploadLocks() = default;

std::size_t CorvelUploadLocks::waiterCount(const QString& key) const
{
    auto it = waiters_.find(key);
    return it == waiters_.end() ? 0 : it->second.size();
}

std::shared_ptr<CorvelUploadLocks> CorvelUploadLocks::processWide()
{
    static const std::shared_ptr<CorvelUploadLocks> locks = std::make_shared<CorvelUploadLocks>();
    return locks;
}

QString CorvelUploadLocks::standardizedPath(const std::filesystem::path& file)
{
    return QString::fromStdString(std::filesystem::absolute(file).lexically_normal().string());
}

QString CorvelUploadLocks::fileKey(const QString& spaceId, const QString& folderId, const QString& standardizedPath)
{
    return QStringLiteral("file:") + spaceId + ':' + folderId + ':' + standardizedPath;
}

QString CorvelUploadLocks::photosKey(const QString& spaceId, const QString& folderId, const QString& localIdentifier)
{
    return QStringLiteral("photos:") + spaceId + ':' + folderId + ':' + localIdentifier;
}

QCoro::Task<void> CorvelUploadLocks::acquire(QString key, platform::CancellationToken cancel)
{
    if (cancel.isCancelled())
        throwCancelled();
    if (!held_.count(key)) {
        held_.insert(key);
        co_return;
    }
    // When woken the key is ours: release() never lets it leave `held_` on the way. Nothing of the
    // locks is touched after the wait (they may be gone by the time a cancelled waiter resumes).
    auto parked = waiters_[key].park(cancel);
    const bool woken = co_await std::move(parked);
    if (!woken)
        throwCancelled();
}

void CorvelUploadLocks::release(const QString& key)
{
    auto it = waiters_.find(key);
    if (it != waiters_.end()) {
        const bool handedOver = it->second.wakeOne();
        // A key's queue goes with its last waiter (woken here, or cancelled earlier).
        if (it->second.empty())
            waiters_.erase(it);
        if (handedOver)
            return; // the key stays held: ownership passes to the woken waiter
    }
    held_.erase(key);
}

} // namespace quillfern
