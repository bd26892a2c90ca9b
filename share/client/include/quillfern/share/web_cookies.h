#pragma once
// The web sign-in's cookie store as the client sees it. The product's store mirrors the app-wide,
// named, persistent WebEngine profile (the one the sign-in view uses) through cookieAdded and
// cookieRemoved, which tell of the cookies set or removed while the process runs, not of those the
// profile kept from an earlier run (the keychain's copy is what a restart goes in with); WebEngine
// headers stay in its source file.
#include <QList>
#include <QNetworkCookie>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QWebEngineProfile;

namespace quillfern {

class CorvelWebCookieStore {
public:
    virtual ~CorvelWebCookieStore() = default;
    // Every cookie of the store, once the store has loaded.
    virtual QCoro::Task<QList<QNetworkCookie>> allCookies() = 0;
    // Whether the store holds a cookie that `match` accepts. The default asks allCookies(); a store
    // that loads slowly answers true as soon as such a cookie is known.
    virtual QCoro::Task<bool> containsCookie(std::function<bool(const QNetworkCookie&)> match);
    // Deletes one cookie and waits until the store has removed it (or gives up after a while).
    // `origin` places a cookie that names no domain (a host-only cookie of that address).
    virtual QCoro::Task<void> deleteCookie(QNetworkCookie cookie, QUrl origin = {}) = 0;
};

// The profile name of the sign-in view's persistent WebEngine profile.
inline constexpr const char* kCorvelWebProfileName = "corvel-share";

// The app-wide persistent profile (created on first use, parented to the application object).
QWebEngineProfile* corvelWebProfile();
// The cookie store of that profile (one mirror per process).
std::shared_ptr<CorvelWebCookieStore> corvelWebCookieStore();
// A mirror of any profile's cookie store (tests use a profile of their own).
std::shared_ptr<CorvelWebCookieStore> makeWebEngineCookieStore(QWebEngineProfile* profile);
// A store that holds no cookies (a client that has no web sign-in).
std::shared_ptr<CorvelWebCookieStore> emptyWebCookieStore();

} // namespace quillfern
