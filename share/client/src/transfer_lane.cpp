// The transfer lane: its thread, and the HTTP/1.1 connections it keeps open there. An answer is read
// and the next request written by that one thread, in the same turn of its event loop.
#include "quillfern/share/transfer_lane.h"

#include "quillfern/share/http_answer_reader.h"
#include "quillfern/share/http_wire.h"

#include <QCoreApplication>
#include <QSignalBlocker>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <map>
#include <vector>

namespace quillfern {

namespace {

CorvelTransferLane* sharedLane = nullptr;

// Kept-alive connections waiting for their next request, per host, and how long one waits.
constexpr std::size_t kMaxIdlePerHost = 6;
constexpr int kIdleLifetimeMs = 120 * 1000;
// Most bytes a connection takes from the network before the reader has seen them: without a bound,
// one turn of the lane's loop can take in as much as a fast server sends, far past the body limit.
constexpr qint64 kReadBufferBytes = 1024 * 1024;
// A request body goes to the socket a piece of this size at a time.
constexpr qsizetype kBodyPieceBytes = 64 * 1024;

QString hostKey(const QUrl& url)
{
    return url.scheme().toLower() + u'|' + url.host().toLower() + u'|' + QString::number(url.port(isHttpsUrl(url) ? 443 : 80));
}

// The request's head as it goes on the wire; its body, if any, follows.
QByteArray requestHead(const CorvelLaneExchange& exchange)
{
    const QNetworkRequest& request = exchange.request;
    const QUrl& url = request.url();
    QByteArray bytes = httpRequestStart(exchange.method, url);
    for (const QByteArray& name : request.rawHeaderList()) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            bytes += name + ": " + request.rawHeader(name) + "\r\n";
    }
    // The length is the body's own; a method that carries a body says so even when it is empty.
    const bool announcesBody = exchange.method == "POST" || exchange.method == "PUT" || exchange.method == "PATCH";
    if (exchange.requestBody || announcesBody)
        bytes += "Content-Length: " + QByteArray::number(exchange.requestBody ? exchange.requestBody->size() : 0) + "\r\n";
    // The body is taken as it comes: nothing is decompressed here.
    bytes += "Accept-Encoding: identity\r\n\r\n";
    return bytes;
}

} // namespace

// One connection of the lane, on its thread: one exchange at a time, kept open between them
// while the server allows.
class CorvelLaneConnection final : public QObject {
public:
    CorvelLaneConnection(CorvelTransferLane* lane, const QUrl& url, QObject* parent)
        : QObject(parent), lane_(lane), key_(hostKey(url)), socket_(new QSslSocket(this)), encrypts_(isHttpsUrl(url))
    {
        socket_->setReadBufferSize(kReadBufferBytes);
        // Each request goes out at once (the option needs the connected socket).
        QObject::connect(socket_, &QSslSocket::connected, this, [this] { socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
        QObject::connect(socket_, &QSslSocket::readyRead, this, [this] { read(); });
        // Progress of a request going out counts as data too: over TLS bytesWritten comes as the
        // request is encrypted, encryptedBytesWritten as the network takes it.
        QObject::connect(socket_, &QSslSocket::bytesWritten, this, [this](qint64 written) {
            touch();
            if (!encrypts_)
                taken_ += written;
            feedBody();
        });
        QObject::connect(socket_, &QSslSocket::encryptedBytesWritten, this, [this](qint64 written) {
            touch();
            taken_ += written;
            feedBody();
        });
        // The server's side of the handshake is data too; the body waits for it (see feedBody).
        QObject::connect(socket_, &QSslSocket::encrypted, this, [this] {
            touch();
            feedBody();
        });
        QObject::connect(socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) { failed(e); });
        QObject::connect(socket_, &QSslSocket::disconnected, this, [this] { failed(QAbstractSocket::RemoteHostClosedError); });
        quiet_.setSingleShot(true);
        QObject::connect(&quiet_, &QTimer::timeout, this, [this] { cut(QNetworkReply::OperationCanceledError); });
        idle_.setSingleShot(true);
        idle_.setInterval(kIdleLifetimeMs);
        QObject::connect(&idle_, &QTimer::timeout, this, [this] {
            broken_ = true;
            const QSignalBlocker quiet(socket_);
            socket_->disconnectFromHost();
            drop();
        });
        connectToUrl(*socket_, url);
    }

    const QString& key() const { return key_; }
    bool isUsable() const { return !broken_ && socket_->state() != QAbstractSocket::UnconnectedState; }

    // Waits for its next request, for a while.
    void rest() { idle_.start(); }

    void begin(std::shared_ptr<CorvelLaneExchange> exchange)
    {
        idle_.stop();
        exchange_ = std::move(exchange);
        exchange_->connection = this;
        resetAnswer();
        timeoutMs_ = exchange_->request.transferTimeout();
        touch();
        // The head and the body's first pieces are taken in the same turn and leave together.
        const QByteArray head = requestHead(*exchange_);
        socket_->write(head);
        bodyWritten_ = 0;
        handed_ = taken_ + head.size();
        feedBody();
    }

    // Ends the running exchange with `error` and drops the connection.
    void cut(QNetworkReply::NetworkError error)
    {
        broken_ = true;
        {
            const QSignalBlocker quiet(socket_);
            socket_->abort();
        }
        finish(error);
    }

    // Leaves the lane's lists and goes (once).
    void drop()
    {
        if (std::exchange(dropped_, true))
            return;
        lane_->forgetConnection(this);
        deleteLater();
    }

private:
    void touch()
    {
        if (timeoutMs_ > 0 && exchange_)
            quiet_.start(timeoutMs_);
    }

    void resetAnswer()
    {
        reader_ = CorvelHttpAnswerReader(exchange_->maxBodyBytes);
        answered_ = false;
    }

    void read()
    {
        if (!exchange_) {
            if (socket_->bytesAvailable() == 0)
                return;
            // Bytes nobody asked for: the connection is out of step.
            broken_ = true;
            const QSignalBlocker quiet(socket_);
            socket_->abort();
            drop();
            return;
        }
        touch();
        QByteArray bytes = socket_->readAll();
        answered_ = answered_ || !bytes.isEmpty();
        switch (reader_.feed(std::move(bytes))) {
        case CorvelHttpAnswerReader::State::reading:
            return;
        case CorvelHttpAnswerReader::State::complete:
            complete();
            return;
        case CorvelHttpAnswerReader::State::protocolFailure:
            cut(QNetworkReply::ProtocolFailure);
            return;
        case CorvelHttpAnswerReader::State::oversized:
            exchange_->oversized = true;
            cut(QNetworkReply::OperationCanceledError);
            return;
        }
    }

    // Part of the request is still to go out (the server answered before it had it all).
    bool sending() const
    {
        return socket_->bytesToWrite() > 0 || socket_->encryptedBytesToWrite() > 0 || bodyWritten_ < bodySize();
    }

    qsizetype bodySize() const { return exchange_ && exchange_->requestBody ? exchange_->requestBody->size() : 0; }

    // Hands the socket the body's next pieces while less than a piece waits to go out. Written whole,
    // a large body would be copied at once into the socket's buffers, plain and encrypted, blocks the
    // size of the body that are mapped and faulted in afresh for every request, and encrypted in one
    // go that holds the lane's thread for as long as that takes (seconds on a busy machine), every
    // other exchange and its timer waiting.
    // Until its handshake is done a TLS socket keeps what it is given in a buffer that
    // bytesToWrite() does not count: the body waits for the handshake (`encrypted`).
    void feedBody()
    {
        const qsizetype size = bodySize();
        if (bodyWritten_ >= size || (encrypts_ && !socket_->isEncrypted()))
            return;
        while (bodyWritten_ < size && socket_->bytesToWrite() + socket_->encryptedBytesToWrite() < kBodyPieceBytes) {
            const qsizetype piece = std::min<qsizetype>(kBodyPieceBytes, size - bodyWritten_);
            if (socket_->write(exchange_->requestBody->constData() + bodyWritten_, piece) != piece)
                return; // the socket failed; its error ends the exchange
            bodyWritten_ += piece;
            handed_ += piece;
        }
        lane_->noteHeldRequestBytes(handed_ - taken_);
    }

    void complete()
    {
        // Bytes past the answer, a server that closes, or an answer that came before the whole
        // request went out: the connection is not used again. The rest of such a request is dropped.
        const bool inStep = !sending();
        const bool keep = inStep && reader_.mayKeepAlive();
        if (!keep) {
            broken_ = true;
            const QSignalBlocker quiet(socket_);
            if (inStep)
                socket_->disconnectFromHost();
            else
                socket_->abort();
        }
        finish(QNetworkReply::NoError);
    }

    void failed(QAbstractSocket::SocketError error)
    {
        broken_ = true;
        // An answer already here is read first: a server may answer and close while the request
        // is still going out.
        if (exchange_ && socket_->bytesAvailable() > 0)
            read();
        if (!exchange_) {
            drop();
            return;
        }
        // A body that runs until the connection closes is whole now.
        if (error == QAbstractSocket::RemoteHostClosedError && reader_.closed() == CorvelHttpAnswerReader::State::complete) {
            finish(QNetworkReply::NoError);
            return;
        }
        // A kept-alive connection the server closed before this request reached it: the request
        // goes once more, on a new connection, unless it may be delivered only once (the server
        // may have had it all and acted on it).
        if (reused_ && !answered_ && !exchange_->resent && !exchange_->singleDelivery) {
            std::shared_ptr<CorvelLaneExchange> again = std::move(exchange_);
            again->connection = nullptr;
            again->resent = true;
            quiet_.stop();
            {
                const QSignalBlocker quiet(socket_);
                socket_->abort();
            }
            drop();
            lane_->send(again);
            return;
        }
        cut(replyErrorOfSocket(error));
    }

    void finish(QNetworkReply::NetworkError error)
    {
        if (!exchange_)
            return;
        quiet_.stop();
        std::shared_ptr<CorvelLaneExchange> ended = std::move(exchange_);
        // The body has gone out or never will: the work that gave it may use its block again as soon
        // as it resumes, whenever this thread lets go of the exchange.
        ended->requestBody.reset();
        ended->connection = nullptr;
        ended->error = error;
        ended->url = ended->request.url();
        if (error == QNetworkReply::NoError) {
            ended->status = reader_.status();
            ended->headers = reader_.takeHeaders();
            ended->cookies = reader_.takeCookies();
            ended->body = reader_.takeBody();
        } else {
            ended->status.reset(); // no whole answer
        }
        reused_ = true;
        if (broken_)
            drop();
        else
            lane_->connectionIdle(this);
        lane_->end(ended);
    }

    CorvelTransferLane* lane_;
    QString key_;
    QSslSocket* socket_;
    QTimer quiet_; // the transfer timeout: the longest wait for data
    QTimer idle_;  // how long it stays open with nothing to do
    std::shared_ptr<CorvelLaneExchange> exchange_;
    CorvelHttpAnswerReader reader_;
    qsizetype bodyWritten_ = 0; // bytes of the request body handed to the socket
    // Bytes handed to the socket for the running request (counted on from `taken_` as it began), and
    // bytes the network has taken from the socket over the connection's life (over TLS, encrypted
    // ones, a little more than the request's own): their difference is what waits in our buffers.
    qint64 handed_ = 0;
    qint64 taken_ = 0;
    const bool encrypts_;
    bool answered_ = false; // a byte of the answer arrived
    bool reused_ = false;   // an exchange ran on it before the current one
    bool broken_ = false;
    bool dropped_ = false;
    int timeoutMs_ = 0;
};

CorvelTransferLane& CorvelTransferLane::shared()
{
    // Made and stopped on the GUI thread. The stopped lane stays the process's lane, never deleted:
    // work that still holds it or asks for it (unwinding as the application ends) finds a lane that
    // cancels what it is given, and no new thread is started.
    if (!sharedLane) {
        if (!QCoreApplication::instance()) {
            static auto* withoutApplication = new CorvelTransferLane(Stopped{});
            return *withoutApplication;
        }
        sharedLane = new CorvelTransferLane;
        qAddPostRoutine([] { sharedLane->stop(); });
    }
    return *sharedLane;
}

CorvelTransferLane::CorvelTransferLane() : thread_(new QThread), context_(new QObject), waker_(new QObject)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        waker_->moveToThread(app->thread());
    thread_->setObjectName(QStringLiteral("transfer lane"));
    context_->moveToThread(thread_);
    thread_->start();
}

CorvelTransferLane::CorvelTransferLane(Stopped)
{
    stopped_.store(true);
    threadEnded_.store(true);
}

void CorvelTransferLane::stop()
{
    // The work awaiting an exchange still running would stay suspended for good, and with it what it
    // holds: every exchange the lane has (queued, sent, or started by the end of another) ends as
    // cancelled on the lane's thread, which then deletes its connections and ends. Only then is the
    // awaiting work resumed, here: the event loop that would have taken its queued wakes has stopped.
    {
        std::lock_guard lock(stopMutex_);
        stopped_.store(true);
        QMetaObject::invokeMethod(
            context_,
            [this] {
                // Queued sends before this found the lane stopped and ended unsent.
                std::vector<CorvelLaneConnection*> connections;
                for (QObject* child : context_->children())
                    if (auto* connection = dynamic_cast<CorvelLaneConnection*>(child))
                        connections.push_back(connection);
                for (CorvelLaneConnection* connection : connections)
                    connection->cut(QNetworkReply::OperationCanceledError);
                idle_.clear();
                delete context_; // and every connection with it
                context_ = nullptr;
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
    }
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    threadEnded_.store(true);
    // The wakes queued so far (also those of exchanges that ended just before the event loop
    // stopped) go now; work that starts or ends an exchange as it unwinds is woken at once.
    if (waker_->thread() == QThread::currentThread())
        QCoreApplication::sendPostedEvents(waker_, QEvent::MetaCall);
}

bool CorvelTransferLane::isLaneThread() const
{
    return QThread::currentThread() == thread_;
}

void CorvelTransferLane::start(std::shared_ptr<CorvelLaneExchange> exchange)
{
    if (isLaneThread()) {
        send(exchange);
        return;
    }
    {
        std::lock_guard lock(stopMutex_);
        if (!stopped_.load()) {
            QMetaObject::invokeMethod(context_, [this, exchange = std::move(exchange)] { send(exchange); }, Qt::QueuedConnection);
            return;
        }
    }
    cancelUnsent(exchange);
}

void CorvelTransferLane::abort(const std::shared_ptr<CorvelLaneExchange>& exchange)
{
    exchange->aborted.store(true);
    if (exchange->withdraw && exchange->withdraw()) {
        cancelUnsent(exchange);
        return;
    }
    // Not sent yet: send() sees the flag. Sent: its connection is cut on the lane's thread (or by
    // the lane's stop, which ends every exchange it has).
    std::lock_guard lock(stopMutex_);
    if (stopped_.load())
        return;
    QMetaObject::invokeMethod(
        context_,
        [exchange] {
            if (exchange->connection)
                exchange->connection->cut(QNetworkReply::OperationCanceledError);
        },
        Qt::QueuedConnection);
}

void CorvelTransferLane::cancelUnsent(const std::shared_ptr<CorvelLaneExchange>& exchange)
{
    exchange->error = QNetworkReply::OperationCanceledError;
    end(exchange);
}

void CorvelTransferLane::send(const std::shared_ptr<CorvelLaneExchange>& exchange)
{
    if (exchange->aborted.load() || stopped_.load()) {
        cancelUnsent(exchange);
        return;
    }
    if (exchange->mayGo && !exchange->mayGo()) {
        exchange->stale = true;
        exchange->error = QNetworkReply::OperationCanceledError;
        end(exchange);
        return;
    }
    const QUrl url = exchange->request.url();
    const QString key = hostKey(url);
    CorvelLaneConnection* connection = nullptr;
    auto& idle = idle_[key];
    while (!idle.empty() && !connection) {
        CorvelLaneConnection* candidate = idle.back();
        idle.pop_back();
        if (candidate->isUsable())
            connection = candidate;
        else
            candidate->drop();
    }
    if (!connection)
        connection = new CorvelLaneConnection(this, url, context_);
    connection->begin(exchange);
}

void CorvelTransferLane::noteHeldRequestBytes(qint64 bytes)
{
    if (bytes > mostHeldRequestBytes_.load(std::memory_order_relaxed))
        mostHeldRequestBytes_.store(bytes, std::memory_order_relaxed);
}

void CorvelTransferLane::connectionIdle(CorvelLaneConnection* connection)
{
    auto& idle = idle_[connection->key()];
    if (!connection->isUsable() || idle.size() >= kMaxIdlePerHost) {
        connection->drop();
        return;
    }
    idle.push_back(connection);
    connection->rest();
}

void CorvelTransferLane::forgetConnection(CorvelLaneConnection* connection)
{
    const auto found = idle_.find(connection->key());
    if (found != idle_.end())
        std::erase(found->second, connection);
}

// On the lane's thread; for an exchange withdrawn before its start or started on a stopped lane, on
// the calling thread.
void CorvelTransferLane::end(const std::shared_ptr<CorvelLaneExchange>& exchange)
{
    exchange->laneStopped = stopped_.load() && exchange->error == QNetworkReply::OperationCanceledError;
    if (exchange->onEnd)
        std::exchange(exchange->onEnd, nullptr)();
    std::coroutine_handle<> awaiting;
    QThread* awaitingThread = nullptr;
    {
        std::lock_guard lock(exchange->mutex);
        exchange->ended = true;
        awaiting = std::exchange(exchange->awaiting, nullptr);
        awaitingThread = exchange->awaitingThread;
    }
    if (!awaiting)
        return;
    if (threadEnded_.load()) {
        // No event loop turns any more (the lane's stop has delivered its wakes): the work is resumed
        // here when this is its own thread.
        if (QThread::currentThread() == awaitingThread) {
            awaiting.resume();
            return;
        }
        // Ended (cancelled) from another thread, which must not run the work. Its wake waits for its
        // own thread's next turn of events, which may never come as the application ends: the work
        // then stays suspended, with what it holds, until the process ends.
        qWarning("An exchange of the stopped transfer lane ended on a thread other than the one awaiting it: "
                 "the work awaiting it is resumed only if its own thread turns its events again");
        if (!waker_ || waker_->thread() != awaitingThread)
            return;
    }
    QMetaObject::invokeMethod(waker_, [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
}

bool CorvelTransferLane::Ended::await_suspend(std::coroutine_handle<> awaiting)
{
    std::lock_guard lock(exchange_->mutex);
    if (exchange_->ended)
        return false;
    exchange_->awaiting = awaiting;
    exchange_->awaitingThread = QThread::currentThread();
    return true;
}

} // namespace quillfern
