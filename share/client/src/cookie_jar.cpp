/*
 * Gives the process one cookie jar, parented to the application object, and compares cookie
 * domains with hosts after lower-casing both and dropping their outer dots, so ".Example.com" and
 * "example.com" count as the same host.
 */
#include "quillfern/share/cookie_jar.h"

#include <QCoreApplication>
#include <QPointer>

namespace quillfern {

CorvelCookieJar* CorvelCookieJar::processWide()
{
    // QPointer turns null when the application object deletes the jar, so a later call makes a new
    // one instead of returning a dangling pointer.
    static QPointer<CorvelCookieJar> jar;
    if (!jar)
        jar = new CorvelCookieJar(QCoreApplication::instance());
    return jar;
}

QString normalizedCookieHost(const QString& domainOrHost)
{
    QString host = domainOrHost.toLower();
    qsizetype start = 0;
    qsizetype end = host.size();
    while (start < end && host[start] == u'.')
        ++start;
    while (end > start && host[end - 1] == u'.')
        --end;
    return host.mid(start, end - start);
}

bool cookieBelongsToHost(const QNetworkCookie& cookie, const QString& host)
{
    // An empty host matches nothing, not even a cookie whose domain is empty too.
    return !host.isEmpty() && normalizedCookieHost(cookie.domain()) == normalizedCookieHost(host);
}

} // namespace quillfern
