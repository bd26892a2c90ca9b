// The streamed, ranged transfer of an original: one attempt per connection, each answer checked
// before a byte of it is written, bytes going from the socket's bounded buffer straight into the
// part file and on to its running SHA-256 (hashed beside the transfer). The attempts run on a
// transfer thread of their own: the GUI thread sees only the outcome of each attempt and coalesced
// progress.
//
// The media host is read over a connection of the transfer thread's own rather than through a
// network access manager: the manager decrypts on a thread of its own and hands every 4 KiB block
// the TLS socket decrypts to the reply's thread as a separate queued event, so two threads woke each
// other a quarter of a million times per GiB and a download ran at two thirds of curl's speed.
#include "quillfern/share/transfer/original_download.h"

#include "media_fetch.h"
#include "part_file_digest.h"

#include "quillfern/platform/background.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/share/share_error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkReply>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <coroutine>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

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

CorvelOriginalTransfer::ResponseHead headOf(const detail::MediaFetch::Headers& headers)
{
    CorvelOriginalTransfer::ResponseHead head;
    for (const auto& [name, value] : headers)
        head.fields.emplace_back(name.toStdString(), value.toStdString());
    return head;
}

QByteArray headerValue(const detail::MediaFetch::Headers& headers, const char* name)
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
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
// The attempts whose controller and connection live on the transfer thread (transfer thread only).
std::vector<AttemptShared*> liveAttempts;
void dropLiveAttempts();

void stopTransferThread()
{
    if (!transferThread)
        return;
    // Attempts still running when the application object ends can no longer report: their
    // controllers and connections go on the transfer thread before it stops, not during the
    // process's exit.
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
        // The transfer allocates and frees its socket's blocks (up to the read buffer's size) at a
        // high rate. With glibc's default trimming each free at the top of the thread's arena hands
        // the pages back and the next allocation faults them in again, so arenas keep up to 32 MiB
        // of free memory. Setting that fixes the threshold above which a block is mapped afresh at
        // 128 KiB: a transfer then spent most of its time mapping, faulting in and unmapping its
        // blocks (ten times slower). Blocks of up to 4 MiB come from the arenas.
        ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
        ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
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
        std::int64_t readBufferSize = 256 * 1024;
        std::optional<std::string> range; // the Range header's value
        // Follows every byte written. Owned with the caller: the attempt lives on the transfer thread
        // until its end is handled there, which can be after the awaiting download has unwound.
        std::shared_ptr<detail::PartFileDigest> digest;
    };

    AttemptController(Config config, AttemptShared* shared) : config_(std::move(config)), shared_(shared) {}
    ~AttemptController() { dropFetch(); }

    void start(const QUrl& url)
    {
        url_ = url;
        send();
    }

    void cancelTransfer()
    {
        userCancelled_ = true;
        dropFetch();
        finishTransfer(cancellationError());
    }

private:
    void send()
    {
        detail::MediaFetch::Headers headers;
        if (config_.range)
            headers.append({"Range", QByteArray::fromStdString(*config_.range)});
        detail::MediaFetch::Handlers handlers;
        handlers.head = [this](int status, const detail::MediaFetch::Headers& fields) { handleResponse(status, fields); };
        handlers.body = [this](QByteArray bytes) { handleData(std::move(bytes)); };
        handlers.end = [this](QNetworkReply::NetworkError error) { handleCompletion(error); };
        // No data for 60 s ends the attempt.
        fetch_ = new detail::MediaFetch(url_, headers, 60000, std::max<std::int64_t>(config_.readBufferSize, 0),
                                        std::move(handlers));
    }

    void dropFetch()
    {
        if (!fetch_)
            return;
        detail::MediaFetch* fetch = std::exchange(fetch_, nullptr);
        fetch->stop();
        fetch->deleteLater(); // a handler of it may be running
    }

    void refuse(std::exception_ptr error)
    {
        pendingError_ = std::move(error);
        config_.digest->drain();
        fd_.reset();
        finishTransfer(pendingError_);
        dropFetch();
    }

    void handleResponse(int status, const detail::MediaFetch::Headers& headers)
    {
        // A redirect is followed only to a media URL that passes the media-host rule; any other
        // redirect answer is refused below as a failed answer.
        const QByteArray location = headerValue(headers, "Location");
        if (isRedirectStatus(status) && !location.isEmpty()) {
            const QUrl target = url_.resolved(QUrl::fromEncoded(location));
            if (target.isValid() && redirects_ < 10
                && CorvelOriginalTransfer::isAllowedMediaURL(target, config_.mediaHost, config_.webHost)) {
                ++redirects_;
                dropFetch();
                url_ = target;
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
            const auto head = headOf(headers);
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
    }

    void handleData(QByteArray bytes)
    {
        if (!plan_ || !fd_)
            return;
        // More bytes than announced can never verify; stop before they fill the disk.
        if (receivedBytes_ + bytes.size() > plan_->expectedBytes)
            return refuse(errorPointer(CorvelShareError::integrity("byte length " + std::to_string(receivedBytes_ + bytes.size())
                                                                   + " != " + std::to_string(plan_->expectedBytes))));
        std::error_code ec;
        if (!platform::writeFully(fd_.get(), bytes.constData(), size_t(bytes.size()), ec)) {
            errno = ec.value();
            return refuse(fileError(config_.partFile, "Cannot write the part file"));
        }
        receivedBytes_ += bytes.size();
        config_.digest->add(std::move(bytes));
        if (config_.progress)
            config_.progress(receivedBytes_, plan_->expectedBytes);
    }

    void handleCompletion(QNetworkReply::NetworkError error)
    {
        // The fetch has ended and stays quiet; it goes once this handler has returned.
        if (fetch_) {
            std::exchange(fetch_, nullptr)->deleteLater();
        }
        config_.digest->drain();
        const bool closeFailed = fd_ && static_cast<bool>(fd_.close());
        fd_.reset();
        if (closeFailed)
            return finishTransfer(fileError(config_.partFile, "Cannot close the part file"));
        if (error != QNetworkReply::NoError) {
            if (userCancelled_)
                return finishTransfer(cancellationError());
            if (plan_)
                return finishTransfer(errorPointer(CorvelOriginalDownloadError::interrupted(*plan_)));
            return finishTransfer(errorPointer(CorvelTransportError::fromNetworkError(error)));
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
    QUrl url_;
    detail::MediaFetch* fetch_ = nullptr;
    platform::UniqueFd fd_;
    std::optional<Plan> plan_;
    std::int64_t receivedBytes_ = 0;
    std::exception_ptr pendingError_;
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
    // The text names the figure the bar stands at (the whole download's, of which the transfer is
    // the part from 12% to 82%), in the bar's own steps of a thousandth, so the two never disagree.
    const double fraction = 0.12 + 0.7 * x;
    const int percent = int(std::lround(fraction * 1000)) / 10;
    progress(QStringLiteral("Downloading original\u2026 ") + QString::number(percent) + QStringLiteral("%"), fraction);
}

// Not a coroutine: GCC 12 mishandles a capturing lambda temporary inside a co_await expression.
QCoro::Task<std::int64_t> partFileSize(const fs::path& file)
{
    return platform::runInBackground([file] { return fileSizeOrZero(file); });
}

// Starts one attempt on the transfer thread.
void startAttempt(const std::shared_ptr<AttemptShared>& shared, AttemptController::Config config, QUrl url,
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
        [shared, config = std::move(config), url = std::move(url)]() mutable {
            liveAttempts.push_back(shared.get());
            shared->controller = new AttemptController(std::move(config), shared.get());
            shared->controller->start(url);
        },
        Qt::QueuedConnection);
}

// Drops an attempt's controller (and its connection) on the transfer thread.
void endAttempt(const std::shared_ptr<AttemptShared>& shared)
{
    QMetaObject::invokeMethod(
        transferContext(),
        [shared] {
            std::erase(liveAttempts, shared.get());
            delete std::exchange(shared->controller, nullptr);
        },
        Qt::QueuedConnection);
}

void dropLiveAttempts()
{
    for (AttemptShared* shared : std::exchange(liveAttempts, {}))
        delete std::exchange(shared->controller, nullptr);
}

} // namespace

QCoro::Task<Plan> streamOriginal(CorvelShareSettings hosts, QUrl mediaURL, fs::path partFile, CorvelDownloadProgress progress,
                                 platform::CancellationToken cancel, CorvelDownloadOptions options)
{
    auto transfer = detail::streamOriginalWithDigest(std::move(hosts), std::move(mediaURL), std::move(partFile),
                                                     std::move(progress), std::move(cancel), std::move(options),
                                                     std::make_shared<detail::PartFileDigest>());
    co_return co_await std::move(transfer);
}

QCoro::Task<Plan> detail::streamOriginalWithDigest(CorvelShareSettings hosts, QUrl mediaURL, fs::path partFile,
                                                   CorvelDownloadProgress progress, platform::CancellationToken cancel,
                                                   CorvelDownloadOptions options, std::shared_ptr<PartFileDigest> digest)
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

        // The media URL carries its own authorization: the request has no cookie (the connection
        // has no jar, so none the media host sets is kept), no cache is asked, and no redirect is
        // followed but those the attempt checks itself.
        AttemptController::Config config;
        config.range = range;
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
            startAttempt(shared, std::move(config), mediaURL, progress);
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
