// A second start of the program with archives, on a real display with a window manager: the running
// instance opens them, and only their viewers come forward; the main window keeps its place in the
// window manager's stacking order, below the viewers already open. A new viewer comes forward also
// while a dialog of the main window is open, and an archive open already brings its viewer forward.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "quillfern/app/quillfern_app.h"
#include "quillfern/app/single_instance.h"
#include "screen_support.h"
#include "test_support.h"
#include "workspace_sections.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace quillfern::test {
namespace {

// The program's windows as the window manager stacks them, bottom first (the root window's
// _NET_CLIENT_LIST_STACKING); windows it does not manage are left out.
QList<WId> stackingOrder()
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    if (!xprop.waitForFinished(20000))
        return {};
    QList<WId> windows;
    const QString answer = QString::fromLatin1(xprop.readAllStandardOutput());
    const QRegularExpression id(QStringLiteral("0x[0-9a-fA-F]+"));
    for (QRegularExpressionMatchIterator it = id.globalMatch(answer.section(u'#', 1)); it.hasNext();)
        windows.append(WId(it.next().captured().toULongLong(nullptr, 16)));
    return windows;
}

// Where the window is in the stacking order (higher is nearer the user), -1 when not stacked.
qsizetype stackedAt(const QList<WId>& order, const QWidget& window)
{
    return order.indexOf(window.winId());
}

// Starts the program a second time with `arguments` and waits for it to end, handing them over.
void startAgain(const QStringList& arguments)
{
    QProcess secondStart;
    secondStart.start(QStringLiteral(QUILLFERN_PROGRAM), arguments);
    ASSERT_TRUE(secondStart.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return secondStart.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(secondStart.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(secondStart.exitCode(), 0) << secondStart.readAllStandardError().toStdString();
}

// The program running as the first instance, its main window on the screen.
class SecondStartScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(onRealDisplay()) << "needs a window manager's stacking order";
        ASSERT_EQ(instance.forwardOrListen({}), SingleInstance::ForwardResult::noInstance);
        app.attach(instance);
        main = app.showMainWindow();
        showOnScreen(*main);
    }

    QString archive(const std::string& name) { return QString::fromStdString(writeArchive(dir, name).string()); }

    // Waits until `window` is in front: the window manager stacks it above every other window of
    // the program, and it is the active window (where the keyboard goes; a window that a dialog
    // blocks never is).
    bool waitUntilInFront(const QWidget& window)
    {
        return waitUntil(
            [&] {
                const QList<WId> order = stackingOrder();
                return window.isActiveWindow() && !order.isEmpty() && order.back() == window.winId();
            },
            60000);
    }

    FreshAppState state;
    TempDir dir;
    QuillfernApp app;
    SingleInstance instance;
    MainWindow* main = nullptr;
};

TEST_F(SecondStartScreen, BringsOnlyTheNewViewersForwardLeavingTheMainWindowBelowTheOpenOnes)
{
    const QString first = archive("IMG_0001.kestrum");
    const QString second = archive("IMG_0002.kestrum");
    // A viewer opened in the running program, over the main window.
    app.openDocuments({first});
    ASSERT_TRUE(waitUntil([&] { return app.documentWindows().size() == 1; }, 60000));
    QWidget& firstViewer = *app.documentWindows().front();
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<WId> order = stackingOrder();
            return stackedAt(order, *main) >= 0 && stackedAt(order, firstViewer) > stackedAt(order, *main);
        },
        60000))
        << "the first viewer did not come over the main window";

    // The second start, with an archive.
    startAgain({second});
    ASSERT_TRUE(waitUntil([&] { return app.documentWindows().size() == 2; }, 60000));
    QWidget& secondViewer = *app.documentWindows().back();
    // Its viewer comes to the top...
    QList<WId> order;
    ASSERT_TRUE(waitUntil(
        [&] {
            order = stackingOrder();
            return !order.isEmpty() && order.back() == secondViewer.winId();
        },
        60000))
        << "the new viewer did not come forward";
    keepScreenScreenshot(QStringLiteral("second-start"));
    // ...and the main window stays below the viewer that was open.
    EXPECT_GE(stackedAt(order, *main), 0);
    EXPECT_LT(stackedAt(order, *main), stackedAt(order, firstViewer)) << "the main window came over the open viewer";
    EXPECT_LT(stackedAt(order, firstViewer), stackedAt(order, secondViewer));
    EXPECT_TRUE(main->isVisible());
}

// A second start while a dialog of the main window is open (each that runs until it is answered):
// the new viewer comes over every window, the dialog and the main window included, and stays over
// the main window once the dialog is gone.
TEST_F(SecondStartScreen, ANewViewerComesForwardWhateverDialogIsOpen)
{
    struct Case {
        const char* dialog;
        std::function<void()> open; // returns once the dialog is closed
    };
    const Case cases[] = {
        {"Choose Photo + Video…",
         [&] { WorkspaceSections::of(*main->contentView()->workspacePage())->choosePairButton()->click(); }},
        {"Upload Files…", [&] { main->contentView()->shareActions().chooseFiles(main->contentView()); }},
        {"Upload from Photos", [&] { main->contentView()->shareActions().pickPhotos(main->contentView()); }},
    };
    int opened = 0;
    for (const Case& dialogCase : cases) {
        SCOPED_TRACE(dialogCase.dialog);
        const QString file = archive("IMG_" + std::to_string(++opened) + ".kestrum");
        main->raise();
        main->activateWindow();
        ASSERT_TRUE(waitUntilInFront(*main));
        // What happens while the dialog is open, from the event loop that it runs.
        QPointer<QWidget> viewer;
        bool answered = false;
        QTimer poll;
        poll.setInterval(50);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            if (answered || !dialog || !dialog->isVisible())
                return;
            answered = true;
            poll.stop();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, 10000));
            ASSERT_TRUE(waitUntilInFront(*dialog)) << "the dialog did not come up";
            startAgain({file});
            ASSERT_TRUE(waitUntil([&] { return app.documentWindows().size() == opened; }, 60000));
            viewer = app.documentWindows().back();
            EXPECT_TRUE(waitUntilInFront(*viewer)) << "the new viewer did not come forward";
            keepScreenScreenshot(QStringLiteral("second-start-during-dialog-%1").arg(opened));
            dialog->close();
        });
        poll.start();
        dialogCase.open();
        ASSERT_TRUE(answered) << "no dialog opened";
        ASSERT_TRUE(viewer);
        // The dialog gone, the viewer is still over the main window.
        EXPECT_FALSE(QApplication::activeModalWidget());
        EXPECT_TRUE(waitUntilInFront(*viewer)) << "the viewer went under the main window when the dialog closed";
    }
}

// An archive opened while a viewer shows it already: that viewer comes forward, over the main
// window, and no second viewer of the same file opens, whatever path names it (here a link to it),
// also when one start names it twice.
TEST_F(SecondStartScreen, AnArchiveOpenAlreadyBringsItsViewerForward)
{
    const QString file = archive("IMG_0001.kestrum");
    app.openDocuments({file});
    ASSERT_TRUE(waitUntil([&] { return app.documentWindows().size() == 1; }, 60000));
    QWidget& viewer = *app.documentWindows().front();
    ASSERT_TRUE(waitUntilInFront(viewer));
    const QString link = QString::fromStdString((dir.path() / "link.kestrum").string());
    ASSERT_TRUE(QFile::link(file, link));

    for (const QStringList& arguments : {QStringList{link}, QStringList{file, QDir(dir.path()).filePath("./IMG_0001.kestrum")}}) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        main->raise();
        main->activateWindow();
        ASSERT_TRUE(waitUntilInFront(*main));
        startAgain(arguments);
        // Whichever viewer comes forward first: it is the one that was open, and the only one.
        ASSERT_TRUE(waitUntil(
            [&] {
                const QList<WId> order = stackingOrder();
                return !order.isEmpty() && order.back() != main->winId();
            },
            60000))
            << "no viewer came forward";
        EXPECT_EQ(stackingOrder().back(), viewer.winId());
        EXPECT_TRUE(waitUntil([&] { return viewer.isActiveWindow(); }));
        EXPECT_EQ(app.documentWindows().size(), 1);
    }
    keepScreenScreenshot(QStringLiteral("second-start-same-archive"));
}

} // namespace
} // namespace quillfern::test
