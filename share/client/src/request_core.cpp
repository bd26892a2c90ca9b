/*
 * Supports HTTP requests with response access, error classification, retry timing, a cancellable
 * wait and JSON body building. A Qt error code becomes a CorvelTransportError whose kind decides
 * whether the failure is transient, and classifyRequestFailure asks that question before it looks
 * at share errors. Cancellation travels separately as a QuillfernError, so it never counts as
 * transient here. Request bodies are assembled from fragments that are already valid JSON.
 */
#include "quillfern/share/request_core.h"
#include "quillfern/share/share_error.h"

#include "quillfern/archive/error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <atomic>

namespace quillfern {

QByteArray CorvelHttpResponse::header(const QByteArray& name) const
{
    // Names match without regard to case, and the first match wins when a header is repeated.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    // A missing header gives a null array, which isEmpty() alone cannot tell from a header with an
    // empty value.
    return {};
}

QByteArray CorvelHttpResponse::wholeBody() const
{
    // Once there are pieces, they alone make up the result and body is ignored.
    if (bodyPieces.empty())
        return body;
    qsizetype size = 0;
    for (const QByteArray& piece : bodyPieces)
        size += piece.size();
    QByteArray whole;
    // The total is summed first so that joining many pieces does not reallocate repeatedly.
    whole.reserve(size);
    for (const QByteArray& piece : bodyPieces)
        whole += piece;
    return whole;
}

namespace {
const char* transportText(CorvelTransportError::Kind kind)
{
    using K = CorvelTransportError::Kind;
    switch (kind) {
    case K::timedOut: return "The request timed out.";
    case K::cannotFindHost: return "A server with the specified hostname could not be found.";
    case K::cannotConnectToHost: return "Could not connect to the server.";
    case K::networkConnectionLost: return "The network connection was lost.";
    case K::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case K::secureConnectionFailed: return "A TLS error occurred and a secure connection to the server cannot be made.";
    case K::other: break;
    }
    // Reached for K::other, and for a value outside the enum.
    return "The network request failed.";
}
} // namespace

CorvelTransportError::CorvelTransportError(Kind kind, int networkError)
    : std::runtime_error(transportText(kind)), kind_(kind), networkError_(networkError)
{
}

CorvelTransportError CorvelTransportError::fromNetworkError(int networkError)
{
    switch (static_cast<QNetworkReply::NetworkError>(networkError)) {
    case QNetworkReply::TimeoutError:
    // An aborted reply reports this same code, so it also becomes timedOut and counts as
    // transient.
    case QNetworkReply::OperationCanceledError: // the transfer timeout
        return {Kind::timedOut, networkError};
    case QNetworkReply::HostNotFoundError:
        return {Kind::cannotFindHost, networkError};
    case QNetworkReply::ConnectionRefusedError:
        return {Kind::cannotConnectToHost, networkError};
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ContentReSendError: // dropped, and a single-delivery body cannot go again
        return {Kind::networkConnectionLost, networkError};
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return {Kind::notConnectedToInternet, networkError};
    case QNetworkReply::SslHandshakeFailedError:
        return {Kind::secureConnectionFailed, networkError};
    default:
        return {Kind::other, networkError};
    }
}

bool isTransientURLError(const std::exception_ptr& error)
{
    try {
        // Rethrowing a null exception_ptr is undefined, so null skips the throw and ends as false.
        if (error)
            std::rethrow_exception(error);
    } catch (const CorvelTransportError& e) {
        using K = CorvelTransportError::Kind;
        switch (e.kind()) {
        case K::timedOut:
        case K::cannotFindHost:
        case K::cannotConnectToHost:
        case K::networkConnectionLost:
        case K::notConnectedToInternet:
            return true;
        // TLS failures and unclassified errors are not transient.
        default:
            return false;
        }
    } catch (...) {
    }
    return false;
}

bool isRetryableStatus(int status)
{
    static constexpr int kStatuses[] = {408, 425, 429, 500, 502, 503, 504};
    return std::find(std::begin(kStatuses), std::end(kStatuses), status) != std::end(kStatuses);
}

std::chrono::milliseconds retryPause(int attempt)
{
    // 750 ms doubled per attempt, capped at 8 s (reached after the fifth attempt).
    if (attempt < 1)
        attempt = 1;
    // Attempts 1 to 4 give 750, 1500, 3000 and 6000 ms; the fifth would give 12000, so it is cut
    // to 8000. Returning here also keeps the shift below small however large attempt gets.
    if (attempt >= 5)
        return std::chrono::milliseconds(8000);
    return std::chrono::milliseconds(750LL << (attempt - 1));
}

bool isCancellation(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const QuillfernError& e) {
        return e.isCancellation();
    } catch (...) {
    }
    return false;
}

void throwCancelled()
{
    throw QuillfernError::operationCancelled();
}

namespace {
class SteadyRetryClock final : public CorvelRetryClock {
public:
    QCoro::Task<void> sleep(std::chrono::milliseconds duration, platform::CancellationToken cancel) override
    {
        if (cancel.isCancelled())
            throwCancelled();
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QPointer<QTimer> weak(timer.get());
        // Cancellation may come from another thread: fire the timer early on its own thread.
        auto registration = cancel.onCancel([weak] {
            // Queued, so the restart runs only once the event loop does, after start(duration)
            // below; the other order would let the full duration replace the zero one.
            QMetaObject::invokeMethod(weak.data(), [weak] { if (weak) weak->start(0); },
                                      Qt::QueuedConnection);
        });
        timer->start(duration);
        co_await qCoro(timer.get(), &QTimer::timeout);
        registration.reset();
        // The timer ends the wait in the same way whether time ran out or a cancel cut it short,
        // so the token has to tell which.
        if (cancel.isCancelled())
            throwCancelled();
    }
};
} // namespace

std::shared_ptr<CorvelRetryClock> steadyRetryClock()
{
    static std::shared_ptr<CorvelRetryClock> clock = std::make_shared<SteadyRetryClock>();
    return clock;
}

RequestFailureInfo classifyRequestFailure(const std::exception_ptr& error)
{
    RequestFailureInfo info;
    // Transient failures return with only this flag set; the other fields keep their defaults.
    if (isTransientURLError(error)) {
        info.isTransient = true;
        return info;
    }
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const CorvelShareError& e) {
        if (e.errorCase() == CorvelShareError::Case::notAuthenticated) {
            info.status = 401;
        } else if (e.errorCase() == CorvelShareError::Case::badResponse) {
            info.status = e.status();
            std::string lower = e.payload();
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            // Searches the lower-cased payload for a substring, so "UPLOAD_NOT_FOUND" anywhere in
            // it yields upload_not_found. If several codes occur, the earliest in this list wins.
            for (const char* code : {"upload_not_open", "upload_not_found", "upload_key_conflict"})
                if (lower.find(code) != std::string::npos) {
                    info.uploadErrorCode = code;
                    break;
                }
        }
    } catch (...) {
    }
    return info;
}

QString decodeUTF8Lossy(const QByteArray& bytes)
{
    // Invalid bytes become replacement characters. Stateless makes a sequence cut off at the end
    // count as invalid too, instead of being held for a further call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return decoder.decode(bytes);
}

QByteArray jsonString(const QString& text)
{
    // Wrapping the text in an array lets Qt do the quoting and escaping: a"b serializes as
    // ["a\"b"], and dropping the first and last byte leaves "a\"b".
    QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray jsonBool(bool value)
{
    return value ? "true" : "false";
}

QByteArray jsonInt(qint64 value)
{
    return QByteArray::number(value);
}

// Values go in verbatim, so each must already be JSON, as jsonString, jsonBool and jsonInt return;
// only keys are escaped here.
QByteArray jsonBody(const CorvelJsonFields& fields)
{
    QByteArray out = "{";
    bool first = true;
    for (const auto& [key, value] : fields) {
        // An unset value drops its field rather than writing null. With a=1, b unset and c=true
        // the result is {"a":1,"c":true}; with nothing set it is {}.
        if (!value)
            continue;
        if (!first)
            out += ',';
        // Cleared only after a field passes the check above, so skipped leading fields leave no
        // stray comma.
        first = false;
        out += jsonString(key) + ':' + *value;
    }
    return out + '}';
}

} // namespace quillfern
