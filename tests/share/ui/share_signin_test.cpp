// The sign-in sheet and its web view with real WebEngine against the HTTPS stand-in: the cookie
// check after each load, the one signal, the navigation guard and the keyboard.
#include "share_ui_test_support.h"
#include "standin.h"

#include "quillfern/platform/background.h"
#include "quillfern/share/session_vault.h"
#include "quillfern/share/web_cookies.h"
#include "quillfern/share_ui/share_login_sheet.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/share_ui/system_browser.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QSettings>
#include <QTest>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <gtest/gtest.h>

using namespace quillfern;
using namespace quillfern::test;

namespace {

// Runs a real sign-in sheet against a local HTTPS server and compares what the sheet emits with
// what the server logged. The fixture resets the server, cookies and settings before each of its
// cases, then openSheet() connects recorders that fill the counters and lists the tests read. The
// helpers act on the page with scripts and synthetic mouse and key events, and each wait ends on a
// condition that the recorders, the page or the server meet. Checks that nothing happened spin for
// a fixed time first, because there is no event to wait for. The two plain tests at the start need
// no page and check just the host and cookie rules.
CorvelStandin& standin()
{
    return CorvelStandin::shared();
}

class ShareSignInTest : public ::testing::Test {
protected:
    // Runs once, before the first case of this fixture, so the server's certificate is accepted by
    // the time a sheet loads a page.
    static void SetUpTestSuite() { standin().trustInWebEngine(); }

    // Cases leave settings behind: one stores a provider host, another points the origin at
    // "localhost". Both keys are therefore put back here, before a sheet is built, so that no case
    // depends on the order of the run.
    void SetUp() override
    {
        standin().reset();
        forgetWebCookies();
        QSettings().setValue("corvel.share.origin", standin().webOrigin().toString());
        QSettings().remove(kShareSignInHostsSetting);
        // Links handed to the system browser are recorded in `opened` and start no program. The
        // lambda holds `this`, so TearDown has to put the previous opener back before the fixture
        // is destroyed.
        previousOpener = setSystemBrowserOpener([this](const QUrl& url) { opened.append(url); });
    }
    void TearDown() override { setSystemBrowserOpener(std::move(previousOpener)); }

    // The persistent profile keeps a sign-in of an earlier case of this process: start without one.
    static void forgetWebCookies()
    {
        // deleteAllCookies() only starts the deletion. The wait below asks the application's own
        // cookie store until it is empty too, since a leftover session cookie would make the next
        // sheet signal without a sign-in.
        corvelWebProfile()->cookieStore()->deleteAllCookies();
        std::shared_ptr<CorvelWebCookieStore> mirror = corvelWebCookieStore();
        waitUntil([&] { return platform::waitForTask(mirror->allCookies()).isEmpty(); });
    }

    // A shown sheet on the application's sign-in profile; counts its connect requests and notes
    // whether each came from the page's cookie (not from "Done").
    std::unique_ptr<ShareLoginSheet> openSheet()
    {
        auto sheet = std::make_unique<ShareLoginSheet>(standin().webOrigin());
        // The raw pointer is captured because the unique_ptr itself is moved out to the caller.
        // The flag is read while the signal is being emitted, so each entry describes that request
        // and not a later state of the view.
        QObject::connect(sheet.get(), &ShareLoginSheet::connectRequested, [this, s = sheet.get()] {
            ++connects;
            fromCookie.push_back(s->loginView()->didSignalAuthentication());
        });
        QObject::connect(sheet->loginView(), &ShareLoginView::loadChecked, [this](bool ok) {
            ++checkedLoads;
            lastLoadOK = ok;
        });
        // Shown only after both recorders are connected, so the result of the first load is
        // counted.
        sheet->show();
        return sheet;
    }

    static QWebEngineView* webView(ShareLoginSheet& sheet)
    {
        return qobject_cast<QWebEngineView*>(sheet.loginView()->webView());
    }

    // Counts all checked loads since the counter was last zero, not new ones. To wait for one more
    // load, note the count first and pass it plus one.
    bool waitForLoads(int count, int milliseconds = 20000)
    {
        return waitUntil([&] { return checkedLoads >= count; }, milliseconds);
    }

    // Makes the asynchronous runJavaScript() usable in a straight line: the callback stores the
    // value and the wait lets it arrive. `done` is separate from the result because a script may
    // finish with no value, which looks the same as an answer that has not come yet.
    static QVariant evaluate(ShareLoginSheet& sheet, const QString& script)
    {
        QVariant result;
        bool done = false;
        webView(sheet)->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        waitUntil([&] { return done; }, 10000);
        return result;
    }

    // Clicks the middle of the page element `id` with the mouse, as a user does.
    static void clickElement(ShareLoginSheet& sheet, const QString& id)
    {
        // Asks the page for the element's centre in viewport coordinates: x 100 and width 50 give
        // 125. For an unknown id the script throws, the list stays empty and the size check below
        // reports the id.
        const QVariantList box = evaluate(sheet, QStringLiteral("(() => { const r = document.getElementById('%1')"
                                                                ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
                                                     .arg(id))
                                     .toList();
        ASSERT_EQ(box.size(), 2) << id.toStdString();
        // The web view draws and takes input through an inner widget, its focus proxy. Events sent
        // to the view itself would not reach the page.
        QWidget* target = webView(sheet)->focusProxy();
        ASSERT_NE(target, nullptr);
        const QPoint point(qRound(box[0].toDouble()), qRound(box[1].toDouble()));
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, point);
    }

    // The key goes to whichever page element has the focus, so click an element first to choose
    // it.
    static void pressReturnInPage(ShareLoginSheet& sheet)
    {
        QWidget* target = webView(sheet)->focusProxy();
        QTest::keyClick(target, Qt::Key_Return);
    }

    // A browser takes a cookie with the "__Host-" prefix only if it is secure, has the path "/"
    // and names no domain. The domain is therefore left unset, and the host comes from the origin
    // passed to setCookie().
    static QNetworkCookie sessionCookie(const QByteArray& name, const QByteArray& value)
    {
        QNetworkCookie cookie(name, value);
        cookie.setPath("/");
        cookie.setSecure(true);
        cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
        return cookie;
    }

    // Addresses passed to the replaced opener, in the order they came.
    QList<QUrl> opened;
    SystemBrowserOpener previousOpener;
    int connects = 0;
    // One entry for each request counted by openSheet(): true when the page's cookie caused it,
    // false for "Done". Comparing the whole list checks the number and the cause together.
    std::vector<bool> fromCookie;
    int checkedLoads = 0;
    bool lastLoadOK = false;
};

QString pathOf(const QUrl& url)
{
    return url.path();
}

} // namespace

// The rule is an exact match of scheme, host and port, with letter case of the host ignored and no
// user name or password allowed.
TEST(ShareSignInHostsTest, OnlyTheServiceHostAndNamedProvidersOverHttps)
{
    ShareSignInHosts hosts;
    hosts.serviceOrigin = QUrl("https://share.example:8443");
    hosts.identityProviderHosts = {"id.example", "sso.example:9443"};
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://share.example:8443/login", true},
        {"https://SHARE.example:8443/login?next=%2F", true},
        {"http://share.example:8443/login", false},          // not https
        {"https://share.example/login", false},              // another port
        {"https://user:pw@share.example:8443/", false},      // credentials in the address
        {"https://evil.share.example:8443/", false},         // a sub-host
        {"https://share.example.evil:8443/", false},
        {"https://id.example/authorize", true},
        {"https://id.example:444/authorize", false},
        {"https://sso.example:9443/saml", true},
        {"https://sso.example/saml", false},
        {"file:///etc/passwd", false},
        {"data:text/html,hello", false},
        {"about:blank", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hosts.allows(QUrl(c.url)), c.allowed) << c.url;

    // No providers by default: only the service's own host.
    QSettings().setValue("corvel.share.origin", "https://share.example:8443");
    QSettings().remove(kShareSignInHostsSetting);
    EXPECT_TRUE(ShareSignInHosts::fromSettings().identityProviderHosts.isEmpty());
    // Entries are trimmed and lower-cased and empty ones dropped: " ID.example " and "" become the
    // single host "id.example".
    QSettings().setValue(kShareSignInHostsSetting, QStringList{" ID.example ", ""});
    EXPECT_EQ(ShareSignInHosts::fromSettings().identityProviderHosts, QStringList{"id.example"});
    EXPECT_TRUE(ShareSignInHosts::fromSettings().allows(QUrl("https://id.example/x")));
}

// The name is compared with letter case, the domain without it. A leading dot or a trailing dot on
// the domain is ignored, but a sub-host does not match. The value plays no part: an empty one
// still matches.
TEST(ShareSignInHostsTest, TheSessionCookieIsMatchedByExactNameAndHost)
{
    auto cookie = [](const char* name, const char* domain, const char* value = "v") {
        QNetworkCookie c(name, value);
        c.setDomain(domain);
        return c;
    };
    const struct {
        QNetworkCookie cookie;
        bool matches;
    } cases[] = {
        {cookie(kCorvelSessionCookieName, "share.example"), true},
        {cookie(kCorvelSessionCookieName, ".share.example"), true},
        {cookie(kCorvelSessionCookieName, "SHARE.Example."), true},
        {cookie(kCorvelSessionCookieName, "share.example", ""), true},
        {cookie("__host-corvel_session", "share.example"), false},
        {cookie("__Host-corvel_session2", "share.example"), false},
        {cookie(kCorvelSessionCookieName, "sub.share.example"), false},
        {cookie(kCorvelSessionCookieName, "other.example"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShareLoginView::isSessionCookie(c.cookie, "share.example"), c.matches)
            << c.cookie.name().toStdString() << " @ " << c.cookie.domain().toStdString();
}

TEST_F(ShareSignInTest, SigningInOnThePageSignalsOnceAndReturnInTheFormDoesNotPressDone)
{
    auto sheet = openSheet();
    ASSERT_TRUE(waitForLoads(1));
    EXPECT_TRUE(lastLoadOK);
    EXPECT_EQ(pathOf(sheet->loginView()->currentUrl()), "/login");
    EXPECT_EQ(sheet->loginView()->hostLabel()->text(), standin().webOrigin().toString());
    EXPECT_EQ(sheet->cancelButton()->text(), "Cancel");
    EXPECT_EQ(sheet->doneButton()->text(), "Done");
    EXPECT_EQ(evaluate(*sheet, "document.title").toString(), "Sign in to Corvel Share");
    // The page is loaded from the service, not from a cache.
    QJsonArray pages = standin().requests("GET", "/login");
    // Exactly one request also shows that opening the sheet does not load the page twice.
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(pages[0].toObject().value("headers").toObject().value("cache-control").toString(), "no-cache");
    saveScreenshot(*sheet, "share-signin-sheet.png");
    EXPECT_EQ(connects, 0);

    // Return in the form's field sends the form; the page's cookie then asks to connect, once.
    clickElement(*sheet, "account");
    // The click above put the focus in the form's field, so this Return submits the form.
    pressReturnInPage(*sheet);
    ASSERT_TRUE(waitUntil([&] { return connects >= 1; }));
    // The wait above ends at the first request, so this leaves time for a second one to show up
    // before the count is checked.
    spin(300);
    EXPECT_EQ(connects, 1);
    // Had Return also pressed "Done", the list would hold a false entry as well.
    EXPECT_EQ(fromCookie, std::vector<bool>{true});
    EXPECT_EQ(standin().requests("POST", "/login").size(), 1);
    EXPECT_EQ(standin().requests("GET", "/").size(), 0); // the sheet itself never opens the session
    saveScreenshot(*sheet, "share-signin-signed-in.png");

    // Later loads of the same view never signal again.
    const int loads = checkedLoads;
    // The session cookie is still in the store, so the check after this load finds it again. The
    // view has to remember that it already signalled.
    webView(*sheet)->page()->triggerAction(QWebEnginePage::Reload);
    ASSERT_TRUE(waitForLoads(loads + 1));
    spin(200);
    EXPECT_EQ(connects, 1);
}

TEST_F(ShareSignInTest, ReturnOutsideTheFormStaysWithThePageAndDoneStillConnects)
{
    auto sheet = openSheet();
    ASSERT_TRUE(waitForLoads(1));
    clickElement(*sheet, "note");
    pressReturnInPage(*sheet);
    // Nothing is expected, so there is no condition to wait for: a wrongly sent form or a pressed
    // "Done" gets this long to appear.
    spin(600);
    EXPECT_EQ(connects, 0);
    EXPECT_TRUE(standin().requests("POST", "/login").isEmpty());

    // With the focus on the sheet's own controls, Return is "Done".
    sheet->cancelButton()->setFocus();
    // Return does not activate the focused "Cancel" button: it counts as "Done", and the entry is
    // false because no cookie was involved.
    QTest::keyClick(sheet->cancelButton(), Qt::Key_Return);
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(fromCookie, std::vector<bool>{false});
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    // "Done" may ask again each time it is pressed, unlike the cookie's signal, which comes once
    // for a view.
    EXPECT_EQ(connects, 2);

    int cancels = 0;
    QObject::connect(sheet.get(), &ShareLoginSheet::cancelRequested, [&] { ++cancels; });
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    // One from the button and one from Escape, which is sent to the sheet and not to the page.
    EXPECT_EQ(cancels, 2);
    EXPECT_TRUE(sheet->isVisible()); // hiding is the owner's business
}

TEST_F(ShareSignInTest, LinksToOtherHostsGoToTheSystemBrowserAndNeverLoadInTheSheet)
{
    auto sheet = openSheet();
    ASSERT_TRUE(waitForLoads(1));
    const QUrl elsewhere(standin().mediaOrigin().toString() + "/elsewhere");

    clickElement(*sheet, "elsewhere");
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0], elsewhere);

    // A pop-up to another host goes the same way; one to the service opens in the sheet.
    clickElement(*sheet, "popup");
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[1], elsewhere);
    clickElement(*sheet, "popup-here");
    // The query is what tells this page from the sign-in page already shown, as both have the path
    // "/login".
    ASSERT_TRUE(waitUntil([&] { return sheet->loginView()->currentUrl().query() == "from=popup"; }));

    // A page script that moves the main frame elsewhere is handed off too.
    const int loads = checkedLoads;
    ASSERT_TRUE(waitForLoads(loads));
    // No click is involved here, so the guard must also catch navigations started by the page. The
    // path "/scripted" tells this hand-off from the two earlier ones to "/elsewhere".
    evaluate(*sheet, QStringLiteral("location.href = '%1/scripted'").arg(standin().mediaOrigin().toString()));
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 3; }));
    EXPECT_EQ(opened[2].path(), "/scripted");

    // Gives a navigation that was handed off but not stopped time to reach the other host, which
    // the empty "media" log below would then contradict.
    spin(500);
    EXPECT_EQ(pathOf(sheet->loginView()->currentUrl()), "/login");
    EXPECT_EQ(sheet->loginView()->hostLabel()->text(), standin().webOrigin().toString());
    EXPECT_TRUE(standin().log("media").isEmpty()) << "the other host was loaded";
    EXPECT_EQ(opened.size(), 3);
    EXPECT_EQ(connects, 0);
}

TEST_F(ShareSignInTest, AnIdentityProviderNamedInTheSettingLoadsInTheSheet)
{
    const QUrl media = standin().mediaOrigin();
    // The port is written out because a bare host would admit only the default HTTPS port. The
    // setting is stored before the sheet is built.
    QSettings().setValue(kShareSignInHostsSetting, QStringList{media.host() + ":" + QString::number(media.port())});
    auto sheet = openSheet();
    ASSERT_TRUE(waitForLoads(1));
    clickElement(*sheet, "elsewhere");
    ASSERT_TRUE(waitUntil([&] { return pathOf(sheet->loginView()->currentUrl()) == "/elsewhere"; }));
    // The label has to follow the page to the provider, so that the user sees which host is asking
    // for the password.
    ASSERT_TRUE(waitUntil([&] { return sheet->loginView()->hostLabel()->text() == media.toString(); }));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(standin().requests("GET", "/elsewhere", "media").size(), 1);
}

TEST_F(ShareSignInTest, ASessionAlreadyInTheStoreSignalsAfterTheFirstLoad)
{
    QWebEngineCookieStore* store = corvelWebProfile()->cookieStore();
    // Cookies that are not the session cookie of the service host: nothing happens.
    store->setCookie(sessionCookie("__host-corvel_session", "x"), standin().webOrigin());
    // The first cookie has the right host but a name in the wrong letter case, the second the
    // right name but another origin. Each fails one half of the match.
    store->setCookie(sessionCookie(kCorvelSessionCookieName, "other-host"), standin().mediaOrigin());
    auto first = openSheet();
    ASSERT_TRUE(waitForLoads(1));
    spin(300);
    EXPECT_EQ(connects, 0);

    // The page's session cookie arriving while the page is shown signals at once.
    const CorvelStandin::Session session = standin().createSession();
    store->setCookie(sessionCookie(kCorvelSessionCookieName, session.cookie), standin().webOrigin());
    // No reload happens between storing the cookie and this wait, so the signal comes from the
    // cookie's arrival and not from a check after a load.
    ASSERT_TRUE(waitUntil([&] { return connects == 1; }));
    // The first sheet goes before the counters are cleared, so it cannot add to those of the
    // second.
    first.reset();

    // A sheet opened again finds the stored session after its first page, without any typing.
    connects = 0;
    checkedLoads = 0;
    fromCookie.clear();
    auto second = openSheet();
    ASSERT_TRUE(waitUntil([&] { return connects == 1; }));
    EXPECT_EQ(fromCookie, std::vector<bool>{true});
    // With no form sent, the signal can only rest on the cookie stored earlier.
    EXPECT_TRUE(standin().requests("POST", "/login").isEmpty());
}

TEST_F(ShareSignInTest, CertificateErrorsAreNeverOverridden)
{
    // The stand-in's certificate names 127.0.0.1, not "localhost": the same server under that name
    // fails the certificate check, and the page must not load.
    QUrl origin = standin().webOrigin();
    // Only the host changes. The port stays, so the connection reaches the same server and fails
    // on the certificate's name alone.
    origin.setHost("localhost");
    QSettings().setValue("corvel.share.origin", origin.toString());
    // Built by hand because openSheet() uses the server's usual origin. The recorders are the same
    // except for the cause of a request, which this case does not need.
    auto sheet = std::make_unique<ShareLoginSheet>(origin);
    QObject::connect(sheet.get(), &ShareLoginSheet::connectRequested, [this] { ++connects; });
    QObject::connect(sheet->loginView(), &ShareLoginView::loadChecked, [this](bool ok) {
        ++checkedLoads;
        lastLoadOK = ok;
    });
    sheet->show();
    // A failed load is reported through loadChecked too, with false, so the wait ends on failure
    // as well.
    ASSERT_TRUE(waitForLoads(1, 30000));
    EXPECT_FALSE(lastLoadOK);
    // The certificate is checked before any HTTP request is sent, so a refused connection leaves
    // no entry in the server's log.
    EXPECT_TRUE(standin().requests("GET", "/login").isEmpty());
    EXPECT_EQ(connects, 0);
}

TEST_F(ShareSignInTest, TheSheetSpeaksTheLanguageOfItsLocale)
{
    auto sheet = std::make_unique<ShareLoginSheet>(standin().webOrigin());
    // Set after construction, so the buttons must take their texts anew when the locale changes
    // and not just once in the constructor.
    sheet->setLocale(QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China));
    EXPECT_EQ(sheet->cancelButton()->text(), "取消");
    EXPECT_EQ(sheet->doneButton()->text(), "完成");
    EXPECT_EQ(shareText("Sign in", sheet->locale()), "登录");
    QObject::connect(sheet->loginView(), &ShareLoginView::loadChecked, [this](bool) { ++checkedLoads; });
    sheet->show();
    ASSERT_TRUE(waitForLoads(1));
    spin(800); // the page's first frame reaches the screen
    saveScreenshot(*sheet, "share-signin-sheet-zh.png");
}
