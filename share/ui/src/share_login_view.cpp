// The sign-in web view. The only source of the section (with the sign-in sheet's tests) that
// includes WebEngine headers.
#include "quillfern/share_ui/share_login_view.h"

#include "quillfern/platform/plain_text.h"
#include "quillfern/share/client.h"
#include "quillfern/share/cookie_jar.h"
#include "quillfern/share/session_vault.h"
#include "quillfern/share/web_cookies.h"
#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/system_browser.h"

#include <QHBoxLayout>
#include <QNetworkCookie>
#include <QPointer>
#include <QSettings>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineHttpRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <qcoro/qcorotask.h>

namespace quillfern {

namespace {

// Addresses that may be handed to the system browser: web pages and mail links, nothing that names
// a local file or runs code.
bool isHandOffScheme(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("mailto");
}

} // namespace

ShareSignInHosts ShareSignInHosts::fromSettings()
{
    ShareSignInHosts hosts;
    hosts.serviceOrigin = CorvelShareSettings::fromSettings().origin;
    for (const QString& entry : QSettings().value(QLatin1String(kShareSignInHostsSetting)).toStringList()) {
        const QString host = entry.trimmed().toLower();
        if (!host.isEmpty())
            hosts.identityProviderHosts.append(host);
    }
    return hosts;
}

bool ShareSignInHosts::allows(const QUrl& url) const
{
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString host = url.host().toLower();
    if (host == serviceOrigin.host().toLower() && url.port(443) == serviceOrigin.port(443))
        return true;
    for (const QString& entry : identityProviderHosts) {
        // "host" allows the https default port, "host:port" that port.
        const QUrl allowed(QStringLiteral("https://") + entry);
        if (allowed.isValid() && allowed.host().toLower() == host && url.port(443) == allowed.port(443))
            return true;
    }
    return false;
}

// The page of the sign-in view: its navigation decisions are the view's.
class ShareLoginView::Page : public QWebEnginePage {
public:
    Page(QWebEngineProfile* profile, ShareLoginView* owner) : QWebEnginePage(profile, owner), owner_(owner) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        if (!isMainFrame)
            return true; // frames inside an allowed page are that page's business
        // A form sent to another host, a reload or a history step is only stopped; links and
        // redirects go to the system browser.
        const bool handOff = type == NavigationTypeLinkClicked || type == NavigationTypeTyped
                             || type == NavigationTypeOther || type == NavigationTypeRedirect;
        return owner_->decideMainFrame(url, handOff);
    }

private:
    ShareLoginView* owner_;
};

ShareLoginView::ShareLoginView(QUrl url, std::function<void()> onAuthenticated, QWidget* parent)
    : ShareLoginView(std::move(url), std::move(onAuthenticated), Options{}, parent)
{
}

ShareLoginView::ShareLoginView(QUrl url, std::function<void()> onAuthenticated, Options options, QWidget* parent)
    : QWidget(parent), url_(std::move(url)), onAuthenticated_(std::move(onAuthenticated)), options_(std::move(options))
{
    setObjectName(QStringLiteral("ShareLoginView"));
    QWebEngineProfile* profile = options_.profile ? options_.profile : corvelWebProfile();
    if (!options_.cookies)
        options_.cookies = options_.profile ? makeWebEngineCookieStore(profile) : corvelWebCookieStore();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The host the page is on, since the view has no address bar.
    auto* hostRow = new QWidget(this);
    auto* hostLayout = new QHBoxLayout(hostRow);
    hostLayout->setContentsMargins(12, 4, 12, 4);
    hostLayout->setSpacing(6);
    auto* lock = new QLabel(hostRow);
    lock->setPixmap(shareSymbol(QStringLiteral("lock")).pixmap(14, 14));
    hostLabel_ = new QLabel(hostRow);
    hostLabel_->setObjectName(QStringLiteral("signInHost"));
    platform::makePlainTextLabel(*hostLabel_);
    hostLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont small = hostLabel_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    hostLabel_->setFont(small);
    hostLayout->addStretch(1);
    hostLayout->addWidget(lock);
    hostLayout->addWidget(hostLabel_);
    hostLayout->addStretch(1);
    layout->addWidget(hostRow);

    auto* view = new QWebEngineView(this);
    view_ = view;
    page_ = new Page(profile, this);
    view->setPage(page_);
    layout->addWidget(view, 1);

    // Certificate errors are never overridden.
    connect(page_, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError& error) {
        QWebEngineCertificateError rejected = error;
        rejected.rejectCertificate();
    });
    // A pop-up opens here only for an allowed host, else in the system browser.
    connect(page_, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        const QUrl target = request.requestedUrl();
        if (options_.hosts.allows(target))
            load(target);
        else if (isHandOffScheme(target))
            openInSystemBrowser(target);
    });
    connect(page_, &QWebEnginePage::urlChanged, this, &ShareLoginView::showHost);
    connect(page_, &QWebEnginePage::loadStarted, this, [this] {
        loading_ = true;
        timeout_.start();
    });
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        loading_ = false;
        timeout_.stop();
        startScan(ok);
    });
    // The store may report the cookie of a finished page a moment after the page finished: check
    // again then, so a sign-in never waits for another page load.
    if (QWebEngineCookieStore* store = profile->cookieStore()) {
        const QString host = options_.hosts.serviceOrigin.host();
        connect(store, &QWebEngineCookieStore::cookieAdded, this, [this, host](const QNetworkCookie& cookie) {
            if (!loading_ && !didSignalAuthentication_ && isSessionCookie(cookie, host))
                startScan(true);
        });
    }
    timeout_.setSingleShot(true);
    timeout_.setInterval(kRequestTimeoutMilliseconds);
    connect(&timeout_, &QTimer::timeout, this, [this] { page_->triggerAction(QWebEnginePage::Stop); });

    showHost(url_);
    load(url_);
}

ShareLoginView::~ShareLoginView()
{
    // The view goes first, then the page it showed.
    delete view_;
    delete page_;
}

QWidget* ShareLoginView::webView() const
{
    return view_;
}

QUrl ShareLoginView::currentUrl() const
{
    return page_->url();
}

void ShareLoginView::update(const QUrl& url, std::function<void()> onAuthenticated)
{
    onAuthenticated_ = std::move(onAuthenticated);
    url_ = url;
    if (page_->url().isEmpty())
        load(url_);
}

void ShareLoginView::load(const QUrl& url)
{
    // Always from the service, never from a cache.
    QWebEngineHttpRequest request(url);
    request.setHeader("Cache-Control", "no-cache");
    request.setHeader("Pragma", "no-cache");
    page_->load(request);
}

bool ShareLoginView::decideMainFrame(const QUrl& url, bool handOff)
{
    if (options_.hosts.allows(url))
        return true;
    if (handOff && isHandOffScheme(url))
        openInSystemBrowser(url);
    return false;
}

void ShareLoginView::showHost(const QUrl& url)
{
    const QUrl shown = url.isEmpty() ? url_ : url;
    hostLabel_->setText(shown.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                            .toString());
}

bool ShareLoginView::isSessionCookie(const QNetworkCookie& cookie, const QString& serviceHost)
{
    return cookie.name() == kCorvelSessionCookieName && cookieBelongsToHost(cookie, serviceHost);
}

// Asks the cookie store for its cookies and scans them, if the view still exists when they arrive.
struct ShareLoginViewScan {
    static QCoro::Task<void> run(QPointer<ShareLoginView> view, std::shared_ptr<CorvelWebCookieStore> store, bool ok)
    {
        QList<QNetworkCookie> cookies;
        try {
            cookies = co_await store->allCookies();
        } catch (...) {
            // A store that cannot answer holds no session for us; the next load asks again.
        }
        if (!view)
            co_return;
        view->scanSessionCookies(cookies);
        if (view)
            emit view->loadChecked(ok);
    }
};

void ShareLoginView::startScan(bool ok)
{
    if (didSignalAuthentication_) {
        emit loadChecked(ok);
        return;
    }
    ShareLoginViewScan::run(QPointer<ShareLoginView>(this), options_.cookies, ok);
}

void ShareLoginView::scanSessionCookies(const QList<QNetworkCookie>& cookies)
{
    if (didSignalAuthentication_)
        return;
    const QString host = options_.hosts.serviceOrigin.host();
    for (const QNetworkCookie& cookie : cookies) {
        if (!isSessionCookie(cookie, host))
            continue;
        didSignalAuthentication_ = true;
        // The action may close the sheet that holds this view.
        std::function<void()> action = onAuthenticated_;
        if (action)
            action();
        return;
    }
}

} // namespace quillfern
