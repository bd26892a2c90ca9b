// Uses the process's transfer lane once its application object has gone, as work that outlives it
// would (the lane stops inside the application object's destructor):
//   share_lane_stop_helper cancels <web origin> <CA file>
//     While the application runs, GET /lane/before-stop goes out. After it has gone, GET
//     /lane/after-stop is started through CorvelTransferLane::shared(), and an exchange held back
//     before its start is awaited and aborted on this thread. Prints one line for each.
//   share_lane_stop_helper other-thread <web origin>
//     After the application has gone, an exchange held back before its start and awaited on this
//     thread is aborted from another one, and another exchange awaited here (GET /lane/other-thread)
//     is started from another one. Prints how each ended and whether its work was resumed at once;
//     then turns this thread's posted events under a new application object and prints where each
//     was resumed.
#include "quillfern/share/transfer_lane.h"

#include "helper_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QThread>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace quillfern;

namespace {

std::shared_ptr<CorvelLaneExchange> getExchange(const QUrl& url)
{
    auto exchange = std::make_shared<CorvelLaneExchange>();
    exchange->request = QNetworkRequest(url);
    exchange->request.setTransferTimeout(60000);
    exchange->maxBodyBytes = 1024 * 1024;
    return exchange;
}

// An exchange that waits somewhere before its start (as one waiting for a permit does).
std::shared_ptr<CorvelLaneExchange> heldBackExchange(const QUrl& url)
{
    auto exchange = getExchange(url);
    exchange->withdraw = [] { return true; };
    return exchange;
}

// Awaits the exchange's end and notes the thread it was resumed on.
QCoro::Task<void> awaitEnd(std::shared_ptr<CorvelLaneExchange> exchange, std::optional<std::thread::id>* resumedOn)
{
    CorvelTransferLane::Ended ended(std::move(exchange));
    co_await ended;
    *resumedOn = std::this_thread::get_id();
}

// Waits (a long while: this only catches a hang) for `done`.
template <typename Done>
bool waitFor(Done done, bool withEvents)
{
    for (QDeadlineTimer deadline(120000); !done() && !deadline.hasExpired();) {
        if (withEvents)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        else
            QThread::msleep(10);
    }
    return done();
}

const char* yesNo(bool b) { return b ? "yes" : "no"; }

int cancels(int argc, char** argv, const QUrl& origin, const QString& caFile)
{
    {
        QCoreApplication app(argc, argv);
        test::trustStandinCertificate(caFile);
        auto before = getExchange(origin.resolved(QUrl(QStringLiteral("/lane/before-stop"))));
        std::optional<std::thread::id> resumed;
        QCoro::Task<void> waiting = awaitEnd(before, &resumed);
        CorvelTransferLane::shared().start(before);
        if (!waitFor([&] { return resumed.has_value(); }, true)) {
            std::printf("before: no end\n");
            return 1;
        }
        std::printf("before: answered %s\n", yesNo(before->status.has_value()));
        std::fflush(stdout);
    }

    // The application object has gone, and with it the lane's thread.
    CorvelTransferLane& lane = CorvelTransferLane::shared();
    auto after = getExchange(origin.resolved(QUrl(QStringLiteral("/lane/after-stop"))));
    lane.start(after);
    const bool atOnce = after->endedNow();
    // Only to report what happens where the lane is not stopped: the request goes out and ends.
    waitFor([&] { return after->endedNow(); }, false);
    std::printf("after: ended at once %s, cancelled %s, lane stopped %s, answered %s\n", yesNo(atOnce),
                yesNo(after->error == QNetworkReply::OperationCanceledError), yesNo(after->laneStopped),
                yesNo(after->status.has_value()));

    auto held = heldBackExchange(origin.resolved(QUrl(QStringLiteral("/lane/held-back"))));
    std::optional<std::thread::id> resumed;
    QCoro::Task<void> waiting = awaitEnd(held, &resumed);
    lane.abort(held);
    std::printf("held back: resumed here at once %s\n", yesNo(resumed == std::this_thread::get_id()));
    std::fflush(stdout);
    return 0;
}

int otherThread(int argc, char** argv, const QUrl& origin)
{
    {
        QCoreApplication app(argc, argv);
        CorvelTransferLane::shared();
    }
    CorvelTransferLane& lane = CorvelTransferLane::shared();
    struct Case {
        const char* name;
        std::shared_ptr<CorvelLaneExchange> exchange;
        std::function<void()> fromAnotherThread;
        std::optional<std::thread::id> resumed;
        std::optional<QCoro::Task<void>> waiting;
    };
    Case cases[2];
    cases[0].name = "aborted";
    cases[0].exchange = heldBackExchange(origin.resolved(QUrl(QStringLiteral("/lane/held-back"))));
    cases[0].fromAnotherThread = [&lane, exchange = cases[0].exchange] { lane.abort(exchange); };
    cases[1].name = "started";
    cases[1].exchange = getExchange(origin.resolved(QUrl(QStringLiteral("/lane/other-thread"))));
    cases[1].fromAnotherThread = [&lane, exchange = cases[1].exchange] { lane.start(exchange); };
    for (Case& c : cases) {
        c.waiting.emplace(awaitEnd(c.exchange, &c.resumed));
        std::thread other(c.fromAnotherThread);
        other.join();
        std::printf("%s: ended %s, cancelled %s, lane stopped %s, resumed at once %s\n", c.name, yesNo(c.exchange->endedNow()),
                    yesNo(c.exchange->error == QNetworkReply::OperationCanceledError), yesNo(c.exchange->laneStopped),
                    yesNo(c.resumed.has_value()));
    }
    // Only this thread runs the work, when it turns its events again (here under an application
    // object of its own, as a process that goes on would).
    QCoreApplication again(argc, argv);
    QCoreApplication::sendPostedEvents();
    for (const Case& c : cases) {
        if (!c.resumed)
            std::printf("%s: not resumed\n", c.name);
        else
            std::printf("%s: resumed on %s\n", c.name, *c.resumed == std::this_thread::get_id() ? "the awaiting thread" : "another thread");
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "cancels" && argc == 4)
        return cancels(argc, argv, QUrl(QString::fromLocal8Bit(argv[2])), QString::fromLocal8Bit(argv[3]));
    if (mode == "other-thread" && argc == 3)
        return otherThread(argc, argv, QUrl(QString::fromLocal8Bit(argv[2])));
    std::fprintf(stderr, "usage: share_lane_stop_helper cancels <web origin> <CA file> | other-thread <web origin>\n");
    return 2;
}
