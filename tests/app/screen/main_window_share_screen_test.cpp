// The main window on a real display, signed in to the Corvel Share stand-in: at its minimum size the
// library browser's header and grid fit in what the window gives them, with nothing cut; and the
// map's web page opens in the window as it is, without the window being made anew.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "jpeg_fixture.h"
#include "quillfern/app/content_view.h"
#include "quillfern/app/quillfern_app.h"
#include "quillfern/share_ui/share_library_map.h"
#include "quillfern/share_ui/share_download_links.h"
#include "quillfern/share_ui/share_item_views.h"
#include "quillfern/share_ui/share_library_root_view.h"
#include "quillfern/share_ui/share_library_views.h"
#include "quillfern/share_ui/share_view.h"
#include "quillfern/workspace/localization.h"
#include "saved_session.h"
#include "screen_support.h"
#include "standin.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace quillfern::test {
namespace {

bool waitFor(const std::function<bool()>& done, int milliseconds = 30000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(20);
    return done();
}

// The widget's rectangle in `window`'s coordinates.
QRect inWindow(const QWidget& widget, const QWidget& window)
{
    return QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size());
}

// Whether the whole widget shows: it lies within every widget it sits in, up to the window (a
// widget that reaches past one of them is cut there).
bool wholeWithin(const QWidget& widget, const QWidget& window)
{
    for (const QWidget* parent = widget.parentWidget(); parent; parent = parent->parentWidget()) {
        if (!parent->rect().contains(QRect(widget.mapTo(parent, QPoint(0, 0)), widget.size())))
            return false;
        if (parent == &window)
            return true;
    }
    return false;
}

class MainWindowShareScreenTest : public ::testing::Test {
protected:
    static CorvelStandin& standin() { return CorvelStandin::shared(); }

    void SetUp() override
    {
        standin().reset();
        QSettings().setValue("corvel.share.origin", standin().webOrigin().toString());
        QSettings().setValue("corvel.share.mediaOrigin", standin().mediaOrigin().toString());
        // Enough photos for the grid to scroll, each with a preview of its own colour.
        QJsonArray items;
        QJsonObject previews;
        for (int i = 0; i < 40; ++i) {
            const QString id = QStringLiteral("ph-%1").arg(i + 1);
            items.append(QJsonObject{{"id", id}, {"kind", "file"}, {"name", QStringLiteral("IMG_%1.JPG").arg(i + 1)},
                                     {"mime", "image/jpeg"}, {"size", 1000 + i}, {"space_id", "sp-gallery"},
                                     {"capture_time", 1'700'000'000'000 - i * 86'400'000LL},
                                     {"preview_url", "/api/items/" + id + "/preview"}});
            previews.insert(id, QJsonObject{{"body_b64", QString::fromLatin1(jpegOf(QColor::fromHsv(i * 9 % 360, 200, 210), QSize(96, 96))
                                                                                 .toBase64())}});
        }
        standin().setState({{"items", items}, {"previews", previews}});
        saveSessionCookie(standin().webOrigin(), standin().createSession().cookie);
    }

    FreshAppState state_{};
};

TEST_F(MainWindowShareScreenTest, TheLibraryFitsTheWindowAtItsMinimumSize)
{
    ASSERT_TRUE(onRealDisplay()) << "runs on the xcb platform";
    ProbeViewModel model;
    MainWindow window(model, {});
    window.contentView()->setSelectedSection(QuillfernMacSection::share);
    window.resize(window.minimumSizeHint());
    showOnScreen(window);
    window.resize(1, 1); // as small as the window goes
    ASSERT_TRUE(waitFor([&] { return window.contentView()->size() == MainWindow::kMinimumContentSize; }))
        << window.contentView()->width() << "x" << window.contentView()->height();

    ShareView& view = *window.contentView()->sharePage()->shareView();
    auto* browser = qobject_cast<ShareLibraryRootView*>(view.libraryPage());
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(waitFor([&] {
        return view.currentPage() == browser && browser->bootstrap().has_value() && !browser->loading()
            && browser->items().size() == 40;
    })) << "shown " << (view.currentPage() == browser) << ", bootstrap " << browser->bootstrap().has_value() << ", loading "
        << browser->loading() << ", items " << browser->items().size();
    ShareGalleryView& grid = *browser->itemGrid();
    ASSERT_TRUE(waitFor([&] {
        grid.viewport()->repaint();
        return browser->thumbnailLoader()->runningLoads() == 0;
    }));

    ShareLibraryContentHeader& header = *browser->contentHeader();
    // Laid out and painted: the screen shows the window settled, every control drawn.
    auto settledWith = [&](const std::vector<QWidget*>& controls) {
        return settledGrab(window, [&](const QImage& shot) {
            for (QWidget* control : controls)
                if (!control->isVisible() || distinctColours(shot, inWindow(*control, window)) < 2)
                    return false;
            return true;
        });
    };
    auto check = [&](const char* destination, const std::vector<QWidget*>& controls) {
        EXPECT_FALSE(settledWith(controls).isNull()) << destination << ": the window settles on the screen";
        std::vector<QRect> rects;
        for (QWidget* control : controls) {
            ASSERT_TRUE(control->isVisible()) << destination << " " << control->objectName().toStdString();
            EXPECT_TRUE(wholeWithin(*control, window))
                << destination << ": " << control->objectName().toStdString() << " is cut, at x "
                << inWindow(*control, window).x() << " width " << control->width() << " in a window "
                << window.width() << " wide";
            rects.push_back(inWindow(*control, window));
        }
        // No two controls overlap or touch.
        for (std::size_t i = 0; i < rects.size(); ++i)
            for (std::size_t j = i + 1; j < rects.size(); ++j)
                EXPECT_FALSE(rects[i].adjusted(-2, -2, 2, 2).intersects(rects[j]))
                    << destination << ": " << controls[i]->objectName().toStdString() << " and "
                    << controls[j]->objectName().toStdString();
    };

    // Photos: every control of the header and the whole grid with its scroll bar, with the
    // window's sidebar as narrow and as wide as it goes.
    header.filterBlock()->setObjectName("filterBlock");
    QSplitter& sections = *window.contentView()->splitter();
    for (const int sidebar : {ContentView::kSidebarMinimumWidth, ContentView::kSidebarMaximumWidth}) {
        sections.setSizes({sidebar, 10000});
        ASSERT_TRUE(waitFor([&] { return sections.sizes().front() == sidebar; })) << sections.sizes().front();
        SCOPED_TRACE("window sidebar " + std::to_string(sidebar));
        check("photos", {header.titleLabel(), header.sortPicker(), header.filterBlock(), header.uploadButton(),
                         header.refreshButton()});
        EXPECT_TRUE(wholeWithin(*header.sortButtons()->button(int(CorvelLibrarySort::saved)), window));
        EXPECT_TRUE(wholeWithin(*header.filterPicker(), window));
        EXPECT_TRUE(wholeWithin(*browser->sidebar(), window));
        EXPECT_TRUE(wholeWithin(*grid.viewport(), window)) << "the grid's right column is cut";
        ASSERT_TRUE(grid.verticalScrollBar()->isVisible());
        EXPECT_TRUE(wholeWithin(*grid.verticalScrollBar(), window)) << "the scroll bar is cut";
        // The tiles of a row fit in the viewport.
        for (int row = 0; row < grid.model()->rowCount(); ++row)
            EXPECT_LE(grid.visualRect(grid.model()->index(row, 0)).right(), grid.viewport()->width()) << row;
        // What the screen shows where the Refresh button and the scroll bar are: drawn, not blank.
        const QImage shot = settledGrab(window, [&](const QImage& shot) {
            return distinctColours(shot, inWindow(*header.refreshButton(), window)) > 2
                && distinctColours(shot, inWindow(*grid.verticalScrollBar(), window)) > 1;
        });
        keepScreenshot(window, QStringLiteral("library-at-minimum-size-sidebar-%1").arg(sidebar));
        ASSERT_FALSE(shot.isNull()) << "the Refresh button and the scroll bar drawn";
        EXPECT_GT(distinctColours(shot, inWindow(*header.refreshButton(), window)), 2);
        EXPECT_GT(distinctColours(shot, inWindow(*grid.verticalScrollBar(), window)), 1);
    }

    // People and a personal album: their own controls.
    browser->setDestination(LibraryDestination::people());
    ASSERT_TRUE(waitFor([&] { return !browser->loading(); }));
    check("people", {header.titleLabel(), header.peopleButton(), header.refreshButton()});
    keepScreenshot(window, "library-people-at-minimum-size");
    browser->setDestination(LibraryDestination::personalAlbum("al-default"));
    ASSERT_TRUE(waitFor([&] { return !browser->loading(); }));
    check("personal album", {header.titleLabel(), header.uploadButton(), header.refreshButton()});
}

// Download Links at the window's smallest, with the window's sidebar at its widest: the rounded box
// of links keeps a right margin as wide as its left one, and its right corners are drawn as its
// left ones are (mirrored), not cut off by the window's edge.
TEST_F(MainWindowShareScreenTest, DownloadLinksKeepTheirMarginsAtTheMinimumSize)
{
    ASSERT_TRUE(onRealDisplay()) << "runs on the xcb platform";
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonArray links;
    const char* labels[] = {"Summer in the mountains with the whole family", "Trip"};
    for (int i = 0; i < 2; ++i)
        links.append(QJsonObject{{"id", QStringLiteral("ln-%1").arg(i)}, {"token", QStringLiteral("tok-%1").arg(i)},
                                 {"item_ids", QJsonArray{"ph-1", "ph-2", "ph-3"}}, {"label", labels[i]},
                                 {"expires_at", now + 7 * 86400}, {"created_at", now - 60}, {"space_id", QJsonValue::Null},
                                 {"revoked", 0}, {"download_count", 1234}});
    standin().setState({{"links", links}});

    ProbeViewModel model;
    MainWindow window(model, {});
    window.contentView()->setSelectedSection(QuillfernMacSection::share);
    window.resize(window.minimumSizeHint());
    showOnScreen(window);
    window.resize(1, 1);
    ASSERT_TRUE(waitFor([&] { return window.contentView()->size() == MainWindow::kMinimumContentSize; }));
    QSplitter& sections = *window.contentView()->splitter();
    sections.setSizes({ContentView::kSidebarMaximumWidth, 10000});

    ShareView& view = *window.contentView()->sharePage()->shareView();
    auto* browser = qobject_cast<ShareLibraryRootView*>(view.libraryPage());
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(waitFor([&] { return view.currentPage() == browser && browser->bootstrap().has_value() && !browser->loading(); }));
    browser->setDestination(LibraryDestination::links());
    ASSERT_TRUE(waitFor([&] { return !browser->loading() && browser->links().size() == 2; }));
    auto* page = browser->findChild<QWidget*>("libraryLinksPage");
    auto* group = browser->findChild<QWidget*>("shareDownloadLinksGroup");
    ASSERT_TRUE(page && group);
    auto* scroll = page->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    ASSERT_TRUE(waitFor([&] { return group->isVisible(); }));
    // The list drawn and settled on the screen.
    const QImage shot = settledGrab(window);
    ASSERT_FALSE(shot.isNull());
    keepScreenshot(window, "library-download-links-at-minimum-size");

    // Where the box and the area it sits in are, on the screen.
    const QRect area = inWindow(*scroll->viewport(), window);
    const QRect box = inWindow(*group, window);
    const int left = box.left() - area.left();
    const int right = area.right() - box.right();
    EXPECT_GT(left, 8);
    EXPECT_EQ(right, left) << "the box is " << box.width() << " wide in an area " << area.width() << " wide";
    EXPECT_TRUE(wholeWithin(*group, window)) << "the box is cut";

    // The screen's pixels: the right corners mirror the left ones, column by column, and the right
    // margin is as clear as the left one.
    auto difference = [&](QPoint a, QPoint b) {
        if (!shot.rect().contains(a) || !shot.rect().contains(b))
            return 1000; // off the screen: not drawn at all
        const QColor p = shot.pixelColor(a), q = shot.pixelColor(b);
        return std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
    };
    const int shown = std::min(box.right(), area.right()); // the box's last column on screen
    int unlike = 0;
    for (int dx = -left + 1; dx < 14; ++dx)
        for (const int y : {box.top(), box.top() + 1, box.top() + 3, box.top() + 6, box.bottom() - 6, box.bottom() - 3,
                            box.bottom() - 1, box.bottom()})
            if (difference(QPoint(box.left() + dx, y), QPoint(box.left() + box.width() - 1 - dx, y)) > 30)
                ++unlike;
    EXPECT_EQ(unlike, 0) << "columns of the right corners and margin that differ from the left ones; the box's last column on"
                            " screen is "
                         << shown << ", the area ends at " << area.right();
    for (ShareDownloadLinkRow* row : browser->findChildren<ShareDownloadLinkRow*>()) {
        EXPECT_TRUE(wholeWithin(*row->copyButton(), window)) << "Copy Link is cut";
        EXPECT_TRUE(wholeWithin(*row->revokeButton(), window)) << "the revoke button is cut";
    }
}

// The first time the Map page opens, with a viewer open beside the main window: the main window stays
// the same X window at the same place. A window made anew for the web page's surface would be placed
// again by the window manager, away from the viewer, and would flicker even where it stayed.
TEST_F(MainWindowShareScreenTest, TheMapOpensInTheMainWindowAsItIs)
{
    ASSERT_TRUE(onRealDisplay()) << "runs on the xcb platform";
    standin().trustInWebEngine();
    QSettings().setValue(kShareMapTileURLSetting, standin().webOrigin().toString() + "/tiles/{z}/{x}/{y}.png");
    standin().setState({{"clusters", QJsonArray{QJsonObject{{"id", "cl-oslo"}, {"latitude", 59.91}, {"longitude", 10.75},
                                                            {"count", 3}, {"item_id", "ph-1"}}}}});
    TempDir dir;
    const auto archive = writeArchive(dir, "IMG_0001.kestrum");
    QuillfernApp app;
    MainWindow& window = *app.showMainWindow();
    showOnScreen(window);
    app.openDocuments({QString::fromStdString(archive.string())});
    ASSERT_TRUE(waitFor([&] { return app.documentWindows().size() == 1 && app.documentWindows().front()->isActiveWindow(); }, 60000));
    QWidget& viewer = *app.documentWindows().front();
    ASSERT_FALSE(settledGrab(viewer).isNull());

    window.contentView()->setSelectedSection(QuillfernMacSection::share);
    ShareView& view = *window.contentView()->sharePage()->shareView();
    auto* browser = qobject_cast<ShareLibraryRootView*>(view.libraryPage());
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(waitFor([&] { return view.currentPage() == browser && browser->bootstrap().has_value() && !browser->loading(); }));
    ASSERT_FALSE(settledGrab(window).isNull());
    const WId before = window.winId();
    const QRect placed = window.geometry();

    browser->setDestination(LibraryDestination::map());
    auto* map = qobject_cast<ShareLibraryMapView*>(browser->contentPage(LibraryContentKind::map));
    ASSERT_NE(map, nullptr);
    int drawn = -1;
    QObject::connect(map, &ShareLibraryMapView::pageDrew, map, [&](int count) { drawn = count; });
    ASSERT_TRUE(waitFor([&] { return drawn == 1 && map->webView() && map->webView()->isVisible(); }, 60000))
        << "the map page did not draw";
    EXPECT_EQ(window.winId(), before) << "the main window was made anew";
    EXPECT_EQ(window.geometry(), placed) << "the main window moved from " << placed.x() << "," << placed.y() << " to "
                                         << window.x() << "," << window.y();
    EXPECT_TRUE(window.isVisible());

    // The map as the user sees it, in English and in Chinese, once the main window is in front.
    window.raise();
    window.activateWindow();
    ASSERT_TRUE(waitFor([&] { return window.isActiveWindow(); }));
    const QRect page = inWindow(*map->webView(), window);
    for (const QString& language : {QStringLiteral("english"), QStringLiteral("simplifiedChinese")}) {
        QuillfernLanguageSetting::instance().setLanguageRawValue(language);
        EXPECT_FALSE(settledGrab(window, [&](const QImage& shot) { return distinctColours(shot, page) > 8; }).isNull())
            << "the map page never showed";
        keepScreenshot(window, "map-" + language);
    }
    QuillfernLanguageSetting::instance().setLanguageRawValue(QStringLiteral("english"));
    EXPECT_EQ(window.winId(), before);
}

} // namespace
} // namespace quillfern::test
