#pragma once
// The map of located photos in the library browser.
//
// The service groups located items into clusters for a latitude/longitude box and a zoom level. The
// first load asks for the whole world and fits the map to the clusters once; afterwards each change
// of the visible region loads the clusters of the visible box again, 0.35 s after the last change
// (a newer change cancels the pending load). All of that arithmetic and every request live here, in
// ShareLibraryMapModel; the page in the web view only draws what it is given and reports where the
// user moved it.
//
// The page (ShareLibraryMapView) runs on its own off-the-record WebEngine profile, loads nothing
// but its bundled scripts, the tiles of the tile server and the thumbnails of our own scheme, cannot
// navigate anywhere, and talks to the program through a bridge that carries numbers only: each
// cluster goes to the page as a key, a position, a count and a thumbnail key, never as service text.
#include "quillfern/share/share_models.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_item_actions.h"
#include "quillfern/share_ui/share_media_preview.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QStackedLayout;

namespace quillfern {

// --- the region arithmetic ---

// The map's visible region: a centre and a span, in degrees.
struct ShareMapRegion {
    double latitude = 0;
    double longitude = 0;
    double latitudeDelta = 180;
    double longitudeDelta = 360;
    bool operator==(const ShareMapRegion&) const = default;
};

// The five values of a cluster request, sent in this order.
struct ShareMapQuery {
    double north = 90;
    double south = -90;
    double east = 180;
    double west = -180;
    double zoom = 3;
    bool operator==(const ShareMapQuery&) const = default;
};

// The first load's request: the whole world at zoom 3.
ShareMapQuery wholeWorldMapQuery();
// The request for a visible region: its box, clamped at the poles and at ±180°, and the zoom
// log2(360 / max(0.0001, longitude span)) kept within [1, 21], unrounded.
ShareMapQuery visibleMapQuery(const ShareMapRegion& region);
// The region around the clusters (centre of their box, spans × 1.35 + 0.02 within [0.04, 180] and
// [0.04, 360]); none when there are no clusters or they spread over 300° of longitude or more.
std::optional<ShareMapRegion> fittedMapRegion(const std::vector<CorvelLibraryMapCluster>& clusters);
// A longitude brought into [-180, 180] (a whole turn east or west lands where it started).
double wrappedLongitude(double longitude);
// The latitude at which the map's (Web Mercator) world ends. The map draws whatever lies beyond it
// on that edge, so a view that reaches it shows everything up to the pole.
inline constexpr double kShareMapEdgeLatitude = 85.0511287798;
// The region of the box the page shows (its visible north, south, east and west as the map reports
// them), so that the region's centre ± half its spans is that box again. On the map's projection the
// middle of the screen is not the middle of the visible latitudes, so the centre is taken from the
// box, never from the screen's middle. A side at or past the world's edge reaches the pole (±90); a
// box of 360° of longitude or more (the world wraps at low zoom) is the whole world round, centred
// on 0 so that it asks for every longitude; a centre longitude outside [-180, 180] is wrapped. None
// when a value is not finite or the box is upside down.
std::optional<ShareMapRegion> mapRegionFromPage(double north, double south, double east, double west);

// The tile server (the setting kShareMapTileURLSetting, a template with {z}, {x} and {y}; default
// the public OpenStreetMap server) and the attribution shown with its tiles.
inline constexpr const char* kShareMapTileURLSetting = "share.map.tileURLTemplate";
inline constexpr const char* kShareMapAttributionSetting = "share.map.tileAttribution";
inline constexpr const char* kShareMapDefaultTileURL = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
inline constexpr const char* kShareMapDefaultAttribution = "© OpenStreetMap contributors";
struct ShareMapTiles {
    QString urlTemplate; // an http(s) address with a host
    QString attribution;
    // The origin the page may load tiles from ("https://tile.openstreetmap.org"; a "{s}" host label
    // becomes "*").
    QString origin() const;
    // From the settings; a template that is not an http(s) address with a host gives the default.
    static ShareMapTiles fromSettings();
};

// The schemes of the map page: "quillfern-map" serves the page and its bundled scripts,
// "quillfern-thumbnail" the clusters' thumbnails. WebEngine takes schemes only before it starts:
// call this in main() before the QApplication is made (the program and every test binary that
// shows the map).
void registerShareUrlSchemes();

// --- the map's state and loads ---

// The map's part of the library browser's state: the clusters, the region, the pending load and
// whether the map was fitted. It belongs to the browser (a load that ends after the user left the
// Map destination still writes the clusters); the map view shows it.
class ShareLibraryMapModel final : public QObject {
    Q_OBJECT

public:
    explicit ShareLibraryMapModel(std::shared_ptr<ShareViewModel> shareViewModel, QObject* parent = nullptr);
    ~ShareLibraryMapModel() override; // cancels the pending load

    const std::vector<CorvelLibraryMapCluster>& clusters() const { return clusters_; }
    const ShareMapRegion& mapRegion() const { return mapRegion_; }
    bool didFitInitialMap() const { return didFitInitialMap_; }
    // Whether the last whole-world load answered any cluster: the library has located photos, so
    // the map stays up even where the visible region holds none.
    bool worldHasClusters() const { return worldHasClusters_; }
    // Whether a visible-region load waits for its pause to end.
    bool hasPendingLoad() const;

    // The map's binding: the user moved the map. A change of the latitude span or of the centre
    // schedules a load; a change of the longitude span alone does not.
    void setMapRegion(const ShareMapRegion& region);

    // The whole world's clusters; fits the region the first time. Fails with notAuthenticated while
    // not connected (no request) and with the client's errors; the clusters then stay.
    QCoro::Task<void> loadMapClusters(platform::CancellationToken cancel = {});
    // Cancels the pending load and starts a new one that waits 0.35 s; nothing before the first
    // whole-world load has succeeded.
    void scheduleMapReload();
    // The clusters of the region as it is when the load starts; a failure is reported through
    // loadFailed and the clusters stay. Never fails.
    QCoro::Task<void> loadVisibleMapClusters(platform::CancellationToken cancel = {});
    // Back to the start (the session ended or another began): no clusters, the whole world, not
    // fitted, no pending load. A load under way writes nothing of its answer (its session ended).
    void reset();

signals:
    void clustersChanged();
    void mapRegionChanged();
    // The region was set around the clusters, or back to the whole world: the map moves there.
    void mapRegionFitted();
    // A visible-region load failed: the user-visible text (the browser shows it as its error).
    void loadFailed(const QString& text);

private:
    void fitMapRegion();
    void setClusters(std::vector<CorvelLibraryMapCluster> clusters);
    static QCoro::Task<void> runPendingLoad(QPointer<ShareLibraryMapModel> self, platform::CancellationToken cancel);
    static QCoro::Task<std::vector<CorvelLibraryMapCluster>> fetch(std::shared_ptr<ShareViewModel> viewModel,
                                                                   ShareMapQuery query,
                                                                   platform::CancellationToken cancel);

    std::shared_ptr<ShareViewModel> vm_;
    std::vector<CorvelLibraryMapCluster> clusters_;
    ShareMapRegion mapRegion_;
    std::shared_ptr<platform::CancellationSource> mapLoadTask_;
    bool didFitInitialMap_ = false;
    bool worldHasClusters_ = false;
};

// --- the map view ---

class ShareMapPage;
class ShareMapBridge;
class ShareMapSchemeHandler;
class ShareThumbnailSchemeHandler;

// The Map destination's content: "No Location Data" while the library has no located photo at all
// (no clusters, the whole world's last answer was empty) and nothing loads; else the map with one
// thumbnail per cluster (and its count from 2 on). A visible region without clusters keeps the map,
// so the user can pan and zoom back out. A click on a cluster asks
// for that cluster's item's verified original (clusterActivated; the browser downloads and opens it).
class ShareLibraryMapView final : public QWidget {
    Q_OBJECT

public:
    // `model` outlives the view (the browser owns it); thumbnails come from `source` through the
    // view's own loader into the one thumbnail cache.
    ShareLibraryMapView(ShareLibraryMapModel* model, ShareThumbnailSource source, QWidget* parent = nullptr);
    ~ShareLibraryMapView() override;

    // The browser's `loading`: an empty map shows while a load runs.
    void setLoading(bool loading);
    bool isShowingMap() const;
    // True once the page has started and shows the model's clusters.
    bool isPageReady() const;
    QWidget* webView() const;
    // The page key of a cluster (0 when it is not on the page), the calls from the page that were
    // refused, and how many cluster and thumbnail keys the view holds (tests).
    int clusterKeyOf(const std::string& clusterID) const;
    int refusedPageCalls() const;
    std::size_t clusterKeyCount() const { return clusterKeys_.size(); }
    std::size_t thumbnailKeyCount() const { return thumbnailKeys_.size(); }

signals:
    void clusterActivated(const CorvelShareItem& item);
    // The page drew the clusters it was last given (tests wait for it).
    void pageDrew(int clusterCount);

private:
    friend class ShareMapBridge;
    friend class ShareThumbnailSchemeHandler;
    void updateState();
    void sendClusters();
    void sendRegion();
    // From the page (checked by the bridge).
    void pageReady();
    void pageMoved(const ShareMapRegion& region);
    void pageClicked(int key);
    std::optional<CorvelShareItem> itemOfThumbnailKey(int key) const;

    ShareLibraryMapModel* model_;
    ShareThumbnailLoader* loader_;
    ShareThumbnailSchemeHandler* thumbnails_ = nullptr;
    bool loading_ = false;
    bool pageReady_ = false;
    QStackedLayout* stack_ = nullptr;
    QWidget* empty_ = nullptr;
    QWidget* web_ = nullptr;
    ShareMapPage* page_ = nullptr;
    ShareMapBridge* bridge_ = nullptr;
    // Page keys: one number per cluster id and per thumbnail (item and its preview revision) of the
    // clusters on the page. A cluster that stays keeps its key (and its marker) across loads; a new
    // one gets the next number, never one handed out before, so the page cannot show an image it
    // kept under a key that once meant another item.
    std::map<std::string, int> clusterKeys_;
    std::map<QString, int> thumbnailKeys_;
    int lastClusterKey_ = 0;
    int lastThumbnailKey_ = 0;
    std::map<int, CorvelShareItem> thumbnailItems_;
    std::map<int, CorvelShareItem> clusterItems_; // the clusters last sent, by page key
};

} // namespace quillfern
