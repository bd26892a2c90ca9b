// CorvelShareClient: construction, the session (bootstrap, account, sign-out, cookie bridge) and the
// request core. Every coroutine copies the handle before its first suspension and uses only the copy.
#include "client_state.h"

#include "quillfern/platform/heap.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/platform/tcp_low_delay.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/share_json.h"
#include "quillfern/share/transfer_lane.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

#include <atomic>
#include <vector>

namespace quillfern {

namespace {

const QByteArray kCsrfHeader = "X-CSRF-Token";

// A request body that can be read once only. Qt re-sends a request on its own when a kept-alive
// connection drops before the answer; with this body it cannot, so one request is one delivery.
class OneShotBody final : public QIODevice {
public:
    explicit OneShotBody(QByteArray data) : data_(std::move(data)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return data_.size() - offset_ + QIODevice::bytesAvailable(); }
    qint64 size() const override { return data_.size(); }
    bool reset() override { return false; }

protected:
    qint64 readData(char* out, qint64 max) override
    {
        qint64 n = std::min<qint64>(max, data_.size() - offset_);
        if (n <= 0)
            return data_.size() == offset_ ? -1 : 0;
        std::memcpy(out, data_.constData() + offset_, size_t(n));
        offset_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 offset_ = 0;
};

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

// The path as the platform reports it: percent-decoded, a trailing slash removed.
QString reportedPath(const QUrl& url)
{
    QString path = url.path(QUrl::FullyDecoded);
    if (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

// Errors of the connection rather than of the HTTP status: after a status they mean the body was cut.
bool endedInTransit(QNetworkReply::NetworkError error)
{
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
        || error == QNetworkReply::ContentReSendError || error == QNetworkReply::ProtocolFailure;
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

QByteArray cookieHeaderFor(const QList<QNetworkCookie>& cookies)
{
    QByteArray header;
    for (const auto& cookie : cookies) {
        if (!header.isEmpty())
            header += "; ";
        header += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    return header;
}

} // namespace

std::filesystem::path CorvelShareClient::defaultStateDirectory()
{
    try {
        QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (!base.isEmpty()) {
            std::filesystem::path dir = std::filesystem::path(base.toStdString()) / "upload-state";
            std::filesystem::create_directories(dir);
            return dir;
        }
    } catch (const std::exception&) {
    }
    return platform::privateTempSubdirectory("QuillfernMac-upload-state");
}

CorvelHeaders jsonChangeHeaders(const QByteArray& csrfToken)
{
    return {{"Content-Type", "application/json"}, {kCsrfHeader, csrfToken}};
}

CorvelShareSettings CorvelShareSettings::fromSettings()
{
    QSettings settings;
    CorvelShareSettings out;
    out.origin = QUrl(settings.value("corvel.share.origin", QStringLiteral("https://share.corvel.example")).toString());
    out.mediaOrigin = QUrl(settings.value("corvel.share.mediaOrigin", QStringLiteral("https://media.corvel.example")).toString());
    return out;
}

void useLowDelayConnections(QNetworkAccessManager& network)
{
    // Every connection is TLS: a new one reports "encrypted" once, before its first request.
    QObject::connect(&network, &QNetworkAccessManager::encrypted, &network,
                     [] { platform::enableLowDelayOnTcpSockets(); });
}

namespace {

// The client states of the process (GUI thread only). Never destroyed: a client may outlive the statics.
std::vector<std::weak_ptr<CorvelShareClient::State>>& liveStates()
{
    static auto* states = new std::vector<std::weak_ptr<CorvelShareClient::State>>;
    return *states;
}

// Work of a client still running when the application object ends (the section closed while a
// listing was on its way) can no longer end by itself: the event loop has stopped. Its network
// access manager runs a thread of its own, which would go on into the process's exit and read the
// late answer while the libraries it calls are being unloaded; left suspended, that work would be
// lost memory. So the requests still running end now, as cancelled (the work waiting on them unwinds
// and lets its client go), and the managers of clients that live on after that are deleted, which
// stops their threads.
void endNetworkWorkOfLiveStates()
{
    const std::vector<std::weak_ptr<CorvelShareClient::State>> states = liveStates();
    for (const auto& weak : states)
        if (const auto state = weak.lock())
            state->closing = true;
    for (const auto& weak : states) {
        const auto state = weak.lock();
        if (!state || !state->network)
            continue;
        std::vector<QPointer<QNetworkReply>> running;
        for (QNetworkReply* reply : state->network->findChildren<QNetworkReply*>())
            running.emplace_back(reply);
        for (const QPointer<QNetworkReply>& reply : running) {
            if (!reply || !reply->isRunning())
                continue;
            reply->abort();
            // The work waiting for the reply learns of its end through a queued call: it goes now.
            QCoreApplication::sendPostedEvents(reply, QEvent::MetaCall);
        }
    }
    for (const auto& weak : states)
        if (const auto state = weak.lock())
            state->network.reset();
}

} // namespace

CorvelShareClient::CorvelShareClient(CorvelShareClientOptions options) : state_(std::make_shared<State>())
{
    static const bool endsWithTheApplication = (qAddPostRoutine(endNetworkWorkOfLiveStates), true);
    (void)endsWithTheApplication;
    std::erase_if(liveStates(), [](const std::weak_ptr<State>& state) { return state.expired(); });
    liveStates().push_back(state_);
    State& st = *state_;
    st.settings = std::move(options.settings);
    st.host = normalizedCookieHost(st.settings.origin.host());
    st.network = std::make_unique<QNetworkAccessManager>();
    useLowDelayConnections(*st.network);
    st.jar = options.cookieJar ? options.cookieJar : CorvelCookieJar::processWide();
    QObject* jarParent = st.jar->parent();
    st.network->setCookieJar(st.jar); // takes the jar as its child...
    st.jar->setParent(jarParent);     // ...which it must not be: the jar outlives every client
    st.network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    st.clock = options.clock ? options.clock : steadyRetryClock();
    st.web = options.webCookies;
    st.vault = std::make_unique<CorvelShareSessionVault>(
        st.settings.origin, options.keychainService.isEmpty() ? QString::fromLatin1(kCorvelKeychainService)
                                                              : options.keychainService);
    st.stateDirectory = options.stateDirectory.empty() ? defaultStateDirectory() : options.stateDirectory;
    st.linkStore = std::make_unique<CorvelDownloadLinkCreateStore>(st.stateDirectory);
    // Every client of the process shares the upload records of its folder and the upload locks, so
    // two clients (the sharing section left and entered again) never run one upload twice.
    st.uploadStore = CorvelUploadStateStore::shared(st.stateDirectory);
    st.uploadLocks = CorvelUploadLocks::processWide();
    st.signOutHooks.push_back([store = st.uploadStore] { store->removeAll(); });
    st.requestTimeout = options.requestTimeout;
    st.resourceTimeout = options.resourceTimeout;
}

const QUrl& CorvelShareClient::origin() const { return state_->settings.origin; }
const CorvelShareSettings& CorvelShareClient::settings() const { return state_->settings; }
CorvelCookieJar* CorvelShareClient::cookieJar() const { return state_->jar; }
QNetworkAccessManager* CorvelShareClient::networkAccessManager() const { return state_->network.get(); }
CorvelDownloadLinkCreateStore& CorvelShareClient::downloadLinkCreateStore() const { return *state_->linkStore; }
std::shared_ptr<CorvelUploadStateStore> CorvelShareClient::uploadStateStore() const { return state_->uploadStore; }
CorvelUploadLocks& CorvelShareClient::uploadLocks() const { return *state_->uploadLocks; }
const std::filesystem::path& CorvelShareClient::stateDirectory() const { return state_->stateDirectory; }
std::shared_ptr<CorvelRetryClock> CorvelShareClient::retryClock() const { return state_->clock; }
std::chrono::milliseconds CorvelShareClient::requestTimeout() const { return state_->requestTimeout; }
std::optional<QString> CorvelShareClient::csrfToken() const { return state_->csrfToken; }
quint64 CorvelShareClient::sessionGeneration() const { return state_->generation; }
void CorvelShareClient::addSignOutHook(std::function<void()> hook) { state_->signOutHooks.push_back(std::move(hook)); }

QByteArray CorvelShareClient::requireCsrfToken() const
{
    if (!state_->csrfToken || state_->csrfToken->isEmpty())
        throw CorvelShareError::csrfMissing();
    return state_->csrfToken->toUtf8();
}

QUrl CorvelShareClient::resolve(const QString& path) const
{
    QUrl relative(path, QUrl::StrictMode);
    if (!relative.isValid())
        throw CorvelShareError::invalidResponse("could not construct the request URL");
    return state_->settings.origin.resolved(relative);
}

QString CorvelShareClient::pathSegment(const std::string& id)
{
    if (id.empty() || id == "." || id == "..")
        throw CorvelShareError::invalidResponse("the service gave an unusable identifier");
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(id)));
}

// ---------------------------------------------------------------------------------------------
// One exchange

namespace {
// A reply body as it is read: the full pieces, the one being filled, and the bytes in all.
struct TakenBody {
    std::vector<QByteArray> pieces;
    QByteArray filling;
    qint64 bytes = 0;
    bool statusSeen = false;
    bool finishing = false;               // the exchange is over: take what is left
    std::shared_ptr<CorvelBodySink> sink; // while it takes a successful body

    void hand(QByteArray piece)
    {
        if (sink)
            sink->piece(std::move(piece));
        else
            pieces.push_back(std::move(piece));
    }
};
// When `status` is a redirect: checks its target (same origin, at most 10 hops) and makes `url`,
// `method`, `body` and `headers` the next hop's; returns whether there is one.
bool takeRedirect(int status, const QByteArray& location, int hop, QUrl& url, QByteArray& method,
                  std::optional<QByteArray>& body, CorvelHeaders& headers)
{
    const bool isRedirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!isRedirect)
        return false;
    QUrl target = url.resolved(QUrl::fromEncoded(location));
    // The session cookie and the CSRF header go to the service's own origin only.
    if (!target.isValid() || !sameOrigin(target, url))
        throw CorvelShareError::badResponse(status, "The service redirected the request to another host.");
    if (hop >= 10)
        throw CorvelShareError::badResponse(status, "The service redirected the request too many times.");
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
        headers.erase(std::remove_if(headers.begin(), headers.end(), [](const auto& h) {
                          return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
                      }),
                      headers.end());
    }
    url = target;
    return true;
}

} // namespace

QCoro::Task<CorvelHttpResponse> CorvelShareClient::send(QUrl url, QByteArray method, std::optional<QByteArray> body,
                                                        CorvelHeaders headers, CorvelSendOptions options,
                                                        platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    State& st = *self.state_;
    const quint64 generation = st.generation;
    bool redirected = false;
    // The limit on a whole exchange, redirects included (the per-attempt timeout limits waits for data).
    QTimer resourceTimer;
    resourceTimer.setSingleShot(true);
    resourceTimer.start(st.resourceTimeout);
    for (int hop = 0;; ++hop) {
        if (cancel.isCancelled() || st.closing)
            throwCancelled();
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        // Cookies of an answer are stored below, and only while the session is the one this
        // exchange started under.
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        if (options.cookieHeader) {
            request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
            request.setRawHeader("Cookie", *options.cookieHeader);
        }
        request.setTransferTimeout(int(options.timeout.value_or(st.requestTimeout).count()));
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);

        if (options.lane && !options.bodySink && !options.bodyInPieces) {
            // The lane has no jar: the jar's cookies for this address go with the request itself.
            if (!options.cookieHeader) {
                request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
                const QByteArray cookies = cookieHeaderFor(st.jar->cookiesForUrl(url));
                if (!cookies.isEmpty())
                    request.setRawHeader("Cookie", cookies);
            }
            auto sent = std::make_shared<CorvelLaneExchange>();
            sent->request = std::move(request);
            sent->method = method;
            sent->requestBody = body;
            // As on Qt's path: a request whose body may go once is never sent again by the transport.
            sent->singleDelivery = options.singleDelivery && body.has_value();
            sent->maxBodyBytes = options.maxBodyBytes;
            // A hop held back until the session changed goes out again with the cookies of the new one.
            sent->mayGo = [shared = st.sharedGeneration, built = st.generation] { return shared->load() == built; };
            CorvelTransferLane* lane = options.lane;
            auto userCancelled = std::make_shared<std::atomic<bool>>(false);
            auto registration = cancel.onCancel([lane, sent, userCancelled] {
                userCancelled->store(true);
                lane->abort(sent);
            });
            const QMetaObject::Connection expiry = QObject::connect(&resourceTimer, &QTimer::timeout, [lane, sent] { lane->abort(sent); });
            if (!resourceTimer.isActive())
                lane->abort(sent);
            if (options.startOnLane)
                options.startOnLane(sent);
            else
                lane->start(sent);
            CorvelTransferLane::Ended ended(sent);
            co_await ended;
            registration.reset();
            QObject::disconnect(expiry);

            if (sent->stale && !userCancelled->load() && !cancel.isCancelled() && resourceTimer.isActive()) {
                --hop; // not sent
                continue;
            }
            if (sent->oversized)
                throw CorvelShareError::invalidResponse("the reply is larger than " + std::to_string(options.maxBodyBytes >> 20) + " MiB");
            if (!sent->status || endedInTransit(sent->error)) {
                if (userCancelled->load() || cancel.isCancelled() || sent->laneStopped)
                    throwCancelled();
                throw CorvelTransportError::fromNetworkError(sent->error);
            }
            const int status = *sent->status;
            if (generation == st.generation && !sent->cookies.isEmpty())
                st.jar->setCookiesFromUrl(sent->cookies, sent->url);
            CorvelHttpResponse response;
            response.headers = std::move(sent->headers);
            const bool hasLocation = std::any_of(response.headers.begin(), response.headers.end(), [](const auto& field) {
                return field.first.compare("Location", Qt::CaseInsensitive) == 0;
            });
            if (options.followRedirects && hasLocation
                && takeRedirect(status, response.header("Location"), hop, url, method, body, headers)) {
                redirected = true;
                continue;
            }
            response.status = status;
            response.url = sent->url;
            response.body = std::move(sent->body);
            response.redirected = redirected;
            co_return response;
        }

        QNetworkReply* reply = nullptr;
        if (body && options.singleDelivery) {
            auto* device = new OneShotBody(*body);
            request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
            request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
            reply = st.network->sendCustomRequest(request, method, device);
            device->setParent(reply);
        } else if (body) {
            reply = st.network->sendCustomRequest(request, method, *body);
        } else {
            reply = st.network->sendCustomRequest(request, method);
        }
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) { r->deleteLater(); });

        // A user cancel aborts the transfer; Qt reports that exactly as it reports a transfer
        // timeout, so the reason is kept here.
        auto userCancelled = std::make_shared<std::atomic<bool>>(false);
        QPointer<QNetworkReply> weak(reply);
        auto registration = cancel.onCancel([weak, userCancelled] {
            userCancelled->store(true);
            QMetaObject::invokeMethod(weak.data(), [weak] { if (weak) weak->abort(); }, Qt::QueuedConnection);
        });
        QObject::connect(&resourceTimer, &QTimer::timeout, reply, [reply] { reply->abort(); });
        // A body over the cap is refused as soon as its length is announced or counted, unread.
        auto oversized = std::make_shared<bool>(false);
        const qint64 cap = options.maxBodyBytes;
        auto watchSize = [reply, oversized, cap](qint64 received) {
            const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
            if (!*oversized && (received > cap || (announced.isValid() && announced.toLongLong() > cap))) {
                *oversized = true;
                reply->abort();
            }
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [watchSize] { watchSize(0); });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [watchSize](qint64 received, qint64) { watchSize(received); });
        // The body is taken as it arrives, into pieces of a fixed size: the reply never gathers it
        // into one block, and a large body is never copied whole at its end. A piece is as large as
        // a block the heap maps from the system, so a listing's pieces go back to it when freed.
        // Bytes taken count towards the cap as they are taken.
        // A successful body goes to the sink, when there is one, piece by piece.
        // A large body is held by the network a few pieces at a time: each turn of the event loop
        // copies at most that much, and the network waits while the body is not taken. While a sink
        // has no room, the body is taken again shortly.
        auto taken = std::make_shared<TakenBody>();
        auto* takeLater = new QTimer(reply);
        takeLater->setSingleShot(true);
        takeLater->setInterval(2);
        // Every reply, large or not, so that one far over the cap is refused after little more
        // than the cap is read, however late this thread gets to it.
        reply->setReadBufferSize(qint64(4) * platform::kSystemMappedBlockBytes);
        auto take = [reply, taken, watchSize, takeLater, sink = options.bodySink] {
            constexpr qsizetype kPieceBytes = platform::kSystemMappedBlockBytes;
            if (sink && !taken->statusSeen && reply->bytesAvailable() > 0) {
                taken->statusSeen = true;
                if (isSuccess(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())) {
                    taken->sink = sink;
                    sink->begin();
                }
            }
            for (qint64 available = reply->bytesAvailable(); available > 0 && reply->isOpen();
                 available = reply->bytesAvailable()) {
                if (taken->sink && !taken->finishing && taken->filling.isEmpty() && !taken->sink->hasRoom()) {
                    takeLater->start();
                    return;
                }
                QByteArray& piece = taken->filling;
                if (piece.isEmpty()) {
                    // A short reply announced as such gets a piece of its own size.
                    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
                    const qint64 expected = announced.isValid() ? announced.toLongLong() - taken->bytes : kPieceBytes;
                    piece.reserve(qsizetype(std::min<qint64>(kPieceBytes, std::max(expected, available))));
                }
                const qsizetype before = piece.size();
                const qsizetype room = kPieceBytes - before;
                piece.resize(before + qsizetype(std::min<qint64>(available, room)));
                const qint64 got = reply->read(piece.data() + before, piece.size() - before);
                piece.resize(before + qsizetype(std::max<qint64>(got, 0)));
                if (got <= 0)
                    return;
                taken->bytes += got;
                if (piece.size() == kPieceBytes)
                    taken->hand(std::exchange(piece, QByteArray()));
                watchSize(taken->bytes);
            }
        };
        QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
        QObject::connect(takeLater, &QTimer::timeout, reply, take);
        if (!resourceTimer.isActive())
            reply->abort();
        if (!reply->isFinished())
            co_await qCoro(reply).waitForFinished();
        registration.reset();
        taken->finishing = true; // what the network still holds is a few pieces at most
        take();
        const bool whole = !*oversized && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
                        && !endedInTransit(reply->error());
        if (whole && options.bodySink && !taken->statusSeen
            && isSuccess(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())) {
            taken->sink = options.bodySink; // a successful empty body is a body too
            taken->sink->begin();
        }
        if (taken->sink) {
            if (!taken->filling.isEmpty())
                taken->hand(std::move(taken->filling));
            std::exchange(taken->sink, nullptr)->end(whole);
        }

        if (*oversized)
            throw CorvelShareError::invalidResponse("the reply is larger than " + std::to_string(cap >> 20) + " MiB");
        QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A reply whose body ended early (connection lost, timed out or cancelled mid-body) is a
        // transport failure like one that never began: its status says nothing about the body.
        if (!statusAttribute.isValid() || endedInTransit(reply->error())) {
            if (userCancelled->load() || cancel.isCancelled() || st.closing)
                throwCancelled(); // a user cancel always ends as cancellation, never as a timeout
            throw CorvelTransportError::fromNetworkError(reply->error());
        }
        const int status = statusAttribute.toInt();
        if (generation == st.generation) {
            const auto cookies = reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
            if (!cookies.isEmpty())
                st.jar->setCookiesFromUrl(cookies, reply->url());
        }

        if (options.followRedirects && reply->hasRawHeader("Location")
            && takeRedirect(status, reply->rawHeader("Location"), hop, url, method, body, headers)) {
            redirected = true;
            continue;
        }

        CorvelHttpResponse response;
        response.status = status;
        response.url = reply->url();
        if (!taken->filling.isEmpty())
            taken->hand(std::move(taken->filling));
        response.bodyPieces = std::move(taken->pieces);
        constexpr qint64 kPiecesFromBytes = 1024 * 1024;
        if (!options.bodyInPieces || !isSuccess(status) || taken->bytes < kPiecesFromBytes) {
            response.body = response.wholeBody();
            response.bodyPieces.clear();
        }
        response.headers = reply->rawHeaderPairs();
        response.redirected = redirected;
        co_return response;
    }
}

// ---------------------------------------------------------------------------------------------
// The request core

namespace {
bool answeredBySignInPage(const CorvelHttpResponse& response)
{
    return response.redirected && reportedPath(response.url) == QLatin1String("/login");
}

std::string errorMessage(const QByteArray& body)
{
    if (auto message = corvel_json::serverErrorMessage(std::string_view(body.constData(), size_t(body.size()))))
        return *message;
    return decodeUTF8Lossy(body.left(500)).toStdString();
}

bool shouldRetry(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CorvelShareError& e) {
        if (e.errorCase() == CorvelShareError::Case::badResponse)
            return isRetryableStatus(e.status());
        return e.errorCase() != CorvelShareError::Case::notAuthenticated;
    } catch (...) {
        return !isCancellation(failure);
    }
}
} // namespace

QCoro::Task<CorvelHttpResponse> CorvelShareClient::request(QUrl url, QByteArray method, std::optional<QByteArray> body,
                                                           CorvelHeaders headers, int maxAttempts,
                                                           platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    CorvelSendOptions options;
    QCoro::Task<CorvelHttpResponse> call = self.exchange(std::move(url), std::move(method), std::move(body),
                                                         std::move(headers), maxAttempts, std::move(options), cancel);
    co_return co_await std::move(call);
}

QCoro::Task<CorvelHttpResponse> CorvelShareClient::request(QUrl url, QByteArray method, std::optional<QByteArray> body,
                                                           CorvelHeaders headers, int maxAttempts, CorvelTransferLane& lane,
                                                           platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    CorvelSendOptions options;
    options.lane = &lane;
    QCoro::Task<CorvelHttpResponse> call = self.exchange(std::move(url), std::move(method), std::move(body),
                                                         std::move(headers), maxAttempts, std::move(options), cancel);
    co_return co_await std::move(call);
}

QCoro::Task<CorvelHttpResponse> CorvelShareClient::requestInPieces(QUrl url, int maxAttempts, platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray get("GET");
    std::optional<QByteArray> noBody;
    CorvelHeaders noHeaders;
    CorvelSendOptions options;
    options.bodyInPieces = true;
    QCoro::Task<CorvelHttpResponse> call = self.exchange(std::move(url), std::move(get), std::move(noBody),
                                                         std::move(noHeaders), maxAttempts, std::move(options), cancel);
    co_return co_await std::move(call);
}

QCoro::Task<CorvelHttpResponse> CorvelShareClient::requestStreamed(QUrl url, int maxAttempts, std::shared_ptr<CorvelBodySink> sink,
                                                                   platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray get("GET");
    std::optional<QByteArray> noBody;
    CorvelHeaders noHeaders;
    CorvelSendOptions options;
    options.bodySink = std::move(sink);
    QCoro::Task<CorvelHttpResponse> call = self.exchange(std::move(url), std::move(get), std::move(noBody),
                                                         std::move(noHeaders), maxAttempts, std::move(options), cancel);
    co_return co_await std::move(call);
}

QCoro::Task<CorvelHttpResponse> CorvelShareClient::requestOnLane(QUrl url, CorvelHeaders headers, int maxAttempts,
                                                                 CorvelTransferLane& lane,
                                                                 std::function<void(std::shared_ptr<CorvelLaneExchange>)> startOnLane,
                                                                 platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    QByteArray get("GET");
    std::optional<QByteArray> noBody;
    CorvelSendOptions options;
    options.lane = &lane;
    options.startOnLane = std::move(startOnLane);
    QCoro::Task<CorvelHttpResponse> call = self.exchange(std::move(url), std::move(get), std::move(noBody),
                                                         std::move(headers), maxAttempts, std::move(options), cancel);
    co_return co_await std::move(call);
}

QCoro::Task<CorvelHttpResponse> CorvelShareClient::exchange(QUrl url, QByteArray method, std::optional<QByteArray> body,
                                                            CorvelHeaders headers, int maxAttempts, CorvelSendOptions options,
                                                            platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    const int attempts = std::max(1, maxAttempts);
    options.singleDelivery = attempts == 1; // "exactly one attempt" means one delivery
    for (int attempt = 1;; ++attempt) {
        if (cancel.isCancelled())
            throwCancelled();
        std::exception_ptr failure;
        bool signedOut = false;
        try {
            const quint64 generation = self.sessionGeneration();
            CorvelHttpResponse response = co_await self.send(url, method, body, headers, options, cancel);
            if (answeredBySignInPage(response) || response.status == 401) {
                signedOut = true;
            } else if (isSuccess(response.status)) {
                co_await self.saveSessionCookie(generation);
                co_return response;
            } else {
                throw CorvelShareError::badResponse(response.status, errorMessage(response.wholeBody()));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (signedOut) {
            co_await self.clearSession();
            failure = std::make_exception_ptr(CorvelShareError::notAuthenticated());
        }
        if (!shouldRetry(failure) || attempt >= attempts)
            std::rethrow_exception(failure);
        co_await self.state_->clock->sleep(retryPause(attempt), cancel);
    }
}

QCoro::Task<CorvelHttpResponse> CorvelShareClient::postOnce(QString path, QByteArray body, CorvelHeaders headers,
                                                            platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    std::exception_ptr failure;
    try {
        co_return co_await self.request(self.resolve(path), "POST", std::move(body), std::move(headers), 1, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCancellation(failure))
        std::rethrow_exception(failure);
    RequestFailureInfo info = classifyRequestFailure(failure);
    bool definite = info.status && *info.status >= 400 && *info.status <= 499 && *info.status != 408 && *info.status != 429;
    if (!definite)
        throw CorvelShareError::outcomeUnknown(kOutcomeUnknownMessage);
    std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------
// The session

QCoro::Task<void> CorvelShareClient::saveSessionCookie(quint64 generation)
{
    CorvelShareClient self = *this;
    State& st = *self.state_;
    if (generation != st.generation)
        co_return; // signed out since this exchange began
    for (const QNetworkCookie& cookie : st.jar->cookiesForUrl(st.settings.origin)) {
        if (cookie.name() == kCorvelSessionCookieName) {
            co_await st.vault->save(cookie);
            co_return;
        }
    }
}

namespace {
// The service's session cookie by its name, as the profile keeps it (host-only, secure, path "/").
QNetworkCookie keptSessionCookie()
{
    QNetworkCookie kept{QByteArray(kCorvelSessionCookieName)};
    kept.setPath(QStringLiteral("/"));
    kept.setSecure(true);
    return kept;
}
} // namespace

QCoro::Task<void> CorvelShareClient::clearSession()
{
    CorvelShareClient self = *this;
    State& st = *self.state_;
    st.csrfToken.reset();
    st.accountId.reset();
    ++st.generation;
    st.sharedGeneration->store(st.generation);
    for (const QNetworkCookie& cookie : st.jar->allCookies())
        if (cookieBelongsToHost(cookie, st.host))
            st.jar->deleteCookie(cookie);
    co_await st.vault->clear();
    CorvelWebCookieStore& web = st.webStore();
    const QList<QNetworkCookie> webCookies = co_await web.allCookies();
    for (const QNetworkCookie& cookie : webCookies)
        if (cookieBelongsToHost(cookie, st.host))
            co_await web.deleteCookie(cookie);
    // The store lists only the cookies set while this process runs: a session cookie the profile
    // kept from an earlier start is deleted by its name and the service's address.
    co_await web.deleteCookie(keptSessionCookie(), st.settings.origin);
}

QCoro::Task<void> CorvelShareClient::forgetUnsavedWebSession()
{
    CorvelShareClient self = *this;
    State& st = *self.state_;
    try {
        const bool saved = co_await self.hasSavedSession();
        if (saved)
            co_return;
        co_await st.webStore().deleteCookie(keptSessionCookie(), st.settings.origin);
    } catch (...) {
        // Nothing was deleted: the page shows what the profile holds, as before.
    }
}

QCoro::Task<bool> CorvelShareClient::hasWebKitSessionCookie()
{
    CorvelShareClient self = *this;
    const QString host = self.state_->host;
    QCoro::Task<bool> lookup = self.state_->webStore().containsCookie([host](const QNetworkCookie& cookie) {
        return cookie.name() == kCorvelSessionCookieName && cookieBelongsToHost(cookie, host);
    });
    co_return co_await std::move(lookup);
}

QCoro::Task<bool> CorvelShareClient::hasSavedSession()
{
    CorvelShareClient self = *this;
    QCoro::Task<std::optional<QNetworkCookie>> restore = self.state_->vault->restore();
    const std::optional<QNetworkCookie> saved = co_await std::move(restore);
    co_return saved.has_value();
}

QCoro::Task<void> CorvelShareClient::importWebKitSessionCookies()
{
    CorvelShareClient self = *this;
    State& st = *self.state_;
    const QList<QNetworkCookie> all = co_await st.webStore().allCookies();
    QList<QNetworkCookie> service;
    for (const QNetworkCookie& cookie : all)
        if (cookieBelongsToHost(cookie, st.host))
            service.append(cookie);
    auto session = std::find_if(service.begin(), service.end(),
                                [](const QNetworkCookie& c) { return c.name() == kCorvelSessionCookieName; });
    if (session == service.end())
        throw CorvelShareError::notAuthenticated();
    QNetworkCookie sessionCookie = *session;
    for (QNetworkCookie cookie : service) {
        // A cookie for the host itself is host-only in the jar, as the service set it.
        if (normalizedCookieHost(cookie.domain()) == st.host)
            cookie.setDomain(st.settings.origin.host());
        st.jar->insertCookie(cookie);
    }
    co_await st.vault->save(sessionCookie);
}

QCoro::Task<void> CorvelShareClient::restoreSessionCookie()
{
    CorvelShareClient self = *this;
    State& st = *self.state_;
    const std::optional<QNetworkCookie> saved = co_await st.vault->restore();
    if (saved) {
        st.jar->insertCookie(*saved);
        co_return;
    }
    const bool hasWebKitCookie = co_await self.hasWebKitSessionCookie();
    if (hasWebKitCookie) {
        co_await self.importWebKitSessionCookies();
        co_return;
    }
    throw CorvelShareError::notAuthenticated();
}

QCoro::Task<std::vector<CorvelShareSpace>> CorvelShareClient::openSession(platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    State& st = *self.state_;
    co_await self.restoreSessionCookie();

    const quint64 generation = st.generation;
    CorvelSendOptions options;
    options.timeout = std::chrono::milliseconds(60000);
    CorvelHttpResponse page = co_await self.send(st.settings.origin, "GET", std::nullopt, {}, options, cancel);
    if (reportedPath(page.url) == QLatin1String("/login") || page.status == 401) {
        co_await self.clearSession();
        throw CorvelShareError::notAuthenticated();
    }
    if (!isSuccess(page.status))
        throw CorvelShareError::badResponse(page.status, decodeUTF8Lossy(page.body.left(400)).toStdString());
    // The token is taken only from a page of the service's own origin.
    if (!sameOrigin(page.url, st.settings.origin))
        throw CorvelShareError::csrfMissing();

    static const QRegularExpression csrfPattern(QStringLiteral("data-csrf=\"([^\"]+)\""));
    QRegularExpressionMatch match = csrfPattern.match(decodeUTF8Lossy(page.body));
    if (!match.hasMatch() || match.capturedStart(1) < 0)
        throw CorvelShareError::csrfMissing();
    st.csrfToken = match.captured(1);
    co_await self.saveSessionCookie(generation);
    co_return co_await self.fetchSpaces(cancel);
}

QCoro::Task<QString> CorvelShareClient::accountID(platform::CancellationToken cancel)
{
    CorvelShareClient self = *this;
    State& st = *self.state_;
    // co_return moves from an lvalue in QCoro 0.8: hand out copies of stored values.
    if (st.accountId && !st.accountId->isEmpty())
        co_return QString(*st.accountId);
    CorvelHttpResponse response = co_await self.request(self.resolve("/api/me"), "GET", std::nullopt, {}, 2, cancel);
    std::string id = corvel_json::decodeMeEnvelope(std::string_view(response.body.constData(), size_t(response.body.size())));
    if (id.empty())
        throw CorvelShareError::notAuthenticated();
    st.accountId = QString::fromStdString(id);
    co_return QString(*st.accountId);
}

QCoro::Task<void> CorvelShareClient::logout()
{
    CorvelShareClient self = *this;
    State& st = *self.state_;
    const std::optional<QString> token = st.csrfToken;
    const QByteArray cookieHeader = cookieHeaderFor(st.jar->cookiesForUrl(st.settings.origin));

    for (const auto& hook : st.signOutHooks)
        hook();
    st.linkStore->clearAll();
    co_await self.clearSession();

    if (!token || cookieHeader.isEmpty())
        co_return;
    CorvelSendOptions options;
    options.followRedirects = false;
    options.cookieHeader = cookieHeader;
    options.timeout = std::chrono::milliseconds(60000);
    CorvelHeaders headers = jsonChangeHeaders(token->toUtf8());
    try {
        co_await self.send(self.resolve("/api/auth/logout"), "POST", QByteArray("{}"), headers, options);
    } catch (...) {
        // Best effort: the local session is gone whatever the server says.
    }
}

} // namespace quillfern
