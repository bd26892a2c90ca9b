#pragma once
// The service's own sign-in page in an embedded web view. The user signs in on the page; the view
// learns that the sign-in succeeded only by finding the session cookie of the service host in the
// web cookie store after a page has finished loading, and then runs its action once.
//
// The view has no address bar and may hold a password and the persistent session store, so it goes
// only where signing in needs to go: its main frame loads the service's web host over https and the
// identity-provider hosts named in the setting "corvel.share.signInHosts" (none by default). Every
// other address the page opens goes to the system browser; a pop-up opens in the view only for an
// allowed host; certificate errors are never overridden. The host shown above the page is the host
// the page is on. WebEngine headers stay in the source file.
#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QNetworkCookie;
class QWebEngineProfile;

namespace quillfern {

class CorvelWebCookieStore;

// Where the sign-in view's main frame may go.
struct ShareSignInHosts {
    QUrl serviceOrigin;                 // the service's web origin: only its host and port are used
    QStringList identityProviderHosts;  // further hosts ("host" or "host:port"), https only

    // The service origin of the client's settings and the hosts of "corvel.share.signInHosts".
    static ShareSignInHosts fromSettings();
    // Whether the main frame may load `url`: https, and the service's host and port or a listed host.
    bool allows(const QUrl& url) const;
};

// The setting that names the identity-provider hosts (a list of texts).
inline constexpr const char* kShareSignInHostsSetting = "corvel.share.signInHosts";

class ShareLoginView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        ShareSignInHosts hosts = ShareSignInHosts::fromSettings();
        // Null: the application's persistent sign-in profile and its cookie mirror.
        QWebEngineProfile* profile = nullptr;
        std::shared_ptr<CorvelWebCookieStore> cookies;
    };

    static constexpr int kRequestTimeoutMilliseconds = 60000;

    ShareLoginView(QUrl url, std::function<void()> onAuthenticated, QWidget* parent = nullptr);
    ShareLoginView(QUrl url, std::function<void()> onAuthenticated, Options options, QWidget* parent = nullptr);
    ~ShareLoginView() override;

    // A rebuilt description: the action is replaced; the page is loaded again only when the web view
    // has no address yet (a new `url` never replaces a page that is there).
    void update(const QUrl& url, std::function<void()> onAuthenticated);

    bool didSignalAuthentication() const { return didSignalAuthentication_; }
    // The web view (a QWebEngineView) and the address it shows.
    QWidget* webView() const;
    QUrl currentUrl() const;
    // The host line above the page ("https://host[:port]").
    QLabel* hostLabel() const { return hostLabel_; }

    // Whether a cookie is the service's session cookie: the name exactly, and the domain lower-cased
    // and without leading and trailing dots equal to the service host.
    static bool isSessionCookie(const QNetworkCookie& cookie, const QString& serviceHost);

signals:
    // After every finished load and its cookie check (tests wait on it).
    void loadChecked(bool ok);

private:
    class Page;
    friend class Page;
    void load(const QUrl& url);
    void startScan(bool ok);
    void scanSessionCookies(const QList<QNetworkCookie>& cookies);
    void showHost(const QUrl& url);
    bool decideMainFrame(const QUrl& url, bool userInitiated);

    QUrl url_;
    std::function<void()> onAuthenticated_;
    Options options_;
    bool didSignalAuthentication_ = false;
    bool loading_ = false;
    QLabel* hostLabel_ = nullptr;
    QWidget* view_ = nullptr;
    Page* page_ = nullptr;
    QTimer timeout_;

    friend struct ShareLoginViewScan;
};

} // namespace quillfern
