// The library browser against the HTTPS stand-in: the start's loads and the stored order and filter,
// the sidebar's sections, destinations and their reload rules, overlapping reloads.
#include "share_library_fixture.h"
#include "screen_support.h"

#include "quillfern/share_ui/share_library_map.h"

#include <QTreeWidget>

namespace quillfern::test {
namespace {

using Kind = LibraryDestination::Kind;

TEST_F(ShareLibraryTest, StartLoadsTheBootstrapThenThePhotosAndShowsTheSidebar)
{
    // Each space tests one sorting rule: "PHOTOS" in capitals still counts as an album, "drive" is
    // found under "type" instead of "kind", a space with neither goes to Albums, and the "folder"
    // one appears in no section.
    standin().setState({{"spaces", QJsonArray{
        QJsonObject{{"id", "sp-gallery"}, {"name", "Holidays"}, {"role", "owner"}, {"kind", "gallery"}},
        QJsonObject{{"id", "sp-shared"}, {"name", "Family"}, {"role", "editor"}, {"kind", "PHOTOS"}},
        QJsonObject{{"id", "sp-drive"}, {"name", "Drive"}, {"role", "viewer"}, {"type", "drive"}},
        QJsonObject{{"id", "sp-folder"}, {"name", "Loose"}, {"role", "owner"}, {"kind", "folder"}},
        QJsonObject{{"id", "sp-plain"}, {"name", "Untyped"}, {"role", "owner"}}}}});
    ShareLibraryRootView& view = showBrowser();

    // Compares the whole list, so an extra, repeated or reordered request fails too.
    EXPECT_EQ(libraryRequests(), (std::vector<std::string>{"GET /api/library/bootstrap", "GET /api/library/photos?sort=capture&type=all"}));
    EXPECT_TRUE(view.destination() == LibraryDestination::photos());
    EXPECT_EQ(view.items().size(), 2u);
    // The message dereferences the optional only when the check fails, which is when it holds a
    // value.
    EXPECT_FALSE(view.error().has_value()) << view.error()->toStdString();
    auto* map = qobject_cast<ShareLibraryMapView*>(view.contentPage(LibraryContentKind::map));
    ASSERT_NE(map, nullptr);
    // The map page exists from the start, but its web view must stay null until needed.
    EXPECT_EQ(map->webView(), nullptr) << "the Photos load started the Map page's web engine";

    ShareLibrarySidebar& sidebar = *view.sidebar();
    EXPECT_EQ(sidebar.sectionTitles(), (QStringList{"Library", "Personal Albums", "Albums", "Drives", "Explore"}));
    EXPECT_EQ(sidebar.rowTitles("Library"), (QStringList{"Photos", "Recent Uploads", "Favorites"}));
    EXPECT_EQ(sidebar.rowTitles("Personal Albums"), (QStringList{"Library", "New Album"}));
    // Rows keep the order in which the service listed the spaces.
    EXPECT_EQ(sidebar.rowTitles("Albums"), (QStringList{"Holidays", "Family", "Untyped"}));
    EXPECT_EQ(sidebar.rowTitles("Drives"), (QStringList{"Drive"}));
    EXPECT_EQ(sidebar.rowTitles("Explore"), (QStringList{"People", "Map", "Download Links"}));
    EXPECT_EQ(sidebar.row("Personal Albums", "Library")->text(1), "1");
    keepScreenshot(view, "library-start");
}

} // namespace
} // namespace quillfern::test
