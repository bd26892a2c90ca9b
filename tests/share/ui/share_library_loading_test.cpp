// The library browser's loads against the stand-in: the stored order and filter of the bootstrap,
// saving a changed order, Favorites, overlapping reloads of two albums, failures.
#include "share_library_fixture.h"

#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>

#include <algorithm>

namespace quillfern::test {
namespace {

QJsonObject fileItem(const char* id, const char* name, const char* mime = "image/jpeg")
{
    return {{"id", id}, {"kind", "file"}, {"name", name}, {"mime", mime}, {"size", 100}, {"space_id", "sp-gallery"}};
}

class ShareLibraryLoadingTest : public ShareLibraryTest {
protected:
    // The bodies of the preference saves since the last clearLog(), as JSON objects.
    std::vector<QJsonObject> preferenceSaves()
    {
        std::vector<QJsonObject> out;
        const QJsonArray all = standin().log();
        // logMark is an index into the server's whole log, so saves from before the mark stay out.
        // The body is logged as text and has to be parsed before it can be compared as an object.
        for (qsizetype i = qsizetype(logMark); i < all.size(); ++i) {
            const QJsonObject entry = all[i].toObject();
            if (entry.value("method") == "PUT" && entry.value("path") == "/api/library/preferences")
                out.push_back(QJsonDocument::fromJson(entry.value("body").toString().toUtf8()).object());
        }
        return out;
    }
    // Picks the library request lines that start with the prefix; rfind with position 0 can match
    // only at the start. Each call reads the log again, so it can be polled inside waitUntil().
    std::vector<std::string> listings(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& line : libraryRequests())
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }
    // Two personal albums holding different items.
    void twoAlbums()
    {
        // Alpha holds one item and Beta two, with no id in common, so the ids on show tell whose
        // answer was applied: a1 for Alpha, b1 and b2 for Beta.
        standin().setState({{"items", QJsonArray{fileItem("a1", "alpha.jpg"), fileItem("b1", "beta.jpg"),
                                                 fileItem("b2", "beta2.jpg")}},
                            {"albums", QJsonArray{QJsonObject{{"id", "al-a"}, {"name", "Alpha"}, {"item_count", 1}},
                                                  QJsonObject{{"id", "al-b"}, {"name", "Beta"}, {"item_count", 2}}}},
                            {"album_items", QJsonObject{{"al-a", QJsonArray{"a1"}}, {"al-b", QJsonArray{"b1", "b2"}}}}});
    }
};

std::vector<std::string> ids(const ShareItemList& items)
{
    std::vector<std::string> out;
    for (const CorvelShareItem& item : items)
        out.push_back(item.id);
    return out;
}

// A personal album and an item named with markup, and a proxy's HTML page as a load's error: the
// header, the grid's tooltip and the error line show their own characters.
TEST_F(ShareLibraryLoadingTest, NamesAndErrorPagesShowAsTheirOwnCharacters)
{
    const QString album = QStringLiteral("<h1 style=\"color:red\">SESSION EXPIRED</h1><img src=\"file:///etc/hostname\">");
    const QString item = QStringLiteral("<img src=x onerror=alert(1)>.jpg");
    // The temporary from toUtf8() lives until the end of this statement, long enough for fileItem
    // to turn the pointer's text into JSON.
    standin().setState({{"items", QJsonArray{fileItem("h1", item.toUtf8().constData())}},
                        {"albums", QJsonArray{QJsonObject{{"id", "al-h"}, {"name", album}, {"item_count", 1}}}},
                        {"album_items", QJsonObject{{"al-h", QJsonArray{"h1"}}}}});
    ShareLibraryRootView& view = showBrowser();
    view.setDestination(LibraryDestination::personalAlbum("al-h"));
    settleBrowser();
    EXPECT_EQ(shownText(*view.contentHeader()->titleLabel()).toStdString(), album.toStdString());
    const QModelIndex tile = view.itemModel()->indexOf("h1");
    ASSERT_TRUE(tile.isValid());
    EXPECT_EQ(shownText(view.itemModel()->data(tile, Qt::ToolTipRole).toString()).toStdString(), item.toStdString());

    const QString page = QStringLiteral("<html><body><h1>502 Bad Gateway</h1><img src=\"file:///etc/hostname\"></body></html>");
    // The client tries a listing twice, so the fault has to outlast the first try; otherwise the
    // second would succeed and leave no error to look at.
    standin().addFault({{"method", "GET"}, {"path", "/api/library/personal-albums/al-h/items"}, {"status", 502},
                        {"times", -1}, {"body", page}, {"headers", QJsonObject{{"Content-Type", "text/html"}}}});
    // The album's first load succeeded before the fault existed. Leaving for Photos and coming
    // back makes it load again, this time into the fault.
    view.setDestination(LibraryDestination::photos());
    settleBrowser();
    view.setDestination(LibraryDestination::personalAlbum("al-h"));
    settleBrowser();
    ASSERT_TRUE(view.error().has_value());
    EXPECT_TRUE(view.error()->contains(page)) << view.error()->toStdString();
    EXPECT_EQ(shownText(*view.errorLabel()).toStdString(), view.error()->toStdString());
}

TEST_F(ShareLibraryLoadingTest, StoredOrderAndFilterApplyOnlyFromTheDefaultsOneSavePerValue)
{
    using S = CorvelLibrarySort;
    using F = CorvelLibraryMediaFilter;
    // One pair of stored values, with the sort and filter the browser should end up with and the
    // saves it should send. The number of saves also fixes the number of photo listings expected.
    struct Case {
        const char* sort;
        const char* filter;
        S wantSort;
        F wantFilter;
        std::vector<QJsonObject> saves;
    };
    // A stored value equal to the default (capture, all) causes no save. Saved with video differs
    // in both, giving two saves and three listings; capture with still gives one save and two
    // listings. Matching is exact: SAVED, Video, newest and raw are not recognised, so the
    // defaults stay and nothing is written back.
    const Case cases[] = {
        {"capture", "all", S::capture, F::all, {}},
        {"saved", "video", S::saved, F::video, {{{"photos_sort", "saved"}}, {{"photos_filter", "video"}}}},
        {"capture", "still", S::capture, F::still, {{{"photos_filter", "still"}}}},
        {"saved", "all", S::saved, F::all, {{{"photos_sort", "saved"}}}},
        {"SAVED", "Video", S::capture, F::all, {}},
        {"newest", "raw", S::capture, F::all, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sort) + "/" + c.filter);
        standin().setState({{"preferences", QJsonObject{{"photos_sort", c.sort}, {"photos_filter", c.filter},
                                                        {"people_enabled", true}}}});
        ShareLibraryRootView& view = showBrowser();
        // The start's listing, then one listing after each save.
        const std::size_t wanted = 1 + c.saves.size();
        // EXPECT rather than ASSERT lets the loop go on to the remaining cases when this one
        // fails.
        EXPECT_TRUE(waitUntil([&] { return listings("GET /api/library/photos").size() == wanted && !view.loading(); }));
        settleBrowser();
        EXPECT_EQ(view.sort(), c.wantSort);
        EXPECT_EQ(view.filter(), c.wantFilter);
        // The two saves go out together, so the stand-in may log them in either order.
        auto texts = [](const std::vector<QJsonObject>& objects) {
            std::vector<QByteArray> out;
            for (const QJsonObject& object : objects)
                out.push_back(QJsonDocument(object).toJson(QJsonDocument::Compact));
            // QJsonObject has no ordering, so the saves are compared as sorted compact JSON text.
            // Duplicates survive the sort, so a save sent twice still fails the comparison.
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(texts(preferenceSaves()), texts(c.saves));
        const std::vector<std::string> photos = listings("GET /api/library/photos");
        // The count is taken again after settling, which catches an extra listing that arrives
        // once the wait above has ended.
        EXPECT_EQ(photos.size(), wanted);
        EXPECT_EQ(libraryRequests().front(), "GET /api/library/bootstrap");
        // The last listing must carry both final values: for saved and video it ends in
        // sort=saved&type=video. Earlier listings are not compared, because they may still carry a
        // default.
        EXPECT_EQ(photos.back(), std::string("GET /api/library/photos?sort=") + rawValue(c.wantSort) + "&type="
                                      + rawValue(c.wantFilter));
        // Destroys this case's browser before the next case changes the server's preferences. The
        // reference view must not be used after this; the next round binds a new one.
        browser.reset();
    }
}

TEST_F(ShareLibraryLoadingTest, AnOrderChosenBeforeTheBootstrapArrivesKeepsBothChoices)
{
    vm = connectedModel();
    standin().setState({{"preferences", QJsonObject{{"photos_sort", "capture"}, {"photos_filter", "video"},
                                                    {"people_enabled", true}}}});
    standin().addFault({{"method", "GET"}, {"path", "/api/library/bootstrap"}, {"hold", "bootstrap"}});
    // Cleared before the browser exists, so the counts below cover its requests and leave out
    // those made while connecting.
    clearLog();
    browser = std::make_unique<ShareLibraryRootView>(vm, probe, nullptr);
    browser->show();
    // Once the request is held, the browser has asked for the bootstrap but has no answer yet,
    // which is the moment the order must change.
    ASSERT_TRUE(waitUntil([] { return standin().held().size() == 1; }));
    browser->setSort(CorvelLibrarySort::saved);
    // The listing for the chosen order goes out while the bootstrap is still held, so it does not
    // depend on the stored preferences.
    ASSERT_TRUE(waitUntil([&] { return listings("GET /api/library/photos").size() == 1; }));
    standin().release();
    ASSERT_TRUE(waitUntil([&] { return browser->bootstrap().has_value(); }));
    // The second listing follows the bootstrap. Waiting for it gives the stored values their
    // chance to be applied before the checks below.
    ASSERT_TRUE(waitUntil([&] { return listings("GET /api/library/photos").size() == 2 && !browser->loading(); }));
    settleBrowser();
    EXPECT_EQ(browser->sort(), CorvelLibrarySort::saved);
    EXPECT_EQ(browser->filter(), CorvelLibraryMediaFilter::all) << "the stored filter is ignored too";
    // The single save is the one from setSort(). An entry for photos_filter here would mean the
    // stored video filter had been applied after all.
    EXPECT_EQ(preferenceSaves(), (std::vector<QJsonObject>{{{"photos_sort", "saved"}}}));
    for (const std::string& line : listings("GET /api/library/photos"))
        EXPECT_EQ(line, "GET /api/library/photos?sort=saved&type=all");
}

TEST_F(ShareLibraryLoadingTest, AnOrderChangeSavesAndListsOnceOnPhotosAndNeitherOnFavorites)
{
    ShareLibraryRootView& view = showBrowser();
    clearLog();
    view.setSort(CorvelLibrarySort::saved);
    ASSERT_TRUE(waitUntil([&] { return listings("GET /api/library/photos").size() == 1; }));
    settleBrowser();
    EXPECT_EQ(preferenceSaves(), (std::vector<QJsonObject>{{{"photos_sort", "saved"}}}));
    // Comparing the full list fixes order as well as number: the save is logged before the
    // listing, and neither is repeated.
    EXPECT_EQ(libraryRequests(), (std::vector<std::string>{"PUT /api/library/preferences",
                                                           "GET /api/library/photos?sort=saved&type=all"}));

    // The filter picker of the header writes the filter the same way.
    clearLog();
    // Index 3 is the video entry, as the filter check below confirms; reordering the picker's
    // entries would break this step.
    view.contentHeader()->filterPicker()->setCurrentIndex(3);
    ASSERT_TRUE(waitUntil([&] { return listings("GET /api/library/photos").size() == 1; }));
    settleBrowser();
    EXPECT_EQ(view.filter(), CorvelLibraryMediaFilter::video);
    EXPECT_EQ(preferenceSaves(), (std::vector<QJsonObject>{{{"photos_filter", "video"}}}));

    view.setDestination(LibraryDestination::favorites());
    settleBrowser();
    // Cleared only after Favorites has settled, or its own load would count against the empty list
    // expected below.
    clearLog();
    view.setSort(CorvelLibrarySort::capture);
    // A request that must not be sent cannot be waited for, so this gives a stray save or listing
    // time to reach the log.
    spin(300);
    settleBrowser();
    // The list taken with true is the one that shows favourites requests, so an empty result rules
    // those out along with a save or a listing.
    EXPECT_TRUE(libraryRequests(true).empty());
    // The next load of Favorites uses the new order (and never the filter).
    view.refresh();
    ASSERT_TRUE(waitUntil([&] { return listings("GET /api/library/photos").size() == 1; }));
    settleBrowser();
    // The filter is still video from the picker, yet the request says type=all.
    EXPECT_EQ(listings("GET /api/library/photos"), (std::vector<std::string>{"GET /api/library/photos?sort=capture&type=all"}));
}

TEST_F(ShareLibraryLoadingTest, FavoritesRefreshesTheSetFirstThenKeepsTheLibraryPhotosInIt)
{
    // The favourites are b and x, but x is not in the library, so only b can remain. The stored
    // video filter would drop b, a JPEG, if Favorites applied it.
    standin().setState({{"items", QJsonArray{fileItem("a", "a.jpg"), fileItem("b", "b.jpg"), fileItem("c", "c.mov", "video/quicktime")}},
                        {"favorites", QJsonArray{"b", "x"}},
                        {"preferences", QJsonObject{{"photos_sort", "capture"}, {"photos_filter", "video"},
                                                    {"people_enabled", true}}}});
    ShareLibraryRootView& view = showBrowser();
    // Only the stored filter differs from the defaults, so two listings are due: the start's and
    // the one after the filter's save. Going on before the second would let it land in the log
    // checked next.
    ASSERT_TRUE(waitUntil([&] { return view.filter() == CorvelLibraryMediaFilter::video && listings("GET /api/library/photos").size() == 2; }));
    settleBrowser();
    clearLog();
    view.setDestination(LibraryDestination::favorites());
    settleBrowser();
    EXPECT_EQ(libraryRequests(true), (std::vector<std::string>{"GET /api/library/favorites",
                                                                "GET /api/library/photos?sort=capture&type=all"}));
    EXPECT_EQ(ids(view.items()), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(view.error().has_value());

    // A failing favourites refresh ends the load there: the error shows, no listing is asked for and
    // the list stays. (The client tries a listing twice, so the fault answers both tries.)
    standin().addFault({{"method", "GET"}, {"path", "/api/library/favorites"}, {"status", 500}, {"times", 2},
                        {"body", QJsonObject{{"detail", QJsonObject{{"code", "boom"}, {"message", "Favourites are down."}}}}}});
    clearLog();
    view.refresh();
    ASSERT_TRUE(waitUntil([&] { return view.error().has_value(); }));
    settleBrowser();
    // The text joins the HTTP status with the message from the body's detail; the code, boom, does
    // not appear.
    EXPECT_EQ(view.error()->toStdString(), "Corvel Share returned HTTP 500: Favourites are down.");
    EXPECT_EQ(libraryRequests(true), (std::vector<std::string>{"GET /api/library/favorites", "GET /api/library/favorites"}));
    EXPECT_EQ(ids(view.items()), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(view.loading());

    // On Photos the same failure after the listing is ignored.
    standin().addFault({{"method", "GET"}, {"path", "/api/library/favorites"}, {"status", 500}, {"times", 2}});
    clearLog();
    view.setDestination(LibraryDestination::photos());
    settleBrowser();
    // Photos asks for its listing first and the favourites afterwards, the reverse of Favorites,
    // so by the time both tries fail the listing has already been requested.
    EXPECT_EQ(libraryRequests(true), (std::vector<std::string>{"GET /api/library/photos?sort=capture&type=video",
                                                                "GET /api/library/favorites", "GET /api/library/favorites"}));
    // The error left by the Favorites load is gone too, so the failed refresh neither adds an
    // error nor keeps the old one.
    EXPECT_FALSE(view.error().has_value());
    // Of a, b and c only c is a video, so the list has moved on from b to the filtered listing.
    EXPECT_EQ(ids(view.items()), (std::vector<std::string>{"c"}));
}

TEST_F(ShareLibraryLoadingTest, AHeldBackAlbumNeverShowsUnderTheNextOne)
{
    twoAlbums();
    ShareLibraryRootView& view = showBrowser();
    standin().addFault({{"method", "GET"}, {"path", "/api/library/personal-albums/al-a/items"}, {"hold", "album-a"}});
    view.setDestination(LibraryDestination::personalAlbum("al-a"));
    // Album A's request must have reached the server before the switch, or the two loads might not
    // overlap.
    ASSERT_TRUE(waitUntil([] { return standin().held().size() == 1; }));
    EXPECT_TRUE(view.loading());
    view.setDestination(LibraryDestination::personalAlbum("al-b"));
    ASSERT_TRUE(waitUntil([&] { return ids(view.items()) == std::vector<std::string>{"b1", "b2"}; }));
    EXPECT_TRUE(waitUntil([&] { return !view.loading(); })) << "album A's held load does not keep B loading";
    EXPECT_EQ(view.destinationTitle(), "Beta");

    standin().release();
    // Gives the released answer time to arrive; a view that applied it late would then show a1 in
    // the checks below.
    spin(400);
    settleBrowser();
    EXPECT_EQ(ids(view.items()), (std::vector<std::string>{"b1", "b2"}));
    // The model is checked as well as items(), so a stale row in either one is noticed.
    EXPECT_EQ(view.itemModel()->rowCount(), 2);
    EXPECT_EQ(view.destinationTitle(), "Beta");
    EXPECT_FALSE(view.loading());

    // A held load that fails after the user left writes no error either (its second try fails too).
    const QString albumA = QStringLiteral("/api/library/personal-albums/al-a/items");
    // The first fault answers the held try and the second answers the retry, so the load ends in
    // failure rather than in a late success.
    standin().addFault({{"method", "GET"}, {"path", albumA}, {"hold", "album-a"}, {"status", 500}});
    standin().addFault({{"method", "GET"}, {"path", albumA}, {"status", 500}});
    // Album A was already requested in the first half of the test, so the wait below looks for two
    // more requests than this count.
    const qsizetype triesBefore = standin().requests("GET", albumA).size();
    view.setDestination(LibraryDestination::personalAlbum("al-a"));
    ASSERT_TRUE(waitUntil([] { return standin().held().size() == 1; }));
    view.setDestination(LibraryDestination::personalAlbum("al-b"));
    settleBrowser();
    standin().release();
    // The retry has to be logged before the checks; looking after the first failure alone would
    // pass before the load had finally failed.
    ASSERT_TRUE(waitUntil([&] { return standin().requests("GET", albumA).size() == triesBefore + 2; }));
    spin(400);
    EXPECT_FALSE(view.error().has_value());
    EXPECT_EQ(ids(view.items()), (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(ShareLibraryLoadingTest, FailuresKeepTheOtherFieldsAndANewLoadClearsTheError)
{
    ShareLibraryRootView& view = showBrowser();
    view.setDestination(LibraryDestination::people());
    settleBrowser();
    ASSERT_TRUE(view.people().has_value());
    ASSERT_EQ(view.people()->people.size(), 1u);
    // The items are a separate field from the People answer, so their ids are kept to show that a
    // failed People load leaves them alone.
    const std::vector<std::string> itemsBefore = ids(view.items());

    // Both tries of the listing fail.
    standin().addFault({{"method", "GET"}, {"path", "/api/library/people"}, {"status", 503}, {"times", 2},
                        {"body", QJsonObject{{"detail", QJsonObject{{"code", "busy"}, {"message", "People are resting."}}}}}});
    view.refresh();
    ASSERT_TRUE(waitUntil([&] { return view.error().has_value(); }));
    settleBrowser();
    EXPECT_EQ(view.error()->toStdString(), "Corvel Share returned HTTP 503: People are resting.");
    EXPECT_EQ(view.people()->people.size(), 1u) << "the previous answer stays";
    EXPECT_EQ(ids(view.items()), itemsBefore);
    EXPECT_FALSE(view.loading());
    // isVisibleTo asks whether the label would show when the view does, so the result does not
    // depend on the window itself being on screen.
    EXPECT_TRUE(view.errorLabel()->isVisibleTo(&view));

    // Both uses of the fault are spent, so this load gets a normal answer and has to remove the
    // error and hide its label.
    view.refresh();
    settleBrowser();
    EXPECT_FALSE(view.error().has_value());
    EXPECT_FALSE(view.errorLabel()->isVisibleTo(&view));

    // Not connected: a reload changes nothing and sends nothing.
    vm->signOut();
    // Waits for sign-out to finish before the log is cleared, which keeps its own requests out of
    // the check for an empty log.
    ASSERT_TRUE(waitUntil([&] { return !vm->isConnected() && !vm->isBusy(); }));
    clearLog();
    view.setDestination(LibraryDestination::links());
    spin(200);
    EXPECT_FALSE(view.loading());
    EXPECT_TRUE(libraryRequests(true).empty());
    EXPECT_TRUE(view.links().empty());
}

} // namespace
} // namespace quillfern::test
