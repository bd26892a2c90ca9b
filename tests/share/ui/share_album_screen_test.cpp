// The albums browser on a real display (xcb, private X server with a window manager): what the
// screen shows of the album cards, of a gallery with real thumbnails, of an item's context menu and
// of the selection bar with its delete alert.
#include "share_album_fixture.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QScreen>
#include <QHelpEvent>
#include <QLabel>
#include <QPointer>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>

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

// Pixels of the pure red that a banner drawn from a hostile name would paint.
int redPixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += c.red() > 200 && c.green() < 60 && c.blue() < 60;
        }
    return count;
}

// What the screen shows of a window and the tooltip over it, read from the root window (a tooltip
// is a window of its own), kept as <name>.png among the screenshots.
QImage keepWindowWithToolTip(const QWidget& window, const QWidget& tip, const QString& name)
{
    QTest::qWait(300); // the tooltip mapped and painted
    QApplication::sync();
    const QRect area = window.frameGeometry().united(tip.geometry());
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    const QString folder = qEnvironmentVariable("QUILLFERN_SCREENSHOT_DIR");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        shot.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    return shot.copy(tip.geometry().translated(-area.topLeft()));
}

// The tooltip a user gets by resting the pointer on `at` in `viewport`: the label Qt shows.
QLabel* toolTipAt(QWidget& viewport, const QPoint& at)
{
    QCursor::setPos(viewport.mapToGlobal(at));
    QTest::qWait(100);
    QHelpEvent help(QEvent::ToolTip, at, viewport.mapToGlobal(at));
    QCoreApplication::sendEvent(&viewport, &help);
    QLabel* tip = nullptr;
    waitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible())
                tip = qobject_cast<QLabel*>(widget);
        return tip != nullptr;
    }, 5000);
    return tip;
}

// Whether two grabs of the screen show the same pixels.
bool drawnAlike(const QImage& a, const QImage& b)
{
    return !a.isNull() && a.size() == b.size() && changedShare(a, b, a.rect(), 8) == 0.0;
}

TEST_F(ShareAlbumTest, HostileNamesAndAnHtmlErrorPageShowAsLiteralTextOnScreen)
{
    ASSERT_TRUE(onRealDisplay()) << "runs on the xcb platform";
    const HostileNames names = seedHostileNames();
    ShareView& shown = enterSection(QSize(1560, 760)); // wide enough for the whole name in the title
    showOnScreen(*container);

    // The album cards: an album whose name holds a tab, a line break or a right-to-left override
    // is drawn as its twin is.
    ASSERT_TRUE(waitUntil([&] {
        for (const Twin& twin : names.spoofingAlbums)
            if (!vm().spaceItemCounts().count(twin.id) || !vm().spaceItemCounts().count(twin.twinID))
                return false;
        return !vm().isOverviewRunning();
    }, 30000));
    QTest::qWait(200);
    {
        const QImage cards = grabFromScreen(*container);
        keepScreenshot(*container, "hostile-albums-on-screen");
        auto cardOf = [&](const std::string& id) {
            for (ShareAlbumCard* card : shown.albumsPage()->grid()->cards())
                if (card->space().id == id)
                    return cards.copy(QRect(card->mapTo(container.get(), QPoint(0, 0)), card->size()));
            return QImage();
        };
        for (const Twin& twin : names.spoofingAlbums)
            EXPECT_TRUE(drawnAlike(cardOf(twin.id), cardOf(twin.twinID))) << twin.id << ": its card drawn as its twin's";
    }

    ShareAlbumPage& page = openAlbum();
    ASSERT_TRUE(waitForThumbnails(page));
    QTest::qWait(200);

    // The album's title: its characters, no red banner and no picture from disk.
    EXPECT_EQ(shownText(*shown.titleLabel()).toStdString(), names.album.toStdString());
    ASSERT_TRUE(shown.titleLabel()->isVisible());
    const QImage title = grabFromScreen(*shown.titleLabel());
    EXPECT_GT(distinctColours(title, title.rect()), 4) << "the title's characters are drawn";
    EXPECT_LT(redPixels(title), 20) << "a banner drawn from the name";
    keepScreenshot(*container, "hostile-album-on-screen");

    // The grid's tooltip over the photo with the image tag in its name.
    QLabel* tip = toolTipAt(*page.gallery()->viewport(), centreOf(page, "img-1"));
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(shownText(*tip).toStdString(), names.item.toStdString());
    EXPECT_GT(distinctColours(keepWindowWithToolTip(*container, *tip, "hostile-grid-tooltip-on-screen"), QRect(0, 0, 10000, 10000)), 2)
        << "the tooltip's characters on screen";
    QToolTip::hideText();

    // A name with a right-to-left override or a line break: its tooltip shows the same pixels as
    // the tooltip of its twin, whose name is what the section must show.
    for (const Twin& twin : names.spoofingItems) {
        std::vector<QImage> tips;
        for (const std::string& id : {twin.id, twin.twinID}) {
            QLabel* shownTip = toolTipAt(*page.gallery()->viewport(), centreOf(page, id));
            ASSERT_NE(shownTip, nullptr);
            EXPECT_EQ(shownText(*shownTip).toStdString(), twin.shown.toStdString());
            tips.push_back(keepWindowWithToolTip(*container, *shownTip, QString::fromStdString("hostile-tooltip-" + id)));
            // The tooltip's label deletes itself once hidden: it is watched through a guard.
            const QPointer<QLabel> hidden(shownTip);
            QToolTip::hideText();
            ASSERT_TRUE(waitUntil([&] { return !hidden || !hidden->isVisible(); }, 5000));
        }
        EXPECT_TRUE(drawnAlike(tips[0], tips[1]))
            << twin.id << ": the tooltip shows the name as its twin's";
    }

    // The details list draws the name as it is, and its tooltip shows it so.
    shown.toolbarAction("Details")->trigger();
    ASSERT_TRUE(waitForThumbnails(page));
    QTest::qWait(200);
    keepScreenshot(*container, "hostile-details-on-screen");
    // Each row of a name with a right-to-left override or a line break is drawn as its twin's row:
    // one line, in the order in which the name is stored.
    {
        const QImage rows = grabFromScreen(*container);
        auto rowOf = [&](const std::string& id) {
            const QRect area = page.details()->visualRect(page.itemModel()->indexOf(id));
            return QRect(page.details()->viewport()->mapTo(container.get(), area.topLeft()), area.size());
        };
        for (const Twin& twin : names.spoofingItems)
            EXPECT_TRUE(drawnAlike(rows.copy(rowOf(twin.id)), rows.copy(rowOf(twin.twinID))))
                << twin.id << ": drawn as its twin's row";
    }
    tip = toolTipAt(*page.details()->viewport(), centreOf(page, "img-1"));
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(shownText(*tip).toStdString(), names.item.toStdString());
    EXPECT_GT(distinctColours(keepWindowWithToolTip(*container, *tip, "hostile-details-tooltip-on-screen"), QRect(0, 0, 10000, 10000)), 2)
        << "the tooltip's characters on screen";
    QToolTip::hideText();

    // "Add to Other Album" on screen: an album whose name holds a tab, a line break or a
    // right-to-left override is listed as its twin is, with no shortcut column, second line or
    // reordered letters.
    {
        QCursor::setPos(container->mapToGlobal(QPoint(2, 2))); // no entry under the pointer
        QMenu* menu = page.openContextMenu(centreOf(page, "img-2"));
        ASSERT_TRUE(menu);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, 5000));
        QAction* other = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == "Add to Other Album")
                other = action;
        ASSERT_TRUE(other && other->menu());
        QMenu& targets = *other->menu();
        targets.popup(menu->mapToGlobal(menu->actionGeometry(other).topRight()));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&targets, 5000));
        QTest::qWait(300);
        const QImage listed = grabFromScreen(targets);
        keepScreenshot(targets, "hostile-add-to-other-album-on-screen");
        // Each album comes just before its twin, in the albums' order.
        for (const Twin& twin : names.spoofingAlbums) {
            const QList<QAction*> entries = targets.actions();
            qsizetype twinEntry = entries.size() - 1;
            while (twinEntry > 0 && entries.at(twinEntry)->text() != twin.shown)
                --twinEntry;
            ASSERT_GT(twinEntry, 0) << twin.twinID;
            // Inside the entries: the menu's frame runs along the last one.
            auto inside = [&](QAction* entry) { return listed.copy(targets.actionGeometry(entry).adjusted(2, 2, -2, -2)); };
            EXPECT_TRUE(drawnAlike(inside(entries.at(twinEntry - 1)), inside(entries.at(twinEntry))))
                << twin.id << ": listed as its twin";
        }
        targets.close();
        menu->close();
    }

    // The folder's name in its bar.
    QTest::mouseClick(page.details()->viewport(), Qt::LeftButton, {}, centreOf(page, "it-folder"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(shownText(*page.folderName()).toStdString(), names.folder.toStdString());
    QTest::qWait(200);
    keepScreenshot(*container, "hostile-folder-on-screen");
    QTest::mouseClick(page.folderBackButton(), Qt::LeftButton);
    ASSERT_TRUE(waitIdle());

    // A proxy's 502 page in the error panel reads as its source, and draws no big heading.
    refreshIntoProxyErrorPage(shown, names);
    if (HasFatalFailure())
        return;
    QLabel& error = *page.statusPanel()->errorLabel();
    ASSERT_TRUE(waitUntil([&] { return error.isVisible(); }));
    QTest::qWait(200);
    EXPECT_EQ(shownText(error).toStdString(), vm().errorMessage()->toStdString());
    EXPECT_TRUE(shownText(error).contains("<h1>502 Bad Gateway</h1>"));
    keepScreenshot(*container, "hostile-error-panel-on-screen");

    // The alert that reports a failure to open an original.
    shown.presentError(names.album);
    auto* alert = shown.findChild<QMessageBox*>("errorAlert");
    ASSERT_NE(alert, nullptr);
    ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
    QTest::qWait(300);
    EXPECT_LT(redPixels(grabFromScreen(*alert)), 20) << "a banner drawn in the alert";
    keepScreenshot(*alert, "hostile-alert-on-screen");
    alert->close();
}

} // namespace
} // namespace quillfern::test
