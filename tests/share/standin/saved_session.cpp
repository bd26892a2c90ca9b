#include "saved_session.h"

#include "quillfern/platform/background.h"
#include "quillfern/share/session_vault.h"

#include <QNetworkCookie>

namespace quillfern::test {

void saveSessionCookie(const QUrl& origin, const QByteArray& value)
{
    QNetworkCookie cookie(kCorvelSessionCookieName, value);
    cookie.setDomain(origin.host());
    cookie.setPath("/");
    cookie.setSecure(true);
    platform::waitForTask(CorvelShareSessionVault(origin).save(cookie));
}

} // namespace quillfern::test
