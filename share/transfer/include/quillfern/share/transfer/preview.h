#pragma once
// JPEG previews of Corvel Share items behind two process-wide gates (four preview downloads and
// two preview repairs at a time), with a repair road for a missing preview and a 30-minute memo of
// previews the service could not produce.
#include "quillfern/platform/cancellation.h"
#include "quillfern/platform/waiter_queue.h"
#include "quillfern/share/client.h"
#include "quillfern/share/share_models.h"

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <string>

namespace quillfern {

// A counting semaphore with cancellable waiters. Waiters get their permit in the order they arrived,
// each kind in its own queue: coroutines on the GUI thread (acquirePermit), and work to start
// (acquirePermitThen), which a release hands its permit to first, on the releasing thread. Counts
// and the queue of work may be used from any thread; coroutine waiters and their cancellation
// belong to the GUI thread (a release elsewhere that would wake one is passed to the GUI thread).
class CorvelSharePreviewGate {
public:
    explicit CorvelSharePreviewGate(int limit);
    ~CorvelSharePreviewGate();
    CorvelSharePreviewGate(const CorvelSharePreviewGate&) = delete;
    CorvelSharePreviewGate& operator=(const CorvelSharePreviewGate&) = delete;

    // Returns once the caller holds a permit; throws the cancellation error (and holds none) when
    // cancelled before that.
    QCoro::Task<void> acquirePermit(platform::CancellationToken cancel = {});
    // Runs `go` once a permit is held for it: before returning when one is free (returns 0), else
    // inside the release that hands one over. Returns a ticket for withdrawWaiter.
    std::uint64_t acquirePermitThen(std::function<void()> go);
    // Takes a waiting `go` out of the queue (it will never run, it holds no permit); false when it
    // has its permit already.
    bool withdrawWaiter(std::uint64_t ticket);
    // Gives one permit back: straight to the longest waiter, else to the pool. Never fails.
    void releasePermit();

    int limit() const { return limit_; }
    int inFlight() const;
    std::size_t waiterCount() const;

    // The process-wide gates (created on first use, never destroyed).
    static CorvelSharePreviewGate& previewFetchGate();  // 4 preview downloads
    static CorvelSharePreviewGate& previewRepairGate(); // 2 preview repairs

private:
    struct Pending {
        std::uint64_t ticket;
        std::function<void()> go;
    };
    void releaseOnGuiThread();

    const int limit_;
    mutable std::mutex mutex_;
    int inFlight_ = 0;                  // under mutex_
    std::deque<Pending> pending_;       // under mutex_
    std::uint64_t nextTicket_ = 1;      // under mutex_
    std::size_t parkedCoroutines_ = 0;  // under mutex_: coroutines between parking and waking
    bool handingOver_ = false; // GUI thread: inside releasePermit's direct hand-over
    platform::WaiterQueue waiters_; // GUI thread
};

// Previews found unavailable, by memo key, with the wall-clock time they were found so. GUI thread.
class CorvelPreviewUnavailableMemo {
public:
    using Clock = std::chrono::system_clock;
    static CorvelPreviewUnavailableMemo& shared();

    std::optional<Clock::time_point> entry(const std::string& key) const;
    void record(const std::string& key, Clock::time_point when);
    void remove(const std::string& key);
    void clear();
    std::size_t size() const { return entries_.size(); }

private:
    std::map<std::string, Clock::time_point> entries_;
};

// id + "|" + previewRevision (0 when absent) + "-" + size (0 when absent).
std::string previewMemoKey(const CorvelShareItem& item);
// "/api/items/<id>/preview", with "?size=thumb" for a thumbnail.
QString previewPath(const std::string& itemId, bool thumbnail);

// The item's JPEG preview. Throws CorvelShareError, the cancellation error or CorvelTransportError.
QCoro::Task<QByteArray> fetchPreview(CorvelShareClient client, CorvelShareItem item, bool thumbnail = true,
                                     platform::CancellationToken cancel = {});
// One gated download of the preview.
QCoro::Task<QByteArray> fetchPreviewData(CorvelShareClient client, CorvelShareItem item, bool thumbnail,
                                         platform::CancellationToken cancel = {});
// Asks the service to make the item's preview again.
QCoro::Task<void> requestPreviewRepair(CorvelShareClient client, CorvelShareItem item, platform::CancellationToken cancel = {});

} // namespace quillfern
