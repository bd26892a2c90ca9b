// The library browser on a real display (xcb, private X server with a window manager): the sidebar's
// sections from the stand-in's data and the grid with real thumbnails, in English and in Chinese.
#include "share_library_fixture.h"
#include "share_media_fixtures.h"
#include "screen_support.h"

#include "quillfern/share_ui/share_item_views.h"

#include <QButtonGroup>
#include <QHeaderView>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

namespace quillfern::test {
namespace {

const QColor kTileColours[] = {Qt::red, Qt::darkGreen, Qt::blue, Qt::darkYellow, Qt::darkCyan, Qt::magenta};

TEST_F(ShareLibraryTest, SidebarAndGridOnScreenInEnglishAndChinese)
{
    ASSERT_TRUE(onRealDisplay()) << "runs on the xcb platform";
    QJsonArray items;
    QJsonObject previews;
    for (int i = 0; i < 6; ++i) {
        const QString id = QStringLiteral("ph-%1").arg(i + 1);
        items.append(QJsonObject{{"id", id}, {"kind", "file"}, {"name", QStringLiteral("IMG_%1.JPG").arg(i + 1)},
                                 {"mime", "image/jpeg"}, {"size", 1000 + i}, {"space_id", "sp-gallery"},
                                 {"capture_time", 1'700'000'000'000 - i * 86'400'000LL},
                                 {"preview_url", "/api/items/" + id + "/preview"}});
        previews.insert(id, QJsonObject{{"body_b64", QString::fromLatin1(jpegOf(kTileColours[i]).toBase64())}});
    }
    standin().setState({{"spaces", QJsonArray{
        QJsonObject{{"id", "sp-gallery"}, {"name", "Holidays"}, {"role", "owner"}, {"kind", "gallery"}},
        QJsonObject{{"id", "sp-family"}, {"name", "Family"}, {"role", "editor"}, {"kind", "album"}},
        QJsonObject{{"id", "sp-drive"}, {"name", "Team Drive"}, {"role", "viewer"}, {"kind", "drive"}},
        QJsonObject{{"id", "sp-folder"}, {"name", "Loose Folder"}, {"role", "owner"}, {"kind", "folder"}}}},
                        {"items", items},
                        {"previews", previews},
                        {"albums", QJsonArray{QJsonObject{{"id", "al-default"}, {"name", "Library"}, {"item_count", 6}},
                                              QJsonObject{{"id", "al-trips"}, {"name", "Trips"}, {"item_count", 2}}}}});
    ShareLibraryRootView& view = showBrowser({}, QSize(1100, 720));
    showOnScreen(view);
    ShareLibrarySidebar& sidebar = *view.sidebar();
    ASSERT_TRUE(waitUntil([&] { return !vm->isOverviewRunning() && vm->spaceItemCounts().count("sp-gallery"); }, 30000));
    ShareGalleryView& grid = *view.itemGrid();
    ASSERT_EQ(grid.model()->rowCount(), 6);
    ASSERT_TRUE(waitUntil([&] {
        grid.viewport()->repaint();
        return view.thumbnailLoader()->runningLoads() == 0;
    }, 30000));
    // Where a widget's rectangle lies in a grab of the view.
    auto onScreen = [&](const QImage& shot, QWidget& widget, const QRect& rect) {
        return QRect(widget.mapTo(&view, rect.topLeft()), rect.size()).intersected(shot.rect());
    };
    QTreeWidget& list = *sidebar.list();
    // The view settled on the screen with the first row of each of `sections` drawn and the tiles'
    // pictures (all six, or the first only) in place.
    auto settledView = [&](const std::vector<QString>& sections, int tiles) {
        return settledGrab(view, [&](const QImage& shot) {
            for (const QString& section : sections) {
                const QStringList rows = sidebar.rowTitles(section);
                if (rows.isEmpty()
                    || distinctColours(shot, onScreen(shot, *list.viewport(), list.visualItemRect(sidebar.row(section, rows.front())))) <= 4)
                    return false;
            }
            for (int i = 0; i < tiles; ++i)
                if (!near(shot.pixelColor(grid.viewport()->mapTo(&view, grid.visualRect(grid.model()->index(i, 0)).center())),
                          kTileColours[i]))
                    return false;
            return true;
        });
    };

    EXPECT_EQ(sidebar.sectionTitles(), (QStringList{"Library", "Personal Albums", "Albums", "Drives", "Explore"}));
    EXPECT_EQ(sidebar.rowTitles("Personal Albums"), (QStringList{"Library", "Trips", "New Album"}));
    EXPECT_EQ(sidebar.rowTitles("Albums"), (QStringList{"Holidays", "Family"}));
    EXPECT_EQ(sidebar.rowTitles("Drives"), (QStringList{"Team Drive"}));
    EXPECT_EQ(sidebar.row("Personal Albums", "Trips")->text(1), "2");
    EXPECT_TRUE(sidebar.row("Library", "Photos")->isSelected());
    // What the screen shows: the sidebar's rows are drawn (text, not a blank column) and each tile
    // shows its own picture.
    const QImage english = settledView({QStringLiteral("Albums"), QStringLiteral("Drives")}, 6);
    keepScreenshot(view, "library-sidebar-and-grid");
    ASSERT_FALSE(english.isNull()) << "the sidebar's rows and the tiles' pictures on screen";
    for (const QString& section : {QStringLiteral("Albums"), QStringLiteral("Drives")}) {
        const QRect row = list.visualItemRect(sidebar.row(section, sidebar.rowTitles(section).front()));
        EXPECT_GT(distinctColours(english, onScreen(english, *list.viewport(), row)), 4) << section.toStdString();
    }
    for (int i = 0; i < 6; ++i) {
        const QRect tile = grid.visualRect(grid.model()->index(i, 0));
        const QPoint centre = grid.viewport()->mapTo(&view, tile.center());
        EXPECT_TRUE(near(english.pixelColor(centre), kTileColours[i])) << i;
    }

    // The same browser in Chinese: the fixed texts follow the locale; names from the service and
    // the header's title stay as they are.
    view.setLocale(QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China));
    EXPECT_EQ(sidebar.sectionTitles(), (QStringList{"图库", "个人相簿", "相簿", "云盘", "探索"}));
    EXPECT_EQ(sidebar.rowTitles("图库"), (QStringList{"照片", "最近上传", "个人收藏"}));
    EXPECT_EQ(sidebar.rowTitles("个人相簿"), (QStringList{"Library", "Trips", "新建相簿"}));
    EXPECT_EQ(sidebar.rowTitles("相簿"), (QStringList{"Holidays", "Family"}));
    EXPECT_EQ(sidebar.rowTitles("探索"), (QStringList{"人物", "地图", "下载链接"}));
    EXPECT_TRUE(sidebar.row("图库", "照片")->isSelected());
    ShareLibraryContentHeader& header = *view.contentHeader();
    EXPECT_EQ(header.titleLabel()->text(), "Photos");
    EXPECT_EQ(header.refreshButton()->text(), "刷新");
    EXPECT_EQ(header.uploadButton()->text(), "上传");
    EXPECT_EQ(header.sortButtons()->button(int(CorvelLibrarySort::capture))->text(), "拍摄");
    // The order by saving time, not the verb "Save".
    EXPECT_EQ(header.sortButtons()->button(int(CorvelLibrarySort::saved))->text(), "保存时间");
    EXPECT_EQ(header.filterPicker()->itemText(3), "视频");
    EXPECT_EQ(header.uploadEntries(), (QStringList{"允许访问照片", "从文件…"}));
    QMenu menu;
    view.populateItemMenu(menu, view.items().front());
    EXPECT_EQ(menu.actions().front()->text(), "打开已验证的原件");
    const QImage chinese = settledView({QStringLiteral("相簿"), QStringLiteral("云盘")}, 1);
    keepScreenshot(view, "library-sidebar-and-grid-zh");
    ASSERT_FALSE(chinese.isNull()) << "the sidebar in Chinese on screen";
    for (const QString& section : {QStringLiteral("相簿"), QStringLiteral("云盘")}) {
        const QRect row = list.visualItemRect(sidebar.row(section, sidebar.rowTitles(section).front()));
        EXPECT_GT(distinctColours(chinese, onScreen(chinese, *list.viewport(), row)), 4) << section.toStdString();
    }
    EXPECT_TRUE(near(chinese.pixelColor(grid.viewport()->mapTo(&view, grid.visualRect(grid.model()->index(0, 0)).center())),
                     kTileColours[0]));

    // A selected row with a count: the highlight spans the whole row, count included, and the row's
    // icon stands out on it as its text does.
    view.setLocale(QLocale(QLocale::English));
    QTreeWidgetItem* trips = sidebar.row("Personal Albums", "Trips");
    ASSERT_NE(trips, nullptr) << "the sidebar in English again";
    sidebar.activate(trips);
    ASSERT_TRUE(waitUntil([&] { return !view.loading(); }, 30000));
    ASSERT_TRUE(trips->isSelected());
    const QColor highlight = list.palette().color(QPalette::Active, QPalette::Highlight);
    const QColor highlightedText = list.palette().color(QPalette::Active, QPalette::HighlightedText);
    auto distance = [](QColor a, QColor b) {
        return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
    };
    auto alike = [&](QColor a, QColor b) { return distance(a, b) <= 8; };
    // The row's highlight on the screen, and nothing left to paint.
    const QImage selected = settledGrab(view, [&](const QImage& shot) {
        const QRect row = list.visualItemRect(trips);
        return alike(shot.pixelColor(list.viewport()->mapTo(&view, QPoint(row.right() - 2, row.center().y()))), highlight);
    });
    keepScreenshot(view, "library-sidebar-selected-album");
    ASSERT_FALSE(selected.isNull()) << "the selected row's highlight on screen";
    // Pixels of the colour, or (for text and symbols, smoothed at their edges) much closer to it than
    // to the highlight.
    auto pixelsLike = [&](const QRect& region, QColor colour) {
        const int within = std::max(8, distance(colour, highlight) / 4);
        int count = 0;
        for (int y = region.top(); y <= region.bottom(); ++y)
            for (int x = region.left(); x <= region.right(); ++x)
                count += distance(selected.pixelColor(x, y), colour) <= within;
        return count;
    };
    const QRect tripsRow = list.visualItemRect(trips);
    const int countStart = list.header()->sectionViewportPosition(1);
    const QRect countCell = onScreen(selected, *list.viewport(),
                                     QRect(countStart, tripsRow.top(), list.header()->sectionSize(1), tripsRow.height()));
    // The count cell lies on the highlight, its text in the highlighted text's colour.
    EXPECT_GT(pixelsLike(countCell, highlight), countCell.width() * countCell.height() / 2);
    EXPECT_GT(pixelsLike(countCell, highlightedText), 0);
    // One highlight from the title to the count: no edge between the two columns.
    const QPoint boundary = list.viewport()->mapTo(&view, QPoint(countStart, tripsRow.center().y()));
    for (int dx = -2; dx <= 1; ++dx)
        EXPECT_TRUE(alike(selected.pixelColor(boundary + QPoint(dx, 0)), highlight))
            << dx << " " << selected.pixelColor(boundary + QPoint(dx, 0)).name().toStdString();
    // The symbol (left of the title) is drawn in the highlighted text's colour, as legible as the title.
    const QRect symbol = onScreen(selected, *list.viewport(),
                                  QRect(tripsRow.left(), tripsRow.top(), list.iconSize().width() + 4, tripsRow.height()));
    EXPECT_GE(pixelsLike(symbol, highlightedText), 8);
}

} // namespace
} // namespace quillfern::test
