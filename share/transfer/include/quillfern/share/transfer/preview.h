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
#include <map>
#include <optional>
#include <string>

namespace quillfern {

// A counting semaphore with cancellable waiters. Lives on the GUI thread; waiters get their permit
// in the order they arrived; cancellation may come from any thread.
class CorvelSharePreviewGate {
public:
    explicit CorvelSharePreviewGate(int limit);
    ~CorvelSharePreviewGate();
    CorvelSharePreviewGate(const CorvelSharePreviewGate&) = delete;
    CorvelSharePreviewGate& operator=(const CorvelSharePreviewGate&) = delete;

    // Returns once the caller holds a permit; throws the cancellation error (and holds none) when
    // cancelled before that.
    QCoro::Task<void> acquirePermit(platform::CancellationToken cancel = {});
    // Gives one permit back: straight to the longest waiter, else to the pool. Never fails.
    void releasePermit();

    int limit() const { return limit_; }
    int inFlight() const { return inFlight_; }
    std::size_t waiterCount() const { return waiters_.size(); }

    // The process-wide gates (created on first use, never destroyed).
    static CorvelSharePreviewGate& previewFetchGate();  // 4 preview downloads
    static CorvelSharePreviewGate& previewRepairGate(); // 2 preview repairs

private:
    int limit_;
    int inFlight_ = 0;
    bool handingOver_ = false; // inside releasePermit's direct hand-over
    platform::WaiterQueue waiters_;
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
