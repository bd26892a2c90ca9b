#include "quillfern/share/session_vault.h"
#include "quillfern/share/share_json.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <qt6keychain/keychain.h>

#include <cmath>
#include <coroutine>
#include <deque>
#include <map>

namespace quillfern {

namespace {
// Lets vault operations run one at a time, in the order they were asked for, on the GUI thread.
class SerialGate {
public:
    struct Awaiter {
        SerialGate* gate;
        bool await_ready()
        {
            if (gate->busy_)
                return false;
            gate->busy_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiters_.push_back(handle); }
        void await_resume() {}
    };
    Awaiter acquire() { return {this}; }
    void release()
    {
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        auto next = waiters_.front();
        waiters_.pop_front();
        QTimer::singleShot(0, [next] { next.resume(); }); // the gate stays taken for `next`
    }

private:
    bool busy_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
};

struct GateHold {
    SerialGate& gate;
    ~GateHold() { gate.release(); }
};

// What a keychain job ended with: whether it answered, whether it went away without a word (rather
// than still waiting for the secret service, or the user, when the wait was given up), and its text
// data (empty for jobs that read nothing) when it succeeded.
struct JobResult {
    bool answered = false;
    bool lost = false;
    std::optional<QByteArray> data;
};

// Runs a keychain job. The job deletes itself once it has finished, also when that is after the wait
// was given up; it holds nothing of this frame or of the caller's. The wait hangs on a timer of this
// frame, never on the job: it ends when the job finishes, when the job goes away without a word, or
// after `timeout`, whichever comes first (a wait on the job's own signal, with the job as the
// timeout's context, never ended once the job was gone).
QCoro::Task<JobResult> runJob(QKeychain::Job* job, std::chrono::milliseconds timeout)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    auto result = std::make_shared<JobResult>();
    QTimer end;
    end.setSingleShot(true);
    QObject::connect(job, &QKeychain::Job::finished, &end, [result, &end](QKeychain::Job* finished) {
        result->answered = true;
        if (finished->error() == QKeychain::NoError) {
            auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(finished);
            result->data = reader ? reader->textData().toUtf8() : QByteArray();
        }
        end.start(0);
    });
    QObject::connect(job, &QObject::destroyed, &end, [result, &end] {
        result->lost = !result->answered;
        end.start(0);
    });
    end.start(timeout);
    job->start();
    co_await end;
    co_return *result;
}

// Reads the item; a read whose job went away without an answer is asked once more before it counts
// as failed. One that is still waiting (on a slow secret service, or on the user at an unlock prompt)
// is not: a second job would only queue behind it, hold the gate for another wait, and show the user
// a second prompt once the first is answered.
QCoro::Task<std::optional<QByteArray>> readItem(QString service, std::chrono::milliseconds timeout)
{
    JobResult read;
    read.lost = true; // nothing asked yet
    for (int attempt = 0; attempt < 2 && read.lost; ++attempt) {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(QString::fromLatin1(kCorvelSessionCookieName));
        read = co_await runJob(job, timeout);
    }
    co_return read.data;
}
// One queue for every vault of the process: a save asked for by one client before another
// client's clear (a sign-out in a new sharing section) never lands after that clear.
SerialGate& processGate()
{
    static SerialGate gate;
    return gate;
}

// What this process last wrote to each keychain service, read and changed only while holding the gate.
// The service sends the session cookie again with every answer, its expiry moved on by the time
// passed; writing it back each time would cost a secret-service round trip per request. A save of the
// same value whose expiry moved less than a minute, within a minute of the last write, is skipped: the
// stored expiry is then at most a minute early, and never older than a minute.
struct LastWrite {
    QByteArray value;
    std::optional<qint64> expiresAtMs;
    std::chrono::steady_clock::time_point at;
};
std::map<QString, LastWrite>& lastWrites()
{
    static std::map<QString, LastWrite> writes;
    return writes;
}
constexpr std::chrono::seconds kRewriteAfter{60};

bool isRedundantWrite(const QString& service, const QNetworkCookie& cookie)
{
    const auto found = lastWrites().find(service);
    if (found == lastWrites().end())
        return false;
    const LastWrite& last = found->second;
    if (last.value != cookie.value() || std::chrono::steady_clock::now() - last.at >= kRewriteAfter)
        return false;
    if (cookie.isSessionCookie() || !last.expiresAtMs)
        return cookie.isSessionCookie() && !last.expiresAtMs;
    const qint64 moved = cookie.expirationDate().toMSecsSinceEpoch() - *last.expiresAtMs;
    return moved >= 0 && moved < std::chrono::milliseconds(kRewriteAfter).count();
}
} // namespace

struct CorvelShareSessionVault::Shared {
    QUrl origin;
    QString service;
    std::chrono::milliseconds timeout;
    SerialGate& gate = processGate();
};

CorvelShareSessionVault::CorvelShareSessionVault(QUrl origin, QString service, std::chrono::milliseconds timeout)
    : shared_(std::make_shared<Shared>())
{
    shared_->origin = std::move(origin);
    shared_->service = std::move(service);
    shared_->timeout = timeout;
}

QByteArray CorvelShareSessionVault::encodePayload(const QNetworkCookie& cookie)
{
    QJsonObject payload{{"value", QString::fromUtf8(cookie.value())}};
    if (!cookie.isSessionCookie())
        payload.insert("expiresAt", double(cookie.expirationDate().toMSecsSinceEpoch()) / 1000.0);
    return QJsonDocument(payload).toJson(QJsonDocument::Compact);
}

QCoro::Task<void> CorvelShareSessionVault::save(QNetworkCookie cookie)
{
    auto shared = shared_;
    if (cookie.name() != kCorvelSessionCookieName)
        co_return;
    QByteArray data = encodePayload(cookie);
    co_await shared->gate.acquire();
    GateHold hold{shared->gate};
    if (isRedundantWrite(shared->service, cookie))
        co_return;
    lastWrites().erase(shared->service);
    auto* job = new QKeychain::WritePasswordJob(shared->service);
    job->setKey(QString::fromLatin1(kCorvelSessionCookieName));
    job->setTextData(QString::fromUtf8(data));
    // A failure leaves the keychain as it is (and the next save writes again).
    const JobResult written = co_await runJob(job, shared->timeout);
    if (written.data) {
        std::optional<qint64> expiresAtMs;
        if (!cookie.isSessionCookie())
            expiresAtMs = cookie.expirationDate().toMSecsSinceEpoch();
        lastWrites()[shared->service] = LastWrite{cookie.value(), expiresAtMs, std::chrono::steady_clock::now()};
    }
}

QCoro::Task<std::optional<QNetworkCookie>> CorvelShareSessionVault::restore()
{
    auto shared = shared_;
    co_await shared->gate.acquire();
    GateHold hold{shared->gate};
    lastWrites().erase(shared->service); // the item may have been changed outside this process
    const std::optional<QByteArray> read = co_await readItem(shared->service, shared->timeout);
    if (!read)
        co_return std::nullopt;
    const QByteArray data = *read;

    const std::optional<corvel_json::CorvelSessionVaultRecord> payload =
        corvel_json::decodeSessionVaultRecord(std::string_view(data.constData(), size_t(data.size())));
    if (!payload)
        co_return std::nullopt; // left in place; the next save replaces it
    const std::optional<double> expiresAt = payload->expiresAt;
    if (expiresAt && double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 >= *expiresAt) {
        auto* remove = new QKeychain::DeletePasswordJob(shared->service);
        remove->setKey(QString::fromLatin1(kCorvelSessionCookieName));
        co_await runJob(remove, shared->timeout);
        co_return std::nullopt;
    }
    QNetworkCookie cookie(kCorvelSessionCookieName, QByteArray::fromStdString(payload->value));
    cookie.setDomain(shared->origin.host());
    cookie.setPath("/");
    cookie.setSecure(true);
    if (expiresAt) {
        if (!std::isfinite(*expiresAt) || std::fabs(*expiresAt) > 1e13)
            co_return std::nullopt;
        cookie.setExpirationDate(QDateTime::fromMSecsSinceEpoch(std::llround(*expiresAt * 1000.0), Qt::UTC));
    }
    co_return cookie;
}

QCoro::Task<void> CorvelShareSessionVault::clear()
{
    auto shared = shared_;
    co_await shared->gate.acquire();
    GateHold hold{shared->gate};
    lastWrites().erase(shared->service);
    auto* job = new QKeychain::DeletePasswordJob(shared->service);
    job->setKey(QString::fromLatin1(kCorvelSessionCookieName));
    co_await runJob(job, shared->timeout);
}

} // namespace quillfern
