// The albums browser on a real display (xcb, private X server with a window manager): what the
// screen shows of the album cards, of a gallery with real thumbnails, of an item's context menu and
// of the selection bar with its delete alert.
#include "share_album_fixture.h"

#include "quillfern/share_ui/share_text.h"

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

// Where `widget` lies in `window`'s coordinates.
QRect areaIn(const QWidget& widget, const QWidget& window)
{
    return QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size());
}

// Whether characters or symbols are drawn in `area`: more than a few pixels stand out from its background.
bool inked(const QImage& image, const QRect& area)
{
    return inkPixels(image, area) >= 20;
}

// Whether every entry of `menu` has its text drawn in a grab of the menu.
bool entriesDrawn(const QMenu& menu, const QImage& shot)
{
    for (QAction* action : menu.actions())
        if (!action->isSeparator() && action->isVisible() && !inked(shot, menu.actionGeometry(action)))
            return false;
    return true;
}

// The label of a message box: its text drawn in a grab of the box.
bool messageDrawn(const QMessageBox& box, const QImage& shot)
{
    const auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    return label && inked(shot, areaIn(*label, box));
}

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
    ShareAlbumCard* holidays = albums.grid()->cards()[0];
    const QPoint coverCentre = holidays->mapTo(container.get(), QPoint(holidays->width() / 2, holidays->width() / 2));
    const QImage cards = settledGrab(*container, [&](const QImage& shot) { return near(shot.pixelColor(coverCentre), Qt::red); });
    keepScreenshot(*container, "albums-on-screen");
    ASSERT_FALSE(cards.isNull()) << "the cover on screen";

    ShareAlbumPage& page = openAlbum();
    ASSERT_TRUE(waitForThumbnails(page));
    auto colourIn = [&](const QImage& shot, const std::string& id) {
        return shot.pixelColor(page.gallery()->viewport()->mapTo(container.get(), centreOf(page, id)));
    };
    // Every photo's own picture, and no tile left to paint.
    const QImage gallery = settledGrab(*container, [&](const QImage& shot) {
        return near(colourIn(shot, "img-1"), Qt::red) && near(colourIn(shot, "img-2"), Qt::darkGreen)
            && near(colourIn(shot, "arc-1"), kBeachColour);
    });
    keepScreenshot(*container, "album-gallery-on-screen");
    ASSERT_FALSE(gallery.isNull()) << "the thumbnails on screen";
    auto colourAt = [&](const std::string& id) { return colourIn(gallery, id); };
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
    const QImage menuShot = settledGrab(*menu, [&](const QImage& shot) { return entriesDrawn(*menu, shot); });
    keepScreenshot(*menu, "album-context-menu-on-screen");
    ASSERT_FALSE(menuShot.isNull()) << "the entries are drawn";
    EXPECT_GT(distinctColours(menuShot, menuShot.rect()), 8);
    menu->close();

    // Selection mode: two photos, then the bar's Delete asks first.
    shown.toolbarAction("Select Items")->trigger();
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "img-1"));
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "img-2"));
    EXPECT_EQ(page.selectionBar()->countLabel()->text(), "2 Selected");
    ASSERT_TRUE(page.selectionBar()->isVisible());
    const QRect count = areaIn(*page.selectionBar()->countLabel(), *container);
    const QImage selecting = settledGrab(*container, [&](const QImage& shot) { return inked(shot, count); });
    keepScreenshot(*container, "album-selection-on-screen");
    ASSERT_FALSE(selecting.isNull()) << "the selection bar's count reaches the screen";
    EXPECT_GT(distinctColours(selecting, areaIn(*page.selectionBar(), *container)), 8);
    clickOnScreen(*page.selectionBar()->deleteButton());
    ASSERT_TRUE(shown.isConfirmingBatchDelete());
    QMessageBox& alert = *shown.batchDeleteAlert();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&alert, 5000));
    EXPECT_EQ(alert.text(), "Delete 2 item(s)?");
    const QImage alertShot = settledGrab(alert, [&](const QImage& shot) { return messageDrawn(alert, shot); });
    keepScreenshot(alert, "album-delete-alert-on-screen");
    ASSERT_FALSE(alertShot.isNull()) << "the alert's question on screen";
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

// What the screen shows of the tooltip `tip` over `window`, read from the root window (a tooltip is
// a window of its own) once it is mapped, painted with its text and settled; null when it never is.
// The window with the tooltip is kept as <name>.png among the screenshots.
QImage keepWindowWithToolTip(const QWidget& window, const QLabel& tip, const QString& name)
{
    const QRect text = tip.contentsRect();
    const QImage shown = settledGrab([&] { return grabScreenArea(tip.geometry()); },
                                     [&](const QImage& shot) { return inked(shot, text); });
    const QString folder = qEnvironmentVariable("QUILLFERN_SCREENSHOT_DIR");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        grabScreenArea(window.frameGeometry().united(tip.geometry())).save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    return shown;
}

// The tooltip a user gets by resting the pointer on `at` in `viewport`: the label Qt shows.
QLabel* toolTipAt(QWidget& viewport, const QPoint& at)
{
    const QPoint global = viewport.mapToGlobal(at);
    QCursor::setPos(global);
    waitUntil([&] { return QCursor::pos() == global; }, 5000);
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

// Where a card draws its album's name: the line under its picture.
QRect nameLine(const ShareAlbumCard& card)
{
    return QRect(0, card.width() + 8, card.width(), QFontMetrics(shareHeadlineFont(card.font())).height());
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
    {
        auto cardWith = [&](const std::string& id) -> ShareAlbumCard* {
            for (ShareAlbumCard* card : shown.albumsPage()->grid()->cards())
                if (card->space().id == id)
                    return card;
            return nullptr;
        };
        std::vector<ShareAlbumCard*> compared;
        for (const Twin& twin : names.spoofingAlbums) {
            compared.push_back(cardWith(twin.id));
            compared.push_back(cardWith(twin.twinID));
            ASSERT_TRUE(compared.end()[-2] && compared.end()[-1]) << twin.id;
        }
        // Every card compared shows its name, and the screen has nothing left to paint.
        const QImage cards = settledGrab(*container, [&](const QImage& shot) {
            for (ShareAlbumCard* card : compared)
                if (!inked(shot, nameLine(*card).translated(card->mapTo(container.get(), QPoint(0, 0)))))
                    return false;
            return true;
        });
        keepScreenshot(*container, "hostile-albums-on-screen");
        ASSERT_FALSE(cards.isNull()) << "the cards' names on screen";
        auto cardOf = [&](const std::string& id) { return cards.copy(areaIn(*cardWith(id), *container)); };
        for (const Twin& twin : names.spoofingAlbums)
            EXPECT_TRUE(drawnAlike(cardOf(twin.id), cardOf(twin.twinID))) << twin.id << ": its card drawn as its twin's";
        // The control: cards alike but for their names are told apart by the same comparison.
        for (std::size_t i = 1; i < names.spoofingAlbums.size(); ++i)
            EXPECT_FALSE(drawnAlike(cardOf(names.spoofingAlbums[i - 1].twinID), cardOf(names.spoofingAlbums[i].twinID)))
                << names.spoofingAlbums[i].twinID << ": a card with another name is drawn differently";
    }

    ShareAlbumPage& page = openAlbum();
    ASSERT_TRUE(waitForThumbnails(page));

    // The album's title: its characters, no red banner and no picture from disk.
    EXPECT_EQ(shownText(*shown.titleLabel()).toStdString(), names.album.toStdString());
    ASSERT_TRUE(shown.titleLabel()->isVisible());
    const QImage title = settledGrab(*shown.titleLabel(), [&](const QImage& shot) { return inked(shot, shot.rect()); });
    ASSERT_FALSE(title.isNull()) << "the title's characters are drawn";
    EXPECT_GT(distinctColours(title, title.rect()), 4);
    EXPECT_LT(redPixels(title), 20) << "a banner drawn from the name";
    keepScreenshot(*container, "hostile-album-on-screen");

    // The grid's tooltip over the photo with the image tag in its name.
    QLabel* tip = toolTipAt(*page.gallery()->viewport(), centreOf(page, "img-1"));
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(shownText(*tip).toStdString(), names.item.toStdString());
    {
        const QImage tipShot = keepWindowWithToolTip(*container, *tip, "hostile-grid-tooltip-on-screen");
        ASSERT_FALSE(tipShot.isNull()) << "the tooltip's characters on screen";
        EXPECT_GT(distinctColours(tipShot, tipShot.rect()), 2);
    }
    QToolTip::hideText();

    // What the screen shows of the grid's tooltip over an item, the tooltip then hidden again.
    auto gridToolTip = [&](const std::string& id, const QString& name) {
        QLabel* shownTip = toolTipAt(*page.gallery()->viewport(), centreOf(page, id));
        if (!shownTip) {
            ADD_FAILURE() << id << ": no tooltip";
            return QImage();
        }
        EXPECT_EQ(shownText(*shownTip).toStdString(), name.toStdString());
        const QImage shot = keepWindowWithToolTip(*container, *shownTip, QString::fromStdString("hostile-tooltip-" + id));
        EXPECT_FALSE(shot.isNull()) << id << ": the tooltip's characters on screen";
        // The tooltip's label deletes itself once hidden: it is watched through a guard.
        const QPointer<QLabel> hidden(shownTip);
        QToolTip::hideText();
        EXPECT_TRUE(waitUntil([&] { return !hidden || !hidden->isVisible(); }, 5000));
        return shot;
    };
    // A name with a right-to-left override or a line break: its tooltip shows the same pixels as
    // the tooltip of its twin, whose name is what the section must show.
    for (const Twin& twin : names.spoofingItems) {
        const QImage spoofing = gridToolTip(twin.id, twin.shown);
        const QImage twinTip = gridToolTip(twin.twinID, twin.shown);
        EXPECT_TRUE(drawnAlike(spoofing, twinTip)) << twin.id << ": the tooltip shows the name as its twin's";
    }
    // The control: the tooltips of two names of one width that differ in one character are told
    // apart by the same comparison.
    {
        const QImage second = gridToolTip("img-2", "IMG_2.JPG");
        const QImage third = gridToolTip("img-3", "IMG_3.JPG");
        EXPECT_EQ(second.size(), third.size());
        EXPECT_FALSE(drawnAlike(second, third)) << "tooltips of other names are drawn differently";
    }

    // The details list draws the name as it is, and its tooltip shows it so.
    shown.toolbarAction("Details")->trigger();
    ASSERT_TRUE(waitForThumbnails(page));
    // Each row of a name with a right-to-left override or a line break is drawn as its twin's row:
    // one line, in the order in which the name is stored.
    {
        auto rowOf = [&](const std::string& id) {
            const QRect area = page.details()->visualRect(page.itemModel()->indexOf(id));
            return QRect(page.details()->viewport()->mapTo(container.get(), area.topLeft()), area.size());
        };
        // Where a row's name is written: right of its symbol.
        auto nameOf = [&](const std::string& id) {
            return rowOf(id).adjusted(page.details()->iconSize().width() + 8, 0, 0, 0);
        };
        const QImage rows = settledGrab(*container, [&](const QImage& shot) {
            for (const Twin& twin : names.spoofingItems)
                if (!inked(shot, nameOf(twin.id)) || !inked(shot, nameOf(twin.twinID)))
                    return false;
            return true;
        });
        keepScreenshot(*container, "hostile-details-on-screen");
        ASSERT_FALSE(rows.isNull()) << "the rows' names on screen";
        for (const Twin& twin : names.spoofingItems)
            EXPECT_TRUE(drawnAlike(rows.copy(rowOf(twin.id)), rows.copy(rowOf(twin.twinID))))
                << twin.id << ": drawn as its twin's row";
        // The control: rows alike but for their names are told apart by the same comparison.
        for (std::size_t i = 1; i < names.spoofingItems.size(); ++i)
            EXPECT_FALSE(drawnAlike(rows.copy(rowOf(names.spoofingItems[i - 1].twinID)),
                                    rows.copy(rowOf(names.spoofingItems[i].twinID))))
                << names.spoofingItems[i].twinID << ": a row with another name is drawn differently";
    }
    tip = toolTipAt(*page.details()->viewport(), centreOf(page, "img-1"));
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(shownText(*tip).toStdString(), names.item.toStdString());
    {
        const QImage tipShot = keepWindowWithToolTip(*container, *tip, "hostile-details-tooltip-on-screen");
        ASSERT_FALSE(tipShot.isNull()) << "the tooltip's characters on screen";
        EXPECT_GT(distinctColours(tipShot, tipShot.rect()), 2);
    }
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
        const QImage listed = settledGrab(targets, [&](const QImage& shot) { return entriesDrawn(targets, shot); });
        keepScreenshot(targets, "hostile-add-to-other-album-on-screen");
        ASSERT_FALSE(listed.isNull()) << "every album listed on screen";
        // Inside the entries: the menu's frame runs along the last one.
        auto inside = [&](QAction* entry) { return listed.copy(targets.actionGeometry(entry).adjusted(2, 2, -2, -2)); };
        auto entryFor = [&](const QString& name) -> QAction* {
            for (QAction* entry : targets.actions())
                if (entry->text() == name)
                    return entry;
            return nullptr;
        };
        // Each album comes just before its twin, in the albums' order.
        for (const Twin& twin : names.spoofingAlbums) {
            const QList<QAction*> entries = targets.actions();
            qsizetype twinEntry = entries.size() - 1;
            while (twinEntry > 0 && entries.at(twinEntry)->text() != twin.shown)
                --twinEntry;
            ASSERT_GT(twinEntry, 0) << twin.twinID;
            EXPECT_TRUE(drawnAlike(inside(entries.at(twinEntry - 1)), inside(entries.at(twinEntry))))
                << twin.id << ": listed as its twin";
        }
        // The control: entries of other names are told apart by the same comparison.
        for (std::size_t i = 1; i < names.spoofingAlbums.size(); ++i) {
            QAction* one = entryFor(names.spoofingAlbums[i - 1].shown);
            QAction* other = entryFor(names.spoofingAlbums[i].shown);
            ASSERT_TRUE(one && other);
            EXPECT_FALSE(drawnAlike(inside(one), inside(other))) << names.spoofingAlbums[i].twinID << ": listed differently";
        }
        targets.close();
        menu->close();
    }

    // The folder's name in its bar.
    QTest::mouseClick(page.details()->viewport(), Qt::LeftButton, {}, centreOf(page, "it-folder"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(shownText(*page.folderName()).toStdString(), names.folder.toStdString());
    {
        const QRect folderName = areaIn(*page.folderName(), *container);
        const QImage folderShot = settledGrab(*container, [&](const QImage& shot) { return inked(shot, folderName); });
        keepScreenshot(*container, "hostile-folder-on-screen");
        EXPECT_FALSE(folderShot.isNull()) << "the folder's name on screen";
    }
    QTest::mouseClick(page.folderBackButton(), Qt::LeftButton);
    ASSERT_TRUE(waitIdle());

    // A proxy's 502 page in the error panel reads as its source, and draws no big heading.
    refreshIntoProxyErrorPage(shown, names);
    if (HasFatalFailure())
        return;
    QLabel& error = *page.statusPanel()->errorLabel();
    ASSERT_TRUE(waitUntil([&] { return error.isVisible(); }));
    EXPECT_EQ(shownText(error).toStdString(), vm().errorMessage()->toStdString());
    EXPECT_TRUE(shownText(error).contains("<h1>502 Bad Gateway</h1>"));
    {
        const QRect errorText = areaIn(error, *container);
        const QImage errorShot = settledGrab(*container, [&](const QImage& shot) { return inked(shot, errorText); });
        keepScreenshot(*container, "hostile-error-panel-on-screen");
        EXPECT_FALSE(errorShot.isNull()) << "the error's text on screen";
    }

    // The alert that reports a failure to open an original.
    shown.presentError(names.album);
    auto* alert = shown.findChild<QMessageBox*>("errorAlert");
    ASSERT_NE(alert, nullptr);
    ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert, 5000));
    const QImage alertShot = settledGrab(*alert, [&](const QImage& shot) { return messageDrawn(*alert, shot); });
    keepScreenshot(*alert, "hostile-alert-on-screen");
    ASSERT_FALSE(alertShot.isNull()) << "the alert's text on screen";
    EXPECT_LT(redPixels(alertShot), 20) << "a banner drawn in the alert";
    alert->close();
}

} // namespace
} // namespace quillfern::test
