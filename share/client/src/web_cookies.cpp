// The bridge to the web sign-in's cookie store (Qt WebEngine). The only source that includes
// WebEngine headers.
#include "quillfern/share/web_cookies.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <qcoro/qcorotimer.h>

namespace quillfern {

namespace {
using namespace std::chrono_literals;

QCoro::Task<void> pause(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
}

// Mirrors a profile's cookie store: WebEngine tells about cookies only through cookieAdded and
// cookieRemoved, after loadAllCookies() has been asked for.
class WebEngineCookieMirror final : public CorvelWebCookieStore,
                                    public std::enable_shared_from_this<WebEngineCookieMirror> {
public:
    explicit WebEngineCookieMirror(QWebEngineProfile* profile)
        : store_(profile->cookieStore()), storagePath_(profile->persistentStoragePath())
    {
        // The profile's store answers only once its browser context runs, which a page load starts:
        // a hidden page loads an empty document, then the stored cookies are asked for.
        page_ = new QWebEnginePage(profile, &context_);
        QObject::connect(page_, &QWebEnginePage::loadFinished, &context_, [this] {
            if (ready_)
                return;
            ready_ = true;
            quiet_.restart();
            if (store_)
                store_->loadAllCookies();
        });
        page_->setHtml(QStringLiteral("<!doctype html><title></title>"), QUrl(QStringLiteral("about:blank")));
        QObject::connect(store_, &QWebEngineCookieStore::cookieAdded, &context_, [this](const QNetworkCookie& cookie) {
            remove(cookie);
            cookies_.append(cookie);
            quiet_.restart();
        });
        QObject::connect(store_, &QWebEngineCookieStore::cookieRemoved, &context_, [this](const QNetworkCookie& cookie) {
            remove(cookie);
            quiet_.restart();
        });
        quiet_.start();
        started_.start();
    }

    QCoro::Task<QList<QNetworkCookie>> allCookies() override
    {
        auto self = shared_from_this();
        while (!self->settled())
            co_await pause(25ms);
        co_return QList<QNetworkCookie>(self->cookies_); // a copy: co_return would move from the member
    }

    QCoro::Task<bool> containsCookie(std::function<bool(const QNetworkCookie&)> match) override
    {
        auto self = shared_from_this();
        for (;;) {
            for (const QNetworkCookie& cookie : self->cookies_)
                if (match(cookie))
                    co_return true;
            // A profile that never stored a cookie has nothing to load: no need to wait for it.
            if (self->settled() || (!self->ready_ && !self->hasCookieFile()))
                co_return false;
            co_await pause(25ms);
        }
    }

    QCoro::Task<void> deleteCookie(QNetworkCookie cookie, QUrl origin) override
    {
        auto self = shared_from_this();
        if (!self->store_)
            co_return;
        self->store_->deleteCookie(cookie, origin);
        QDeadlineTimer deadline(2000);
        while (self->contains(cookie) && !deadline.hasExpired())
            co_await pause(10ms);
        self->remove(cookie); // whatever the store says later, this cookie is gone for us
    }

    // Lets go of the profile: its hidden page goes, and the store is no longer asked.
    void close()
    {
        delete page_;
        page_ = nullptr;
        store_ = nullptr;
    }

private:
    // loadAllCookies() has the store load what the profile keeps on disk; it counts as loaded once
    // it started and was quiet for a moment (or after a while, when it never answers). Qt 6.4
    // announces none of the cookies loaded from disk (it asks Chromium without a callback): only the
    // cookies set or removed while this process runs reach the mirror.
    bool settled()
    {
        if (!settled_ && (ready_ || started_.elapsed() >= 15000)
            && (quiet_.elapsed() >= 300 || started_.elapsed() >= 18000))
            settled_ = true;
        return settled_;
    }

    bool hasCookieFile() const
    {
        return QFileInfo::exists(storagePath_ + QStringLiteral("/Cookies"))
            || QFileInfo::exists(storagePath_ + QStringLiteral("/Network/Cookies"));
    }

    bool contains(const QNetworkCookie& cookie) const
    {
        for (const auto& c : cookies_)
            if (c.hasSameIdentifier(cookie))
                return true;
        return false;
    }
    void remove(const QNetworkCookie& cookie)
    {
        cookies_.removeIf([&](const QNetworkCookie& c) { return c.hasSameIdentifier(cookie); });
    }

    QPointer<QWebEngineCookieStore> store_;
    QString storagePath_; // the profile's folder on disk
    QObject context_;
    QList<QNetworkCookie> cookies_;
    QElapsedTimer quiet_;
    QElapsedTimer started_;
    QWebEnginePage* page_ = nullptr;
    bool ready_ = false;
    bool settled_ = false;
};

} // namespace

QCoro::Task<bool> CorvelWebCookieStore::containsCookie(std::function<bool(const QNetworkCookie&)> match)
{
    QCoro::Task<QList<QNetworkCookie>> loading = allCookies();
    const QList<QNetworkCookie> cookies = co_await std::move(loading);
    for (const QNetworkCookie& cookie : cookies)
        if (match(cookie))
            co_return true;
    co_return false;
}

namespace {

class EmptyCookieStore final : public CorvelWebCookieStore {
public:
    QCoro::Task<QList<QNetworkCookie>> allCookies() override { co_return QList<QNetworkCookie>{}; }
    QCoro::Task<void> deleteCookie(QNetworkCookie, QUrl) override { co_return; }
};

// The process's persistent profile and the mirror of its cookie store.
struct ProcessProfile {
    QPointer<QWebEngineProfile> profile;
    std::shared_ptr<WebEngineCookieMirror> mirror;
};

ProcessProfile& processProfile()
{
    static ProcessProfile process;
    return process;
}

// The profile is deleted once the program's windows (and with them the sign-in view's pages) are
// gone, but before WebEngine shuts down: left to the application object, it would go after
// WebEngine's own end routine, with the mirror's hidden page still on it, which WebEngine cannot
// release in order; its last cookie writes (a sign-in or sign-out of the last seconds) are then
// left to chance. Routines of the application object's end run newest first, and this one is added
// after WebEngine's own, which creating the profile adds.
void closeProcessProfile()
{
    ProcessProfile& process = processProfile();
    if (process.mirror)
        process.mirror->close();
    delete process.profile.data();
}

} // namespace

QWebEngineProfile* corvelWebProfile()
{
    ProcessProfile& process = processProfile();
    if (!process.profile) {
        process.profile = new QWebEngineProfile(QString::fromLatin1(kCorvelWebProfileName), QCoreApplication::instance());
        static const bool closesAtExit = (qAddPostRoutine(closeProcessProfile), true);
        (void)closesAtExit;
    }
    return process.profile;
}

std::shared_ptr<CorvelWebCookieStore> corvelWebCookieStore()
{
    ProcessProfile& process = processProfile();
    if (!process.mirror)
        process.mirror = std::make_shared<WebEngineCookieMirror>(corvelWebProfile());
    return process.mirror;
}

std::shared_ptr<CorvelWebCookieStore> makeWebEngineCookieStore(QWebEngineProfile* profile)
{
    return std::make_shared<WebEngineCookieMirror>(profile);
}

std::shared_ptr<CorvelWebCookieStore> emptyWebCookieStore()
{
    return std::make_shared<EmptyCookieStore>();
}

} // namespace quillfern
