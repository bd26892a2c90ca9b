#include "quillfern/share/session_vault.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <cmath>
#include <coroutine>
#include <deque>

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

// Runs a keychain job to its end; true when it succeeded. The job is deleted afterwards.
QCoro::Task<bool> runJob(QKeychain::Job* job)
{
    std::unique_ptr<QKeychain::Job, void (*)(QKeychain::Job*)> owner(job, [](QKeychain::Job* j) { j->deleteLater(); });
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    auto finished = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [finished] { *finished = true; });
    job->start();
    if (!*finished) {
        auto result = co_await qCoro(job, &QKeychain::Job::finished, std::chrono::seconds(30));
        if (!result)
            co_return false; // the secret service never answered
    }
    co_return job->error() == QKeychain::NoError;
}
} // namespace

struct CorvelShareSessionVault::Shared {
    QUrl origin;
    QString service;
    SerialGate gate;
};

CorvelShareSessionVault::CorvelShareSessionVault(QUrl origin, QString service) : shared_(std::make_shared<Shared>())
{
    shared_->origin = std::move(origin);
    shared_->service = std::move(service);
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
    auto* job = new QKeychain::WritePasswordJob(shared->service);
    job->setKey(QString::fromLatin1(kCorvelSessionCookieName));
    job->setTextData(QString::fromUtf8(data));
    co_await runJob(job); // a failure leaves the keychain as it is
}

QCoro::Task<std::optional<QNetworkCookie>> CorvelShareSessionVault::restore()
{
    auto shared = shared_;
    co_await shared->gate.acquire();
    GateHold hold{shared->gate};
    auto* job = new QKeychain::ReadPasswordJob(shared->service);
    job->setKey(QString::fromLatin1(kCorvelSessionCookieName));
    job->setAutoDelete(false);
    QPointer<QKeychain::ReadPasswordJob> reader(job);
    // Read the data before runJob's deleteLater can take effect (it runs on the next event loop turn).
    QByteArray data;
    QObject::connect(job, &QKeychain::Job::finished, job, [reader, &data] {
        if (reader && reader->error() == QKeychain::NoError)
            data = reader->textData().toUtf8();
    });
    if (!co_await runJob(job))
        co_return std::nullopt;

    QJsonParseError parseError;
    QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        co_return std::nullopt; // left in place; the next save replaces it
    QJsonObject payload = doc.object();
    QJsonValue value = payload.value("value");
    QJsonValue expires = payload.value("expiresAt");
    if (!value.isString() || !(expires.isUndefined() || expires.isNull() || expires.isDouble()))
        co_return std::nullopt;
    std::optional<double> expiresAt;
    if (expires.isDouble())
        expiresAt = expires.toDouble();
    if (expiresAt && double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 >= *expiresAt) {
        auto* remove = new QKeychain::DeletePasswordJob(shared->service);
        remove->setKey(QString::fromLatin1(kCorvelSessionCookieName));
        co_await runJob(remove);
        co_return std::nullopt;
    }
    QNetworkCookie cookie(kCorvelSessionCookieName, value.toString().toUtf8());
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
    auto* job = new QKeychain::DeletePasswordJob(shared->service);
    job->setKey(QString::fromLatin1(kCorvelSessionCookieName));
    co_await runJob(job);
}

} // namespace quillfern
