// The bridge from the web sign-in's WebEngine cookie store (a real persistent profile).
#include "share_client_fixture.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

using namespace quillfern;
using namespace quillfern::test;

namespace {
// No domain is set here, so the host comes from the origin URL that the caller passes to the
// store's setCookie.
QNetworkCookie makeCookie(const char* name, const QByteArray& value)
{
    QNetworkCookie cookie(name, value);
    // A cookie whose name starts with "__Host-", as the session cookie's does, is accepted by the
    // browser engine only with the path "/", the Secure flag and no Domain attribute.
    cookie.setPath("/");
    cookie.setSecure(true);
    // An expiry date makes this a persistent cookie instead of one that ends with the browser
    // session.
    cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
    return cookie;
}

bool hasCookie(const QList<QNetworkCookie>& cookies, const char* name)
{
    return std::any_of(cookies.begin(), cookies.end(), [&](const QNetworkCookie& c) { return c.name() == name; });
}
// WebEngine reports a cookie set on its store a moment later, as it would after a page load.
void waitForWebCookie(CorvelWebCookieStore& web, const char* name)
{
    // After five seconds the wait just returns without failing, so a cookie that never arrived
    // shows up in the caller's later expectations.
    QDeadlineTimer deadline(5000);
    while (!hasCookie(run(web.allCookies()), name) && !deadline.hasExpired()) {
        // The pause runs an event loop because WebEngine delivers cookie changes through this
        // thread's events; a plain sleep would hold them back.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
}
} // namespace

TEST_F(ShareClientTest, WebSignInIsAdoptedAndSignOutDeletesItsCookies)
{
    // Declared first so that it is destroyed last: the cookie store below is built on this
    // profile's address.
    QWebEngineProfile profile(QStringLiteral("quillfern-share-test"));
    std::shared_ptr<CorvelWebCookieStore> web = makeWebEngineCookieStore(&profile);
    EXPECT_TRUE(run(web->allCookies()).isEmpty()); // waits for the store to start
    const QUrl origin = standin().webOrigin();
    profile.cookieStore()->setCookie(makeCookie("theme", "dark"), origin);
    profile.cookieStore()->setCookie(makeCookie("elsewhere", "1"), QUrl("https://other.example/"));
    // Both cookies must have arrived before the client is asked, or the refusal below would prove
    // only that the store was still empty.
    waitForWebCookie(*web, "theme");
    waitForWebCookie(*web, "elsewhere");

    CorvelShareClientOptions options;
    options.settings.origin = origin;
    options.stateDirectory = stateDir.path() / "state";
    // The client shares this store object with the test, so cookies set through the profile are
    // the ones it reads and deletes.
    options.webCookies = web;
    options.clock = clock;
    CorvelShareClient client(options);

    // Service cookies but no session cookie: nothing is adopted.
    EXPECT_FALSE(run(client.hasWebKitSessionCookie()));
    auto none = shareErrorOf(client.importWebKitSessionCookies());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->errorCase(), CorvelShareError::Case::notAuthenticated);
    EXPECT_TRUE(client.cookieJar()->allCookies().isEmpty());

    // The web sign-in leaves the session cookie; openSession adopts every service cookie.
    CorvelStandin::Session session = standin().createSession();
    profile.cookieStore()->setCookie(makeCookie(kCorvelSessionCookieName, session.cookie), origin);
    waitForWebCookie(*web, kCorvelSessionCookieName);
    EXPECT_TRUE(run(client.hasWebKitSessionCookie()));
    EXPECT_EQ(run(client.openSession()).size(), 2u);
    QString sent = headersOf(standin().requests("GET", "/")[0]).value("cookie").toString();
    EXPECT_TRUE(sent.contains("__Host-corvel_session=" + session.cookie)) << sent.toStdString();
    EXPECT_TRUE(sent.contains("theme=dark")) << sent.toStdString();
    EXPECT_FALSE(hasCookie(client.cookieJar()->allCookies(), "elsewhere"));
    std::string saved = secretToolLookup();
    EXPECT_NE(saved.find(session.cookie.toStdString()), std::string::npos);
    // The saved secret carries the session value but not the value of the theme cookie, although
    // both were sent to the service.
    EXPECT_EQ(saved.find("dark"), std::string::npos);

    // Sign-out deletes the service's cookies from the web store too, and only those.
    run(client.logout());
    QList<QNetworkCookie> left = run(web->allCookies());
    EXPECT_FALSE(hasCookie(left, kCorvelSessionCookieName));
    EXPECT_FALSE(hasCookie(left, "theme"));
    EXPECT_TRUE(hasCookie(left, "elsewhere"));
    EXPECT_FALSE(run(client.hasWebKitSessionCookie()));
    EXPECT_EQ(secretToolLookup(), "");
}

// The comparison is for equality, not by suffix: ".SHARE.Corvel.example" becomes
// "share.corvel.example" and matches, while the subdomain "sub.share.corvel.example" and the
// parent "corvel.example" do not.
TEST(CookieHostMatch, LowerCasedWithDotsTrimmed)
{
    struct Row {
        const char* domain;
        bool belongs;
    } rows[] = {{"share.corvel.example", true}, {".SHARE.Corvel.example", true}, {"share.corvel.example.", true},
                {"sub.share.corvel.example", false}, {"corvel.example", false}, {"", false}};
    for (const Row& row : rows) {
        QNetworkCookie cookie("n", "v");
        cookie.setDomain(row.domain);
        EXPECT_EQ(cookieBelongsToHost(cookie, "share.corvel.example"), row.belongs) << row.domain;
    }
}
