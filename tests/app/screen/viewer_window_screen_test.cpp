// Viewer windows on a real display the size of a small laptop's (1400 by 1000, its own X server with a
// window manager): a viewer opened from a window near the bottom of the screen opens over that window
// and wholly on the screen; a second viewer opens offset from the first, and when it closes the first
// stays above the main window; Ctrl+W and Escape close the viewer window that has the focus, and only
// that one.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "archive_viewer.h"
#include "quillfern/app/quillfern_app.h"
#include "screen_support.h"

#include <QApplication>
#include <QCursor>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace quillfern {
namespace {

class ViewerWindowsOnScreen : public ::testing::Test {
protected:
    // Opens `archive` as the File menu's Open does, and waits for its window to be framed on screen.
    ArchiveDocumentWindow* open(QuillfernApp& app, const std::filesystem::path& archive)
    {
        const QList<ArchiveDocumentWindow*> windows = openTogether(app, archive, 1);
        return windows.isEmpty() ? nullptr : windows.front();
    }

    // Opens `count` copies of `archive` at once (an archive open already would only come forward),
    // as choosing several archives in the Open panel does, and waits for their windows to be framed
    // on screen; empty when one fails.
    QList<ArchiveDocumentWindow*> openTogether(QuillfernApp& app, const std::filesystem::path& archive, int count)
    {
        const qsizetype before = app.documentWindows().size();
        auto failed = std::make_shared<bool>(false);
        for (int i = 0; i < count; ++i) {
            std::filesystem::path copy = archive;
            copy.replace_filename(archive.stem().string() + "-" + std::to_string(++copies_) + archive.extension().string());
            std::filesystem::copy_file(archive, copy);
            [](QuillfernApp& app, std::filesystem::path file, std::shared_ptr<bool> failed) -> QCoro::Task<void> {
                try {
                    co_await app.openDocument(file);
                } catch (const std::exception&) {
                    *failed = true;
                }
            }(app, copy, failed);
        }
        EXPECT_TRUE(test::waitUntil([&] { return *failed || app.documentWindows().size() >= before + count; }, 30000));
        if (*failed || app.documentWindows().size() < before + count)
            return {};
        const QList<ArchiveDocumentWindow*> windows = app.documentWindows().mid(before);
        for (ArchiveDocumentWindow* window : windows) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
            // The window manager has framed it once the frame reaches beyond the window.
            EXPECT_TRUE(test::waitUntil([&] { return window->frameGeometry() != window->geometry(); }, 5000));
        }
        // Placed: the window manager has answered every request (a round trip to the X server) and
        // the window has not moved since the round trip before.
        for (ArchiveDocumentWindow* window : windows) {
            QRect placed;
            EXPECT_TRUE(test::waitUntil([&] {
                QApplication::sync();
                QCoreApplication::processEvents();
                return std::exchange(placed, window->frameGeometry()) == window->frameGeometry();
            }, 10000))
                << "the viewer settles in its place";
        }
        return windows;
    }

    // Waits until a viewer shows its still image (no progress indicator left to change the screen).
    static bool waitUntilLoaded(ArchiveDocumentWindow* window)
    {
        auto* host = qobject_cast<LegacyKestrumViewerHost*>(window);
        return host && test::waitUntil([&] { return !host->document().stillImage().isNull(); }, 30000);
    }

    // The windows the window manager manages, bottom to top, as the X server stacks them.
    static QList<WId> stackingOrder()
    {
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
        if (!xprop.waitForFinished(10000))
            return {};
        // "_NET_CLIENT_LIST_STACKING(WINDOW): window id # 0x200007, 0x400007"
        const QString ids = QString::fromLatin1(xprop.readAllStandardOutput()).section(QLatin1Char('#'), 1);
        QList<WId> order;
        for (const QString& id : ids.split(QLatin1Char(','), Qt::SkipEmptyParts))
            order.append(WId(id.trimmed().toULongLong(nullptr, 16)));
        return order;
    }

    // Whether the X server stacks `upper` above `lower`.
    static bool stackedAbove(const QWidget& upper, const QWidget& lower)
    {
        const QList<WId> order = stackingOrder();
        const qsizetype up = order.indexOf(upper.winId());
        const qsizetype low = order.indexOf(lower.winId());
        return up >= 0 && low >= 0 && up > low;
    }

    // Whether the screen, read from the root window, shows `window`'s own content in the middle
    // half of it where the window is (it has been moved there, and nothing is over it there).
    static bool showsWhereItIs(QWidget& window)
    {
        const QImage own = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage shown = test::grabScreenArea(window.geometry()).convertToFormat(QImage::Format_RGB32);
        const QRect middle(window.width() / 4, window.height() / 4, window.width() / 2, window.height() / 2);
        return own.size() == shown.size() && test::changedShare(own, shown, middle) < 0.01;
    }

    // Whether the screen shows `window`'s own content in the middle half of it (nothing over it there).
    static bool showsOnScreen(QWidget& window)
    {
        const QImage own = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage shown = test::grabFromScreen(window).convertToFormat(QImage::Format_RGB32);
        const QRect middle(window.width() / 4, window.height() / 4, window.width() / 2, window.height() / 2);
        return own.size() == shown.size() && test::changedShare(own, shown, middle) < 0.05;
    }

    // The share of `under` that `over` covers.
    static double coveredShare(const QRect& under, const QRect& over)
    {
        const QRect covered = under.intersected(over);
        return double(covered.width()) * covered.height() / (double(under.width()) * under.height());
    }

    test::FreshAppState state;
    test::TempDir dir;
    int copies_ = 0;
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
    test::keepScreenScreenshot(QStringLiteral("viewer-opened-near-the-bottom"));
    const QRect viewerFrame = viewer->frameGeometry();
    EXPECT_TRUE(screen->availableGeometry().contains(viewerFrame))
        << viewerFrame.x() << "," << viewerFrame.y() << " " << viewerFrame.width() << "x" << viewerFrame.height();
    EXPECT_EQ(viewer->screen(), main->screen());
    // It opens over the window it was opened from, not wherever the window manager finds room.
    EXPECT_GE(coveredShare(main->frameGeometry(), viewerFrame), 0.9);
    EXPECT_EQ(viewer->size(), ArchiveDocumentWindow::kDefaultSize) << "the screen has room for the default size";

    // Opened from that viewer, moved down to the bottom edge too, a second viewer is on the screen as well.
    viewer->move(viewerFrame.x(), screen->availableGeometry().bottom() - viewerFrame.height() + 40);
    ASSERT_TRUE(test::waitUntil([&] { return viewer->frameGeometry().top() > viewerFrame.top() && showsWhereItIs(*viewer); }, 30000))
        << "the screen shows the viewer moved down";
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer, 5000));
    ArchiveDocumentWindow* second = open(app, archive);
    ASSERT_NE(second, nullptr);
    test::keepScreenScreenshot(QStringLiteral("viewer-opened-from-a-viewer"));
    EXPECT_TRUE(screen->availableGeometry().contains(second->frameGeometry()));
    EXPECT_GE(coveredShare(viewer->frameGeometry(), second->frameGeometry()), 0.9);
}

// Two viewers, the second opened from the main window or from the first viewer, or both at once: the
// second opens
// offset from the first by at least a title bar (within the screen's free area, also when the first
// lies in its corner), so the first does not look gone, and when the second closes, the first stays
// above the main window and takes the focus.
TEST_F(ViewerWindowsOnScreen, ASecondViewerOpensOffsetAndTheFirstStaysAboveTheMainWindowWhenItCloses)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display --screen 1400x1000)";
    const auto archive = test::writeArchive(dir, "train.kestrum");
    const struct {
        const char* what;
        const char* name;
        bool fromMainWindow;
        bool firstInTheCorner; // the first viewer moved to the free area's lower right corner
        bool together;         // both chosen at once in the Open panel
    } cases[] = {
        {"opened from the first viewer", "viewer", false, false, false},
        {"opened from the main window", "main", true, false, false},
        {"opened from the first viewer in the lower right corner", "corner", false, true, false},
        {"both opened at once from the main window", "together", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QString::fromLatin1(c.name);
        QuillfernApp app;
        MainWindow* main = app.showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main, 10000));
        ASSERT_TRUE(test::waitUntil([&] { return main->frameGeometry() != main->geometry(); }, 5000));
        ASSERT_TRUE(QTest::qWaitForWindowActive(main, 5000));
        ASSERT_TRUE(stackingOrder().contains(main->winId())) << "xprop (x11-utils) reads the stacking order";
        const QList<ArchiveDocumentWindow*> together = c.together ? openTogether(app, archive, 2) : QList<ArchiveDocumentWindow*>();
        ASSERT_EQ(together.size(), c.together ? 2 : 0);
        QPointer<ArchiveDocumentWindow> first = c.together ? together.front() : open(app, archive);
        ASSERT_TRUE(first && waitUntilLoaded(first));
        if (c.firstInTheCorner) {
            const QRect area = first->screen()->availableGeometry();
            const QSize outer = first->frameGeometry().size();
            first->move(area.bottomRight() - QPoint(outer.width() - 1, outer.height() - 1));
            ASSERT_TRUE(test::waitUntil([&] { return first->frameGeometry().bottomRight() == area.bottomRight(); }, 5000));
            first->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(first, 5000));
        }
        if (c.fromMainWindow) {
            // The user goes back to the main window to open the next archive from its File menu.
            main->raise();
            main->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(main, 5000));
        }
        QPointer<ArchiveDocumentWindow> second = c.together ? together.back() : open(app, archive);
        ASSERT_TRUE(second && waitUntilLoaded(second));
        EXPECT_TRUE(test::waitUntil([&] { return showsOnScreen(*second); }, 5000)) << "the second viewer is in front";
        test::keepScreenScreenshot(QStringLiteral("two-viewers-from-") + name);

        const QRect screenArea = second->screen()->availableGeometry();
        EXPECT_TRUE(screenArea.contains(second->frameGeometry()));
        const int titleBar = first->geometry().top() - first->frameGeometry().top();
        const QPoint offset = second->frameGeometry().topLeft() - first->frameGeometry().topLeft();
        EXPECT_GE(std::abs(offset.x()), titleBar) << offset.x() << "," << offset.y();
        EXPECT_GE(std::abs(offset.y()), titleBar) << offset.x() << "," << offset.y();
        EXPECT_TRUE(stackedAbove(*second, *first) && stackedAbove(*second, *main));
        if (!c.fromMainWindow) {
            // Both show: the first beside and above the second's edges.
            EXPECT_TRUE(stackedAbove(*first, *main));
            EXPECT_GE(1.0 - coveredShare(first->frameGeometry(), second->frameGeometry()), 0.02);
        }

        second->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(second, 5000));
        QTest::keyClick(second->windowHandle(), Qt::Key_W, Qt::ControlModifier);
        ASSERT_TRUE(test::waitUntil([&] { return !second; }, 5000)) << "the second viewer closes";
        EXPECT_TRUE(test::waitUntil([&] { return stackedAbove(*first, *main); }, 5000))
            << "the X server stacks the first viewer above the main window";
        EXPECT_TRUE(QTest::qWaitForWindowActive(first, 5000));
        EXPECT_TRUE(test::waitUntil([&] { return showsOnScreen(*first); }, 5000))
            << "the screen shows the first viewer, not the main window";
        test::keepScreenScreenshot(QStringLiteral("one-closed-from-") + name);
        first->close();
        ASSERT_TRUE(test::waitUntil([&] { return !first; }, 5000));
    }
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
