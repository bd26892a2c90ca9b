// The streamed, ranged transfer of an original: one attempt per network access manager, each
// answer checked before a byte of it is written, bytes going from the reply's bounded buffer
// straight into the part file and into its running SHA-256. The attempts run on a transfer thread
// of their own: the GUI thread sees only the outcome of each attempt and coalesced progress.
#include "quillfern/share/transfer/original_download.h"

#include "part_file_digest.h"

#include "quillfern/platform/background.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/share/share_error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <coroutine>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace fs = std::filesystem;

namespace quillfern {

using CorvelOriginalTransfer::Plan;

CorvelOriginalDownloadError::CorvelOriginalDownloadError(Kind kind, int status, std::string message, std::optional<Plan> plan)
    : kind_(kind), status_(status), message_(std::move(message)), plan_(std::move(plan))
{
}
CorvelOriginalDownloadError CorvelOriginalDownloadError::retry(int status) { return {Kind::retry, status, "download failed", std::nullopt}; }
CorvelOriginalDownloadError CorvelOriginalDownloadError::restart(std::optional<Plan> plan)
{
    return {Kind::restart, 416, "requested range not satisfiable", std::move(plan)};
}
CorvelOriginalDownloadError CorvelOriginalDownloadError::fail(int status, std::string message)
{
    return {Kind::fail, status, std::move(message), std::nullopt};
}
CorvelOriginalDownloadError CorvelOriginalDownloadError::interrupted(Plan plan)
{
    return {Kind::interrupted, 0, "the transfer broke off", std::move(plan)};
}

std::optional<std::string> rangeHeaderValue(std::int64_t localBytes, const std::optional<Plan>& plan)
{
    if (plan && plan->acceptRanges && localBytes > 0 && localBytes < plan->expectedBytes)
        return "bytes=" + std::to_string(localBytes) + "-";
    return std::nullopt;
}

bool isRetryableTransferFailure(const std::exception_ptr& error)
{
    if (isTransientURLError(error))
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const CorvelShareError& e) {
        return e.errorCase() == CorvelShareError::Case::badResponse && isRetryableStatus(e.status());
    } catch (...) {
        return false;
    }
}

namespace {

template <typename E>
std::exception_ptr errorPointer(E error)
{
    return std::make_exception_ptr(std::move(error));
}

std::exception_ptr cancellationError()
{
    try {
        throwCancelled();
    } catch (...) {
        return std::current_exception();
    }
}

std::exception_ptr connectionLost()
{
    return errorPointer(CorvelTransportError(CorvelTransportError::Kind::networkConnectionLost, QNetworkReply::RemoteHostClosedError));
}

std::exception_ptr fileError(const fs::path& path, const char* what)
{
    return errorPointer(fs::filesystem_error(what, path, std::error_code(errno, std::generic_category())));
}

CorvelOriginalTransfer::ResponseHead headOf(const QNetworkReply& reply)
{
    CorvelOriginalTransfer::ResponseHead head;
    for (const auto& [name, value] : reply.rawHeaderPairs())
        head.fields.emplace_back(name.toStdString(), value.toStdString());
    return head;
}

bool isRedirectStatus(int s)
{
    return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// Empties the part file (creating it when missing; never through a symlink).
std::exception_ptr truncatePartFile(const fs::path& path)
{
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return fileError(path, "Cannot open the part file");
    if (::ftruncate(fd.get(), 0) != 0)
        return fileError(path, "Cannot empty the part file");
    return nullptr;
}

// The thread every original transfer runs on: replies, checks, part-file writes and hashing. One for
// the process, made on first use and stopped with the application object. GUI thread only.
QThread* transferThread = nullptr;
QObject* transferAnchor = nullptr; // lives on transferThread: the target of queued work

struct AttemptShared;
// The attempts whose controller and network access manager live on the transfer thread (transfer
// thread only).
std::vector<AttemptShared*> liveAttempts;
void dropLiveAttempts();

void stopTransferThread()
{
    if (!transferThread)
        return;
    // Attempts still running when the application object ends can no longer report: their replies
    // and network access managers go on the transfer thread before it stops. A manager left behind
    // would keep a network thread of its own running into the process's exit.
    QMetaObject::invokeMethod(
        transferAnchor,
        [] {
            dropLiveAttempts();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    transferThread->wait();
    delete transferAnchor;
    delete transferThread;
    transferAnchor = nullptr;
    transferThread = nullptr;
}

QObject* transferContext()
{
    if (!transferThread) {
#ifdef __GLIBC__
        // Qt's network thread allocates and frees its reply buffers at a high rate. With glibc's
        // default trimming each free at the top of the thread's arena hands the pages back and the
        // next allocation faults them in again: measured here as the largest single cost of a
        // transfer (a third of its time). Arenas now keep up to 32 MiB of free memory.
        ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
#endif
        transferThread = new QThread;
        transferThread->setObjectName(QStringLiteral("corvel.original.download"));
        transferAnchor = new QObject;
        transferAnchor->moveToThread(transferThread);
        transferThread->start();
        qAddPostRoutine(stopTransferThread);
    }
    return transferAnchor;
}

class AttemptController;
using AttemptOutcome = std::variant<std::monostate, Plan, std::exception_ptr>;

// What the attempt loop on the GUI thread and one attempt on the transfer thread share.
struct AttemptShared {
    // The outcome, delivered once; the attempt loop parks on it.
    std::mutex mutex;
    bool finished = false;
    AttemptOutcome outcome;
    std::coroutine_handle<> waiter;

    // Transfer thread only.
    QNetworkAccessManager* network = nullptr;
    AttemptController* controller = nullptr;

    // The latest progress; at most one report waits in the GUI thread's queue at a time, and it
    // shows the figures of the moment it runs.
    std::atomic<std::int64_t> received{0};
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> reportQueued{false};

    // Delivers the outcome to the attempt loop (resumed on the GUI thread), once.
    void finish(AttemptOutcome value)
    {
        std::coroutine_handle<> h;
        {
            std::lock_guard lock(mutex);
            if (finished)
                return;
            finished = true;
            outcome = std::move(value);
            h = std::exchange(waiter, {});
        }
        if (h)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }

    // Parks the attempt loop until the outcome is there.
    struct Wait {
        AttemptShared* shared;
        bool await_ready() const noexcept
        {
            std::lock_guard lock(shared->mutex);
            return shared->finished;
        }
        bool await_suspend(std::coroutine_handle<> h) noexcept
        {
            std::lock_guard lock(shared->mutex);
            if (shared->finished)
                return false;
            shared->waiter = h;
            return true;
        }
        void await_resume() const noexcept {}
    };

    AttemptOutcome takeOutcome()
    {
        std::lock_guard lock(mutex);
        return std::move(outcome);
    }
};

// One transfer attempt: the request, the answer's checks and the bytes written to the part file.
// Lives on the transfer thread; cancellation reaches it queued onto that thread.
class AttemptController {
public:
    struct Config {
        fs::path partFile;
        std::int64_t requestedStart = 0;
        std::optional<Plan> existing;
        std::function<void(std::int64_t, std::int64_t)> progress;
        QString mediaHost;
        QString webHost;
        std::optional<std::int64_t> maxBytes;
        std::int64_t readBufferSize = 64 * 1024;
        detail::PartFileDigest* digest = nullptr; // follows every byte written
    };

    AttemptController(Config config, AttemptShared* shared)
        : config_(std::move(config)), shared_(shared), buffer_(size_t(std::max<std::int64_t>(config_.readBufferSize, 64 * 1024)))
    {
    }
    ~AttemptController() { dropReply(); }

    void start(QNetworkAccessManager* network, QNetworkRequest request)
    {
        network_ = network;
        request_ = std::move(request);
        send();
    }

    void cancelTransfer()
    {
        userCancelled_ = true;
        dropReply();
        finishTransfer(cancellationError());
    }

private:
    void send()
    {
        reply_ = network_->get(request_);
        reply_->setReadBufferSize(config_.readBufferSize);
        QNetworkReply* reply = reply_;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &context_, [this, reply] { handleResponse(reply); });
        QObject::connect(reply, &QIODevice::readyRead, &context_, [this, reply] { handleData(reply); });
        QObject::connect(reply, &QNetworkReply::finished, &context_, [this, reply] { handleCompletion(reply); });
    }

    void dropReply()
    {
        if (!reply_)
            return;
        QNetworkReply* reply = reply_;
        reply_ = nullptr;
        QObject::disconnect(reply, nullptr, &context_, nullptr);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }

    void refuse(std::exception_ptr error)
    {
        pendingError_ = std::move(error);
        fd_.reset();
        finishTransfer(pendingError_);
        dropReply();
    }

    void handleResponse(QNetworkReply* reply)
    {
        if (responseHandled_ || reply != reply_)
            return;
        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!statusAttribute.isValid())
            return; // no HTTP answer yet: the completion decides
        responseHandled_ = true;
        const int status = statusAttribute.toInt();

        // A redirect is followed only to a media URL that passes the media-host rule; any other
        // redirect answer is refused below as a failed answer.
        if (isRedirectStatus(status) && reply->hasRawHeader("Location")) {
            const QUrl target = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
            if (target.isValid() && redirects_ < 10
                && CorvelOriginalTransfer::isAllowedMediaURL(target, config_.mediaHost, config_.webHost)) {
                ++redirects_;
                dropReply();
                request_.setUrl(target);
                responseHandled_ = false;
                send();
                return;
            }
        }

        if (isRetryableStatus(status))
            return refuse(errorPointer(CorvelOriginalDownloadError::retry(status)));
        if (status == 416) {
            if (auto error = truncatePartFile(config_.partFile))
                return refuse(error);
            config_.digest->restart();
            return refuse(errorPointer(CorvelOriginalDownloadError::restart(config_.existing)));
        }
        if (status < 200 || status > 299)
            return refuse(errorPointer(CorvelOriginalDownloadError::fail(status, "original download failed")));

        const bool append = status == 206;
        Plan plan;
        try {
            const auto head = headOf(*reply);
            plan = append ? CorvelOriginalTransfer::validatePartialResponse(config_.requestedStart, config_.existing, head)
                          : CorvelOriginalTransfer::validateIntegrityHeaders(head, config_.existing);
        } catch (const CorvelOriginalTransfer::TransferError& e) {
            return refuse(errorPointer(CorvelOriginalDownloadError::fail(status, e.message())));
        }
        if (config_.maxBytes && plan.expectedBytes > *config_.maxBytes)
            return refuse(errorPointer(CorvelShareError::invalidResponse(
                "the original has " + std::to_string(plan.expectedBytes) + " bytes, more than the "
                + std::to_string(*config_.maxBytes) + " allowed here")));

        // Open the part file (never through a symlink) and position it.
        fd_.reset(::open(config_.partFile.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_)
            return refuse(fileError(config_.partFile, "Cannot open the part file"));
        if (append) {
            const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
            if (end < 0)
                return refuse(fileError(config_.partFile, "Cannot move to the end of the part file"));
            config_.digest->continueAt(end);
            receivedBytes_ = config_.requestedStart;
        } else {
            if (::ftruncate(fd_.get(), 0) != 0)
                return refuse(fileError(config_.partFile, "Cannot empty the part file"));
            config_.digest->restart();
            receivedBytes_ = 0;
        }
        plan_ = plan;
        if (config_.progress)
            config_.progress(receivedBytes_, plan.expectedBytes);
        handleData(reply); // bytes that arrived with the header
    }

    void handleData(QNetworkReply* reply)
    {
        if (reply != reply_)
            return;
        if (!responseHandled_)
            handleResponse(reply);
        if (reply != reply_ || !plan_ || !fd_)
            return;
        bool wrote = false;
        while (reply->bytesAvailable() > 0) {
            const qint64 n = reply->read(buffer_.data(), qint64(buffer_.size()));
            if (n <= 0)
                break;
            std::error_code ec;
            if (!platform::writeFully(fd_.get(), buffer_.data(), size_t(n), ec)) {
                errno = ec.value();
                return refuse(fileError(config_.partFile, "Cannot write the part file"));
            }
            config_.digest->add(buffer_.data(), size_t(n));
            receivedBytes_ += n;
            wrote = true;
            // More bytes than announced can never verify; stop before they fill the disk.
            if (receivedBytes_ > plan_->expectedBytes)
                return refuse(errorPointer(CorvelShareError::integrity(
                    "byte length " + std::to_string(receivedBytes_) + " != " + std::to_string(plan_->expectedBytes))));
        }
        if (wrote && config_.progress)
            config_.progress(std::min(receivedBytes_, plan_->expectedBytes), plan_->expectedBytes);
    }

    void handleCompletion(QNetworkReply* reply)
    {
        if (reply != reply_)
            return;
        if (!responseHandled_)
            handleResponse(reply);
        if (reply != reply_)
            return; // refused or redirected
        handleData(reply);
        if (reply != reply_)
            return;
        const bool closeFailed = fd_ && static_cast<bool>(fd_.close());
        fd_.reset();
        reply_ = nullptr;
        reply->deleteLater();
        if (closeFailed)
            return finishTransfer(fileError(config_.partFile, "Cannot close the part file"));
        if (reply->error() != QNetworkReply::NoError) {
            if (userCancelled_)
                return finishTransfer(cancellationError());
            if (plan_)
                return finishTransfer(errorPointer(CorvelOriginalDownloadError::interrupted(*plan_)));
            return finishTransfer(errorPointer(CorvelTransportError::fromNetworkError(reply->error())));
        }
        if (plan_)
            return finishTransfer(*plan_);
        finishTransfer(errorPointer(CorvelOriginalDownloadError::fail(0, "original download failed")));
    }

    template <typename T>
    void finishTransfer(T outcome)
    {
        shared_->finish(AttemptOutcome(std::move(outcome)));
    }

    Config config_;
    AttemptShared* shared_;
    QObject context_; // on the transfer thread: where the reply's signals are handled
    QNetworkAccessManager* network_ = nullptr;
    QNetworkRequest request_;
    QNetworkReply* reply_ = nullptr;
    std::vector<char> buffer_;
    platform::UniqueFd fd_;
    std::optional<Plan> plan_;
    std::int64_t receivedBytes_ = 0;
    std::exception_ptr pendingError_;
    bool responseHandled_ = false;
    bool userCancelled_ = false;
    int redirects_ = 0;
};

// Runs on the GUI thread, queued by the transfer thread.
void reportQueuedProgress(const std::shared_ptr<AttemptShared>& shared, const CorvelDownloadProgress& progress)
{
    shared->reportQueued.store(false); // first: a later block queues a report of its own
    const std::int64_t total = shared->total.load();
    if (total <= 0)
        return;
    const double x = std::clamp(double(shared->received.load()) / double(total), 0.0, 1.0);
    progress(QStringLiteral("Downloading original\u2026 ") + QString::number(int(x * 100)) + QStringLiteral("%"), 0.12 + 0.7 * x);
}

// Not a coroutine: GCC 12 mishandles a capturing lambda temporary inside a co_await expression.
QCoro::Task<std::int64_t> partFileSize(const fs::path& file)
{
    return platform::runInBackground([file] { return fileSizeOrZero(file); });
}

// Starts one attempt on the transfer thread.
void startAttempt(const std::shared_ptr<AttemptShared>& shared, AttemptController::Config config, QNetworkRequest request,
                  const CorvelDownloadProgress& progress)
{
    if (progress) {
        config.progress = [shared, progress](std::int64_t received, std::int64_t total) {
            shared->received.store(received);
            shared->total.store(total);
            if (!shared->reportQueued.exchange(true)) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [shared, progress] { reportQueuedProgress(shared, progress); },
                    Qt::QueuedConnection);
            }
        };
    }
    QMetaObject::invokeMethod(
        transferContext(),
        [shared, config = std::move(config), request = std::move(request)]() mutable {
            liveAttempts.push_back(shared.get());
            shared->network = new QNetworkAccessManager;
            useLowDelayConnections(*shared->network);
            shared->network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
            shared->controller = new AttemptController(std::move(config), shared.get());
            shared->controller->start(shared->network, std::move(request));
        },
        Qt::QueuedConnection);
}

// Drops an attempt's controller and network access manager on the transfer thread.
void endAttempt(const std::shared_ptr<AttemptShared>& shared)
{
    QMetaObject::invokeMethod(
        transferContext(),
        [shared] {
            std::erase(liveAttempts, shared.get());
            delete std::exchange(shared->controller, nullptr);
            if (QNetworkAccessManager* network = std::exchange(shared->network, nullptr))
                network->deleteLater();
        },
        Qt::QueuedConnection);
}

void dropLiveAttempts()
{
    for (AttemptShared* shared : std::exchange(liveAttempts, {})) {
        delete std::exchange(shared->controller, nullptr);
        delete std::exchange(shared->network, nullptr);
    }
}

} // namespace

QCoro::Task<Plan> streamOriginal(CorvelShareSettings hosts, QUrl mediaURL, fs::path partFile, CorvelDownloadProgress progress,
                                 platform::CancellationToken cancel, CorvelDownloadOptions options)
{
    detail::PartFileDigest digest;
    auto transfer = detail::streamOriginalWithDigest(std::move(hosts), std::move(mediaURL), std::move(partFile),
                                                     std::move(progress), std::move(cancel), std::move(options), &digest);
    co_return co_await std::move(transfer);
}

QCoro::Task<Plan> detail::streamOriginalWithDigest(CorvelShareSettings hosts, QUrl mediaURL, fs::path partFile,
                                                   CorvelDownloadProgress progress, platform::CancellationToken cancel,
                                                   CorvelDownloadOptions options, PartFileDigest* digest)
{
    std::shared_ptr<CorvelRetryClock> clock = options.clock ? options.clock : steadyRetryClock();
    std::optional<Plan> current;
    for (int attempt = 1;; ++attempt) {
        if (cancel.isCancelled())
            throwCancelled();
        const std::int64_t local = co_await partFileSize(partFile);
        if (current && local == current->expectedBytes)
            co_return *current;
        const std::optional<std::string> range = rangeHeaderValue(local, current);

        QNetworkRequest request(mediaURL);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        // The media URL carries its own authorization: no cookie goes to the media host, and none
        // it sets is kept.
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setTransferTimeout(60000);
        if (range)
            request.setRawHeader("Range", QByteArray::fromStdString(*range));

        AttemptController::Config config;
        config.partFile = partFile;
        config.requestedStart = range ? local : 0;
        config.existing = current;
        config.mediaHost = hosts.mediaOrigin.host();
        config.webHost = hosts.origin.host();
        config.maxBytes = options.maxBytes;
        config.readBufferSize = options.readBufferSize;
        config.digest = digest;
        auto shared = std::make_shared<AttemptShared>();
        platform::CancellationRegistration registration;
        if (cancel.isCancelled()) {
            shared->finish(cancellationError()); // before any request is made
        } else {
            startAttempt(shared, std::move(config), std::move(request), progress);
            QObject* context = transferContext();
            registration = cancel.onCancel([context, shared] {
                QMetaObject::invokeMethod(
                    context,
                    [shared] {
                        if (shared->controller)
                            shared->controller->cancelTransfer();
                    },
                    Qt::QueuedConnection);
            });
        }
        AttemptShared::Wait wait{shared.get()};
        co_await wait;
        registration.reset();
        const AttemptOutcome outcome = shared->takeOutcome();
        endAttempt(shared);

        std::exception_ptr failure;
        bool retry = false;
        if (const Plan* plan = std::get_if<Plan>(&outcome)) {
            if (cancel.isCancelled())
                throwCancelled();
            const std::int64_t measured = co_await partFileSize(partFile);
            if (measured == plan->expectedBytes)
                co_return *plan;
            if (measured < plan->expectedBytes && plan->acceptRanges) {
                current = *plan;
                failure = connectionLost();
                retry = attempt < 5;
            } else {
                throw CorvelShareError::integrity("byte length " + std::to_string(measured) + " != "
                                                  + std::to_string(plan->expectedBytes));
            }
        } else {
            const std::exception_ptr error = std::get<std::exception_ptr>(outcome);
            try {
                std::rethrow_exception(error);
            } catch (const CorvelOriginalDownloadError& e) {
                switch (e.kind()) {
                case CorvelOriginalDownloadError::Kind::retry:
                    failure = errorPointer(CorvelShareError::badResponse(e.status(), "download failed"));
                    retry = attempt <= 4 && isRetryableStatus(e.status());
                    break;
                case CorvelOriginalDownloadError::Kind::restart:
                    if (e.plan())
                        current = e.plan();
                    failure = connectionLost();
                    retry = attempt < 5;
                    break;
                case CorvelOriginalDownloadError::Kind::fail:
                    throw CorvelShareError::badResponse(e.status(), e.message());
                case CorvelOriginalDownloadError::Kind::interrupted:
                    current = e.plan();
                    failure = connectionLost();
                    retry = attempt < 5;
                    break;
                }
            } catch (...) {
                if (isCancellation(error))
                    throwCancelled();
                failure = error;
                retry = attempt < 5 && isRetryableTransferFailure(error);
            }
        }
        if (!retry)
            std::rethrow_exception(failure);
        co_await clock->sleep(retryPause(attempt), cancel);
    }
}

} // namespace quillfern
