// Previews: the gates, the memo of unavailable previews and the fetch with its repair road.
#include "quillfern/share/transfer/preview.h"

#include "quillfern/share/share_error.h"
#include "quillfern/share/transfer_lane.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

namespace quillfern {

// ---------------------------------------------------------------------------------------------
// Gate

CorvelSharePreviewGate::CorvelSharePreviewGate(int limit) : limit_(std::max(1, limit)) {}
CorvelSharePreviewGate::~CorvelSharePreviewGate() = default;

QCoro::Task<void> CorvelSharePreviewGate::acquirePermit(platform::CancellationToken cancel)
{
    if (cancel.isCancelled())
        throwCancelled();
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        taken = inFlight_ < limit_;
        if (taken)
            ++inFlight_;
        else
            ++parkedCoroutines_;
    }
    if (taken)
        co_return;
    // Woken: a release handed its permit over (inFlight_ already counts it).
    // The wake is kept before it is tested: GCC 12 frees a task awaited in an if condition early.
    auto parked = waiters_.park(cancel);
    const bool woken = co_await std::move(parked);
    {
        std::lock_guard lock(mutex_);
        --parkedCoroutines_;
    }
    if (!woken)
        throwCancelled();
}

std::uint64_t CorvelSharePreviewGate::acquirePermitThen(std::function<void()> go)
{
    {
        std::lock_guard lock(mutex_);
        if (inFlight_ >= limit_) {
            const std::uint64_t ticket = nextTicket_++;
            pending_.push_back({ticket, std::move(go)});
            return ticket;
        }
        ++inFlight_;
    }
    go();
    return 0;
}

bool CorvelSharePreviewGate::withdrawWaiter(std::uint64_t ticket)
{
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(pending_.begin(), pending_.end(), [ticket](const Pending& p) { return p.ticket == ticket; });
    if (found == pending_.end())
        return false;
    pending_.erase(found);
    return true;
}

int CorvelSharePreviewGate::inFlight() const
{
    std::lock_guard lock(mutex_);
    return inFlight_;
}

std::size_t CorvelSharePreviewGate::waiterCount() const
{
    std::lock_guard lock(mutex_);
    return pending_.size() + waiters_.size();
}

void CorvelSharePreviewGate::releasePermit()
{
    // Work waiting for a permit takes it first, started right here; else a parked coroutine is
    // woken on the GUI thread; else the permit goes back to the pool.
    std::function<void()> go;
    {
        std::lock_guard lock(mutex_);
        if (!pending_.empty()) {
            go = std::move(pending_.front().go);
            pending_.pop_front();
        } else if (parkedCoroutines_ == 0) {
            inFlight_ = std::max(inFlight_ - 1, 0);
            return;
        }
    }
    if (go) {
        go();
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, [this] { releaseOnGuiThread(); }, Qt::QueuedConnection);
        return;
    }
    releaseOnGuiThread();
}

void CorvelSharePreviewGate::releaseOnGuiThread()
{
    // The permit passes straight to the longest waiter, which goes on at once (its request is on
    // its way before this returns). A release made by a waiter resumed that way (one cancelled
    // while it was parked gives its permit back at once) wakes the next one from the event loop,
    // so a run of such waiters never nests.
    bool handed = false;
    if (handingOver_) {
        handed = waiters_.wakeOne();
    } else {
        handingOver_ = true;
        handed = waiters_.wakeOneNow();
        handingOver_ = false;
    }
    if (handed)
        return;
    std::function<void()> go;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            inFlight_ = std::max(inFlight_ - 1, 0);
            return;
        }
        go = std::move(pending_.front().go);
        pending_.pop_front();
    }
    go();
}

CorvelSharePreviewGate& CorvelSharePreviewGate::previewFetchGate()
{
    static CorvelSharePreviewGate* gate = new CorvelSharePreviewGate(4);
    return *gate;
}

CorvelSharePreviewGate& CorvelSharePreviewGate::previewRepairGate()
{
    static CorvelSharePreviewGate* gate = new CorvelSharePreviewGate(2);
    return *gate;
}

// ---------------------------------------------------------------------------------------------
// Memo

CorvelPreviewUnavailableMemo& CorvelPreviewUnavailableMemo::shared()
{
    static CorvelPreviewUnavailableMemo* memo = new CorvelPreviewUnavailableMemo;
    return *memo;
}

std::optional<CorvelPreviewUnavailableMemo::Clock::time_point> CorvelPreviewUnavailableMemo::entry(const std::string& key) const
{
    auto it = entries_.find(key);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

void CorvelPreviewUnavailableMemo::record(const std::string& key, Clock::time_point when) { entries_[key] = when; }
void CorvelPreviewUnavailableMemo::remove(const std::string& key) { entries_.erase(key); }
void CorvelPreviewUnavailableMemo::clear() { entries_.clear(); }

// ---------------------------------------------------------------------------------------------
// Fetch

namespace {

constexpr std::chrono::seconds kUnavailableMemoLifetime{1800};

class PermitGuard {
public:
    explicit PermitGuard(CorvelSharePreviewGate& gate) : gate_(&gate) {}
    ~PermitGuard() { gate_->releasePermit(); }
    PermitGuard(const PermitGuard&) = delete;
    PermitGuard& operator=(const PermitGuard&) = delete;

private:
    CorvelSharePreviewGate* gate_;
};

bool isUnavailableStatus(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CorvelShareError& e) {
        const int s = e.status();
        return e.errorCase() == CorvelShareError::Case::badResponse && (s == 404 || s == 415 || s == 422);
    } catch (...) {
        return false;
    }
}

bool isBadResponse404(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CorvelShareError& e) {
        return e.errorCase() == CorvelShareError::Case::badResponse && e.status() == 404;
    } catch (...) {
        return false;
    }
}

CorvelHeaders jpegHeaders()
{
    return {{"Accept", "image/jpeg"}};
}

CorvelHeaders repairHeaders(const QByteArray& token)
{
    return {{"Content-Type", "application/json"}, {"X-CSRF-Token", token}};
}

bool looksLikeJpeg(const QByteArray& body)
{
    return body.size() >= 4 && static_cast<unsigned char>(body[0]) == 0xFF && static_cast<unsigned char>(body[1]) == 0xD8
        && static_cast<unsigned char>(body[2]) == 0xFF;
}

} // namespace

std::string previewMemoKey(const CorvelShareItem& item)
{
    return item.id + "|" + std::to_string(item.previewRevision.value_or(0)) + "-" + std::to_string(item.size.value_or(0));
}

QString previewPath(const std::string& itemId, bool thumbnail)
{
    QString path = QStringLiteral("/api/items/") + CorvelShareClient::pathSegment(itemId) + QStringLiteral("/preview");
    if (thumbnail)
        path += QStringLiteral("?size=thumb");
    return path;
}

namespace {
// Starts each hop of a preview download on the lane once it holds a permit of the fetch gate, and
// gives the permit back as soon as the hop's answer is in, on the lane's thread: a finished download
// starts the next waiting one there and then, without a turn of the GUI thread in between.
void startWithFetchPermit(std::shared_ptr<CorvelLaneExchange> hop)
{
    CorvelSharePreviewGate& gate = CorvelSharePreviewGate::previewFetchGate();
    CorvelTransferLane& lane = CorvelTransferLane::shared();
    auto ticket = std::make_shared<std::atomic<std::uint64_t>>(0);
    hop->withdraw = [&gate, ticket] {
        const std::uint64_t waiting = ticket->load();
        return waiting != 0 && gate.withdrawWaiter(waiting);
    };
    ticket->store(gate.acquirePermitThen([&gate, &lane, hop] {
        hop->onEnd = [&gate] { gate.releasePermit(); };
        lane.start(hop);
    }));
}
} // namespace

QCoro::Task<QByteArray> fetchPreviewData(CorvelShareClient client, CorvelShareItem item, bool thumbnail,
                                         platform::CancellationToken cancel)
{
    if (cancel.isCancelled())
        throwCancelled();
    const QUrl url = client.resolve(previewPath(item.id, thumbnail));
    CorvelHeaders headers = jpegHeaders();
    std::function<void(std::shared_ptr<CorvelLaneExchange>)> gated = startWithFetchPermit;
    QCoro::Task<CorvelHttpResponse> call
        = client.requestOnLane(url, std::move(headers), 2, CorvelTransferLane::shared(), std::move(gated), cancel);
    CorvelHttpResponse response = co_await std::move(call);
    if (!looksLikeJpeg(response.body))
        throw CorvelShareError::invalidResponse("presentation preview is not JPEG data");
    co_return response.body;
}

QCoro::Task<void> requestPreviewRepair(CorvelShareClient client, CorvelShareItem item, platform::CancellationToken cancel)
{
    const QByteArray token = client.requireCsrfToken();
    const QUrl url = client.resolve(QStringLiteral("/api/items/") + CorvelShareClient::pathSegment(item.id)
                                    + QStringLiteral("/preview/repair"));
    co_await client.request(url, "POST", QByteArray("{}"), repairHeaders(token), 4, cancel);
}

QCoro::Task<QByteArray> fetchPreview(CorvelShareClient client, CorvelShareItem item, bool thumbnail,
                                     platform::CancellationToken cancel)
{
    CorvelPreviewUnavailableMemo& memo = CorvelPreviewUnavailableMemo::shared();
    const std::string key = previewMemoKey(item);
    if (auto found = memo.entry(key)) {
        if (CorvelPreviewUnavailableMemo::Clock::now() - *found < kUnavailableMemoLifetime)
            throw CorvelShareError::badResponse(422, "preview unavailable for this item");
        memo.remove(key);
    }

    std::exception_ptr failure;
    try {
        co_return co_await fetchPreviewData(client, item, thumbnail, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isBadResponse404(failure))
        std::rethrow_exception(failure);

    // The repair road: ask for the preview to be made again (two repairs at a time), then once more.
    try {
        CorvelSharePreviewGate& repairGate = CorvelSharePreviewGate::previewRepairGate();
        co_await repairGate.acquirePermit(cancel);
        {
            PermitGuard permit(repairGate);
            co_await requestPreviewRepair(client, item, cancel);
        }
        co_return co_await fetchPreviewData(client, item, thumbnail, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (isUnavailableStatus(failure))
        memo.record(key, CorvelPreviewUnavailableMemo::Clock::now());
    std::rethrow_exception(failure);
}

} // namespace quillfern
