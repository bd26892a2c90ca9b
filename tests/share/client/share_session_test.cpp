// Session restore, bootstrap and sign-out against the stand-in, with the real keychain.
#include "share_client_fixture.h"

#include "quillfern/share/download_link_store.h"
#include "quillfern/share/upload_state.h"

#include <QEventLoop>
#include <QStandardPaths>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <set>

using namespace quillfern;
using namespace quillfern::test;

TEST_F(ShareClientTest, RestoresTheSavedSessionAndSignsOutForGood)
{
    CorvelStandin::Session session = savedSession();
    CorvelShareClient client = makeClient();
    bool hookRan = false;
    client.addSignOutHook([&] { hookRan = true; });

    std::vector<CorvelShareSpace> spaces = run(client.openSession());
    ASSERT_EQ(spaces.size(), 2u);
    EXPECT_EQ(spaces[1].kind, "drive");
    EXPECT_EQ(client.csrfToken(), session.csrf);
    // The page load and the spaces call carried the restored cookie and no token.
    QJsonArray page = standin().requests("GET", "/");
    ASSERT_EQ(page.size(), 1);
    EXPECT_EQ(headersOf(page[0]).value("cookie").toString(), "__Host-corvel_session=" + session.cookie);
    EXPECT_FALSE(headersOf(page[0]).contains("x-csrf-token"));
    // The keychain holds the session (saved again after the answers).
    std::string saved = secretToolLookup();
    EXPECT_NE(saved.find(session.cookie.toStdString()), std::string::npos) << saved;
    EXPECT_NE(saved.find("expiresAt"), std::string::npos);

    EXPECT_EQ(run(client.accountID()).toStdString(), "acct-1");
    EXPECT_EQ(run(client.accountID()).toStdString(), "acct-1");
    EXPECT_EQ(standin().requests("GET", "/api/me").size(), 1) << QJsonDocument(standin().log()).toJson().toStdString(); // cached

    client.downloadLinkCreateStore().clientKey(std::string(64, 'f'));
    run(client.logout());
    EXPECT_TRUE(hookRan);
    EXPECT_EQ(secretToolLookup(), "");
    EXPECT_FALSE(jarSessionCookie(client));
    EXPECT_FALSE(client.csrfToken());
    EXPECT_FALSE(std::filesystem::exists(client.downloadLinkCreateStore().url()));
    QJsonArray logout = standin().requests("POST", "/api/auth/logout");
    ASSERT_EQ(logout.size(), 1);
    EXPECT_EQ(headersOf(logout[0]).value("x-csrf-token").toString(), session.csrf);
    EXPECT_EQ(headersOf(logout[0]).value("cookie").toString(), "__Host-corvel_session=" + session.cookie);
    EXPECT_EQ(logout[0].toObject().value("body").toString(), "{}");
    // The server's answer to the sign-out set an expired cookie; nothing came back.
    EXPECT_FALSE(jarSessionCookie(client));

    // Signed out: changing calls fail before sending, and a new bootstrap finds no session.
    auto csrf = shareErrorOf(client.setFavorite("it-1", true));
    ASSERT_TRUE(csrf);
    EXPECT_EQ(csrf->errorCase(), CorvelShareError::Case::csrfMissing);
    int before = standin().log().size();
    auto again = shareErrorOf(client.openSession());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->errorCase(), CorvelShareError::Case::notAuthenticated);
    EXPECT_EQ(standin().log().size(), before);
}

TEST_F(ShareClientTest, LogoutWithoutSessionTellsNobodyButClearsEverything)
{
    CorvelShareClient client = makeClient();
    client.downloadLinkCreateStore().clientKey(std::string(64, 'e'));
    run(client.logout());
    EXPECT_FALSE(std::filesystem::exists(client.downloadLinkCreateStore().url()));
    EXPECT_EQ(standin().log().size(), 0);
}

TEST_F(ShareClientTest, SessionBootstrapFailures)
{
    // No saved session anywhere: nothing is sent.
    {
        CorvelShareClient client = makeClient();
        auto error = shareErrorOf(client.openSession());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), CorvelShareError::Case::notAuthenticated);
        EXPECT_EQ(standin().log().size(), 0);
    }
    // The session ended on the server: the page redirects to the sign-in page.
    {
        savedSession();
        standin().expireSessions();
        CorvelShareClient client = makeClient();
        auto error = shareErrorOf(client.openSession());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), CorvelShareError::Case::notAuthenticated);
        EXPECT_EQ(secretToolLookup(), "");
        EXPECT_FALSE(jarSessionCookie(client));
    }
    // A server error: badResponse with at most 400 bytes of the page, not retried.
    {
        savedSession();
        standin().reset();
        CorvelStandin::Session s = savedSession();
        standin().addFault({{"path", "/"}, {"status", 502}, {"body", QString(1000, u'x')}});
        CorvelShareClient client = makeClient();
        auto error = shareErrorOf(client.openSession());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status(), 502);
        EXPECT_EQ(error->payload(), std::string(400, 'x'));
        EXPECT_EQ(standin().requests("GET", "/").size(), 1);
        EXPECT_TRUE(clock->pauses.empty());
    }
    // A page without a usable token: csrfMissing, and the saved session stays.
    {
        standin().reset();
        CorvelStandin::Session s = savedSession();
        standin().setPage(R"(<body data-csrf="">)");
        CorvelShareClient client = makeClient();
        auto error = shareErrorOf(client.openSession());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), CorvelShareError::Case::csrfMissing);
        EXPECT_NE(secretToolLookup().find(s.cookie.toStdString()), std::string::npos);
    }
    // Two tokens: the first one counts.
    {
        standin().reset();
        savedSession();
        standin().setPage(R"(<p data-csrf="first-token"></p><p data-csrf="{csrf}"></p>)");
        CorvelShareClient client = makeClient();
        run(client.openSession());
        EXPECT_EQ(client.csrfToken(), "first-token");
    }
}

TEST_F(ShareClientTest, ServicePageRedirectedToAnotherHostYieldsNoToken)
{
    CorvelStandin::Session s = savedSession();
    standin().addFault({{"path", "/"}, {"redirect", "media:/login"}});
    CorvelShareClient client = makeClient();
    auto error = shareErrorOf(client.openSession());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), CorvelShareError::Case::badResponse);
    EXPECT_EQ(error->status(), 302);
    EXPECT_FALSE(client.csrfToken());
    EXPECT_EQ(standin().log("media").size(), 0); // the cookie never went there
}

TEST_F(ShareClientTest, SignOutSticksForAnswersStillInFlight)
{
    CorvelShareClient client = connectedClient();
    ASSERT_TRUE(jarSessionCookie(client));
    // The answer to this call refreshes the session cookie, but arrives after the session was cleared.
    standin().addFault({{"path", "/api/library/favorites"}, {"delay", 0.6}});
    auto slow = client.fetchFavoriteIDs();
    run(client.clearSession());
    std::vector<std::string> ids = run(std::move(slow));
    EXPECT_EQ(ids, std::vector<std::string>{"it-1"});
    EXPECT_FALSE(jarSessionCookie(client));
    EXPECT_EQ(secretToolLookup(), "");
}

TEST(SessionVault, PayloadExpiryAndOtherNames)
{
    QUrl origin("https://127.0.0.1:9");
    CorvelShareSessionVault vault(origin);
    QNetworkCookie browserSession(kCorvelSessionCookieName, "v1");
    EXPECT_EQ(CorvelShareSessionVault::encodePayload(browserSession), R"({"value":"v1"})");
    run(vault.save(browserSession));
    std::optional<QNetworkCookie> restored = run(vault.restore());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->value(), "v1");
    EXPECT_TRUE(restored->isSessionCookie());
    EXPECT_EQ(restored->domain(), "127.0.0.1");
    EXPECT_EQ(restored->path(), "/");
    EXPECT_TRUE(restored->isSecure());

    QNetworkCookie other("tracking", "x");
    run(vault.save(other));
    EXPECT_EQ(run(vault.restore())->value(), "v1");

    QNetworkCookie expiring(kCorvelSessionCookieName, "v2");
    expiring.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(3600));
    run(vault.save(expiring));
    restored = run(vault.restore());
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->isSessionCookie());
    EXPECT_LE(std::llabs(restored->expirationDate().toSecsSinceEpoch() - expiring.expirationDate().toSecsSinceEpoch()), 1);

    QNetworkCookie expired(kCorvelSessionCookieName, "v3");
    expired.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(-1));
    run(vault.save(expired));
    EXPECT_FALSE(run(vault.restore()));
    EXPECT_EQ(secretToolLookup(), ""); // deleted when read

    // An item that is not a payload counts as no session and stays.
    runCommand(std::string("printf 'not json' | secret-tool store --label=x server ") + kCorvelKeychainService + " user "
               + kCorvelSessionCookieName + " type plaintext");
    EXPECT_EQ(secretToolLookup(), "not json");
    EXPECT_FALSE(run(vault.restore()));
    EXPECT_EQ(secretToolLookup(), "not json");
    run(vault.clear());
    EXPECT_EQ(secretToolLookup(), "");
}

// The service sends the session cookie again with every answer; writing the same value back each time
// would cost a keychain round trip per request. Whether a save wrote is seen by deleting the item from
// outside before it: the item stays away when the save wrote nothing.
TEST(SessionVault, RepeatedSavesOfTheSameCookieWriteOnceAMinute)
{
    QUrl origin("https://127.0.0.1:9");
    CorvelShareSessionVault vault(origin);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto cookie = [](const char* value, std::optional<QDateTime> expires) {
        QNetworkCookie c(kCorvelSessionCookieName, value);
        if (expires)
            c.setExpirationDate(*expires);
        return c;
    };
    auto removeOutside = [] {
        runCommand(std::string("secret-tool clear server ") + kCorvelKeychainService + " user " + kCorvelSessionCookieName);
    };
    struct Step {
        const char* what;
        std::function<void()> before; // run before the item is deleted from outside
        QNetworkCookie saved;
        bool writes;
    };
    const Step steps[] = {
        {"first save", {}, cookie("v1", std::nullopt), true},
        {"the same session cookie again", {}, cookie("v1", std::nullopt), false},
        {"another value", {}, cookie("v2", std::nullopt), true},
        {"the value now expires", {}, cookie("v2", now.addSecs(3600)), true},
        {"expiry moved 10 s on", {}, cookie("v2", now.addSecs(3610)), false},
        {"expiry moved 2 min on", {}, cookie("v2", now.addSecs(3730)), true},
        {"expiry moved back", {}, cookie("v2", now.addSecs(3000)), true},
        {"after a clear", [&] { run(vault.clear()); }, cookie("v2", now.addSecs(3000)), true},
        {"after a restore", [&] { (void)run(vault.restore()); }, cookie("v2", now.addSecs(3000)), true},
        {"back to a session cookie", {}, cookie("v2", std::nullopt), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.before)
            step.before();
        removeOutside();
        run(vault.save(step.saved));
        EXPECT_EQ(secretToolLookup(), step.writes ? CorvelShareSessionVault::encodePayload(step.saved).toStdString() : "");
    }
    run(vault.clear());
}

TEST(SessionVault, KeychainAnswersAfterTheTimeoutReachNothingOfTheGivenUpRead)
{
    QUrl origin("https://127.0.0.1:9");
    CorvelShareSessionVault patient(origin);
    run(patient.save(QNetworkCookie(kCorvelSessionCookieName, "kept")));
    // A limit no keychain answer can meet: every read gives up before its answer comes.
    CorvelShareSessionVault hasty(origin, QString::fromLatin1(kCorvelKeychainService), std::chrono::milliseconds(0));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(run(hasty.restore()));
    // The late answers arrive while the loop runs on, after the reads' frames are gone.
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(500), &loop, &QEventLoop::quit);
    loop.exec();
    std::optional<QNetworkCookie> restored = run(patient.restore());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->value(), "kept");
}

// Counts the keychain jobs this process starts (a job asks for its start with a queued call to
// itself), and can make the first one go away before it reaches the secret service.
class KeychainJobs : public QObject {
public:
    explicit KeychainJobs(bool loseFirst) : loseFirst_(loseFirst) { QCoreApplication::instance()->installEventFilter(this); }
    ~KeychainJobs() override { QCoreApplication::instance()->removeEventFilter(this); }
    int started() const { return started_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* job = qobject_cast<QKeychain::Job*>(watched);
        if (!job || event->type() != QEvent::MetaCall || !seen_.insert(job).second)
            return false;
        QObject::connect(job, &QObject::destroyed, this, [this, job] { seen_.erase(job); });
        if (++started_ == 1 && loseFirst_) {
            job->deleteLater();
            return true;
        }
        return false;
    }

private:
    bool loseFirst_;
    int started_ = 0;
    std::set<QObject*> seen_;
};

// A read whose keychain job went away without a word is asked once more. One still waiting when the
// wait is given up (on the secret service, or on the user at an unlock prompt) is not asked again: the
// second job would queue behind it, and once the user answered the first prompt, prompt again.
TEST(SessionVault, AReadIsAskedAgainOnlyWhenItsJobWentAwayUnanswered)
{
    QUrl origin("https://127.0.0.1:9");
    CorvelShareSessionVault patient(origin);
    run(patient.save(QNetworkCookie(kCorvelSessionCookieName, "kept")));
    const struct {
        const char* what;
        bool loseFirst;
        std::chrono::milliseconds timeout;
        int jobs;
        std::optional<QByteArray> restored;
    } cases[] = {
        {"the first job went away unanswered", true, std::chrono::seconds(30), 2, "kept"},
        // A limit no keychain answer can meet: the job still waits when the read gives up.
        {"the job still waits when the wait ends", false, std::chrono::milliseconds(0), 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeychainJobs jobs(c.loseFirst);
        CorvelShareSessionVault vault(origin, QString::fromLatin1(kCorvelKeychainService), c.timeout);
        const std::optional<QNetworkCookie> restored = run(vault.restore());
        EXPECT_EQ(restored ? std::optional<QByteArray>(restored->value()) : std::nullopt, c.restored);
        // The keychain runs its jobs one at a time in the order they were started: once a later read
        // has its answer, every job of the read above has started (and ended).
        const std::optional<QNetworkCookie> later = run(patient.restore());
        ASSERT_TRUE(later);
        EXPECT_EQ(later->value(), "kept");
        EXPECT_EQ(jobs.started() - 1, c.jobs);
    }
    run(patient.clear());
}

TEST_F(ShareClientTest, UploadRecordsAndThePendingLinkShareTheOneDefaultFolder)
{
    CorvelShareClientOptions options;
    options.settings.origin = standin().webOrigin();
    options.webCookies = emptyWebCookieStore();
    CorvelShareClient client(options);
    const std::filesystem::path expected =
        std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString()) / "upload-state";
    EXPECT_EQ(CorvelShareClient::defaultStateDirectory(), expected);
    EXPECT_EQ(client.stateDirectory(), expected);
    EXPECT_EQ(client.uploadStateStore()->directory(), expected);
    EXPECT_EQ(client.downloadLinkCreateStore().url().parent_path(), expected);
    EXPECT_EQ(std::filesystem::status(expected).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}
