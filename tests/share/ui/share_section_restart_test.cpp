// The sharing section across restarts of the program: each start is a process of its own
// (share_section_restart_helper) on the same HOME, data folder, keyring and display, against this
// process's stand-in. This process never starts WebEngine: the profile on disk belongs to the
// processes that show the section.
#include "saved_session.h"
#include "standin.h"

#include "quillfern/platform/background.h"
#include "quillfern/share/session_vault.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <gtest/gtest.h>

using namespace quillfern;
using namespace quillfern::test;

namespace {

CorvelStandin& standin()
{
    return CorvelStandin::shared();
}

// One start of the program: its exit, what its window showed ("<moment>.<key>" -> value) and the
// requests the stand-in received meanwhile ("METHOD /path" each, both hosts, and the log's entries).
struct Start {
    int exitCode = -1;
    QMap<QString, QString> shown;
    QStringList requests;
    QList<QJsonObject> entries;
    QString errors;

    int count(const QString& request) const { return int(requests.count(request)); }
};

class ShareSectionRestartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin().trustInWebEngine(); }
    void SetUp() override { standin().reset(); }

    static Start start(const QString& step, const QString& screenshotPrefix)
    {
        const int before = int(standin().log(QString()).size());
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // WebEngine and Qt's TLS backend keep what they allocated until exit: not this test's leak.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        program.setProcessEnvironment(env);
        program.start(SHARE_SECTION_RESTART_HELPER, {step, standin().webOrigin().toString(), standin().mediaOrigin().toString(),
                                                     standin().caPath(), screenshotPrefix});
        Start out;
        // Only a hang runs into this bound (the program's own waits end sooner when it hangs).
        if (!program.waitForFinished(280000)) {
            program.kill();
            program.waitForFinished(10000);
        }
        out.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        out.errors = QString::fromUtf8(program.readAllStandardError());
        // The program let go of its WebEngine profile in order: no page was left on it.
        EXPECT_FALSE(out.errors.contains(QStringLiteral("WebEnginePage still not deleted"))) << step.toStdString();
        for (const QString& line : QString::fromUtf8(program.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const qsizetype equals = line.indexOf(QLatin1Char('='));
            if (equals > 0)
                out.shown.insert(line.left(equals), line.mid(equals + 1));
        }
        const QJsonArray log = standin().log(QString());
        for (qsizetype i = before; i < log.size(); ++i) {
            const QJsonObject entry = log[i].toObject();
            out.requests.append(entry.value("method").toString() + QLatin1Char(' ') + entry.value("path").toString());
            out.entries.append(entry);
        }
        return out;
    }

    static std::optional<QNetworkCookie> keychainSession()
    {
        return platform::waitForTask(CorvelShareSessionVault(standin().webOrigin()).restore());
    }
};

std::string describe(const Start& start)
{
    QString text = QStringLiteral("exit %1\n").arg(start.exitCode);
    for (auto it = start.shown.begin(); it != start.shown.end(); ++it)
        text += it.key() + QLatin1Char('=') + it.value() + QLatin1Char('\n');
    text += QStringLiteral("requests: ") + start.requests.join(QStringLiteral(", ")) + QLatin1Char('\n') + start.errors;
    return text.toStdString();
}

// Checks what a start showed: each "<moment>.<key>" with the value expected.
void expectShown(const Start& start, std::initializer_list<std::pair<const char*, const char*>> expected)
{
    for (const auto& [key, value] : expected)
        EXPECT_EQ(start.shown.value(QLatin1String(key)), QLatin1String(value)) << key;
}

} // namespace

TEST_F(ShareSectionRestartTest, ARestartGoesStraightInAndAfterSignOutShowsTheSessionScreen)
{
    // First start: no session anywhere; the user signs in on the sheet.
    const Start first = start("sign-in", "restart-1");
    SCOPED_TRACE(describe(first));
    ASSERT_EQ(first.exitCode, 0);
    expectShown(first, {
        {"start.page", "session"},
        {"start.errorShown", "no"},
        {"signed-in.page", "library"},
        {"signed-in.connected", "yes"},
    });
    EXPECT_EQ(first.count("POST /login"), 1);
    EXPECT_EQ(first.count("GET /"), 1);
    ASSERT_TRUE(keychainSession()) << "the session is in the keychain";

    // A restart goes straight in: no session screen, no sign-in page, one service page. The user
    // looks at the albums, then signs out.
    const Start second = start("sign-out", "restart-2");
    SCOPED_TRACE(describe(second));
    ASSERT_EQ(second.exitCode, 0);
    expectShown(second, {
        {"start.page", "library"},
        {"start.title", "Library"},
        {"start.connected", "yes"},
        {"start.sessionScreenShown", "no"},
        {"start.error", ""},
    });
    EXPECT_EQ(second.count("GET /login") + second.count("POST /login"), 0);
    EXPECT_EQ(second.count("GET /"), 1);
    expectShown(second, {
        {"albums.page", "albums"},
        {"albums.title", "Albums"},
        {"albums.albums", "Holidays,Drive"},
        {"signed-out.page", "session"},
        {"signed-out.status", "Not connected"},
        {"signed-out.errorShown", "no"},
    });
    EXPECT_EQ(second.count("POST /api/auth/logout"), 1);
    EXPECT_FALSE(keychainSession());

    // After the sign-out a restart shows the session screen and asks the service nothing.
    const Start third = start("look", "restart-3");
    SCOPED_TRACE(describe(third));
    ASSERT_EQ(third.exitCode, 0);
    expectShown(third, {
        {"start.page", "session"},
        {"start.sessionScreenShown", "yes"},
        {"start.connected", "no"},
        {"start.status", "Not connected"},
        {"start.errorShown", "no"},
    });
    EXPECT_TRUE(third.requests.isEmpty());

    // The sign-in sheet opened after that restart is signed out too: the profile no longer sends
    // the session cookie it kept from the first start.
    const Start fourth = start("sheet", "restart-4");
    SCOPED_TRACE(describe(fourth));
    ASSERT_EQ(fourth.exitCode, 0);
    int pages = 0;
    for (const QJsonObject& entry : fourth.entries)
        if (entry.value("method").toString() == "GET" && entry.value("path").toString() == "/login") {
            ++pages;
            EXPECT_FALSE(entry.value("headers").toObject().value("cookie").toString().contains(
                QLatin1String(kCorvelSessionCookieName)));
        }
    EXPECT_EQ(pages, 1);
}

TEST_F(ShareSectionRestartTest, ASignInKeptOnlyByTheSignInProfileIsAskedForAgain)
{
    // Signed in, then the program ends within seconds: what the sign-in set reaches the disk.
    const Start first = start("sign-in", "profile-1");
    SCOPED_TRACE(describe(first));
    ASSERT_EQ(first.exitCode, 0);
    const std::optional<QNetworkCookie> session = keychainSession();
    ASSERT_TRUE(session);

    // Without the keychain's copy the section starts signed out (the profile's store does not
    // announce the cookie it kept). The sheet then starts from no session: its page is asked for
    // without the kept cookie, the user signs in, and the sheet closes by itself and connects.
    platform::waitForTask(CorvelShareSessionVault(standin().webOrigin()).clear());
    const Start second = start("sign-in", "profile-2");
    SCOPED_TRACE(describe(second));
    ASSERT_EQ(second.exitCode, 0);
    expectShown(second, {
        {"start.page", "session"},
        {"start.errorShown", "no"},
        {"signed-in.page", "library"},
        {"signed-in.connected", "yes"},
        {"signed-in.error", ""},
    });
    QStringList pageCookies;
    for (const QJsonObject& entry : second.entries)
        if (entry.value("method").toString() == "GET" && entry.value("path").toString() == "/login")
            pageCookies.append(entry.value("headers").toObject().value("cookie").toString());
    ASSERT_EQ(pageCookies.size(), 1);
    EXPECT_FALSE(pageCookies[0].contains(QLatin1String(kCorvelSessionCookieName))) << pageCookies[0].toStdString();
    EXPECT_EQ(second.count("POST /login"), 1);
    const std::optional<QNetworkCookie> renewed = keychainSession();
    ASSERT_TRUE(renewed) << "the new session is in the keychain";
    EXPECT_NE(renewed->value(), session->value());
}

// The program is closed while the section waits for the service (an album's listing and an original
// download are slow). What still waited can no longer end, but no network or transfer thread of it
// runs on past the application object, into the process's exit (where it would run into libraries
// being unloaded).
TEST_F(ShareSectionRestartTest, QuittingWhileTheServiceIsSlowLeavesNoNetworkThreadRunning)
{
    const CorvelStandin::Session session = standin().createSession();
    saveSessionCookie(standin().webOrigin(), session.cookie);
    // Both wait until they are let go at the end: the program is closed while they wait, however
    // long it takes to get there.
    standin().addFault({{"method", "GET"}, {"path", "/api/spaces/sp-drive/items"}, {"hold", "listing"}});
    standin().setState({{"originals", QJsonObject{{"it-1", QJsonObject{{"data_b64", QString::fromLatin1(QByteArray(2048, 'x').toBase64())}}}}}});
    standin().addFault({{"host", "media"}, {"method", "GET"}, {"path", "/media/originals/it-1"}, {"hold", "original"}, {"times", -1}});
    const Start quit = start(QStringLiteral("quit-loading"), QStringLiteral("quit-loading"));
    EXPECT_EQ(quit.exitCode, 0) << describe(quit);
    expectShown(quit, {{"quitting.connected", "yes"}});
    ASSERT_TRUE(quit.shown.contains(QStringLiteral("end.threads"))) << describe(quit);
    EXPECT_GE(quit.count(QStringLiteral("GET /api/spaces/sp-drive/items")), 1) << describe(quit);
    EXPECT_GE(quit.count(QStringLiteral("GET /media/originals/it-1")), 1) << describe(quit);
    for (const QString& thread : quit.shown.value(QStringLiteral("end.threads")).split(QLatin1Char(','), Qt::SkipEmptyParts))
        EXPECT_FALSE(thread.startsWith(QLatin1String("QNetworkAccess")) || thread.startsWith(QLatin1String("corvel.original")))
            << describe(quit);
    standin().release();
}
