// A second start of the program with archives, on a real display with a window manager: the running
// instance opens them, and only their viewers come forward; the main window keeps its place in the
// window manager's stacking order, below the viewers already open.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "quillfern/app/quillfern_app.h"
#include "quillfern/app/single_instance.h"
#include "screen_support.h"
#include "test_support.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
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

TEST(SecondStartScreen, BringsOnlyTheNewViewersForwardLeavingTheMainWindowBelowTheOpenOnes)
{
    if (!onRealDisplay())
        GTEST_SKIP() << "needs a window manager's stacking order";
    FreshAppState state;
    TempDir dir;
    const auto first = writeArchive(dir, "IMG_0001.kestrum");
    const auto second = writeArchive(dir, "IMG_0002.kestrum");

    QuillfernApp app;
    SingleInstance instance;
    ASSERT_EQ(instance.forwardOrListen({}), SingleInstance::ForwardResult::noInstance);
    app.attach(instance);
    MainWindow& main = *app.showMainWindow();
    showOnScreen(main);
    // A viewer opened in the running program, over the main window.
    app.openDocuments({QString::fromStdString(first.string())});
    ASSERT_TRUE(waitUntil([&] { return app.documentWindows().size() == 1; }, 60000));
    QWidget& firstViewer = *app.documentWindows().front();
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<WId> order = stackingOrder();
            return stackedAt(order, main) >= 0 && stackedAt(order, firstViewer) > stackedAt(order, main);
        },
        60000))
        << "the first viewer did not come over the main window";

    // The second start, with an archive.
    QProcess secondStart;
    secondStart.start(QStringLiteral(QUILLFERN_PROGRAM), {QString::fromStdString(second.string())});
    ASSERT_TRUE(secondStart.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return secondStart.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(secondStart.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(secondStart.exitCode(), 0) << secondStart.readAllStandardError().toStdString();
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
    // The whole screen, where the windows overlap.
    const QString folder = qEnvironmentVariable("QUILLFERN_SCREENSHOT_DIR");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        secondViewer.screen()->grabWindow(0).save(folder + QStringLiteral("/second-start.png"));
    // ...and the main window stays below the viewer that was open.
    EXPECT_GE(stackedAt(order, main), 0);
    EXPECT_LT(stackedAt(order, main), stackedAt(order, firstViewer)) << "the main window came over the open viewer";
    EXPECT_LT(stackedAt(order, firstViewer), stackedAt(order, secondViewer));
    EXPECT_TRUE(main.isVisible());
}

} // namespace
} // namespace quillfern::test
