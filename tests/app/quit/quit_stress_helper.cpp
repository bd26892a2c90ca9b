// The program as it starts (the entry's own set-up: quit signals, heap, URL schemes, single instance,
// the application object and its main window), driven through a long use and quit with the Quit
// action (Ctrl+Q) at a chosen moment, for the quit test:
//   quit_stress_helper <moment> <web origin> <media origin> <CA file> <control URL> <archive> <upload file>
// Every run first opens the archive in a viewer and plays its Live Photo, shows the sharing
// section's library and creates a download link of the photo "it-1" from its menu; then, unless the
// moment has come:
//   overview           quits while the stand-in holds the album overview's first listing ("overview"),
//                      a read on the transfer lane;
//   linked             quits now;
//   uploading          uploads the file into the album "sp-gallery", quits while the stand-in holds
//                      its first request ("upload"); other moments wait for the upload to end;
//   upload-held        starts that upload and, while the stand-in holds its first request, leaves
//                      the quitting to the test (a signal sent to this process);
//   signin-sheet       starts that upload and, while the stand-in holds it, opens the sign-in sheet
//                      and presses Ctrl+Q in it;
//   download-held      starts the verified download of "it-1" and quits while the stand-in holds its
//                      media request ("original");
//   downloading        lets that request go on and quits while the paced body streams;
//   download-retrying  lets it go on and quits as the transfer wakes again: the body breaks off and
//                      the attempt after it has reached the stand-in.
// Prints "reached=<moment>" once the moment has come and the Quit action was triggered (for
// "upload-held": once the test may send its signal), before it, for the moments with the upload
// held, "upload-state=<folder>" (the folder of the upload records), and "quitting" as the event
// loop ends. Exits with the event loop's code, or 1 when the moment never came (after quitting all
// the same). Once the application object is gone, prints "overview ended" when the sharing
// section's album overview has come to its end (or its view model is gone), else "overview still
// running": work left suspended for good, with all it holds.
#include "quillfern/app/content_view.h"
#include "quillfern/app/quillfern_app.h"
#include "quillfern/app/quit_signals.h"
#include "quillfern/app/single_instance.h"
#include "quillfern/platform/heap.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_library_map.h"
#include "quillfern/share_ui/share_library_root_view.h"
#include "quillfern/share_ui/share_login_sheet.h"
#include "quillfern/share_ui/share_view.h"

#include "archive_viewer.h"
#include "helper_process.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSettings>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

#include <cstdio>
#include <functional>

using namespace quillfern;

namespace {

struct Script {
    QString moment;
    QUrl control;
    QString archive;
    QString uploadFile;
    QuillfernApp* app = nullptr;
    std::weak_ptr<ShareViewModel>* model = nullptr;
    QNetworkAccessManager network; // talks to the stand-in's control server
};

void fail(const char* what)
{
    std::fprintf(stderr, "quit_stress_helper: %s\n", what);
}

// Waits, turning the event loop, until `done` holds or a minute has passed. (Callers name the
// condition: a capturing lambda made inside a co_await expression is destroyed twice by GCC 12.)
QCoro::Task<bool> until(std::function<bool()> done)
{
    QDeadlineTimer deadline(60000);
    while (!done()) {
        if (deadline.hasExpired())
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
    co_return true;
}

// (GCC 12 cannot compile a string literal or a braced list as an argument of a call inside a
// co_await: the callers pass named values.)
QCoro::Task<QJsonDocument> controlCall(Script& script, QByteArray method, QString path, QJsonObject body)
{
    QNetworkRequest request(script.control.resolved(QUrl(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = script.network.sendCustomRequest(request, method, QJsonDocument(body).toJson(QJsonDocument::Compact));
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    co_return QJsonDocument::fromJson(reply->readAll());
}

// Asks the stand-in's control address every 20 ms, for up to a minute, until its answer is the one
// awaited.
QCoro::Task<bool> pollControl(Script& script, QString path, std::function<bool(const QJsonDocument&)> awaited)
{
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        const QByteArray get("GET");
        const QJsonDocument answer = co_await controlCall(script, get, path, QJsonObject());
        if (awaited(answer))
            co_return true;
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    co_return false;
}

// Waits until the stand-in holds a request of that name.
QCoro::Task<bool> held(Script& script, QString name)
{
    auto holds = [name](const QJsonDocument& answer) {
        for (const QJsonValue entry : answer.array())
            if (entry.toObject().value(QStringLiteral("name")).toString() == name)
                return true;
        return false;
    };
    return pollControl(script, QStringLiteral("/control/held"), holds);
}

// Waits until the stand-in has received `count` media requests of "it-1".
QCoro::Task<bool> mediaRequests(Script& script, int count)
{
    auto received = [count](const QJsonDocument& log) {
        int seen = 0;
        for (const QJsonValue entry : log.array())
            if (entry.toObject().value(QStringLiteral("path")).toString() == QLatin1String("/media/originals/it-1"))
                ++seen;
        return seen >= count;
    };
    return pollControl(script, QStringLiteral("/control/log"), received);
}

// Ctrl+Q: the main window's Quit action, triggered from the event loop as the shortcut does.
void quit(MainWindow& window)
{
    for (QAction* action : window.findChildren<QAction*>())
        if (action->shortcut() == QKeySequence(QKeySequence::Quit)) {
            action->trigger();
            return;
        }
    fail("no Quit action");
    QApplication::closeAllWindows();
}

// The long use, up to the moment; true once the moment came.
QCoro::Task<bool> run(Script& script)
{
    MainWindow* window = script.app->showMainWindow();

    // A viewer of the archive, its Live Photo played.
    auto viewerOpened = [&] { return !script.app->documentWindows().isEmpty(); };
    if (!co_await until(viewerOpened)) {
        fail("the viewer did not open");
        co_return false;
    }
    auto* viewerWindow = qobject_cast<LegacyKestrumViewerHost*>(script.app->documentWindows().front());
    if (!viewerWindow) {
        fail("not the archive viewer");
        co_return false;
    }
    KestrumViewerView& viewer = *viewerWindow->viewer();
    auto viewerReady = [&] { return viewer.state() == KestrumViewerView::State::ready; };
    if (!co_await until(viewerReady)) {
        fail("the viewer did not get ready");
        co_return false;
    }
    viewer.playButton()->click();
    if (!viewerWindow->document().isPlaying()) {
        fail("Live playback did not start");
        co_return false;
    }

    // The sharing section's library, and a download link of "it-1" made from its menu.
    window->contentView()->setSelectedSection(QuillfernMacSection::share);
    ShareView& shareView = *window->contentView()->sharePage()->shareView();
    ShareViewModel& vm = *shareView.shareViewModel();
    *script.model = shareView.shareViewModel();
    auto* library = qobject_cast<ShareLibraryRootView*>(shareView.libraryPage());
    if (!library) {
        fail("no library browser");
        co_return false;
    }
    auto photo = [&]() -> const CorvelShareItem* {
        for (const CorvelShareItem& item : library->items())
            if (item.id == "it-1")
                return &item;
        return nullptr;
    };
    auto libraryShown = [&] { return shareView.currentPage() == library && !library->loading() && photo(); };
    if (!co_await until(libraryShown)) {
        fail("the library did not show it-1");
        co_return false;
    }
    if (script.moment == QLatin1String("overview")) {
        if (!co_await held(script, QStringLiteral("overview"))) {
            fail("the album overview did not reach the stand-in");
            co_return false;
        }
        quit(*window);
        co_return true;
    }
    library->createDownloadLink(*photo());
    auto linkCopied = [&] { return library->notice() == QStringLiteral("Download link copied."); };
    if (!co_await until(linkCopied)) {
        fail("no download link");
        co_return false;
    }
    if (script.moment == QLatin1String("linked")) {
        quit(*window);
        co_return true;
    }

    // An upload into an album.
    const qint64 uploadedBefore = vm.uploadedCount();
    vm.openSpace("sp-gallery");
    auto albumOpen = [&] { return !vm.isBusy() && vm.selectedSpaceID() == std::optional<std::string>("sp-gallery"); };
    if (!co_await until(albumOpen)) {
        fail("the album did not open");
        co_return false;
    }
    vm.uploadFiles({std::filesystem::path(script.uploadFile.toStdString())});
    const bool quitsWithUploadHeld = script.moment == QLatin1String("uploading")
                                     || script.moment == QLatin1String("upload-held")
                                     || script.moment == QLatin1String("signin-sheet");
    if (quitsWithUploadHeld) {
        if (!co_await held(script, QStringLiteral("upload"))) {
            fail("the upload did not reach the stand-in");
            co_return false;
        }
        std::printf("upload-state=%s\n", vm.client().stateDirectory().c_str());
        std::fflush(stdout);
    }
    if (script.moment == QLatin1String("uploading")) {
        quit(*window);
        co_return true;
    }
    if (script.moment == QLatin1String("upload-held"))
        co_return true;
    if (script.moment == QLatin1String("signin-sheet")) {
        // The sheet comes up over the main window and takes the keyboard; Ctrl+Q reaches it as the
        // window system delivers keys, to the window, which hands them to its focus.
        shareView.setShowingLogin(true);
        auto sheetActive = [&] {
            ShareLoginSheet* sheet = shareView.loginSheet();
            return sheet && sheet->isVisible() && QApplication::activeWindow() == sheet;
        };
        if (!co_await until(sheetActive)) {
            fail("the sign-in sheet did not come up");
            co_return false;
        }
        QTest::keyClick(shareView.loginSheet()->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
        co_return true;
    }
    auto uploaded = [&] { return !vm.isBusy() && vm.uploadedCount() > uploadedBefore; };
    if (!co_await until(uploaded)) {
        fail("the upload did not end");
        co_return false;
    }

    // The verified download of "it-1", its media request held by the stand-in.
    CorvelShareItem item = *photo();
    const bool started = vm.runOperation(QStringLiteral("Downloading original\u2026"), true, [&vm, item](ShareOperationPtr operation) {
        return vm.downloadVerifiedOriginal(std::move(operation), item);
    });
    if (!started || !co_await held(script, QStringLiteral("original"))) {
        fail("the download did not reach the stand-in");
        co_return false;
    }
    if (script.moment == QLatin1String("download-held")) {
        quit(*window);
        co_return true;
    }
    const QByteArray post("POST");
    const QString release = QStringLiteral("/control/release");
    const QJsonObject original{{"name", "original"}};
    co_await controlCall(script, post, release, original);
    if (script.moment == QLatin1String("downloading")) {
        auto streaming = [&] { return vm.progress().value_or(0) > 0.2; };
        if (!co_await until(streaming)) {
            fail("the download did not stream");
            co_return false;
        }
        quit(*window);
        co_return true;
    }
    if (script.moment == QLatin1String("download-retrying")) {
        if (!co_await mediaRequests(script, 2)) {
            fail("the download did not try again");
            co_return false;
        }
        quit(*window);
        co_return true;
    }
    fail("unknown moment");
    co_return false;
}

QCoro::Task<void> drive(Script& script, bool& reached)
{
    reached = co_await run(script);
    if (reached) {
        std::printf("reached=%s\n", qPrintable(script.moment));
        std::fflush(stdout);
    } else {
        QApplication::closeAllWindows();
    }
}

// The program's life, up to the end of its application object (and the routines that run as it ends).
int runProgram(int argc, char** argv, std::weak_ptr<ShareViewModel>& model)
{
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillfern"));
    QApplication::setOrganizationDomain(QStringLiteral("brackwell.com"));
    QApplication::setApplicationName(QStringLiteral("Quillfern"));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    const QStringList args = application.arguments();
    if (args.size() != 8) {
        std::fprintf(stderr, "usage: quit_stress_helper moment web-origin media-origin ca control archive upload-file\n");
        return 2;
    }
    test::trustStandinCertificate(args[4]);
    QSettings settings;
    settings.setValue("corvel.share.origin", args[2]);
    settings.setValue("corvel.share.mediaOrigin", args[3]);
    settings.setValue("share.map.tileURLTemplate", "https://127.0.0.1:9/{z}/{x}/{y}.png"); // never the public one

    SingleInstance instance;
    if (instance.forwardOrListen({}) != SingleInstance::ForwardResult::noInstance) {
        fail("another instance runs");
        return 2;
    }
    Script script;
    script.moment = args[1];
    script.control = QUrl(args[5]);
    script.archive = args[6];
    script.uploadFile = args[7];
    script.model = &model;

    QuillfernApp app;
    app.attach(instance);
    script.app = &app;
    app.showMainWindow();
    app.openDocuments({script.archive});
    bool reached = false;
    QTimer::singleShot(0, &app, [&script, &reached] { drive(script, reached); });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [] {
        std::printf("quitting\n");
        std::fflush(stdout);
    });
    const int code = application.exec();
    return reached ? code : 1;
}

} // namespace

int main(int argc, char** argv)
{
    catchQuitSignals();
    platform::keepLargeBlocksOutOfTheHeap();
    registerShareUrlSchemes();
    std::weak_ptr<ShareViewModel> model;
    const int code = runProgram(argc, argv, model);
    const std::shared_ptr<ShareViewModel> left = model.lock();
    std::printf("overview %s\n", left && left->isOverviewRunning() ? "still running" : "ended");
    return code;
}
