#include "saved_session.h"

#include "quillfern/platform/background.h"
#include "quillfern/share/session_vault.h"

#include <QNetworkCookie>
#include <gtest/gtest.h>

namespace quillfern::test {

void saveSessionCookie(const QUrl& origin, const QByteArray& value)
{
    QNetworkCookie cookie(kCorvelSessionCookieName, value);
    cookie.setDomain(origin.host());
    cookie.setPath("/");
    cookie.setSecure(true);
    CorvelShareSessionVault vault(origin);
    platform::waitForTask(vault.save(cookie));
    // A save never fails out loud; a test that went on without the session would only time out later.
    const std::optional<QNetworkCookie> kept = platform::waitForTask(vault.restore());
    if (!kept || kept->value() != value)
        ADD_FAILURE() << "the session cookie did not reach the keyring";
}

} // namespace quillfern::test
