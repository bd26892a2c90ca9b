// Runs the sharing section as the program shows it, in a process of its own, for the restart test:
//   share_section_restart_helper <step> <web origin> <media origin> <CA file> <screenshot prefix>
// It takes the program's names, so its settings, its photo library and its WebEngine profile live
// where the program keeps them in this HOME (the test's private one); the keychain is the session's.
// Every step first shows the section and waits for the automatic restore to end, then
//   look      does nothing more;
//   sign-in   signs in on the sign-in sheet as a user does (Return in the page's form field);
//   sign-out  shows the albums, then signs out through the section's Sign Out;
//   sheet     opens the sign-in sheet and waits for the service's page;
//   quit-loading  waits until the album overview is under way and an original download (of "it-1")
//             has gone out, then closes the program while both wait for the service; once the
//             application object is gone, prints the threads the process still runs ("end.threads",
//             names separated by commas).
// What the window shows is printed as "<moment>.<key>=<value>" lines, and kept as screenshots named
// "<prefix>-<moment>". Exits 0 once every step ended as a user would see it end, 1 otherwise; the
// window, the section and the WebEngine profile are closed the way the program closes them.
#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_album_cards.h"
#include "quillfern/share_ui/share_album_page.h"
#include "quillfern/share_ui/share_library_map.h"
#include "quillfern/share_ui/share_login_sheet.h"
#include "quillfern/share_ui/share_login_view.h"
#include "quillfern/share_ui/share_session_screen.h"
#include "quillfern/share_ui/share_view.h"
#include "quillfern/workspace/probe_view_model.h"

#include "helper_process.h"
#include "share_ui_test_support.h"

#include <QAction>
#include <QApplication>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <QDir>
#include <QFile>

#include <cstdio>
#include <memory>

#include <unistd.h>

using namespace quillfern;
using namespace quillfern::test;

namespace {

QString pageName(const ShareView& view)
{
    const QWidget* page = view.currentPage();
    if (page == view.sessionScreen())
        return QStringLiteral("session");
    if (page == view.libraryPage())
        return QStringLiteral("library");
    if (page == view.albumsPage())
        return QStringLiteral("albums");
    if (page == view.albumPage())
        return QStringLiteral("album");
    return QStringLiteral("none");
}

class Section {
public:
    explicit Section(QString prefix) : prefix_(std::move(prefix))
    {
        window_.resize(880, 700);
        showOnScreen(window_);
    }

    ShareView& view() const { return *window_.shareView(); }
    ShareViewModel& vm() const { return *window_.shareViewModel(); }

    // Waits until no operation runs. The bound only catches a hang: on a busy machine the start of
    // the program and the restore (two reads of the keychain, WebEngine starting beside them) took
    // more than a minute.
    bool waitIdle(int milliseconds = 180000)
    {
        return waitUntil([&] { return !vm().isBusy(); }, milliseconds);
    }

    // Prints what the section shows and keeps a screenshot of it.
    void report(const QString& moment)
    {
        spin(300); // the last changes reach the screen
        ShareView& v = view();
        auto line = [&](const char* key, const QString& value) {
            std::printf("%s.%s=%s\n", qPrintable(moment), key, value.toUtf8().constData());
        };
        auto yesNo = [](bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); };
        line("page", pageName(v));
        line("title", v.titleLabel()->text());
        line("connected", yesNo(vm().isConnected()));
        line("status", vm().statusMessage());
        line("error", vm().errorMessage().value_or(QString()));
        line("sessionScreenShown", yesNo(v.sessionScreen()->isVisible()));
        line("errorShown", yesNo(v.sessionScreen()->errorLabel()->isVisible()));
        QStringList albums;
        if (v.currentPage() == v.albumsPage() && v.albumsPage()->isVisible())
            for (const ShareAlbumCard* card : v.albumsPage()->grid()->cards())
                if (card->isVisible())
                    albums.append(QString::fromStdString(card->space().name));
        line("albums", albums.join(QLatin1Char(',')));
        const QString shot = keepScreenshot(window_, prefix_ + QLatin1Char('-') + moment);
        line("screenshot", shot);
        std::fflush(stdout);
    }

    void keepSheet(const QString& moment)
    {
        spin(500); // the page's first frame reaches the screen
        std::printf("%s.screenshot=%s\n", qPrintable(moment),
                    qPrintable(keepScreenshot(*view().loginSheet(), prefix_ + QLatin1Char('-') + moment)));
        std::fflush(stdout);
    }

    // The user presses "Sign in"; the sheet shows the service's page with its account field focused.
    QWebEngineView* openSheet()
    {
        ShareView& v = view();
        clickOnScreen(*v.sessionScreen()->signInButton());
        if (!waitUntil([&] { return v.loginSheet() != nullptr; })) {
            fail("the sign-in sheet did not open");
            return nullptr;
        }
        ShareLoginSheet& sheet = *v.loginSheet();
        auto* web = qobject_cast<QWebEngineView*>(sheet.loginView()->webView());
        if (!web) {
            fail("the sheet has no web view");
            return nullptr;
        }
        // The account field of the loaded page takes the focus (asked again until the page is there).
        bool focused = false;
        bool asking = false;
        const bool loaded = waitUntil(
            [&] {
                if (!focused && !asking && sheet.loginView()->currentUrl().path() == QLatin1String("/login")) {
                    asking = true;
                    web->page()->runJavaScript(QStringLiteral("(() => { const field = document.getElementById('account');"
                                                              " if (!field) return false; field.focus(); return true; })()"),
                                               [&](const QVariant& result) {
                                                   focused = result.toBool();
                                                   asking = false;
                                               });
                }
                return focused;
            },
            60000);
        if (!loaded) {
            fail("the sign-in page did not load");
            return nullptr;
        }
        return web;
    }

    // Signs in on the sheet: the page's form is submitted from its account field, as Return there
    // does. (A key event sent while the page's input handling is still starting, on a busy machine,
    // fell through to the sheet, whose default button, Done, closed it unsigned.)
    bool signIn()
    {
        QWebEngineView* web = openSheet();
        if (!web)
            return false;
        ShareView& v = view();
        web->page()->runJavaScript(QStringLiteral("document.getElementById('account').form.requestSubmit()"));
        if (!waitUntil([&] { return !v.isShowingLogin(); }, 30000))
            return fail("the sheet did not close by itself");
        if (!waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }, 60000))
            return fail("the section did not connect");
        return true;
    }

    // The user picks "Albums", then Sign Out in the Share Options menu.
    bool showAlbumsThenSignOut()
    {
        ShareView& v = view();
        auto* albums = v.findChild<QToolButton*>(QStringLiteral("albums"));
        if (!albums || !albums->isVisible())
            return fail("no Albums section button");
        clickOnScreen(*albums);
        if (v.currentPage() != v.albumsPage())
            return fail("the albums page did not show");
        waitUntil([&] { return !vm().isOverviewRunning(); }, 30000);
        report(QStringLiteral("albums"));
        v.toolbarAction(QStringLiteral("Sign Out"))->trigger();
        if (!waitUntil([&] { return !vm().isConnected() && !vm().isBusy(); }, 60000))
            return fail("the sign-out did not end");
        return true;
    }

private:
    static bool fail(const char* what)
    {
        std::fprintf(stderr, "share_section_restart_helper: %s\n", what);
        return false;
    }

    QString prefix_;
    ProbeViewModel probe_;
    ShareContainerView window_{probe_};
};

// The names of the process's threads other than this one.
QStringList otherThreadNames()
{
    QStringList names;
    const QString self = QString::number(::gettid());
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task == self)
            continue;
        QFile comm(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            names.append(QString::fromUtf8(comm.readAll()).trimmed());
    }
    names.sort();
    return names;
}

int run(int argc, char** argv);

} // namespace

int main(int argc, char** argv)
{
    const int result = run(argc, argv);
    std::printf("end.threads=%s\n", qPrintable(otherThreadNames().join(QLatin1Char(','))));
    std::fflush(stdout);
    return result;
}

namespace {

int run(int argc, char** argv)
{
    registerShareUrlSchemes(); // before WebEngine can start, as the program does
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillfern"));
    QApplication::setOrganizationDomain(QStringLiteral("brackwell.com"));
    QApplication::setApplicationName(QStringLiteral("Quillfern"));
    const QStringList args = application.arguments();
    const QStringList steps{QStringLiteral("look"), QStringLiteral("sign-in"), QStringLiteral("sign-out"),
                            QStringLiteral("sheet"), QStringLiteral("quit-loading")};
    if (args.size() != 6 || !steps.contains(args[1])) {
        std::fprintf(stderr, "usage: share_section_restart_helper look|sign-in|sign-out|sheet|quit-loading web-origin "
                             "media-origin ca prefix\n");
        return 2;
    }
    const QString step = args[1];
    trustStandinCertificate(args[4]);
    QSettings settings;
    settings.setValue("corvel.share.origin", args[2]);
    settings.setValue("corvel.share.mediaOrigin", args[3]);
    // Never the public tile server.
    settings.setValue("share.map.tileURLTemplate", "https://127.0.0.1:9/{z}/{x}/{y}.png");

    bool ended = false;
    {
        Section section(args[5]);
        // The section starts the restore once it shows; it has ended when no operation runs.
        ended = waitUntil([&] { return section.vm().didAttemptAutomaticSessionRestore(); }, 180000) && section.waitIdle();
        // Signing in (and the sheet) starts on the session screen, signing out and quitting in a session.
        const bool needsSession = step == QLatin1String("sign-out") || step == QLatin1String("quit-loading");
        if (ended && step != QLatin1String("look") && section.vm().isConnected() != needsSession) {
            std::fprintf(stderr, "share_section_restart_helper: the section did not start %s\n",
                         needsSession ? "signed in" : "signed out");
            ended = false;
        }
        section.report(QStringLiteral("start"));
        if (ended && step == QLatin1String("sign-in")) {
            ended = section.signIn();
            section.report(QStringLiteral("signed-in"));
        } else if (ended && step == QLatin1String("sign-out")) {
            ended = section.showAlbumsThenSignOut();
            section.report(QStringLiteral("signed-out"));
        } else if (ended && step == QLatin1String("quit-loading")) {
            ended = waitUntil([&] { return section.vm().isOverviewRunning(); }, 180000);
            // The download runs on the transfer thread ("corvel.original.download", cut to 15
            // characters in the thread list), over a connection of its own; the service's requests
            // run on the client's network thread.
            CorvelShareItem item;
            item.id = "it-1";
            item.kind = "file";
            item.name = "beach.jpg";
            item.mime = "image/jpeg";
            item.size = 2048;
            ShareViewModel& vm = section.vm();
            ended = ended && vm.runOperation(QStringLiteral("Downloading original\u2026"), true, [&vm, item](ShareOperationPtr operation) {
                return vm.downloadVerifiedOriginal(std::move(operation), item);
            });
            ended = ended && waitUntil(
                                 [] {
                                     const QStringList threads = otherThreadNames();
                                     return !threads.filter(QStringLiteral("QNetworkAccess")).isEmpty() &&
                                            !threads.filter(QStringLiteral("corvel.original")).isEmpty();
                                 },
                                 180000);
            section.report(QStringLiteral("quitting"));
        } else if (ended && step == QLatin1String("sheet")) {
            ended = section.openSheet() != nullptr;
            if (ended)
                section.keepSheet(QStringLiteral("sheet"));
        }
    }
    // What the closed section left for deferred deletion (the sign-in sheet) goes before the
    // application object and the WebEngine profile.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ended ? 0 : 1;
}

} // namespace
