#pragma once
// Starts the Corvel Share stand-in (corvel_standin.py) for one test process and talks to its control
// server. Trusting the stand-in's throwaway CA is a test-only hook: it is added to Qt's default TLS
// configuration of this process; product code never ignores TLS errors.
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <memory>

namespace quillfern::test {

class CorvelStandin {
public:
    // Starts the service (the CA and certificates go to a fresh folder) and trusts its CA.
    CorvelStandin();
    ~CorvelStandin();
    CorvelStandin(const CorvelStandin&) = delete;
    CorvelStandin& operator=(const CorvelStandin&) = delete;

    // The one stand-in of this test process (started on first use).
    static CorvelStandin& shared();

    QUrl webOrigin() const { return web_; }
    QUrl mediaOrigin() const { return media_; }
    QString caPath() const { return ca_; }
    // The plain-HTTP control server (for a helper program that scripts the stand-in itself).
    QUrl controlURL() const { return controlURL_; }
    // Trusts the CA in WebEngine too: WebEngine checks certificates against the NSS database of
    // $HOME/.pki/nssdb (the test's private HOME), not Qt's TLS configuration. Call it before the
    // first page loads; needs certutil (libnss3-tools).
    void trustInWebEngine();

    struct Session {
        QByteArray cookie;
        QString csrf;
        QString account;
    };
    // Forgets sessions, faults, the log and data (the service seeds its data again).
    void reset();
    Session createSession(const QString& account = QStringLiteral("acct-1"), int maxAgeSeconds = 86400);
    void expireSessions();
    // Appends fault rules (see corvel_standin.py for their fields).
    void addFault(const QJsonObject& rule);
    void setPage(const QString& html);
    QJsonObject state();
    void setState(const QJsonObject& keys);
    // The requests parked by "hold" rules ({"name", "seq"} each, oldest first).
    QJsonArray held();
    // Lets parked requests go on: {"seq": n} that one, {"name": x} the oldest of that name, {} all.
    int release(const QJsonObject& which = {});
    // Every request received so far, in order; `host` "web", "media" or empty for both.
    QJsonArray log(const QString& host = QStringLiteral("web"));
    // The logged requests with this method and path.
    QJsonArray requests(const QString& method, const QString& path, const QString& host = QStringLiteral("web"));

    // Sends a control call and returns the JSON reply (synchronous: runs a local event loop).
    QJsonValue control(const QByteArray& method, const QString& path, const QJsonObject& body = {});

    // The stand-in's process (benchmarks place it on cores of its own).
    qint64 processId() const { return process_.processId(); }

private:
    QProcess process_;
    QUrl web_;
    QUrl media_;
    QUrl controlURL_;
    QString ca_;
    QString folder_;
};

} // namespace quillfern::test
