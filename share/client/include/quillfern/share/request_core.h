#pragma once
// Building blocks of the Corvel Share request core that need no client object: the HTTP answer, the
// transport error, the retry pause and its injectable clock, and the failure helpers.
#include "quillfern/platform/cancellation.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillfern {

using CorvelHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

// The longest reply body the client reads (the largest library listing is far below it).
inline constexpr qint64 kCorvelMaxReplyBytes = qint64(64) << 20;

// One HTTP answer: status, final URL (after same-origin redirects), body and header fields.
struct CorvelHttpResponse {
    int status = 0;
    QUrl url;
    QByteArray body;
    // A large successful body asked for in pieces: the pieces in order, and `body` is empty.
    std::vector<QByteArray> bodyPieces;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool redirected = false;
    // The value of a header field, compared without regard to case; empty when absent.
    QByteArray header(const QByteArray& name) const;
    // The body as one array (its pieces joined when it came in pieces).
    QByteArray wholeBody() const;
};

// A transfer that produced no HTTP answer. The text never holds a URL or a header value.
class CorvelTransportError : public std::runtime_error {
public:
    enum class Kind {
        timedOut,
        cannotFindHost,
        cannotConnectToHost,
        networkConnectionLost,
        notConnectedToInternet,
        secureConnectionFailed,
        other,
    };
    CorvelTransportError(Kind kind, int networkError);
    // The error for a QNetworkReply::NetworkError of a transfer that got no HTTP answer (a transfer
    // timeout, reported by Qt as OperationCanceledError, counts as timedOut: tell user cancels apart
    // before calling this).
    static CorvelTransportError fromNetworkError(int networkError);
    Kind kind() const { return kind_; }
    // The QNetworkReply::NetworkError the transfer ended with.
    int networkError() const { return networkError_; }

private:
    Kind kind_;
    int networkError_;
};

// Timed out, host not found, cannot connect, connection lost, not connected: a failure that may pass.
bool isTransientURLError(const std::exception_ptr& error);

// The HTTP statuses after which a badResponse is retried: 408, 425, 429, 500, 502, 503, 504.
bool isRetryableStatus(int status);

// The pause after attempt k (from 1) of every retrying loop: min(0.75 * 2^(k-1), 8) seconds.
std::chrono::milliseconds retryPause(int attempt);

// The clock that retry pauses wait on. Tests inject one that records the pauses and returns at once.
class CorvelRetryClock {
public:
    virtual ~CorvelRetryClock() = default;
    // Waits `duration` on a monotonic clock; throws the cancellation error (QuillfernError
    // operationCancelled) at once when the token is or becomes cancelled.
    virtual QCoro::Task<void> sleep(std::chrono::milliseconds duration, platform::CancellationToken cancel) = 0;
};

// The real clock: a precise single-shot timer on the steady clock, woken by cancellation.
std::shared_ptr<CorvelRetryClock> steadyRetryClock();

// What the recovery logic needs to know about a failure.
struct RequestFailureInfo {
    std::optional<int> status;
    std::optional<std::string> uploadErrorCode; // "upload_not_open", "upload_not_found", "upload_key_conflict"
    bool isTransient = false;
};
RequestFailureInfo classifyRequestFailure(const std::exception_ptr& error);

// Whether the error is the cancellation error.
bool isCancellation(const std::exception_ptr& error);
[[noreturn]] void throwCancelled();

// Bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
QString decodeUTF8Lossy(const QByteArray& bytes);

// The entries that have a value, as a compact JSON object ("{}" when none has). Values are JSON
// texts (use jsonString / jsonBool / jsonInt) so that nothing here needs a JSON library in headers.
using CorvelJsonFields = std::vector<std::pair<QString, std::optional<QByteArray>>>;
QByteArray jsonBody(const CorvelJsonFields& fields);
QByteArray jsonString(const QString& text);
QByteArray jsonBool(bool value);
QByteArray jsonInt(qint64 value);

} // namespace quillfern
