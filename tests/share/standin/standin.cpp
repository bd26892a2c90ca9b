/*
 * Runs a Python service as a child process and drives it over HTTP. The constructor starts the
 * script, reads one JSON line with the service's addresses and CA path from its standard output,
 * and then adds that CA to this process's default TLS settings. The calls that script or query the
 * service go through control(), which blocks in a local event loop and throws on a failed request.
 * The destructor waits for the child to end, by force if need be, before it removes the folder.
 */
#include "standin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <stdexcept>

namespace quillfern::test {

namespace {
QString scriptPath()
{
    // The environment variable wins over the path built in at compile time; set but empty counts
    // as not set.
    QByteArray source = qgetenv("QUILLFERN_SOURCE_DIR");
    if (source.isEmpty())
        source = QUILLFERN_STANDIN_SOURCE_ROOT;
    return QString::fromLocal8Bit(source) + "/tests/share/standin/corvel_standin.py";
}
} // namespace

CorvelStandin::CorvelStandin()
{
    folder_ = QDir::tempPath() + "/corvel-standin-" + QString::number(QCoreApplication::applicationPid());
    QDir().mkpath(folder_);
    process_.setProgram("python3");
    process_.setArguments({scriptPath(), "--dir", folder_});
    // Passes only the error output through to the test's own. Standard output stays readable here,
    // since the ready line arrives on it.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(30000))
        throw std::runtime_error("the Corvel Share stand-in did not start");
    // A loaded machine (a parallel test run) can take many seconds to start Python and make the CA.
    QByteArray line;
    // The line may arrive in pieces, so output is gathered until a newline shows. The 90 seconds
    // bound each wait for more output, not the whole loop.
    while (!line.contains('\n')) {
        if (!process_.waitForReadyRead(90000))
            throw std::runtime_error("the Corvel Share stand-in did not report its addresses");
        line += process_.readAllStandardOutput();
    }
    QJsonObject ready = QJsonDocument::fromJson(line.trimmed()).object();
    web_ = QUrl(ready.value("web").toString());
    media_ = QUrl(ready.value("media").toString());
    controlURL_ = QUrl(ready.value("control").toString());
    ca_ = ready.value("ca").toString();

    // Test-only trust of the throwaway CA, for every request created from now on in this process.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(ca_));
    QSslConfiguration::setDefaultConfiguration(tls);
}

CorvelStandin::~CorvelStandin()
{
    process_.closeWriteChannel(); // the stand-in ends when its input closes
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
    QDir(folder_).removeRecursively();
}

CorvelStandin& CorvelStandin::shared()
{
    static CorvelStandin* standin = new CorvelStandin(); // lives until the process ends
    // The initialiser of this static runs once, on the first call, so the cleanup is connected
    // once however often shared() is called. The application object must exist by then.
    static bool cleanup = [] {
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { delete standin; });
        return true;
    }();
    (void)cleanup;
    return *standin;
}

QJsonValue CorvelStandin::control(const QByteArray& method, const QString& path, const QJsonObject& body)
{
    QNetworkAccessManager network;
    QNetworkRequest request(controlURL_.resolved(QUrl(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = network.sendCustomRequest(request, method, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished does not emit finished again, so entering the loop then
    // would block for good.
    if (!reply->isFinished())
        loop.exec();
    QByteArray data = reply->readAll();
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        throw std::runtime_error("stand-in control call failed: " + path.toStdString());
    QJsonDocument doc = QJsonDocument::fromJson(data);
    // A body that is neither a JSON array nor a JSON object, an empty one included, comes back as
    // an empty object.
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

void CorvelStandin::trustInWebEngine()
{
    const QString folder = QDir::homePath() + "/.pki/nssdb";
    QDir().mkpath(folder);
    const QString database = "sql:" + folder;
    if (!QFile::exists(folder + "/cert9.db")
        && QProcess::execute("certutil", {"-d", database, "-N", "--empty-password"}) != 0)
        throw std::runtime_error("certutil could not create the NSS database");
    // The first of the three trust fields is the one for TLS: C there accepts the CA as an issuer
    // of server certificates. The two empty fields grant nothing for mail and code signing.
    if (QProcess::execute("certutil", {"-d", database, "-A", "-t", "C,,", "-n", "quillfern-standin", "-i", ca_}) != 0)
        throw std::runtime_error("certutil could not add the stand-in's CA");
}

void CorvelStandin::reset() { control("POST", "/control/reset"); }

CorvelStandin::Session CorvelStandin::createSession(const QString& account, int maxAgeSeconds)
{
    QJsonObject body{{"account", account}};
    // A negative age is sent as an explicit null rather than left out; 0 is still sent as a
    // number.
    if (maxAgeSeconds >= 0)
        body.insert("max_age", maxAgeSeconds);
    else
        body.insert("max_age", QJsonValue::Null);
    QJsonObject reply = control("POST", "/control/session", body).toObject();
    return {reply.value("cookie").toString().toUtf8(), reply.value("csrf").toString(), reply.value("account").toString()};
}

void CorvelStandin::expireSessions() { control("POST", "/control/expire-sessions"); }
void CorvelStandin::addFault(const QJsonObject& rule) { control("POST", "/control/faults", {{"rules", QJsonArray{rule}}}); }
void CorvelStandin::setPage(const QString& html) { control("POST", "/control/page", {{"html", html}}); }
QJsonObject CorvelStandin::state() { return control("GET", "/control/state").toObject(); }
void CorvelStandin::setState(const QJsonObject& keys) { control("POST", "/control/state", keys); }
QJsonArray CorvelStandin::held() { return control("GET", "/control/held").toArray(); }
int CorvelStandin::release(const QJsonObject& which)
{
    return control("POST", "/control/release", which).toObject().value("released").toInt();
}

QJsonArray CorvelStandin::log(const QString& host)
{
    QJsonArray all = control("GET", "/control/log").toArray();
    if (host.isEmpty())
        return all;
    QJsonArray out;
    for (const auto& entry : all)
        if (entry.toObject().value("host").toString() == host)
            out.append(entry);
    return out;
}

// Fetches the log anew on each call and compares the path whole, so a request for
// "/api/uploads/ID/finalize" does not count for "/api/uploads/ID". Log order is kept.
QJsonArray CorvelStandin::requests(const QString& method, const QString& path, const QString& host)
{
    QJsonArray out;
    for (const auto& entry : log(host)) {
        QJsonObject e = entry.toObject();
        if (e.value("method").toString() == method && e.value("path").toString() == path)
            out.append(e);
    }
    return out;
}

} // namespace quillfern::test
