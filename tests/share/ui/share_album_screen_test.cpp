// The albums browser on a real display (xcb, private X server with a window manager): what the
// screen shows of the album cards, of a gallery with real thumbnails, of an item's context menu and
// of the selection bar with its delete alert.
#include "share_album_fixture.h"

#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

namespace quillfern::test {
namespace {

TEST_F(ShareAlbumTest, AlbumPageOnScreenWithRealThumbnailsMenuAndDeleteAlert)
{
    ASSERT_TRUE(onRealDisplay()) << "runs on the xcb platform";
    // No icon theme: whatever the section shows is drawn by its own symbols.
    struct NoIconTheme {
        QString previous = QIcon::themeName();
        NoIconTheme() { QIcon::setThemeName(QStringLiteral("quillfern-no-such-theme")); }
        ~NoIconTheme() { QIcon::setThemeName(previous); }
    } noIconTheme;
    ShareView& shown = enterSection();
    showOnScreen(*container);
    ShareAlbumsPage& albums = *shown.albumsPage();
    ASSERT_TRUE(waitUntil([&] {
        albums.grid()->viewport()->update();
        return vm().spaceCoverItems().count("sp-gallery") && albums.thumbnails()->runningLoads() == 0
            && !vm().isOverviewRunning();
    }, 30000));
    QTest::qWait(200);
    const QImage cards = grabFromScreen(*container);
    keepScreenshot(*container, "albums-on-screen");
    ShareAlbumCard* holidays = albums.grid()->cards()[0];
    EXPECT_TRUE(near(cards.pixelColor(holidays->mapTo(container.get(), QPoint(holidays->width() / 2, holidays->width() / 2))),
                     Qt::red))
        << "the cover on screen";

    ShareAlbumPage& page = openAlbum();
    ASSERT_TRUE(waitForThumbnails(page));
    QTest::qWait(200);
    const QImage gallery = grabFromScreen(*container);
    keepScreenshot(*container, "album-gallery-on-screen");
    auto colourAt = [&](const std::string& id) {
        return gallery.pixelColor(page.gallery()->viewport()->mapTo(container.get(), centreOf(page, id)));
    };
    EXPECT_TRUE(near(colourAt("img-1"), Qt::red));
    EXPECT_TRUE(near(colourAt("img-2"), Qt::darkGreen));
    EXPECT_TRUE(near(colourAt("arc-1"), kBeachColour)) << "the verified archive's photo";
    EXPECT_TRUE(downloadedFiles().empty());
    // Its Live Photo badge stands out on the light picture: a white symbol on a dark round backing
    // in the tile's bottom-right corner.
    {
        const double side = page.gallery()->metrics().side;
        const QPoint tile = page.gallery()->visualRect(page.itemModel()->indexOf("arc-1")).topLeft();
        const QPoint badge = page.gallery()->viewport()->mapTo(container.get(), tile + QPoint(int(side) - 15, int(side) - 15));
        const QColor backing = gallery.pixelColor(badge + QPoint(0, 9)); // inside the backing, outside the symbol
        EXPECT_LT(backing.lightness(), kBeachColour.lightness() - 50) << "the backing darkens the picture";
        int whitest = 0;
        for (int y = -6; y <= 6; ++y)
            for (int x = -6; x <= 6; ++x)
                whitest = std::max(whitest, gallery.pixelColor(badge + QPoint(x, y)).blue());
        EXPECT_GT(whitest, kBeachColour.blue() + 70) << "the white symbol on it";
    }
    // Without an icon theme the toolbar's Back shows our chevron.
    auto* toolbar = container->findChild<QToolBar*>(QStringLiteral("shareToolbar"));
    ASSERT_TRUE(toolbar);
    auto* back = qobject_cast<QToolButton*>(toolbar->widgetForAction(shown.toolbarAction("Back")));
    ASSERT_TRUE(back && back->isVisible());
    EXPECT_GT(distinctColours(back->icon().pixmap(toolbar->iconSize()).toImage(), QRect(QPoint(), toolbar->iconSize())), 2);

    // The context menu of a photo in this writable gallery, as a window of its own on screen.
    QMenu* menu = page.openContextMenu(centreOf(page, "img-3"));
    ASSERT_TRUE(menu);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, 5000));
    QTest::qWait(200);
    const QImage menuShot = grabFromScreen(*menu);
    keepScreenshot(*menu, "album-context-menu-on-screen");
    EXPECT_GT(distinctColours(menuShot, menuShot.rect()), 8) << "the entries are drawn";
    menu->close();

    // Selection mode: two photos, then the bar's Delete asks first.
    shown.toolbarAction("Select Items")->trigger();
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "img-1"));
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "img-2"));
    EXPECT_EQ(page.selectionBar()->countLabel()->text(), "2 Selected");
    QTest::qWait(200);
    const QImage selecting = grabFromScreen(*container);
    keepScreenshot(*container, "album-selection-on-screen");
    const QRect bar(page.selectionBar()->mapTo(container.get(), QPoint(0, 0)), page.selectionBar()->size());
    EXPECT_GT(distinctColours(selecting, bar), 8) << "the selection bar reaches the screen";
    clickOnScreen(*page.selectionBar()->deleteButton());
    ASSERT_TRUE(shown.isConfirmingBatchDelete());
    QMessageBox& alert = *shown.batchDeleteAlert();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&alert, 5000));
    QTest::qWait(300);
    EXPECT_EQ(alert.text(), "Delete 2 item(s)?");
    keepScreenshot(alert, "album-delete-alert-on-screen");
    const QImage alertShot = grabFromScreen(alert);
    EXPECT_GT(distinctColours(alertShot, alertShot.rect()), 8);
    clickOnScreen(*alert.findChild<QPushButton*>("delete"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(requestCount("DELETE", "/api/items/img-1"), 1);
    EXPECT_EQ(requestCount("DELETE", "/api/items/img-2"), 1);
    EXPECT_FALSE(shown.isSelectingItems());
}

} // namespace
} // namespace quillfern::test
