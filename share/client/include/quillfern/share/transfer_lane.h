#pragma once
// CorvelTransferLane: HTTP exchanges made on a thread of their own, over HTTP/1.1 connections it keeps
// open there. Many small downloads one after another (a screen of thumbnails) then never wait for
// another thread between one answer and the next request: the lane reads an answer and, when its
// end starts the next exchange, writes that request in the same turn. A request body follows its
// head in the same turn (on a new connection, once its TLS handshake is done), handed to the socket
// a piece at a time as the socket drains.
//
// An exchange is one hop: the request as it is built (method, body, cookies included: the lane has
// no jar), its answer's status, headers, cookies and body, or the network error it ended with. What
// the answer means (redirects, cookies to keep, statuses) is the caller's business.
#include <QByteArray>
#include <QList>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QObject;
class QThread;

namespace quillfern {

class CorvelLaneConnection;

struct CorvelLaneExchange {
    // --- asked for (set before the exchange is started, not changed after) ---
    QNetworkRequest request;
    QByteArray method = "GET";
    // Sent with its length; a POST, PUT or PATCH without one announces an empty body. Let go of on
    // the lane's thread once the exchange has run on a connection, before it ends.
    std::optional<QByteArray> requestBody;
    // Delivered at most once: a kept-alive connection that closes before answering ends it with
    // that error rather than sending it again on a new connection.
    bool singleDelivery = false;
    // A longer body (announced or counted) ends the exchange as `oversized`, the rest unread.
    qint64 maxBodyBytes = 0;
    // Asked on the lane's thread just before the request goes out: false ends the exchange unsent,
    // as `stale` (what the request carries no longer holds, e.g. the session changed while it waited).
    std::function<bool()> mayGo;
    // For an exchange held back before its start: takes it out of wherever it waits, true when it
    // was still waiting (abort then ends it at once). From any thread.
    std::function<bool()> withdraw;
    // Runs on the lane's thread as the exchange ends, before the awaiting coroutine is resumed.
    // May be set by whoever starts the exchange, before it starts it.
    std::function<void()> onEnd;

    // --- the outcome (written on the lane's thread before the exchange ends) ---
    std::optional<int> status; // absent: no HTTP answer
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool oversized = false;
    bool stale = false;
    // Cancelled by the lane's stop (the application ends): the work awaiting it unwinds, never tries again.
    bool laneStopped = false;
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QList<QNetworkCookie> cookies; // the answer's Set-Cookie fields
    QByteArray body;

    // --- between threads ---
    std::atomic<bool> aborted{false};
    std::mutex mutex;
    bool ended = false;
    std::coroutine_handle<> awaiting;
    QThread* awaitingThread = nullptr; // where `awaiting` awaits
    // Lane's thread only: the connection it runs on, and whether it was sent again after a kept-alive
    // connection closed before answering (never when `singleDelivery`).
    CorvelLaneConnection* connection = nullptr;
    bool resent = false;

    bool endedNow()
    {
        std::lock_guard lock(mutex);
        return ended;
    }
};

class CorvelTransferLane {
public:
    // The process's lane (made on first use; its thread stops when the application object goes).
    // Once stopped, a lane stays, and every exchange started on it ends at once as cancelled. The
    // stopped lane stays the process's lane: asked for after the application object has gone (or
    // before there is one), this returns a stopped lane, which starts no thread and sends nothing.
    static CorvelTransferLane& shared();

    // Starts the exchange; from any thread (on the lane's thread it sends the request before it
    // returns; on a stopped lane it ends, cancelled, before it returns). An exchange is started once.
    void start(std::shared_ptr<CorvelLaneExchange> exchange);
    // Ends the exchange early, from any thread: it ends with OperationCanceledError (unsent, or cut);
    // one still held back (see `withdraw`) ends before this returns.
    void abort(const std::shared_ptr<CorvelLaneExchange>& exchange);
    // Whether the caller runs on the lane's thread.
    bool isLaneThread() const;

    // Awaited on a thread with an event loop (the GUI thread): resumes there once the exchange has
    // ended. Await it as a named object.
    //
    // The lane stops inside the application object's destructor, after its event loop has ended, so
    // the work awaiting an exchange that the stop ends is resumed inside that destructor, on the
    // GUI thread. After the stop, an exchange ends inside the start() or abort() that ends it, and
    // the work awaiting it is resumed there and then when that call comes from the thread that awaits.
    // Called from another thread, it still ends the exchange as cancelled and logs a warning, but never
    // runs the work there: the wake waits for the awaiting thread's next turn of events (after the
    // application object has gone, none may come, and the work stays suspended until the process ends).
    class Ended {
    public:
        explicit Ended(std::shared_ptr<CorvelLaneExchange> exchange) : exchange_(std::move(exchange)) {}
        bool await_ready() const { return exchange_->endedNow(); }
        bool await_suspend(std::coroutine_handle<> awaiting);
        void await_resume() const {}

    private:
        std::shared_ptr<CorvelLaneExchange> exchange_;
    };

    CorvelTransferLane(const CorvelTransferLane&) = delete;
    CorvelTransferLane& operator=(const CorvelTransferLane&) = delete;

private:
    friend class CorvelLaneConnection;
    friend class CorvelTransferLaneTestAccess;
    struct Stopped {};
    CorvelTransferLane();
    explicit CorvelTransferLane(Stopped); // stopped from the start: no thread
    void send(const std::shared_ptr<CorvelLaneExchange>& exchange); // lane's thread
    void end(const std::shared_ptr<CorvelLaneExchange>& exchange);  // lane's thread
    void connectionIdle(CorvelLaneConnection* connection);          // lane's thread
    void noteHeldRequestBytes(qint64 bytes);                        // lane's thread
    void forgetConnection(CorvelLaneConnection* connection);        // lane's thread
    void cancelUnsent(const std::shared_ptr<CorvelLaneExchange>& exchange);
    void stop();

    QThread* thread_ = nullptr;
    QObject* context_ = nullptr; // lives on the lane's thread: target of queued calls, parent of connections
    QObject* waker_ = nullptr;   // lives on the GUI thread: the awaiting work is resumed through its queued calls
    // Set (under the mutex) as the stop begins: nothing is queued to the lane's thread after that.
    std::mutex stopMutex_;
    std::atomic<bool> stopped_{false};
    // Set once the lane's thread has ended: an exchange that ends then wakes its work at once.
    std::atomic<bool> threadEnded_{false};
    // Open connections waiting for a request, by scheme, host and port (lane's thread).
    std::map<QString, std::vector<CorvelLaneConnection*>> idle_;
    // The most bytes of a request that waited at one time in a connection's own buffers, handed to
    // its socket and not yet taken by the network (written on the lane's thread).
    std::atomic<qint64> mostHeldRequestBytes_{0};
};

} // namespace quillfern
