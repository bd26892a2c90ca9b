// The map's region arithmetic, its tile settings and its loads (no WebEngine here).
#include "quillfern/share_ui/share_library_map.h"

#include "quillfern/archive/error.h"
#include "quillfern/share/request_core.h"
#include "quillfern/share/share_error.h"

#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quillfern {

// --- the region arithmetic ------------------------------------------------------------------------

ShareMapQuery wholeWorldMapQuery()
{
    return {90, -90, 180, -180, 3};
}

ShareMapQuery visibleMapQuery(const ShareMapRegion& r)
{
    ShareMapQuery q;
    const double north = r.latitude + r.latitudeDelta / 2;
    const double south = r.latitude - r.latitudeDelta / 2;
    const double east = r.longitude + r.longitudeDelta / 2;
    const double west = r.longitude - r.longitudeDelta / 2;
    q.north = north < 90 ? north : 90;
    q.south = south >= -90 ? south : -90;
    q.east = east < 180 ? east : 180;
    q.west = west >= -180 ? west : -180;
    q.zoom = std::max(1.0, std::min(21.0, std::log2(360 / std::max(0.0001, r.longitudeDelta))));
    return q;
}

std::optional<ShareMapRegion> fittedMapRegion(const std::vector<CorvelLibraryMapCluster>& clusters)
{
    if (clusters.empty())
        return std::nullopt;
    double minLat = clusters.front().latitude, maxLat = minLat;
    double minLon = clusters.front().longitude, maxLon = minLon;
    for (const CorvelLibraryMapCluster& c : clusters) {
        minLat = std::min(minLat, c.latitude);
        maxLat = std::max(maxLat, c.latitude);
        minLon = std::min(minLon, c.longitude);
        maxLon = std::max(maxLon, c.longitude);
    }
    if (!(maxLon - minLon < 300))
        return std::nullopt;
    ShareMapRegion region;
    region.latitude = (minLat + maxLat) / 2;
    region.longitude = (minLon + maxLon) / 2;
    region.latitudeDelta = std::max(0.04, std::min(180.0, (maxLat - minLat) * 1.35 + 0.02));
    region.longitudeDelta = std::max(0.04, std::min(360.0, (maxLon - minLon) * 1.35 + 0.02));
    return region;
}

double wrappedLongitude(double longitude)
{
    if (longitude >= -180 && longitude <= 180)
        return longitude;
    double turned = std::fmod(longitude + 180, 360);
    if (turned < 0)
        turned += 360;
    return turned - 180;
}

std::optional<ShareMapRegion> mapRegionFromPage(double north, double south, double east, double west)
{
    if (!std::isfinite(north) || !std::isfinite(south) || !std::isfinite(east) || !std::isfinite(west) || north < south
        || east < west)
        return std::nullopt;
    // Past the world's edge the map shows nothing but what it pins to that edge: everything up to
    // the pole.
    const double top = north >= kShareMapEdgeLatitude ? 90 : std::clamp(north, -90.0, 90.0);
    const double bottom = south <= -kShareMapEdgeLatitude ? -90 : std::clamp(south, -90.0, 90.0);
    ShareMapRegion region;
    region.latitude = (top + bottom) / 2;
    region.latitudeDelta = top - bottom;
    if (east - west >= 360) {
        // The world shows whole (and repeats): ask for every longitude, not for a box shifted to
        // wherever the screen's middle happens to be.
        region.longitude = 0;
        region.longitudeDelta = 360;
    } else {
        region.longitude = wrappedLongitude((east + west) / 2);
        region.longitudeDelta = east - west;
    }
    return region;
}

// --- the tile server ------------------------------------------------------------------------------

namespace {
// A template the page can use as it is: an http(s) address with a host, made only of address
// characters, with no quotes, spaces or angle brackets.
bool usableTileTemplate(const QString& text)
{
    static const QRegularExpression shape(QStringLiteral(R"(^https?://[A-Za-z0-9.\-{}]+(:[0-9]{1,5})?/[A-Za-z0-9._~/?&=%{}\-@]*$)"));
    return text.size() <= 2048 && shape.match(text).hasMatch();
}
} // namespace

QString ShareMapTiles::origin() const
{
    const qsizetype schemeEnd = urlTemplate.indexOf(QLatin1String("://"));
    const qsizetype hostEnd = urlTemplate.indexOf(QLatin1Char('/'), schemeEnd + 3);
    QString origin = urlTemplate.left(hostEnd);
    // A subdomain placeholder ("{s}.tile.example.org") stands for any one label.
    static const QRegularExpression placeholder(QStringLiteral(R"(\{[a-z]+\})"));
    origin.replace(placeholder, QStringLiteral("*"));
    return origin;
}

ShareMapTiles ShareMapTiles::fromSettings()
{
    QSettings settings;
    ShareMapTiles tiles;
    tiles.urlTemplate = settings.value(QString::fromLatin1(kShareMapTileURLSetting)).toString();
    tiles.attribution = settings.value(QString::fromLatin1(kShareMapAttributionSetting)).toString();
    if (!usableTileTemplate(tiles.urlTemplate)) {
        tiles.urlTemplate = QString::fromLatin1(kShareMapDefaultTileURL);
        tiles.attribution.clear();
    }
    if (tiles.attribution.isEmpty() && tiles.urlTemplate == QLatin1String(kShareMapDefaultTileURL))
        tiles.attribution = QString::fromUtf8(kShareMapDefaultAttribution);
    return tiles;
}

// --- the loads ------------------------------------------------------------------------------------

ShareLibraryMapModel::ShareLibraryMapModel(std::shared_ptr<ShareViewModel> shareViewModel, QObject* parent)
    : QObject(parent), vm_(std::move(shareViewModel))
{
}

ShareLibraryMapModel::~ShareLibraryMapModel()
{
    if (mapLoadTask_)
        mapLoadTask_->cancel();
}

void ShareLibraryMapModel::reset()
{
    if (mapLoadTask_)
        mapLoadTask_->cancel();
    mapLoadTask_.reset();
    didFitInitialMap_ = false;
    worldHasClusters_ = false;
    setClusters({});
    if (mapRegion_ != ShareMapRegion{}) {
        mapRegion_ = ShareMapRegion{};
        emit mapRegionChanged();
        emit mapRegionFitted(); // the map goes back to the whole world
    }
}

bool ShareLibraryMapModel::hasPendingLoad() const
{
    return mapLoadTask_ && !mapLoadTask_->isCancelled();
}

void ShareLibraryMapModel::setMapRegion(const ShareMapRegion& region)
{
    if (region == mapRegion_)
        return;
    const ShareMapRegion old = std::exchange(mapRegion_, region);
    emit mapRegionChanged();
    // The map's change handlers: the latitude span and the centre; the longitude span alone is not
    // watched.
    if (old.latitudeDelta != region.latitudeDelta || old.latitude != region.latitude || old.longitude != region.longitude)
        scheduleMapReload();
}

void ShareLibraryMapModel::setClusters(std::vector<CorvelLibraryMapCluster> clusters)
{
    clusters_ = std::move(clusters);
    emit clustersChanged();
}

QCoro::Task<std::vector<CorvelLibraryMapCluster>> ShareLibraryMapModel::fetch(std::shared_ptr<ShareViewModel> viewModel,
                                                                              ShareMapQuery query,
                                                                              platform::CancellationToken cancel)
{
    viewModel->requireConnected();
    CorvelShareClient client = viewModel->client();
    auto call = client.fetchLibraryMap(query.north, query.south, query.east, query.west, query.zoom, cancel);
    // A lost session ends the session; an answer for a session that has ended is dropped.
    co_return co_await viewModel->inSession(std::move(call));
}

QCoro::Task<void> ShareLibraryMapModel::loadMapClusters(platform::CancellationToken cancel)
{
    QPointer<ShareLibraryMapModel> self(this);
    auto call = fetch(vm_, wholeWorldMapQuery(), cancel);
    std::vector<CorvelLibraryMapCluster> answer = co_await std::move(call);
    if (!self)
        co_return;
    self->worldHasClusters_ = !answer.empty();
    self->setClusters(std::move(answer));
    if (!self->didFitInitialMap_) {
        self->didFitInitialMap_ = true;
        self->fitMapRegion();
    }
}

void ShareLibraryMapModel::fitMapRegion()
{
    const std::optional<ShareMapRegion> region = fittedMapRegion(clusters_);
    if (!region || *region == mapRegion_)
        return;
    setMapRegion(*region);
    emit mapRegionFitted();
}

void ShareLibraryMapModel::scheduleMapReload()
{
    if (!didFitInitialMap_)
        return;
    if (mapLoadTask_)
        mapLoadTask_->cancel();
    mapLoadTask_ = std::make_shared<platform::CancellationSource>();
    runPendingLoad(QPointer(this), mapLoadTask_->token());
}

QCoro::Task<void> ShareLibraryMapModel::runPendingLoad(QPointer<ShareLibraryMapModel> self, platform::CancellationToken cancel)
{
    try {
        auto pause = steadyRetryClock()->sleep(std::chrono::milliseconds(350), cancel);
        co_await std::move(pause);
    } catch (...) {
        // An interrupted pause is no failure: the check below ends the task.
    }
    if (!self || cancel.isCancelled())
        co_return;
    auto load = self->loadVisibleMapClusters(cancel);
    co_await std::move(load);
}

QCoro::Task<void> ShareLibraryMapModel::loadVisibleMapClusters(platform::CancellationToken cancel)
{
    QPointer<ShareLibraryMapModel> self(this);
    const ShareMapQuery query = visibleMapQuery(mapRegion_);
    std::exception_ptr error;
    std::vector<CorvelLibraryMapCluster> answer;
    try {
        auto call = fetch(vm_, query, cancel);
        answer = co_await std::move(call);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (!error) {
        self->setClusters(std::move(answer));
        co_return;
    }
    // A load that a newer region change replaced ends quietly: the user moved on, nothing failed.
    // So does one whose session ended meanwhile.
    if (cancel.isCancelled() || isCancellation(error))
        co_return;
    emit self->loadFailed(shareErrorDescription(error));
}

} // namespace quillfern
