// Viewer windows on a real display the size of a small laptop's (1400 by 1000, its own X server with a
// window manager): a viewer opened from a window near the bottom of the screen opens over that window
// and wholly on the screen, and Ctrl+W and Escape close the viewer window that has the focus, and
// only that one.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "quillfern/app/quillfern_app.h"
#include "screen_support.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <memory>

namespace quillfern {
namespace {

class ViewerWindowsOnScreen : public ::testing::Test {
protected:
    // Opens `archive` as the File menu's Open does, and waits for its window to be framed on screen.
    ArchiveDocumentWindow* open(QuillfernApp& app, const std::filesystem::path& archive)
    {
        const qsizetype before = app.documentWindows().size();
        auto failed = std::make_shared<bool>(false);
        [](QuillfernApp& app, std::filesystem::path file, std::shared_ptr<bool> failed) -> QCoro::Task<void> {
            try {
                co_await app.openDocument(file);
            } catch (const std::exception&) {
                *failed = true;
            }
        }(app, archive, failed);
        EXPECT_TRUE(test::waitUntil([&] { return *failed || app.documentWindows().size() > before; }, 30000));
        if (*failed || app.documentWindows().size() <= before)
            return nullptr;
        ArchiveDocumentWindow* window = app.documentWindows().back();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
        // The window manager has framed it once the frame reaches beyond the window.
        EXPECT_TRUE(test::waitUntil([&] { return window->frameGeometry() != window->geometry(); }, 5000));
        QTest::qWait(300);
        return window;
    }

    // The share of `under` that `over` covers.
    static double coveredShare(const QRect& under, const QRect& over)
    {
        const QRect covered = under.intersected(over);
        return double(covered.width()) * covered.height() / (double(under.width()) * under.height());
    }

    // Saves the whole screen as <name>.png in the screenshot folder.
    static void keepScreen(const QString& name)
    {
        const QString folder = qEnvironmentVariable("QUILLFERN_SCREENSHOT_DIR");
        if (!folder.isEmpty() && QDir().mkpath(folder))
            QGuiApplication::primaryScreen()->grabWindow(0).save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    test::FreshAppState state;
    test::TempDir dir;
};

TEST_F(ViewerWindowsOnScreen, AViewerOpenedNearTheBottomLiesWhollyOnTheScreen)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display --screen 1400x1000)";
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_EQ(screen->geometry().size() * screen->devicePixelRatio(), QSize(1400, 1000));
    const auto archive = test::writeArchive(dir, "train.kestrum");

    QuillfernApp app;
    MainWindow* main = app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main, 10000));
    ASSERT_TRUE(test::waitUntil([&] { return main->frameGeometry() != main->geometry(); }, 5000));
    // The main window at its smallest, in the screen's lower right corner, the pointer near the bottom.
    main->resize(main->minimumSizeHint());
    const QRect frame = main->frameGeometry();
    main->move(screen->availableGeometry().bottomRight() - QPoint(frame.width() - 1, frame.height() - 1));
    QCursor::setPos(screen, QPoint(700, 980));
    ASSERT_TRUE(test::waitUntil([&] { return main->frameGeometry().bottom() >= 990; }, 5000))
        << main->frameGeometry().bottom();
    main->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main, 5000));

    ArchiveDocumentWindow* viewer = open(app, archive);
    ASSERT_NE(viewer, nullptr);
    keepScreen(QStringLiteral("viewer-opened-near-the-bottom"));
    const QRect viewerFrame = viewer->frameGeometry();
    EXPECT_TRUE(screen->availableGeometry().contains(viewerFrame))
        << viewerFrame.x() << "," << viewerFrame.y() << " " << viewerFrame.width() << "x" << viewerFrame.height();
    EXPECT_EQ(viewer->screen(), main->screen());
    // It opens over the window it was opened from, not wherever the window manager finds room.
    EXPECT_GE(coveredShare(main->frameGeometry(), viewerFrame), 0.9);
    EXPECT_EQ(viewer->size(), ArchiveDocumentWindow::kDefaultSize) << "the screen has room for the default size";

    // Opened from that viewer, moved down to the bottom edge too, a second viewer is on the screen as well.
    viewer->move(viewerFrame.x(), screen->availableGeometry().bottom() - viewerFrame.height() + 40);
    QTest::qWait(300);
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer, 5000));
    ArchiveDocumentWindow* second = open(app, archive);
    ASSERT_NE(second, nullptr);
    keepScreen(QStringLiteral("viewer-opened-from-a-viewer"));
    EXPECT_TRUE(screen->availableGeometry().contains(second->frameGeometry()));
    EXPECT_GE(coveredShare(viewer->frameGeometry(), second->frameGeometry()), 0.9);
}

TEST_F(ViewerWindowsOnScreen, CtrlWAndEscapeCloseTheFocusedViewerOnly)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display --screen 1400x1000)";
    const auto archive = test::writeArchive(dir, "train.kestrum");
    QuillfernApp app;
    QPointer<MainWindow> main = app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main, 10000));
    QPointer<ArchiveDocumentWindow> first = open(app, archive);
    QPointer<ArchiveDocumentWindow> second = open(app, archive);
    ASSERT_TRUE(first && second);

    const struct {
        const char* what;
        QKeyCombination keys;
    } presses[] = {{"Ctrl+W", QKeyCombination(Qt::ControlModifier, Qt::Key_W)},
                   {"Escape", QKeyCombination(Qt::NoModifier, Qt::Key_Escape)}};
    for (const auto& press : presses) {
        SCOPED_TRACE(press.what);
        QPointer<ArchiveDocumentWindow> focused = second ? second : first;
        QPointer<ArchiveDocumentWindow> other = focused == second ? first : nullptr;
        focused->raise();
        focused->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(focused, 5000));
        QTest::keyClick(focused->windowHandle(), press.keys.key(), press.keys.keyboardModifiers());
        EXPECT_TRUE(test::waitUntil([&] { return !focused; }, 5000)) << "the focused viewer closes";
        if (other) {
            EXPECT_TRUE(other->isVisible()) << "the other viewer stays";
        }
        EXPECT_TRUE(main && main->isVisible()) << "the main window stays";
    }
    EXPECT_TRUE(app.documentWindows().isEmpty());
}

} // namespace
} // namespace quillfern
