#pragma once
// The process-wide HTTP cookie storage of the Corvel Share client (and of the transfers built on it).
// Not owned by any one network access manager.
#include <QList>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QString>

namespace quillfern {

class CorvelCookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> allCookies() const { return QNetworkCookieJar::allCookies(); }

    // The one jar of the process (created on first use, lives as long as the application object).
    static CorvelCookieJar* processWide();
};

// A cookie domain or host lower-cased with every leading and trailing "." removed.
QString normalizedCookieHost(const QString& domainOrHost);
// Whether a cookie belongs to the service host: its normalized domain equals the normalized host.
bool cookieBelongsToHost(const QNetworkCookie& cookie, const QString& host);

} // namespace quillfern
