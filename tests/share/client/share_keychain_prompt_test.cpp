// The session vault with the keychain locked, on a real display: reading then brings up the secret
// service's unlock prompt (its prompter is a program of its own, shown on the private X server).
#include "share_client_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QStringList>

using namespace quillfern;
using namespace quillfern::test;

namespace {

// The X ids of the unlock prompts on the screen: the prompter's windows that carry a title of their
// own (its leader window is named after the program).
QStringList promptWindows()
{
    static const QRegularExpression line(QString::fromLatin1(R"re(^\s*(0x[0-9a-f]+) "(.*)": \("gcr-prompter")re"));
    QStringList ids;
    for (const QString& text : QString::fromStdString(runCommand("xwininfo -root -tree")).split(u'\n')) {
        const QRegularExpressionMatch found = line.match(text);
        if (found.hasMatch() && found.captured(2) != QLatin1String("gcr-prompter"))
            ids.append(found.captured(1));
    }
    return ids;
}

// Turns the event loop until `done` (the time limit only catches a hang).
bool waitUntil(const std::function<bool()>& done, int milliseconds)
{
    for (QDeadlineTimer limit(milliseconds); !done();) {
        if (limit.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Runs a restore, noting its outcome once it has one.
QCoro::Task<void> restoreInto(CorvelShareSessionVault& vault, std::optional<std::optional<QNetworkCookie>>& outcome)
{
    outcome = co_await vault.restore();
}

} // namespace

// A read that gives up while the unlock prompt it brought up is still open is not asked again: the
// user, who dismisses that prompt, is not asked a second time for it. The next read brings up a
// prompt of its own, and only that one.
TEST(SessionVaultPrompt, AReadGivenUpAtTheUnlockPromptBringsUpNoSecondPrompt)
{
    const QUrl origin("https://127.0.0.1:9");
    CorvelShareSessionVault patient(origin);
    run(patient.save(QNetworkCookie(kCorvelSessionCookieName, "kept")));
    int locked = 1;
    runCommand("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
               "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login",
               &locked);
    ASSERT_EQ(locked, 0) << "the keychain is locked";

    CorvelShareSessionVault hasty(origin, QString::fromLatin1(kCorvelKeychainService), std::chrono::seconds(1));
    EXPECT_FALSE(run(hasty.restore())) << "nobody answered the prompt in time";

    // The next read queues behind whatever the first one left. The user dismisses every prompt as it
    // comes, until that read has its outcome.
    std::optional<std::optional<QNetworkCookie>> later;
    QCoro::Task<void> reading = restoreInto(patient, later);
    int prompts = 0;
    while (!later) {
        QStringList shown;
        ASSERT_TRUE(waitUntil([&] { return later || !(shown = promptWindows()).isEmpty(); }, 120000))
            << "a prompt comes, or the read ends";
        if (shown.isEmpty())
            break;
        ++prompts;
        // Closing the prompter's connection to the display ends it, as a dismissal would. Its windows
        // are gone once xkill returns (it waits for the server): a window seen after that, even
        // under the same id, is a new prompt.
        int killed = 1;
        runCommand("xkill -id " + shown.first().toStdString() + " >/dev/null 2>&1", &killed);
        ASSERT_EQ(killed, 0);
    }
    EXPECT_EQ(prompts, 2) << "the given-up read's prompt and the next read's, no more";
    EXPECT_FALSE(*later) << "the keychain stayed locked";
}
