// Previews: the concurrency gates, the repair road and the memo of unavailable previews.
#include "download_fixture.h"

#include "quillfern/share/transfer/preview.h"

#include <QTimer>

#include <mutex>
#include <thread>

namespace quillfern::test {
namespace {

struct Outcome {
    QByteArray data;
    std::exception_ptr error;
};

// Takes its arguments by value: the coroutine outlives the call that starts it, and references
// could dangle while it is suspended.
QCoro::Task<Outcome> fetchOne(CorvelShareClient client, CorvelShareItem item, platform::CancellationToken cancel = {})
{
    Outcome out;
    try {
        out.data = co_await fetchPreview(client, item, true, cancel);
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

// Starts every fetch at once, then waits for all of them.
QCoro::Task<std::vector<Outcome>> fetchAll(CorvelShareClient client, std::vector<CorvelShareItem> items)
{
    // A QCoro task starts running when it is created, so each push_back already sends its fetch as
    // far as its first suspension.
    std::vector<QCoro::Task<Outcome>> running;
    for (const auto& it : items)
        running.push_back(fetchOne(client, it));
    std::vector<Outcome> outcomes;
    // Awaiting in list order keeps each outcome at the index of its item, whichever fetch ends
    // first.
    for (auto& task : running)
        outcomes.push_back(co_await std::move(task));
    co_return outcomes;
}

// Adds id once the permit is held, or -id if the wait throws. It never releases, so the test must
// do that by hand. The gate and the vector are the test's own locals and must outlive the task.
QCoro::Task<void> acquireAndMark(CorvelSharePreviewGate* gate, int id, std::vector<int>* order, platform::CancellationToken cancel)
{
    try {
        co_await gate->acquirePermit(cancel);
        order->push_back(id);
    } catch (...) {
        order->push_back(-id);
    }
}

// Like a preview download: a permit that arrives after the call was cancelled is given back at once.
QCoro::Task<void> acquireOrGiveBack(CorvelSharePreviewGate* gate, int id, std::vector<int>* order,
                                    platform::CancellationToken cancel)
{
    co_await gate->acquirePermit(cancel);
    // The wait can end with a permit although the token is already cancelled, so the token is
    // checked again after the await. Keeping the permit here would leave the next waiter stuck.
    if (cancel.isCancelled()) {
        // Noted before the release, so that whatever the release sets going is listed after it.
        order->push_back(-id);
        gate->releasePermit();
        co_return;
    }
    order->push_back(id);
}

// Rethrows the stored error to learn its type and text; a null pointer gives "(none)".
std::string errorText(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const CorvelShareError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        // The prefix shows that the error was not a CorvelShareError, as with the lost connection
        // of a cut preview.
        return std::string("other: ") + e.what();
    }
    return "(none)";
}

class PreviewTest : public DownloadTest {
protected:
    void SetUp() override
    {
        DownloadTest::SetUp();
        // An entry left by an earlier test would make a fetch of the same item fail without any
        // request.
        CorvelPreviewUnavailableMemo::shared().clear();
    }

    void setPreviews(const QJsonObject& previews) { standin().setState(QJsonObject{{"previews", previews}}); }
    QJsonObject stats() { return standin().state().value("preview_stats").toObject(); }
    // Counts every GET for the item, so a fetch that was tried again shows as 2.
    int previewRequests(const QString& id) { return standin().requests("GET", "/api/items/" + id + "/preview").size(); }
    int repairRequests(const QString& id) { return standin().requests("POST", "/api/items/" + id + "/preview/repair").size(); }
};

TEST(PreviewGate, PermitsPassInArrivalOrderAndCancelledWaitersTakeNone)
{
    CorvelSharePreviewGate gate(2);
    std::vector<int> order;
    platform::CancellationSource second;
    // With two permits, the first two calls pass at once and the other three queue up in the order
    // they were made.
    auto a = acquireAndMark(&gate, 1, &order, {});
    auto b = acquireAndMark(&gate, 2, &order, {});
    auto c = acquireAndMark(&gate, 3, &order, second.token());
    auto d = acquireAndMark(&gate, 4, &order, {});
    auto e = acquireAndMark(&gate, 5, &order, {});
    EXPECT_EQ(gate.inFlight(), 2);
    EXPECT_EQ(gate.waiterCount(), 3u);

    second.cancel();
    // The cancelled waiter leaves the queue from the event loop, so the task has to be waited for
    // before its -3 can be expected.
    platform::waitForTask(std::move(c));
    EXPECT_EQ(order, (std::vector<int>{1, 2, -3}));
    EXPECT_EQ(gate.inFlight(), 2);
    EXPECT_EQ(gate.waiterCount(), 2u);

    // The count stays at 2 because the permit is handed over. If it fell to 1 first, a newcomer
    // could slip in ahead of the queue.
    gate.releasePermit();
    platform::waitForTask(std::move(d));
    EXPECT_EQ(gate.inFlight(), 2) << "the permit passed straight to the next waiter";
    gate.releasePermit();
    platform::waitForTask(std::move(e));
    EXPECT_EQ(order, (std::vector<int>{1, 2, -3, 4, 5}));

    gate.releasePermit();
    gate.releasePermit();
    EXPECT_EQ(gate.inFlight(), 0);
    // One release more than was acquired: the count stops at 0. At -1 the gate would later let
    // three callers in.
    gate.releasePermit();
    EXPECT_EQ(gate.inFlight(), 0);

    // A call cancelled before it asks never waits and holds nothing.
    platform::CancellationSource early;
    early.cancel();
    EXPECT_ANY_THROW(platform::waitForTask(gate.acquirePermit(early.token())));
    EXPECT_EQ(gate.inFlight(), 0);
    platform::waitForTask(std::move(a));
    platform::waitForTask(std::move(b));
}

TEST(PreviewGate, AReleasedPermitReachesTheNextWaiterBeforeTheReleaseReturns)
{
    CorvelSharePreviewGate gate(1);
    std::vector<int> order;
    platform::CancellationSource second;
    auto a = acquireOrGiveBack(&gate, 1, &order, {});
    auto b = acquireOrGiveBack(&gate, 2, &order, second.token());
    auto c = acquireOrGiveBack(&gate, 3, &order, {});
    auto d = acquireOrGiveBack(&gate, 4, &order, {});
    ASSERT_EQ(order, (std::vector<int>{1}));

    // The second waiter's cancellation reaches the queue only from the event loop: the permit goes
    // to it, it gives it back at once, and the third waiter gets it from the event loop (a run of
    // such waiters never nests inside one release).
    second.cancel();
    gate.releasePermit();
    // Only -2 has been added: the third waiter has been given the permit but has not resumed yet,
    // so the gate already counts it as in flight.
    EXPECT_EQ(order, (std::vector<int>{1, -2}));
    EXPECT_EQ(gate.inFlight(), 1) << "the permit is on its way to the third waiter";
    platform::waitForTask(std::move(c));
    EXPECT_EQ(order, (std::vector<int>{1, -2, 3}));

    // A plain release: the waiter holds the permit and has gone on before releasePermit returns.
    gate.releasePermit();
    // No event loop has run since the release, so the 4 can only have been added inside
    // releasePermit.
    EXPECT_EQ(order, (std::vector<int>{1, -2, 3, 4}));
    EXPECT_EQ(gate.inFlight(), 1);
    EXPECT_EQ(gate.waiterCount(), 0u);
    gate.releasePermit();
    EXPECT_EQ(gate.inFlight(), 0);
    platform::waitForTask(std::move(a));
    platform::waitForTask(std::move(b));
    platform::waitForTask(std::move(d));
}

TEST(PreviewGate, WorkWaitingForAPermitStartsInTheReleaseThatFreesOne)
{
    CorvelSharePreviewGate gate(1);
    std::mutex mutex;
    std::vector<std::string> started;
    std::thread::id lastThread;
    auto work = [&](std::string name) {
        // The name is copied into the closure because the parameter is gone once work returns; the
        // other captures are the test's locals. The lock is there because a release may run this
        // on another thread.
        return [&, name] {
            std::lock_guard lock(mutex);
            started.push_back(name);
            lastThread = std::this_thread::get_id();
        };
    };
    // A result of 0 means that the work has already started and there is nothing to withdraw. Any
    // other value names the waiter for withdrawWaiter.
    EXPECT_EQ(gate.acquirePermitThen(work("a")), 0u) << "a free permit: started at once";
    const std::uint64_t b = gate.acquirePermitThen(work("b"));
    const std::uint64_t c = gate.acquirePermitThen(work("c"));
    gate.acquirePermitThen(work("d"));
    EXPECT_NE(b, 0u);
    EXPECT_EQ(gate.waiterCount(), 3u);
    EXPECT_TRUE(gate.withdrawWaiter(c));
    // A waiter can be withdrawn once; the second call finds nothing and changes nothing.
    EXPECT_FALSE(gate.withdrawWaiter(c));
    EXPECT_EQ(gate.waiterCount(), 2u);

    // A release on another thread starts the longest waiting work there, before it returns.
    std::thread::id releasing;
    // The join makes the other thread's writes visible before the checks below read them.
    std::thread([&] {
        releasing = std::this_thread::get_id();
        gate.releasePermit();
    }).join();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lastThread, releasing);
    EXPECT_EQ(gate.inFlight(), 1) << "the permit passed straight to b";
    EXPECT_FALSE(gate.withdrawWaiter(b)) << "b runs: it holds its permit";
    // The first release passes b's permit to d, since c was withdrawn; the second gives back d's
    // permit and leaves the gate empty.
    gate.releasePermit();
    gate.releasePermit();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(gate.inFlight(), 0);

    // A coroutine parked on the gate is woken on the GUI thread by a release made elsewhere.
    gate.acquirePermitThen(work("e"));
    std::vector<int> order;
    auto parked = acquireAndMark(&gate, 1, &order, {});
    std::thread([&] { gate.releasePermit(); }).join();
    platform::waitForTask(std::move(parked));
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(gate.inFlight(), 1);
    gate.releasePermit();
    EXPECT_EQ(gate.inFlight(), 0);
}

TEST_F(PreviewTest, TenPreviewsAtOnceRunFourAtATime)
{
    CorvelShareClient client = connectedClient();
    // Each answer is held back so that the requests overlap; with instant answers the peak of 4
    // might never be reached.
    standin().setState(QJsonObject{{"preview_delay", 0.25}});
    std::vector<CorvelShareItem> items;
    for (int i = 0; i < 10; ++i)
        items.push_back(item("it-p" + std::to_string(i)));
    const auto outcomes = run(fetchAll(client, items));
    for (const auto& o : outcomes) {
        EXPECT_FALSE(o.error) << errorText(o.error);
        EXPECT_TRUE(o.data.startsWith("\xff\xd8\xff"));
    }
    const QJsonObject s = stats();
    EXPECT_EQ(s.value("fetches").toInt(), 10);
    EXPECT_EQ(s.value("max_fetches").toInt(), 4);
    EXPECT_EQ(CorvelSharePreviewGate::previewFetchGate().inFlight(), 0);
    const QJsonArray requests = standin().requests("GET", "/api/items/it-p0/preview");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(headersOf(requests[0]).value("accept").toString(), "image/jpeg");
    EXPECT_EQ(requests[0].toObject().value("query").toString(), "size=thumb");
}

TEST_F(PreviewTest, CutPreviewIsFetchedAgainAndNeverReturnedAsAnImage)
{
    CorvelShareClient client = connectedClient();
    // The result is compared with the whole body, since a cut one may still begin like a JPEG.
    const QByteArray whole = QByteArray::fromHex("ffd8ffe000104a46494600010100000100010000ffd9");
    standin().addFault({{"path", "/api/items/it-cut/preview"}, {"cut", true}});
    Outcome once = run(fetchOne(client, item("it-cut")));
    EXPECT_FALSE(once.error) << errorText(once.error);
    EXPECT_EQ(once.data, whole);
    // One cut answer and one whole one. The second item is cut every time and also stops at 2
    // requests, so there is a single retry.
    EXPECT_EQ(previewRequests("it-cut"), 2);

    standin().addFault({{"path", "/api/items/it-cut2/preview"}, {"cut", true}, {"times", -1}});
    Outcome always = run(fetchOne(client, item("it-cut2")));
    EXPECT_TRUE(always.data.isEmpty());
    EXPECT_EQ(errorText(always.error), "other: The network connection was lost.");
    EXPECT_EQ(previewRequests("it-cut2"), 2);
    EXPECT_EQ(CorvelSharePreviewGate::previewFetchGate().inFlight(), 0);
}

TEST_F(PreviewTest, MissingPreviewsAreRepairedTwoAtATime)
{
    CorvelShareClient client = connectedClient();
    QJsonObject previews;
    std::vector<CorvelShareItem> items;
    for (int i = 0; i < 6; ++i) {
        // The server answers 404 until the item has been repaired, then delivers the preview.
        previews["it-m" + QString::number(i)] = QJsonObject{{"status", 404}, {"until_repair", true}};
        items.push_back(item("it-m" + std::to_string(i)));
    }
    setPreviews(previews);
    standin().setState(QJsonObject{{"preview_delay", 0.2}});
    for (const auto& o : run(fetchAll(client, items)))
        EXPECT_FALSE(o.error) << errorText(o.error);
    EXPECT_EQ(stats().value("repairs").toInt(), 6);
    EXPECT_EQ(stats().value("max_repairs").toInt(), 2);
    // One request that found nothing and one after the repair. As the repair worked, the memo
    // stays empty.
    EXPECT_EQ(previewRequests("it-m0"), 2);
    EXPECT_EQ(CorvelPreviewUnavailableMemo::shared().size(), 0u);
    EXPECT_EQ(CorvelSharePreviewGate::previewRepairGate().inFlight(), 0);
}

TEST_F(PreviewTest, UnavailablePreviewsAreRememberedForThirtyMinutes)
{
    CorvelShareClient client = connectedClient();
    setPreviews(QJsonObject{{"it-gone", QJsonObject{{"status", 404}}},
                            {"it-422", QJsonObject{{"status", 422}}},
                            {"it-short", QJsonObject{{"body_b64", "/9j/"}}}});
    CorvelShareItem gone = item("it-gone");
    gone.previewRevision = 3;
    gone.size = 1200;
    EXPECT_EQ(errorText(run(fetchOne(client, gone)).error), "Corvel Share returned HTTP 404: Preview not available.");
    // Fetch, repair, fetch again: only after the second 404 is the item remembered.
    EXPECT_EQ(previewRequests("it-gone"), 2);
    EXPECT_EQ(repairRequests("it-gone"), 1);
    auto& memo = CorvelPreviewUnavailableMemo::shared();
    // The key joins the id, the preview revision and the size: here 3 and 1200.
    ASSERT_TRUE(memo.entry("it-gone|3-1200"));

    // Within 30 minutes: refused at once, without a request.
    EXPECT_EQ(errorText(run(fetchOne(client, gone)).error), "Corvel Share returned HTTP 422: preview unavailable for this item");
    EXPECT_EQ(previewRequests("it-gone"), 2);

    // A new revision is a new key and is fetched.
    CorvelShareItem revised = gone;
    revised.previewRevision = 4;
    // Only the request count matters here: the two earlier requests plus a fetch and a second try
    // make 4.
    run(fetchOne(client, revised));
    EXPECT_EQ(previewRequests("it-gone"), 4);

    // After 30 minutes the old key is tried again.
    memo.record("it-gone|3-1200", CorvelPreviewUnavailableMemo::Clock::now() - std::chrono::minutes(30));
    run(fetchOne(client, gone));
    EXPECT_EQ(previewRequests("it-gone"), 6);

    // 422 on the first fetch: neither repaired nor remembered. A 3-byte JPEG start is not JPEG data.
    EXPECT_EQ(errorText(run(fetchOne(client, item("it-422"))).error), "Corvel Share returned HTTP 422: Preview not available.");
    EXPECT_EQ(repairRequests("it-422"), 0);
    EXPECT_FALSE(memo.entry("it-422|0-0"));
    EXPECT_EQ(errorText(run(fetchOne(client, item("it-short"))).error),
              "Corvel Share response is invalid: presentation preview is not JPEG data");
    EXPECT_FALSE(memo.entry("it-short|0-0"));
    EXPECT_EQ(CorvelSharePreviewGate::previewFetchGate().inFlight(), 0);
}

TEST_F(PreviewTest, CancelledFetchReleasesItsPermit)
{
    CorvelShareClient client = connectedClient();
    platform::CancellationSource source;
    source.cancel();
    EXPECT_ANY_THROW(platform::waitForTask(fetchPreview(client, item("it-1"), true, source.token())));
    EXPECT_EQ(CorvelSharePreviewGate::previewFetchGate().inFlight(), 0);
    // With the token cancelled beforehand, no request reaches the server.
    EXPECT_EQ(previewRequests("it-1"), 0);

    // Cancelled while its download runs (the stand-in holds every preview for a while): the
    // permit goes back.
    standin().setState(QJsonObject{{"preview_delay", 1.0}});
    platform::CancellationSource during;
    // Fires at 200 ms, well inside the 1 s for which the answer is held, so the cancellation meets
    // a running download.
    QTimer::singleShot(200, [&during] { during.cancel(); });
    const Outcome cancelled = run(fetchOne(client, item("it-2"), during.token()));
    EXPECT_TRUE(isCancellation(cancelled.error)) << errorText(cancelled.error);
    EXPECT_EQ(CorvelSharePreviewGate::previewFetchGate().inFlight(), 0);
}

} // namespace
} // namespace quillfern::test
