#pragma once
// WaiterQueue: coroutines on the GUI thread parked until their owner hands them a turn (a lock, a
// permit), woken one at a time in arrival order, each wait cancellable from any thread.
//
// A wake-up by wakeOne() or a cancellation never resumes a waiter inside its caller: it is queued
// to the event loop. wakeOneNow() resumes the waiter inside the call, for owners whose hand-over is
// on a hot path. A woken waiter resumes even when its queue is gone by then (an
// owner may drop a queue the moment it runs empty); a cancellation that arrives after its waiter
// was woken, or after the queue was destroyed, does nothing. Waiters still parked when their queue
// is destroyed stay parked.
#include "quillfern/platform/cancellation.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <cstddef>
#include <list>
#include <memory>
#include <utility>

namespace quillfern::platform {

class WaiterQueue {
public:
    WaiterQueue() = default;
    ~WaiterQueue()
    {
        for (auto& waiter : waiters_)
            waiter->queue = nullptr;
    }
    WaiterQueue(const WaiterQueue&) = delete;
    WaiterQueue& operator=(const WaiterQueue&) = delete;

    // Parks the caller at the end of the queue. Returns true once wakeOne() chose it (the owner's
    // turn is then the caller's), false when `cancel` fired first (the caller got nothing). A token
    // that is already cancelled returns false without parking.
    QCoro::Task<bool> park(CancellationToken cancel = {});

    // Wakes the longest-parked waiter; false when none is parked.
    bool wakeOne()
    {
        if (waiters_.empty())
            return false;
        std::shared_ptr<Waiter> waiter = waiters_.front();
        remove(*waiter);
        resumeLater(std::move(waiter));
        return true;
    }

    // Wakes the longest-parked waiter and resumes it before returning: it runs until it next
    // suspends (or ends), inside this call. For owners whose hand-over is on a hot path and who
    // never call it where a waiter running may change what they are in the middle of. False when
    // none is parked.
    bool wakeOneNow()
    {
        if (waiters_.empty())
            return false;
        std::shared_ptr<Waiter> waiter = waiters_.front();
        remove(*waiter);
        waiter->woken = true;
        if (auto h = std::exchange(waiter->handle, {}))
            h.resume();
        return true;
    }

    std::size_t size() const { return waiters_.size(); }
    bool empty() const { return waiters_.empty(); }

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        WaiterQueue* queue = nullptr; // set while parked in `queue`
        std::list<std::shared_ptr<Waiter>>::iterator position;
        bool woken = false;
        bool cancelled = false;
    };

    // Holds a plain pointer: park's own shared_ptr keeps the waiter alive. Awaited as a named
    // object (GCC 12 destroys a braced aggregate with a destructor made in a co_await twice).
    struct Parked {
        Waiter* waiter;
        bool await_ready() const noexcept { return waiter->woken; }
        void await_suspend(std::coroutine_handle<> h) noexcept { waiter->handle = h; }
        void await_resume() const noexcept {}
    };

    void remove(Waiter& waiter)
    {
        waiters_.erase(waiter.position);
        waiter.queue = nullptr;
    }

    // The application object outlives every queue and every event, so it carries the wake-up.
    static void resumeLater(std::shared_ptr<Waiter> waiter)
    {
        waiter->woken = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [waiter] {
                if (auto h = std::exchange(waiter->handle, {}))
                    h.resume();
            },
            Qt::QueuedConnection);
    }

    // Runs on the GUI thread, queued from whichever thread cancelled.
    static void cancelParked(const std::shared_ptr<Waiter>& waiter)
    {
        if (!waiter->queue)
            return; // already woken, or the queue is gone
        waiter->queue->remove(*waiter);
        waiter->cancelled = true;
        resumeLater(waiter);
    }

    std::list<std::shared_ptr<Waiter>> waiters_;
};

inline QCoro::Task<bool> WaiterQueue::park(CancellationToken cancel)
{
    if (cancel.isCancelled())
        co_return false;
    auto waiter = std::make_shared<Waiter>();
    waiter->queue = this;
    waiter->position = waiters_.insert(waiters_.end(), waiter);
    // The callback may run on any thread, even after the registration is gone: it only queues.
    CancellationRegistration registration = cancel.onCancel([waiter] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [waiter] { cancelParked(waiter); }, Qt::QueuedConnection);
    });
    Parked parked{waiter.get()};
    co_await parked;
    registration.reset();
    co_return !waiter->cancelled;
}

} // namespace quillfern::platform
