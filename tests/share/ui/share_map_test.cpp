// The map's region arithmetic and its loads against the HTTPS stand-in: the first request, the
// fit, the pause that coalesces region changes, and failures.
#include "share_model_fixture.h"
#include "share_ui_test_support.h"

#include "quillfern/share_ui/share_library_map.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>

using namespace quillfern;
using namespace quillfern::test;

namespace {

// The query text the client sends for these five values.
QString queryText(const ShareMapQuery& q)
{
    CorvelShareClient client;
    return client.libraryMapURL(q.north, q.south, q.east, q.west, q.zoom).query();
}

CorvelLibraryMapCluster clusterAt(double latitude, double longitude)
{
    CorvelLibraryMapCluster cluster;
    cluster.id.append("c").append(std::to_string(latitude)).append(",").append(std::to_string(longitude));
    cluster.latitude = latitude;
    cluster.longitude = longitude;
    cluster.count = 1;
    return cluster;
}

TEST(ShareMapRegionTest, RegionsGiveTheirRequests)
{
    EXPECT_EQ(queryText(wholeWorldMapQuery()), "north=90.0&south=-90.0&east=180.0&west=-180.0&zoom=3.0");
    struct Case {
        ShareMapRegion region;
        const char* query;
    };
    const Case cases[] = {
        {{10, 20, 4, 6}, "north=12.0&south=8.0&east=23.0&west=17.0&zoom=5.906890595608519"},
        // Over a pole: that side is the pole.
        {{80, 0, 30, 10}, "north=90.0&south=65.0&east=5.0&west=-5.0&zoom=5.169925001442312"},
        {{-80, 0, 30, 10}, "north=-65.0&south=-90.0&east=5.0&west=-5.0&zoom=5.169925001442312"},
        // Over the ±180° line: that side is the line.
        {{0, 170, 10, 30}, "north=5.0&south=-5.0&east=180.0&west=155.0&zoom=3.584962500721156"},
        {{0, -170, 10, 30}, "north=5.0&south=-5.0&east=-155.0&west=-180.0&zoom=3.584962500721156"},
        // The start region: the whole world at the lowest zoom.
        {{0, 0, 180, 360}, "north=90.0&south=-90.0&east=180.0&west=-180.0&zoom=1.0"},
        // The zoom's bounds: a span of 0.00001° gives 21, never more.
        {{0, 0, 0.00001, 0.00001}, "north=5e-06&south=-5e-06&east=5e-06&west=-5e-06&zoom=21.0"},
        {{0, 0, 1, 720}, "north=0.5&south=-0.5&east=180.0&west=-180.0&zoom=1.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(queryText(visibleMapQuery(c.region)).toStdString(), c.query)
            << c.region.latitude << "," << c.region.longitude << " " << c.region.latitudeDelta << "x" << c.region.longitudeDelta;
}

TEST(ShareMapRegionTest, FitSurroundsTheClustersUnlessTheySpreadRoundTheWorld)
{
    struct Case {
        std::vector<CorvelLibraryMapCluster> clusters;
        std::optional<ShareMapRegion> region;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{clusterAt(48.85, 2.35)}, ShareMapRegion{48.85, 2.35, 0.04, 0.04}},
        {{clusterAt(40, 0), clusterAt(50, 10), clusterAt(45, 3)}, ShareMapRegion{45, 5, 13.52, 13.52}},
        {{clusterAt(0, -170), clusterAt(0, 170)}, std::nullopt}, // 340° apart
        {{clusterAt(0, -150), clusterAt(0, 150)}, std::nullopt}, // exactly 300° apart
        {{clusterAt(-80, -100), clusterAt(80, 100)}, ShareMapRegion{0, 0, 180, 270.02}},
    };
    for (const Case& c : cases) {
        const std::optional<ShareMapRegion> region = fittedMapRegion(c.clusters);
        ASSERT_EQ(region.has_value(), c.region.has_value()) << c.clusters.size() << " clusters";
        if (!region)
            continue;
        EXPECT_NEAR(region->latitude, c.region->latitude, 1e-9);
        EXPECT_NEAR(region->longitude, c.region->longitude, 1e-9);
        EXPECT_NEAR(region->latitudeDelta, c.region->latitudeDelta, 1e-9);
        EXPECT_NEAR(region->longitudeDelta, c.region->longitudeDelta, 1e-9);
    }
}

// The page reports the box it shows (north, south, east, west); the region is that box.
TEST(ShareMapRegionTest, PageRegionsAreMadeSound)
{
    const double nan = std::nan("");
    struct Case {
        double north, south, east, west;
        std::optional<ShareMapRegion> region;
    };
    const Case cases[] = {
        {12, 8, 23, 17, ShareMapRegion{10, 20, 4, 6}},
        {0.5, -0.5, 180.5, 179.5, ShareMapRegion{0, 180, 1, 1}},
        {0.5, -0.5, -179.5, -180.5, ShareMapRegion{0, -180, 1, 1}},
        {0.5, -0.5, 190.5, 189.5, ShareMapRegion{0, -170, 1, 1}},   // past the line going east
        {0.5, -0.5, -189.5, -190.5, ShareMapRegion{0, 170, 1, 1}},  // and going west
        {0.5, -0.5, 380.5, 379.5, ShareMapRegion{0, 20, 1, 1}},     // a whole turn east lands where it started
        {0.5, -0.5, -739.5, -740.5, ShareMapRegion{0, -20, 1, 1}},
        {0, 0, 0, 0, ShareMapRegion{0, 0, 0, 0}},
        // The centre is the middle of the visible latitudes, not the middle of the screen (on the
        // map's projection a view of the southern ocean at the lowest zoom has its middle at -55°).
        {82.9, -60, 40, -30, ShareMapRegion{11.45, 5, 142.9, 70}},
        {-40, -60, 10, 0, ShareMapRegion{-50, 5, 20, 10}},
        // A side at or past the world's edge reaches the pole; one short of it stays.
        {85.0511287798, -85.0511287798, 10, 0, ShareMapRegion{0, 5, 180, 10}},
        {88.3, -30, 10, 0, ShareMapRegion{30, 5, 120, 10}},
        {85.05, -89.4, 10, 0, ShareMapRegion{-2.475, 5, 175.05, 10}},
        {295, -105, 10, 0, ShareMapRegion{0, 5, 180, 10}},
        // 360° of longitude or more: the whole world round, wherever its middle is.
        {60, 20, 316.4, -316.4, ShareMapRegion{40, 0, 40, 360}},
        {60, 20, 400, -200, ShareMapRegion{40, 0, 40, 360}},
        {60, 20, 190, -170, ShareMapRegion{40, 0, 40, 360}},
        {60, 20, 189.9, -170, ShareMapRegion{40, 9.95, 40, 359.9}},
        // Upside down or not numbers: refused.
        {-1, 1, 10, 0, std::nullopt},
        {1, 0, 0, 10, std::nullopt},
        {nan, 0, 1, 1, std::nullopt},
        {1, 0, INFINITY, 1, std::nullopt},
        {1, 0, 1, -INFINITY, std::nullopt},
        {1, nan, 1, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<ShareMapRegion> region = mapRegionFromPage(c.north, c.south, c.east, c.west);
        ASSERT_EQ(region.has_value(), c.region.has_value()) << c.north << "," << c.south << "," << c.east << "," << c.west;
        if (!region)
            continue;
        EXPECT_NEAR(region->longitude, c.region->longitude, 1e-9) << c.east << "," << c.west;
        EXPECT_NEAR(region->latitude, c.region->latitude, 1e-9) << c.north << "," << c.south;
        EXPECT_NEAR(region->latitudeDelta, c.region->latitudeDelta, 1e-9) << c.north << "," << c.south;
        EXPECT_NEAR(region->longitudeDelta, c.region->longitudeDelta, 1e-9) << c.east << "," << c.west;
        EXPECT_GE(region->longitude, -180);
        EXPECT_LE(region->longitude, 180);
    }
}

// What is on screen is what is asked for: the request for the region of a reported box has that
// box's sides (the pole past the world's edge, the ±180° line past the line, every longitude when
// the world shows whole).
TEST(ShareMapRegionTest, TheRequestAsksForTheBoxOnScreen)
{
    struct Case {
        double north, south, east, west;
        ShareMapQuery query;
    };
    const Case cases[] = {
        // Zoomed into the southern ocean, and the same place at the lowest zoom (900 × 640 pixels).
        {-51.62, -58.47, 10.02, -1.23, {-51.62, -58.47, 10.02, -1.23, std::log2(360 / 11.25)}},
        {82.9, -89.4, 316.4, -307.6, {82.9, -90, 180, -180, 1}},
        // The far north at a middle zoom, east of the line.
        {71.2, 60.1, 40.5, 10.5, {71.2, 60.1, 40.5, 10.5, std::log2(12.0)}},
        // A box across the line: the request cannot say that, its far side is the line.
        {10, -10, 190, 170, {10, -10, 180, 170, std::log2(18.0)}},
    };
    for (const Case& c : cases) {
        const std::optional<ShareMapRegion> region = mapRegionFromPage(c.north, c.south, c.east, c.west);
        ASSERT_TRUE(region);
        const ShareMapQuery q = visibleMapQuery(*region);
        EXPECT_NEAR(q.north, c.query.north, 1e-9) << c.north << "," << c.south;
        EXPECT_NEAR(q.south, c.query.south, 1e-9) << c.north << "," << c.south;
        EXPECT_NEAR(q.east, c.query.east, 1e-9) << c.east << "," << c.west;
        EXPECT_NEAR(q.west, c.query.west, 1e-9) << c.east << "," << c.west;
        EXPECT_NEAR(q.zoom, c.query.zoom, 1e-9) << c.east << "," << c.west;
    }
}

TEST(ShareMapRegionTest, TileServerComesFromTheSettings)
{
    QSettings settings;
    const QVariant testServer = settings.value(kShareMapTileURLSetting);
    settings.remove(kShareMapTileURLSetting);
    settings.remove(kShareMapAttributionSetting);
    ShareMapTiles tiles = ShareMapTiles::fromSettings();
    EXPECT_EQ(tiles.urlTemplate, "https://tile.openstreetmap.org/{z}/{x}/{y}.png");
    EXPECT_EQ(tiles.attribution, "© OpenStreetMap contributors");
    EXPECT_EQ(tiles.origin(), "https://tile.openstreetmap.org");

    settings.setValue(kShareMapTileURLSetting, "https://{s}.tiles.example.org:8443/base/{z}/{x}/{y}.png?key=abc");
    settings.setValue(kShareMapAttributionSetting, "Example tiles");
    tiles = ShareMapTiles::fromSettings();
    EXPECT_EQ(tiles.origin(), "https://*.tiles.example.org:8443");
    EXPECT_EQ(tiles.attribution, "Example tiles");

    // What could break out of the page's policy or address falls back to the default server.
    for (const char* bad : {"javascript:alert(1)", "file:///etc/{z}", "https://a.org/{z}' onerror='x", "https://a.org; script-src *",
                            "https:///{z}/{x}/{y}.png", "data:image/png;base64,AAAA"}) {
        settings.setValue(kShareMapTileURLSetting, bad);
        tiles = ShareMapTiles::fromSettings();
        EXPECT_EQ(tiles.urlTemplate, "https://tile.openstreetmap.org/{z}/{x}/{y}.png") << bad;
        EXPECT_EQ(tiles.attribution, "© OpenStreetMap contributors") << bad;
    }
    settings.setValue(kShareMapTileURLSetting, testServer);
    settings.remove(kShareMapAttributionSetting);
}

class ShareMapLoadTest : public ShareModelTest {
protected:
    std::vector<std::string> mapQueries()
    {
        std::vector<std::string> out;
        for (const QJsonValue& entry : standin().requests("GET", "/api/library/map"))
            out.push_back(entry.toObject().value("query").toString().toStdString());
        return out;
    }
    void waitForQueries(std::size_t count) { waitUntil([&] { return mapQueries().size() >= count; }); }

    // A model whose first load and the visible load after its fit are done.
    std::unique_ptr<ShareLibraryMapModel> loadedModel(const std::shared_ptr<ShareViewModel>& vm)
    {
        auto model = std::make_unique<ShareLibraryMapModel>(vm);
        run(model->loadMapClusters());
        waitForQueries(2);
        waitUntil([&] { return !model->hasPendingLoad() || mapQueries().size() >= 2; });
        return model;
    }
};

TEST_F(ShareMapLoadTest, FirstLoadAsksForTheWorldThenFitsOnce)
{
    auto vm = connectedModel();
    ShareLibraryMapModel model(vm);
    QSignalSpy fitted(&model, &ShareLibraryMapModel::mapRegionFitted);
    run(model.loadMapClusters());
    ASSERT_EQ(model.clusters().size(), 1u);
    EXPECT_EQ(model.clusters()[0].item.id, "it-1");
    EXPECT_TRUE(model.didFitInitialMap());
    EXPECT_EQ(fitted.count(), 1);
    EXPECT_EQ(model.mapRegion(), (ShareMapRegion{59.91, 10.75, 0.04, 0.04}));
    ASSERT_GE(mapQueries().size(), 1u);
    EXPECT_EQ(mapQueries()[0], "north=90.0&south=-90.0&east=180.0&west=-180.0&zoom=3.0");

    // The fit moved the region: one visible-region load follows, after the pause.
    waitForQueries(2);
    EXPECT_EQ(mapQueries()[1], queryText(visibleMapQuery(model.mapRegion())).toStdString());

    // A second visit loads the world again and leaves the region where it is.
    model.setMapRegion({10, 20, 4, 6});
    waitForQueries(3);
    run(model.loadMapClusters());
    EXPECT_EQ(mapQueries().back(), "north=90.0&south=-90.0&east=180.0&west=-180.0&zoom=3.0");
    EXPECT_EQ(model.mapRegion(), (ShareMapRegion{10, 20, 4, 6}));
    EXPECT_EQ(fitted.count(), 1);
}

TEST_F(ShareMapLoadTest, RegionChangesWithinThePauseSendOneRequestForTheLast)
{
    auto vm = connectedModel();
    auto model = loadedModel(vm);
    spin(500);
    const std::size_t before = mapQueries().size();

    QElapsedTimer clock;
    clock.start();
    model->setMapRegion({30, 40, 8, 8});
    model->setMapRegion({31, 41, 8, 8});
    model->setMapRegion({10, 20, 4, 6});
    ASSERT_LT(clock.elapsed(), 350);
    spin(100);
    // On a loaded machine the spin can outlast the pause; the check only means something inside it.
    if (clock.elapsed() < 300) {
        EXPECT_EQ(mapQueries().size(), before) << "no request during the pause";
    }
    waitForQueries(before + 1);
    spin(500);
    ASSERT_EQ(mapQueries().size(), before + 1);
    EXPECT_EQ(mapQueries().back(), "north=12.0&south=8.0&east=23.0&west=17.0&zoom=5.906890595608519");

    // A change of the longitude span alone loads nothing.
    model->setMapRegion({10, 20, 4, 12});
    spin(600);
    EXPECT_EQ(mapQueries().size(), before + 1);
}

TEST_F(ShareMapLoadTest, NothingLoadsBeforeTheFirstWholeWorldLoad)
{
    auto vm = connectedModel();
    ShareLibraryMapModel model(vm);
    model.setMapRegion({30, 40, 8, 8});
    model.setMapRegion({31, 41, 8, 8});
    model.setMapRegion({10, 20, 4, 6});
    EXPECT_FALSE(model.hasPendingLoad());
    spin(600);
    EXPECT_TRUE(mapQueries().empty());

    // Signed out: the first load fails without a request and changes nothing.
    auto signedOut = makeModel();
    ShareLibraryMapModel offline(signedOut);
    const std::optional<CorvelShareError> error = shareErrorOf(offline.loadMapClusters());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), CorvelShareError::Case::notAuthenticated);
    EXPECT_FALSE(offline.didFitInitialMap());
    EXPECT_TRUE(mapQueries().empty());

    // A failed first load keeps what was there and does not count as the first load.
    standin().addFault({{"path", "/api/library/map"}, {"status", 500}, {"times", 2}, {"body", QJsonObject{{"detail", "down"}}}});
    EXPECT_TRUE(shareErrorOf(model.loadMapClusters()));
    EXPECT_FALSE(model.didFitInitialMap());
    EXPECT_TRUE(model.clusters().empty());
}

TEST_F(ShareMapLoadTest, VisibleLoadFailuresKeepTheClustersAndReplacedLoadsEndQuietly)
{
    auto vm = connectedModel();
    auto model = loadedModel(vm);
    spin(500);
    QSignalSpy failed(model.get(), &ShareLibraryMapModel::loadFailed);

    standin().addFault({{"path", "/api/library/map"}, {"status", 500}, {"times", 2},
                        {"body", QJsonObject{{"detail", QJsonObject{{"code", "boom"}, {"message", "Map is down."}}}}}});
    model->setMapRegion({10, 20, 4, 6});
    ASSERT_TRUE(waitUntil([&] { return failed.count() == 1; }));
    EXPECT_FALSE(failed.at(0).at(0).toString().isEmpty());
    EXPECT_EQ(model->clusters().size(), 1u);

    // A load under way that a newer change replaces is cancelled without an error; the newer one
    // answers.
    standin().addFault({{"path", "/api/library/map"}, {"hold", "map"}});
    const std::size_t before = mapQueries().size();
    model->setMapRegion({11, 20, 4, 6});
    ASSERT_TRUE(waitUntil([&] { return standin().held().size() == 1; }));
    model->setMapRegion({12, 20, 4, 6});
    waitForQueries(before + 2);
    standin().release();
    spin(600);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(mapQueries().back(), "north=14.0&south=10.0&east=23.0&west=17.0&zoom=5.906890595608519");
}

} // namespace
