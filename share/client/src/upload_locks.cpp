#include "quillfern/share/upload_locks.h"

#include "quillfern/share/request_core.h"

#include <QMetaObject>
#include <QPointer>

namespace quillfern {

struct CorvelUploadLocks::Waiter {
    std::coroutine_handle<> handle;
    bool resumed = false;
    bool cancelled = false;
};

namespace {
struct Park {
    std::shared_ptr<CorvelUploadLocks::Waiter> waiter;
    bool await_ready() const noexcept { return waiter->resumed; }
    void await_suspend(std::coroutine_handle<> h) noexcept { waiter->handle = h; }
    void await_resume() const noexcept {}
};

// Resumes a parked waiter from the event loop, never inside the caller of release or cancel.
void wake(QObject* context, const std::shared_ptr<CorvelUploadLocks::Waiter>& waiter)
{
    waiter->resumed = true;
    QMetaObject::invokeMethod(
        context,
        [waiter] {
            if (auto h = std::exchange(waiter->handle, {}))
                h.resume();
        },
        Qt::QueuedConnection);
}
} // namespace

CorvelUploadLocks::CorvelUploadLocks() = default;
CorvelUploadLocks::~CorvelUploadLocks() = default;

std::size_t CorvelUploadLocks::waiterCount(const QString& key) const
{
    auto it = waiters_.find(key);
    return it == waiters_.end() ? 0 : it->second.size();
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
    const std::uint64_t id = nextId_++;
    auto waiter = std::make_shared<Waiter>();
    QPointer<QObject> context(&context_);
    auto registration = cancel.onCancel([this, context, key, id] {
        QMetaObject::invokeMethod(
            context.data(), [this, key, id] { cancelWaiter(key, id); }, Qt::QueuedConnection);
    });
    if (cancelledWaiters_.erase(id))
        throwCancelled();
    waiters_[key][id] = waiter;
    // A named awaiter: GCC 12 destroys an aggregate temporary in a co_await expression twice.
    Park park{waiter};
    co_await park;
    registration.reset();
    if (waiter->cancelled)
        throwCancelled();
}

void CorvelUploadLocks::release(const QString& key)
{
    auto it = waiters_.find(key);
    if (it != waiters_.end() && !it->second.empty()) {
        auto first = it->second.begin();
        std::shared_ptr<Waiter> next = first->second;
        it->second.erase(first);
        if (it->second.empty())
            waiters_.erase(it);
        wake(&context_, next); // the key stays held: ownership passes to the waiter
        return;
    }
    held_.erase(key);
}

void CorvelUploadLocks::cancelWaiter(const QString& key, std::uint64_t id)
{
    auto it = waiters_.find(key);
    if (it != waiters_.end()) {
        auto w = it->second.find(id);
        if (w != it->second.end()) {
            std::shared_ptr<Waiter> waiter = w->second;
            it->second.erase(w);
            if (it->second.empty())
                waiters_.erase(it);
            waiter->cancelled = true;
            wake(&context_, waiter);
            return;
        }
    }
    cancelledWaiters_.insert(id);
}

} // namespace quillfern
