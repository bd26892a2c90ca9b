// The map page with real WebEngine on a real display, against the HTTPS stand-in and its local tile
// server: clusters with thumbnails and count badges, a click that downloads and opens the original,
// panning round the world, and a page that hostile service data and hostile calls cannot steer.
#include "share_map_page_test_access.h"
#include "share_model_fixture.h"
#include "share_ui_test_support.h"

#include "quillfern/share_ui/share_item_actions.h"
#include "quillfern/share_ui/share_library_map.h"
#include "screen_support.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <functional>
#include <set>

using namespace quillfern;
using namespace quillfern::test;

namespace {

QString jpegBase64(QColor colour)
{
    QImage image(160, 160, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    return QString::fromLatin1(bytes.toBase64());
}

QJsonObject item(const QString& id, const QString& name, qint64 size)
{
    return {{"id", id}, {"kind", "file"}, {"name", name}, {"mime", "image/jpeg"}, {"size", size},
            {"space_id", "sp-gallery"}, {"preview_url", "/api/items/" + id + "/preview"}};
}

QJsonObject cluster(const QString& id, double latitude, double longitude, int count, const QString& itemID)
{
    return {{"id", id}, {"latitude", latitude}, {"longitude", longitude}, {"count", count}, {"item_id", itemID}};
}

class ShareMapPageTest : public ShareModelTest {
protected:
    static void SetUpTestSuite() { CorvelStandin::shared().trustInWebEngine(); }

    void SetUp() override
    {
        ShareModelTest::SetUp();
        QSettings().setValue(kShareMapTileURLSetting, standin().webOrigin().toString() + "/tiles/{z}/{x}/{y}.png");
        QSettings().setValue(kShareMapAttributionSetting, "Stand-in tiles");
    }
    void TearDown() override
    {
        view.reset();
        model.reset();
        QSettings().remove(kShareMapAttributionSetting);
    }

    // Four clusters in Europe: three photos (one alone, two with counts), each with a preview of its
    // own colour, the first with its original; and a document without a preview (its symbol shows).
    void seedEurope(const QString& hostileName = {})
    {
        original = QByteArray::fromBase64(jpegBase64(QColor(250, 250, 250)).toLatin1());
        QJsonArray items{item("it-oslo", hostileName.isEmpty() ? "oslo.jpg" : hostileName, original.size()),
                         item("it-paris", "paris.jpg", 1000), item("it-rome", "rome.jpg", 1000),
                         QJsonObject{{"id", "it-notes"}, {"kind", "file"}, {"name", "notes.pdf"}, {"mime", "application/pdf"},
                                     {"size", 1000}, {"space_id", "sp-gallery"}}};
        QJsonArray clusters{cluster("cl-oslo", 59.91, 10.75, 1, "it-oslo"), cluster("cl-paris", 48.85, 2.35, 5, "it-paris"),
                            cluster("cl-rome", 41.9, 12.5, 12, "it-rome"), cluster("cl-madrid", 40.4, -3.7, 1, "it-notes")};
        QJsonObject previews{{"it-oslo", QJsonObject{{"body_b64", jpegBase64(QColor(220, 40, 40))}}},
                             {"it-paris", QJsonObject{{"body_b64", jpegBase64(QColor(40, 80, 220))}}},
                             {"it-rome", QJsonObject{{"body_b64", jpegBase64(QColor(30, 170, 60))}}}};
        QJsonObject originals{{"it-oslo", QJsonObject{{"data_b64", QString::fromLatin1(original.toBase64())}}}};
        standin().setState({{"items", items}, {"clusters", clusters}, {"previews", previews}, {"originals", originals}});
    }

    // A shown map over a connected view model, loaded and drawn.
    void openMap(int drawn)
    {
        vm = connectedModel();
        model = std::make_unique<ShareLibraryMapModel>(vm);
        view = std::make_unique<ShareLibraryMapView>(model.get(), clientThumbnailSource(vm->client(), stateDir.path() / "thumbs"));
        view->resize(900, 640);
        QObject::connect(view.get(), &ShareLibraryMapView::pageDrew, [this](int count) { lastDrawn = count; });
        showOnScreen(*view);
        view->setLoading(true);
        ShareMapPageTestAccess::exposeLeafletMap(*view);
        run(model->loadMapClusters());
        view->setLoading(false);
        ASSERT_TRUE(waitUntil([&] { return lastDrawn == drawn; }, 60000)) << "drawn: " << lastDrawn;
    }

    QVariant js(const QString& script)
    {
        auto* page = qobject_cast<QWebEngineView*>(view->webView())->page();
        QVariant result;
        bool done = false;
        page->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        waitUntil([&] { return done; });
        return result;
    }

    // Waits until every thumbnail and at least a screenful of tiles have loaded.
    bool waitForImages(int thumbnails)
    {
        return waitUntil([&] {
            return js(QString("Array.from(document.querySelectorAll('.cluster .thumb'))"
                              ".filter(i => i.complete && i.naturalWidth > 0).length == %1"
                              " && document.querySelectorAll('.leaflet-tile-loaded').length >= 4"
                              " && document.querySelectorAll('.leaflet-tile:not(.leaflet-tile-loaded)').length == 0")
                          .arg(thumbnails))
                .toBool();
        }, 60000);
    }

    // The centre of a cluster's marker in the view's coordinates.
    QPoint markerCentre(int index)
    {
        const QVariantList box = js(QString("(() => { const r = document.querySelectorAll('.cluster')[%1].getBoundingClientRect();"
                                            " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
                                        .arg(index))
                                     .toList();
        return box.size() == 2 ? QPoint(int(box[0].toDouble()), int(box[1].toDouble())) : QPoint();
    }

    // Waits up to `ms` for `done`, without failing the test (a step of the user's that may need a
    // second try).
    static bool settleFor(const std::function<bool()>& done, int ms)
    {
        for (QDeadlineTimer deadline(ms); !done() && !deadline.hasExpired();)
            spin(20);
        return done();
    }

    // The map takes the keyboard, as after a click into it.
    QWidget* focusMapKeys()
    {
        QWidget* keys = view->webView()->focusProxy() ? view->webView()->focusProxy() : view->webView();
        keys->setFocus();
        js("document.getElementById('map').focus(); 0");
        return keys;
    }

    // What the page's map shows, as the map itself has it.
    struct PageView {
        double north = 0, south = 0, east = 0, west = 0, latitude = 0, longitude = 0;
        int zoom = -1, minZoom = -1;
    };
    PageView pageView()
    {
        const QVariantList v = js("(() => { const m = document.getElementById('map').leafletMap, b = m.getBounds(),"
                                  " c = m.getCenter(); return [b.getNorth(), b.getSouth(), b.getEast(), b.getWest(),"
                                  " c.lat, c.lng, m.getZoom(), m.getMinZoom()]; })()")
                                   .toList();
        if (v.size() != 8)
            return {};
        return {v[0].toDouble(), v[1].toDouble(), v[2].toDouble(), v[3].toDouble(),
                v[4].toDouble(), v[5].toDouble(), v[6].toInt(),    v[7].toInt()};
    }

    std::vector<std::string> mapQueries()
    {
        std::vector<std::string> out;
        for (const QJsonValue& entry : standin().requests("GET", "/api/library/map"))
            out.push_back(entry.toObject().value("query").toString().toStdString());
        return out;
    }

    std::shared_ptr<ShareViewModel> vm;
    std::unique_ptr<ShareLibraryMapModel> model;
    std::unique_ptr<ShareLibraryMapView> view;
    QByteArray original;
    int lastDrawn = -1;
};

TEST_F(ShareMapPageTest, AnEmptyAnswerShowsNoLocationDataUnlessALoadRuns)
{
    standin().setState({{"clusters", QJsonArray()}});
    vm = connectedModel();
    model = std::make_unique<ShareLibraryMapModel>(vm);
    view = std::make_unique<ShareLibraryMapView>(model.get(), clientThumbnailSource(vm->client()));
    view->resize(700, 480);
    showOnScreen(*view);
    EXPECT_FALSE(view->isShowingMap());
    QStringList texts;
    for (QLabel* label : view->findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty())
            texts << label->text();
    EXPECT_EQ(texts, QStringList({"No Location Data", "Photos with GPS metadata will appear here."}));
    keepScreenshot(*view, "map-empty");

    view->setLoading(true);
    EXPECT_TRUE(view->isShowingMap()) << "the empty map shows while a load runs";
    run(model->loadMapClusters());
    EXPECT_TRUE(model->didFitInitialMap());
    EXPECT_TRUE(view->isShowingMap());
    view->setLoading(false);
    EXPECT_FALSE(view->isShowingMap());
}

// A located library and a region without any cluster: the map stays with its controls, and the
// user zooms back out to the photos. Only a whole world without located photos empties the page.
TEST_F(ShareMapPageTest, AnEmptyRegionKeepsTheMapAndItsControls)
{
    seedEurope();
    standin().setState({{"map_clusters_in_box", true}});
    openMap(4);
    waitUntil([&] { return mapQueries().size() >= 2; });
    ASSERT_TRUE(waitForImages(4));
    spin(500);
    const ShareMapRegion fitted = model->mapRegion();

    // The fitted region's centre lies between the cities: zoomed in there, nothing is located.
    QWidget* keys = focusMapKeys();
    for (int i = 0; i < 10 && model->mapRegion().longitudeDelta > fitted.longitudeDelta / 31; ++i) {
        const double span = model->mapRegion().longitudeDelta;
        QTest::keyClick(keys, Qt::Key_Plus);
        settleFor([&] { return model->mapRegion().longitudeDelta < span; }, 5000);
    }
    ASSERT_LT(model->mapRegion().longitudeDelta, fitted.longitudeDelta / 31) << "five steps in";
    ASSERT_TRUE(waitUntil([&] { return lastDrawn == 0 && model->clusters().empty(); }, 30000));
    const std::string emptyQuery = mapQueries().back();
    EXPECT_NE(emptyQuery, mapQueries().front()) << "the visible region was asked for";
    spin(300);
    ASSERT_TRUE(waitForImages(0));
    spin(300);
    const QImage shot = grabFromScreen(*view);
    keepScreenshot(*view, "map-empty-region");

    EXPECT_TRUE(view->isShowingMap());
    for (QLabel* label : view->findChildren<QLabel*>())
        EXPECT_FALSE(label->isVisible() && label->text() == "No Location Data");
    // The screen shows the tiles and the zoom buttons.
    const QRect webArea = QRect(view->webView()->mapTo(view.get(), QPoint(0, 0)), view->webView()->size());
    EXPECT_GT(distinctColours(shot, webArea), 8);
    const QVariantList zoomOut = js("(() => { const r = document.querySelector('.leaflet-control-zoom-out')"
                                    ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()")
                                     .toList();
    ASSERT_EQ(zoomOut.size(), 4);
    const QRect button(webArea.topLeft() + QPoint(int(zoomOut[0].toDouble()), int(zoomOut[1].toDouble())),
                       QSize(int(zoomOut[2].toDouble()), int(zoomOut[3].toDouble())));
    ASSERT_GT(button.width(), 10);
    EXPECT_GT(distinctColours(shot, button), 2) << "the zoom-out button is drawn";

    // The user zooms back out with that button, one step at a time, and sees the photos again.
    QWidget* target = keys;
    for (int i = 0; i < 8 && lastDrawn != 4; ++i) {
        const double span = model->mapRegion().longitudeDelta;
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(view.get(), button.center()));
        ASSERT_TRUE(waitUntil([&] { return model->mapRegion().longitudeDelta > span; })) << "the button zooms out";
        settleFor([&] { return lastDrawn == 4; }, 2000);
    }
    ASSERT_TRUE(waitUntil([&] { return lastDrawn == 4; }, 30000)) << "drawn: " << lastDrawn;
    EXPECT_TRUE(view->isShowingMap());

    // The library loses its last located photo: the whole world's answer empties the page.
    standin().setState({{"clusters", QJsonArray()}});
    run(model->loadMapClusters());
    EXPECT_FALSE(model->worldHasClusters());
    EXPECT_FALSE(view->isShowingMap());
}

// The page's keys are those of the clusters on it: after many region changes over a world of
// clusters, the view holds one key per cluster shown; a cluster that stays keeps its key and a new
// one never gets a number handed out before.
TEST_F(ShareMapPageTest, KeysAreOnlyThoseOfTheClustersOnThePage)
{
    QJsonArray items;
    QJsonArray clusters;
    QJsonObject previews;
    constexpr int places = 12;
    for (int i = 0; i < places; ++i) {
        const QString id = QString("it-%1").arg(i);
        items.append(item(id, id + ".jpg", 1000 + i));
        previews.insert(id, QJsonObject{{"body_b64", jpegBase64(QColor::fromHsv(i * 30, 200, 200))}});
        // Along the equator, 20° apart: a box 4° wide holds one place, one 24° wide two.
        clusters.append(cluster(QString("cl-%1").arg(i), 0, -110 + i * 20, 1, id));
    }
    standin().setState({{"items", items}, {"clusters", clusters}, {"previews", previews}, {"map_clusters_in_box", true}});
    openMap(places);
    waitUntil([&] { return mapQueries().size() >= 2; });
    spin(500);

    std::set<int> handedOut;
    auto shownIDs = [&] {
        std::set<std::string> ids;
        for (const CorvelLibraryMapCluster& c : model->clusters())
            ids.insert(c.id);
        return ids;
    };
    auto loadRegion = [&](double longitude, double span, const std::set<std::string>& expected) {
        model->setMapRegion({0, longitude, 4, span});
        return waitUntil([&] { return shownIDs() == expected && lastDrawn == int(expected.size()); }, 30000);
    };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < places; ++i) {
            ASSERT_TRUE(loadRegion(-110 + i * 20 + round * 0.1, 4, {QString("cl-%1").arg(i).toStdString()})) << i;
            EXPECT_EQ(view->clusterKeyCount(), 1u);
            EXPECT_EQ(view->thumbnailKeyCount(), 1u);
            const int key = view->clusterKeyOf(QString("cl-%1").arg(i).toStdString());
            EXPECT_TRUE(handedOut.insert(key).second) << "key " << key << " was handed out before";
            if (i > 0) {
                EXPECT_EQ(view->clusterKeyOf(QString("cl-%1").arg(i - 1).toStdString()), 0);
            }
        }
    }
    // Two places, then the second with the next: the one that stays keeps its key.
    ASSERT_TRUE(loadRegion(-100, 24, {"cl-0", "cl-1"}));
    const int kept = view->clusterKeyOf("cl-1");
    ASSERT_TRUE(loadRegion(-80, 24, {"cl-1", "cl-2"}));
    EXPECT_EQ(view->clusterKeyOf("cl-1"), kept);
    EXPECT_EQ(view->clusterKeyOf("cl-0"), 0);
    EXPECT_GT(view->clusterKeyOf("cl-2"), 0);
    EXPECT_NE(view->clusterKeyOf("cl-2"), kept);
    EXPECT_EQ(view->clusterKeyCount(), 2u);
    EXPECT_EQ(view->thumbnailKeyCount(), 2u);
    // The page shows those two markers, each with its thumbnail.
    EXPECT_TRUE(waitForImages(2));
    EXPECT_EQ(js("document.querySelectorAll('.cluster').length").toInt(), 2);
}

TEST_F(ShareMapPageTest, ShowsClustersWithThumbnailsAndCountBadges)
{
    seedEurope();
    openMap(4);
    ASSERT_TRUE(waitForImages(4));
    spin(300);
    const QImage shot = grabFromScreen(*view);
    keepScreenshot(*view, "map-clusters");

    // Badges from a count of 2 on, with the count as their text.
    EXPECT_EQ(js("Array.from(document.querySelectorAll('.badge')).map(b => b.textContent).sort().join(',')").toString(),
              "12,5");
    // Each marker shows its own item's thumbnail on the screen: the three preview colours, one each.
    const QColor expected[] = {QColor(220, 40, 40), QColor(40, 80, 220), QColor(30, 170, 60)};
    std::set<int> shown;
    for (int i = 0; i < 4; ++i) {
        const QPoint centre = markerCentre(i);
        const QColor seen = meanColour(shot, QRect(centre - QPoint(8, 8), QSize(16, 16)));
        for (int k = 0; k < 3; ++k)
            if (std::hypot(seen.red() - expected[k].red(), seen.green() - expected[k].green(), seen.blue() - expected[k].blue()) < 40)
                shown.insert(k);
    }
    EXPECT_EQ(shown.size(), 3u);
    // The document's marker shows its kind's symbol on the pale tile of our own.
    const int notes = js("Array.from(document.querySelectorAll('.cluster .thumb')).findIndex(i => i.src == 'quillfern-thumbnail:"
                         + QString::number(view->clusterKeyOf("cl-madrid")) + "')").toInt();
    ASSERT_GE(notes, 0);
    const QRect symbolTile(markerCentre(notes) - QPoint(28, 28), QSize(56, 56));
    EXPECT_GT(distinctColours(shot, symbolTile), 4);
    EXPECT_NEAR(meanColour(shot, QRect(symbolTile.topLeft(), QSize(8, 8))).red(), 0xe4, 12);
    // The tiles came from the local tile server, with the attribution shown.
    // They name the program and carry neither the service's cookie nor where they were asked from.
    int tiles = 0;
    for (const QJsonValue& entry : standin().log()) {
        if (!entry.toObject().value("path").toString().startsWith("/tiles/"))
            continue;
        ++tiles;
        const QJsonObject headers = entry.toObject().value("headers").toObject();
        EXPECT_TRUE(headers.value("user-agent").toString().contains("Quillfern/"));
        EXPECT_FALSE(headers.contains("cookie"));
        EXPECT_FALSE(headers.contains("referer"));
    }
    EXPECT_GE(tiles, 4);
    EXPECT_EQ(js("document.getElementById('attribution').textContent").toString(), "Stand-in tiles");
}

TEST_F(ShareMapPageTest, ClusterClickDownloadsAndOpensTheOriginal)
{
    seedEurope();
    openMap(4);
    ASSERT_TRUE(waitForImages(4));
    std::vector<QUrl> opened;
    ShareFileOpener opener;
    opener.openUrl = [&](const QUrl& url) { opened.push_back(url); };
    std::vector<std::string> activated;
    QObject::connect(view.get(), &ShareLibraryMapView::clusterActivated, [&](const CorvelShareItem& item) {
        activated.push_back(item.id);
        openVerifiedOriginal(vm, item, [&, item](const std::filesystem::path& file) { openDownloadedOriginal(file, item, opener); });
    });

    // The Oslo marker: find it by its thumbnail key order (the clusters' order).
    const int index = js("Array.from(document.querySelectorAll('.cluster .thumb')).findIndex("
                         "i => i.src == 'quillfern-thumbnail:" + QString::number(view->clusterKeyOf("cl-oslo")) + "')")
                          .toInt();
    ASSERT_GE(index, 0);
    const QPoint centre = markerCentre(index);
    QWidget* target = view->webView()->focusProxy() ? view->webView()->focusProxy() : view->webView();
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(view.get(), centre));
    ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }, 30000));
    EXPECT_EQ(activated, std::vector<std::string>{"it-oslo"});
    EXPECT_EQ(standin().requests("GET", "/api/items/it-oslo/download").size(), 1);
    ASSERT_TRUE(opened[0].isLocalFile());
    QFile file(opened[0].toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), original);
    EXPECT_EQ(vm->statusMessage().toStdString().find("Failed"), std::string::npos) << vm->statusMessage().toStdString();
}

TEST_F(ShareMapPageTest, HostileDataRunsNoScriptAndTheBridgeTakesOnlyKeysAndNumbers)
{
    const QString hostile = "<img src=x onerror=\"document.title='pwned'\">";
    QSettings().setValue(kShareMapAttributionSetting, hostile);
    seedEurope(hostile + ".jpg");
    QJsonObject state = standin().state();
    QJsonArray clusters = state.value("clusters").toArray();
    QJsonObject first = clusters[0].toObject();
    const QString hostileID = "cl-\"><script>document.title='pwned'</script>";
    first["id"] = hostileID;
    clusters[0] = first;
    standin().setState({{"clusters", clusters}});
    openMap(4);
    ASSERT_TRUE(waitForImages(4));
    EXPECT_NE(js("document.title").toString(), "pwned");
    EXPECT_EQ(js("document.querySelectorAll('[onerror], img[src=\"x\"]').length").toInt(), 0);
    EXPECT_EQ(js("document.scripts.length").toInt(), 3);
    EXPECT_EQ(js("document.getElementById('attribution').textContent").toString(), hostile);

    // Calls into the bridge with anything but keys and numbers change nothing; a sound one works.
    std::vector<std::string> activated;
    QObject::connect(view.get(), &ShareLibraryMapView::clusterActivated,
                     [&](const CorvelShareItem& item) { activated.push_back(item.id); });
    spin(600);
    const ShareMapRegion region = model->mapRegion();
    const std::size_t requests = mapQueries().size();
    const int oslo = view->clusterKeyOf(hostileID.toStdString());
    ASSERT_GT(oslo, 0);
    js(QString("new QWebChannel(qt.webChannelTransport, ch => { const m = ch.objects.map;"
               " m.clicked('cl-oslo'); m.clicked('%1'); m.clicked({}); m.clicked([%1]); m.clicked(%1.5); m.clicked(-1);"
               " m.clicked(99999); m.clicked(true); m.clicked('<b>x</b>');"
               " m.moved('10', 20, 4, 6); m.moved(10, 20, 4, {}); m.moved(null, 20, 4, 6); m.moved(10, 20, 4, '6');"
               " m.drew('3'); m.clicked(%1); }); 0")
           .arg(oslo));
    ASSERT_TRUE(waitUntil([&] { return !activated.empty(); }));
    EXPECT_EQ(view->refusedPageCalls(), 14);
    EXPECT_EQ(activated, std::vector<std::string>{"it-oslo"});
    spin(600);
    EXPECT_EQ(model->mapRegion(), region);
    EXPECT_EQ(mapQueries().size(), requests);

    // The page stays where it is.
    auto* page = qobject_cast<QWebEngineView*>(view->webView())->page();
    const QUrl address = page->url();
    js("location.href = '" + standin().webOrigin().toString() + "/login'; 0");
    js("window.open('quillfern-map://map/map.js'); location.assign('quillfern-map://map/leaflet.css'); 0");
    spin(800);
    EXPECT_EQ(page->url(), address);
    EXPECT_TRUE(standin().requests("GET", "/login").isEmpty());
    EXPECT_EQ(js("typeof L").toString(), "object");
}

// The map's projection stretches the latitudes towards the poles, so the screen's middle is not the
// middle of what it shows. Zoomed into the empty southern ocean and back out to the lowest zoom,
// the request asks for exactly what is on screen, and every cluster comes back: those of Europe at
// 40-60° N and the one at the South Pole, which the map pins to the world's bottom edge.
TEST_F(ShareMapPageTest, ZoomingOutOfTheEmptySouthBringsEveryClusterBack)
{
    seedEurope();
    QJsonArray clusters = standin().state().value("clusters").toArray();
    clusters.append(cluster("cl-pole", -89.9, 0, 3, "it-rome"));
    standin().setState({{"clusters", clusters}, {"map_clusters_in_box", true}});
    const std::set<std::string> everyCluster{"cl-oslo", "cl-paris", "cl-rome", "cl-madrid", "cl-pole"};
    openMap(5);
    waitUntil([&] { return mapQueries().size() >= 2; });

    auto shownIDs = [&] {
        std::set<std::string> ids;
        for (const CorvelLibraryMapCluster& c : model->clusters())
            ids.insert(c.id);
        return ids;
    };
    // The box the page shows, as its request must carry it: a side past the world's edge is the
    // pole (the map pins what lies beyond to that edge), a view of the whole world round is every
    // longitude.
    auto expectedQuery = [](const PageView& page) {
        ShareMapQuery q;
        q.north = page.north >= kShareMapEdgeLatitude ? 90 : page.north;
        q.south = page.south <= -kShareMapEdgeLatitude ? -90 : page.south;
        const bool round = page.east - page.west >= 360;
        q.east = round ? 180 : page.east;
        q.west = round ? -180 : page.west;
        return q;
    };
    auto lastQueryIs = [&](const ShareMapQuery& expected) {
        const QUrlQuery last(QString::fromStdString(mapQueries().back()));
        const double sides[] = {expected.north, expected.south, expected.east, expected.west};
        const char* names[] = {"north", "south", "east", "west"};
        for (int i = 0; i < 4; ++i)
            if (std::abs(last.queryItemValue(names[i]).toDouble() - sides[i]) > 1e-9)
                return false;
        return true;
    };

    // The user takes the map, pans south to the ocean below Africa and zooms in: nothing there.
    QWidget* keys = focusMapKeys();
    for (int i = 0; i < 20 && pageView().latitude > -50; ++i) {
        const double latitude = pageView().latitude;
        QTest::keyClick(keys, Qt::Key_Down);
        settleFor([&] { return pageView().latitude < latitude; }, 5000);
    }
    ASSERT_LE(pageView().latitude, -50);
    for (int i = 0; i < 10 && pageView().zoom < 6; ++i) {
        const int zoom = pageView().zoom;
        QTest::keyClick(keys, Qt::Key_Plus);
        settleFor([&] { return pageView().zoom > zoom; }, 5000);
    }
    ASSERT_GE(pageView().zoom, 6);
    PageView page = pageView();
    ASSERT_GT(page.west, -180);
    ASSERT_LT(page.east, 180);
    EXPECT_TRUE(waitUntil([&] { return lastQueryIs(expectedQuery(page)) && lastDrawn == 0; }, 30000))
        << "asked for " << mapQueries().back() << ", shown " << page.north << " " << page.south << " " << page.east << " "
        << page.west;
    EXPECT_TRUE(shownIDs().empty());

    // Back out with "-" to the lowest zoom: the whole world is on screen, and so is every cluster.
    for (int i = 0; i < 10 && pageView().zoom > pageView().minZoom; ++i) {
        const int zoom = pageView().zoom;
        QTest::keyClick(keys, Qt::Key_Minus);
        settleFor([&] { return pageView().zoom < zoom; }, 5000);
    }
    page = pageView();
    ASSERT_EQ(page.zoom, page.minZoom);
    ASSERT_LE(page.latitude, -50) << "the screen's middle stayed in the south";
    EXPECT_TRUE(waitUntil([&] { return lastQueryIs(expectedQuery(page)) && lastDrawn == 5; }, 30000))
        << "asked for " << mapQueries().back() << ", shown " << page.north << " " << page.south << " " << page.east << " "
        << page.west << ", drawn " << lastDrawn;
    EXPECT_EQ(shownIDs(), everyCluster);
    EXPECT_NE(mapQueries().back().find("zoom=1.0"), std::string::npos) << mapQueries().back();
    ASSERT_TRUE(waitForImages(5));
    spin(300);
    keepScreenshot(*view, "map-south-zoomed-out");
}

// The user drags the map east past Tokyo, across the ±180° line. Whatever comes into view, each
// cluster whose place is on screen is drawn there: San Francisco's and Europe's too. The map keeps
// one world: the view stops at its east edge and no copy of the world comes in.
TEST_F(ShareMapPageTest, DraggingAcrossTheAntimeridianDrawsEveryClusterInView)
{
    seedEurope();
    QJsonArray clusters = standin().state().value("clusters").toArray();
    clusters.append(cluster("cl-sf", 37.77, -122.42, 2, "it-paris"));
    clusters.append(cluster("cl-tokyo", 35.68, 139.69, 4, "it-rome"));
    standin().setState({{"clusters", clusters}, {"map_clusters_in_box", true}});
    openMap(6);
    waitUntil([&] { return mapQueries().size() >= 2; });

    // One step in from the whole world: the view holds most of it, with Europe in the middle.
    QWidget* keys = focusMapKeys();
    const int zoom = pageView().zoom;
    QTest::keyClick(keys, Qt::Key_Plus);
    ASSERT_TRUE(waitUntil([&] { return pageView().zoom == zoom + 1; }));

    // Press on an empty spot low on the map and drag left, one step at a time, each step seen
    // through by the page (a "drag" of the map per step).
    js("window.dragSteps = 0; document.getElementById('map').leafletMap.on('drag', () => ++window.dragSteps); 0");
    QWidget* target = view->webView()->focusProxy() ? view->webView()->focusProxy() : view->webView();
    const QPoint start = target->mapFrom(view.get(), QPoint(view->width() / 2, view->height() - 70));
    QTest::mousePress(target, Qt::LeftButton, {}, start);
    constexpr int steps = 16;
    for (int i = 1; i <= steps; ++i) {
        QTest::mouseMove(target, start - QPoint(40 * i, 0));
        ASSERT_TRUE(waitUntil([&] { return js("window.dragSteps").toInt() >= i; })) << "step " << i;
    }
    QTest::mouseRelease(target, Qt::LeftButton, {}, start - QPoint(40 * steps, 0));

    // The page settles and its region's clusters arrive and are drawn.
    PageView page;
    ASSERT_TRUE(waitUntil([&] {
        page = pageView();
        const std::optional<ShareMapRegion> shown = mapRegionFromPage(page.north, page.south, page.east, page.west);
        if (!shown || !(model->mapRegion() == *shown))
            return false;
        const QUrlQuery last(QString::fromStdString(mapQueries().back()));
        const ShareMapQuery asked = visibleMapQuery(*shown);
        const double north = last.queryItemValue("north").toDouble(), south = last.queryItemValue("south").toDouble(),
                     east = last.queryItemValue("east").toDouble(), west = last.queryItemValue("west").toDouble();
        if (std::abs(east - asked.east) > 1e-9 || std::abs(west - asked.west) > 1e-9)
            return false;
        // The answer to that request is in: the seeded clusters of its box, drawn.
        std::set<std::string> inBox, loaded;
        for (const QJsonValue& value : clusters) {
            const QJsonObject c = value.toObject();
            const double latitude = c.value("latitude").toDouble(), longitude = c.value("longitude").toDouble();
            if (latitude <= north && latitude >= south && longitude <= east && longitude >= west)
                inBox.insert(c.value("id").toString().toStdString());
        }
        for (const CorvelLibraryMapCluster& c : model->clusters())
            loaded.insert(c.id);
        return loaded == inBox && lastDrawn == int(inBox.size());
    }, 30000)) << "asked for " << mapQueries().back() << ", shown " << page.east << " " << page.west;
    EXPECT_GT(page.east, 170) << "the drag went east to the world's edge";

    // Every place on screen, in any copy of the world that shows, has its cluster drawn there.
    const QVariantList drawn = js("Array.from(document.querySelectorAll('.cluster')).map(e => {"
                                  " const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })")
                                   .toList();
    int inView = 0;
    for (const QJsonValue& value : clusters) {
        const QJsonObject c = value.toObject();
        for (int copy = -1; copy <= 1; ++copy) {
            const QVariantList at = js(QString("(() => { const m = document.getElementById('map').leafletMap,"
                                               " p = m.latLngToContainerPoint([%1, %2]), s = m.getSize();"
                                               " return [p.x, p.y, s.x, s.y]; })()")
                                           .arg(c.value("latitude").toDouble())
                                           .arg(c.value("longitude").toDouble() + 360 * copy))
                                        .toList();
            ASSERT_EQ(at.size(), 4);
            const QPointF place(at[0].toDouble(), at[1].toDouble());
            if (place.x() < 0 || place.y() < 0 || place.x() > at[2].toDouble() || place.y() > at[3].toDouble())
                continue;
            ++inView;
            const bool shown = std::any_of(drawn.begin(), drawn.end(), [&](const QVariant& d) {
                const QVariantList xy = d.toList();
                return xy.size() == 2 && std::hypot(xy[0].toDouble() - place.x(), xy[1].toDouble() - place.y()) < 2;
            });
            EXPECT_TRUE(shown) << c.value("id").toString().toStdString() << " is on screen at " << place.x() << ","
                               << place.y() << " (world copy " << copy << ") without its cluster; asked for "
                               << mapQueries().back();
        }
    }
    EXPECT_GE(inView, 2) << "Tokyo and San Francisco are on screen";
    // One world: the view ends at the east edge, and no copy of the world shows.
    EXPECT_LE(page.east, 180.5) << "(to within a pixel)";
    EXPECT_GE(page.west, -180.5);
    // Nor do its tiles: none was asked for past the world's edges, at any zoom on the way.
    int tiles = 0;
    for (const QJsonValue& entry : standin().log()) {
        const QStringList parts = entry.toObject().value("path").toString().split('/');
        if (parts.size() != 5 || parts[1] != "tiles")
            continue;
        ++tiles;
        const int z = parts[2].toInt(), x = parts[3].toInt();
        EXPECT_TRUE(x >= 0 && x < (1 << z)) << "tile " << parts.join('/').toStdString() << " lies past the world's edge";
    }
    EXPECT_GT(tiles, 0);
    ASSERT_TRUE(waitForImages(int(model->clusters().size())));
    keepScreenshot(*view, "map-dragged-east-to-the-edge");
}

TEST_F(ShareMapPageTest, AFullTurnEastStaysWithinTheWorld)
{
    seedEurope();
    openMap(4);
    waitUntil([&] { return mapQueries().size() >= 2; });
    // The user takes the map with the keyboard, zooms out with "-" and pans east with the arrow key,
    // trying for more than a whole turn.
    // One step at a time, each seen through: at the lowest zoom the world shows whole and the
    // region no longer moves with the screen's middle.
    QWidget* keys = focusMapKeys();
    for (int i = 0; i < 20 && model->mapRegion().longitudeDelta < 250; ++i) {
        const double span = model->mapRegion().longitudeDelta;
        QTest::keyClick(keys, Qt::Key_Minus);
        settleFor([&] { return model->mapRegion().longitudeDelta > span; }, 5000);
    }
    ASSERT_GE(model->mapRegion().longitudeDelta, 250);
    // The program has the region the map shows once the map's box read back gives the model's region.
    auto regionSeen = [&](const PageView& page) {
        const std::optional<ShareMapRegion> shown = mapRegionFromPage(page.north, page.south, page.east, page.west);
        return shown && std::abs(shown->longitude - model->mapRegion().longitude) < 1e-9
               && std::abs(shown->longitudeDelta - model->mapRegion().longitudeDelta) < 1e-9;
    };
    ASSERT_TRUE(waitUntil([&] { return regionSeen(pageView()); }, 30000));
    const std::size_t requestsBefore = mapQueries().size();
    double travelled = 0;
    double previous = model->mapRegion().longitude;
    for (int pans = 0; travelled < 400 && pans < 40; ++pans) {
        // Each step is seen through: the map's centre has moved and the program has its new region.
        const double centre = pageView().longitude;
        QTest::keyClick(keys, Qt::Key_Right);
        const bool moved = settleFor([&] {
            const PageView page = pageView();
            return page.longitude != centre && regionSeen(page);
        }, 15000);
        // At the east edge a press moves nothing: one such press is enough to see that.
        if (!moved && pageView().longitude == centre)
            break;
        const double now = model->mapRegion().longitude;
        EXPECT_GE(now, -180);
        EXPECT_LE(now, 180);
        double step = now - previous;
        if (step < -180)
            step += 360;
        if (step > 180)
            step -= 360;
        travelled += step;
        previous = now;
    }
    // The map keeps one world: the pan stops at its east edge instead of turning round into a copy.
    EXPECT_LT(travelled, 360);
    EXPECT_LE(pageView().east, 180.5) << "(to within a pixel)";
    EXPECT_GT(pageView().east, 179);
    // Until the request for where the map ended has gone out.
    const ShareMapQuery last = visibleMapQuery(model->mapRegion());
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> queries = mapQueries();
        if (queries.size() <= requestsBefore)
            return false;
        const QUrlQuery parsed(QString::fromStdString(queries.back()));
        return std::abs(parsed.queryItemValue("east").toDouble() - last.east) < 1e-9
               && std::abs(parsed.queryItemValue("west").toDouble() - last.west) < 1e-9;
    }, 30000));
    for (const std::string& query : mapQueries()) {
        const QUrlQuery parsed(QString::fromStdString(query));
        for (const char* side : {"east", "west"}) {
            const double value = parsed.queryItemValue(side).toDouble();
            EXPECT_GE(value, -180) << query;
            EXPECT_LE(value, 180) << query;
        }
    }
}

} // namespace
