// The map view: the empty state, the web page that draws the clusters with Leaflet, the bridge to
// it, and the two schemes that serve the page and the thumbnails.
#include "quillfern/share_ui/share_library_map.h"

#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_unavailable_view.h"
#include "quillfern/share_ui/system_browser.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

// With the warning threshold, refusals logged through this category show by default, while the
// page's console lines, sent as debug messages, stay hidden until a logging rule turns them on.
Q_LOGGING_CATEGORY(shareMapLog, "quillfern.share.map", QtWarningMsg)

// (Resources of a static library are registered from the global namespace.)
static void initShareMapResourceFiles()
{
    // The macro declares the registration function in the scope where it is used, so inside a
    // namespace it would name a function that does not exist and linking would fail.
    Q_INIT_RESOURCE(share_map);
    Q_INIT_RESOURCE(share_map_leaflet);
}

namespace quillfern {

namespace {

// Both names are also spelled out in string literals: in pageURL, pagePolicy and the thumbnail
// handler's initiator check. A rename has to change all of them together.
constexpr const char* kPageScheme = "quillfern-map";
constexpr const char* kThumbnailScheme = "quillfern-thumbnail";
constexpr double kThumbnailSide = 64;
constexpr const char* kAttributionAddress = "https://www.openstreetmap.org/copyright";

// The navigation check compares against exactly this address. Its host "map" and path
// "/index.html" are also what ShareMapSchemeHandler matches, so the three must agree.
QUrl pageURL()
{
    return QUrl(QStringLiteral("quillfern-map://map/index.html"));
}

void initShareMapResources()
{
    // Both the view, before it makes the page, and the scheme handler, before it reads a file,
    // call this; the flag makes each call after the first do nothing.
    static std::once_flag once;
    std::call_once(once, [] { initShareMapResourceFiles(); });
}

// A file that cannot be opened and an empty file both give empty bytes, which the scheme handler
// answers as not found.
QByteArray readResource(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The page's policy: scripts and styles from the page's own bundle only, images from the bundle,
// the thumbnail scheme and the tile server, nothing else at all.
QByteArray pagePolicy(const ShareMapTiles& tiles)
{
    const QString self = QStringLiteral("quillfern-map://map");
    return (QStringLiteral("default-src 'none'; script-src ") + self + QStringLiteral("; style-src ") + self
            + QStringLiteral("; img-src ") + self + QStringLiteral(" quillfern-thumbnail: ") + tiles.origin()
            + QStringLiteral("; connect-src 'none'; font-src 'none'; object-src 'none'; frame-src 'none'; "
                             "base-uri 'none'; form-action 'none'"))
        .toHtmlEscaped()
        .toUtf8();
}

void replyWith(QWebEngineUrlRequestJob* job, const QByteArray& contentType, const QByteArray& bytes)
{
    // WebEngine reads the buffer after this function has returned, so it must live as long as the
    // job. Making the job its parent does that and frees it with the job; a buffer on the stack
    // would be gone too early.
    auto* buffer = new QBuffer(job);
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    job->reply(contentType, buffer);
}

QByteArray pngOf(const QImage& image)
{
    QByteArray bytes;
    // The buffer writes straight into `bytes`. A null image saves nothing, and the result is then
    // empty.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A tile with the symbol of the item's kind, for items without a thumbnail.
QImage symbolTile(const QString& symbol)
{
    // The tile is 64 * 2 = 128 pixels wide and the glyph 64, so the glyph starts (128 - 64) / 2 =
    // 32 pixels from the left and the top.
    const int side = int(kThumbnailSide * 2);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(0xe4, 0xe6, 0xea));
    QPainter painter(&image);
    const int glyph = side / 2;
    shareSymbol(symbol).paint(&painter, QRect((side - glyph) / 2, (side - glyph) / 2, glyph, glyph));
    return image;
}

// A whole number the page sent as a key: an integer from 1 to INT_MAX, else nothing.
std::optional<int> keyFrom(const QJsonValue& value)
{
    // Numbers from the page's script arrive as doubles. A string such as "3" is turned down here,
    // not converted.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The range is checked before the cast, since converting a double outside int's range is
    // undefined. 2.5 fails the floor comparison, and 0 fails the lower bound; 0 is what
    // clusterKeyOf answers for an unknown cluster.
    if (!std::isfinite(number) || number < 1 || number > std::numeric_limits<int>::max() || std::floor(number) != number)
        return std::nullopt;
    return int(number);
}

std::optional<double> numberFrom(const QJsonValue& value)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return value.toDouble();
}

} // namespace

// WebEngine takes custom schemes only before it starts, so this has to run before the application
// object is created. Installing the handlers later in updateState relies on it.
void registerShareUrlSchemes()
{
    QWebEngineUrlScheme page(kPageScheme);
    page.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    page.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(page);
    QWebEngineUrlScheme thumbnail(kThumbnailScheme);
    // Path syntax has no host part: in "quillfern-thumbnail:12" the path is "12", which the
    // handler parses as the key.
    thumbnail.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    thumbnail.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(thumbnail);
}

// --- the page -------------------------------------------------------------------------------------

// The page never leaves its own address and opens no windows.
class ShareMapPage final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    // QWebEnginePage::load counts as a typed navigation, so the view's own load passes. A clicked
    // link, a subframe, or the same page with a query or fragment added does not.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        // Only the program's own load of the page (and a reload of it) goes through.
        const bool allowed = isMainFrame && url == pageURL() && (type == NavigationTypeTyped || type == NavigationTypeReload);
        if (!allowed)
            qCWarning(shareMapLog) << "refused a navigation of the map page to" << url.toDisplayString();
        return allowed;
    }
    // A null page makes WebEngine drop the request for a new window.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    // (Leaflet aborts a tile's load by pointing it at an inline image, which the policy refuses:
    // harmless, so the page's messages are for debugging only.)
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                  const QString& source) override
    {
        qCDebug(shareMapLog).noquote() << source << line << message;
    }
};

// Serves the page and its bundled scripts, from the library's resources only.
class ShareMapSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    ShareMapSchemeHandler(ShareMapTiles tiles, QObject* parent) : QWebEngineUrlSchemeHandler(parent), tiles_(std::move(tiles)) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        const QUrl url = job->requestUrl();
        if (job->requestMethod() != "GET" || url.host() != QLatin1String("map")) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        // The files live in resources that must be registered before the first read; when the view
        // has already done so, this costs nothing.
        initShareMapResources();
        const QString path = url.path();
        struct File {
            const char* path;
            const char* resource;
            const char* type;
        };
        // A request is matched against these whole paths and never turned into a file name, so a
        // path outside the table ends as not found. A new bundled file needs a row here.
        static const File files[] = {
            {"/index.html", ":/quillfern/share-map/index.html", "text/html"},
            {"/map.js", ":/quillfern/share-map/map.js", "text/javascript"},
            {"/map.css", ":/quillfern/share-map/map.css", "text/css"},
            {"/leaflet.js", ":/quillfern/share-map/leaflet.js", "text/javascript"},
            {"/leaflet.css", ":/quillfern/share-map/leaflet.css", "text/css"},
            {"/qwebchannel.js", ":/qtwebchannel/qwebchannel.js", "text/javascript"},
        };
        for (const File& file : files) {
            if (path != QLatin1String(file.path))
                continue;
            QByteArray bytes = readResource(QString::fromLatin1(file.resource));
            if (bytes.isEmpty()) {
                job->fail(QWebEngineUrlRequestJob::UrlNotFound);
                return;
            }
            // The policy is filled in at serving time because the tile server is a setting, not
            // known when the page was bundled.
            if (path == QLatin1String("/index.html"))
                bytes.replace("{{policy}}", pagePolicy(tiles_));
            replyWith(job, file.type, bytes);
            return;
        }
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    }

private:
    ShareMapTiles tiles_;
};

// Serves "quillfern-thumbnail:<key>" to the map page: the thumbnail of a cluster's item, through the
// view's thumbnail loader (the one cache, the one road), or the symbol of its kind.
class ShareThumbnailSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    ShareThumbnailSchemeHandler(ShareLibraryMapView* view, ShareThumbnailLoader* loader)
        : QWebEngineUrlSchemeHandler(view), view_(view), loader_(loader)
    {
        // This signal is what finishes the jobs left open in pending_; without it a thumbnail
        // still loading at its first request would never reach the page.
        connect(loader_, &ShareThumbnailLoader::tileChanged, this, [this](const QString& itemID) { retry(itemID); });
    }

    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        const QUrl url = job->requestUrl();
        bool ok = false;
        // "12" gives key 12; a path that is not a whole number leaves `ok` false, and the request
        // is then denied like one for an unknown key.
        const int key = url.path().toInt(&ok);
        const std::optional<CorvelShareItem> item = ok ? view_->itemOfThumbnailKey(key) : std::nullopt;
        if (job->requestMethod() != "GET" || job->initiator() != QUrl(QStringLiteral("quillfern-map://map")) || !item) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        // A job without an answer yet is kept open, not failed. WebEngine may delete it meanwhile,
        // for example when the page drops the image, so it is held through a QPointer.
        if (!answer(job, *item))
            pending_.push_back({QPointer(job), *item});
    }

    // Answers the jobs still open (the thumbnails of the view's clusters that were loading).
    void retry(const QString& itemID)
    {
        // The list is taken out first because the loop appends to pending_ the jobs that must go
        // on waiting; walking and growing the same vector would invalidate the iteration.
        std::vector<Pending> waiting = std::exchange(pending_, {});
        for (Pending& entry : waiting) {
            if (!entry.job)
                continue;
            // The loader is asked only for the item whose tile changed. With jobs waiting for A
            // and B and a change of A, B goes back untouched, and A goes back only if its tile is
            // still in progress.
            if (QString::fromStdString(entry.item.id) != itemID || !answer(entry.job, entry.item))
                pending_.push_back(std::move(entry));
        }
    }

private:
    struct Pending {
        QPointer<QWebEngineUrlRequestJob> job;
        // The item is copied, so a waiting job can still be answered after a newer cluster list
        // has replaced the view's key tables.
        CorvelShareItem item;
    };

    // Returns true once the job has been replied to and must not be touched again, and false while
    // the thumbnail is loading, when the caller has to keep the job.
    bool answer(QWebEngineUrlRequestJob* job, const CorvelShareItem& item)
    {
        const ShareTileContent content = loader_->content(item, kThumbnailSide);
        switch (content.kind) {
        case ShareTileContent::Kind::image:
            replyWith(job, "image/png", pngOf(content.image));
            return true;
        case ShareTileContent::Kind::symbol:
            replyWith(job, "image/png", pngOf(symbolTile(content.symbol)));
            return true;
        case ShareTileContent::Kind::progress:
            return false;
        }
        return false;
    }

    ShareLibraryMapView* view_;
    ShareThumbnailLoader* loader_;
    std::vector<Pending> pending_;
};

// The object the page talks to. Everything the page sends is checked: numbers must be finite
// numbers and keys whole numbers the view gave out; anything else is refused and changes nothing.
class ShareMapBridge final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString tileURLTemplate READ tileURLTemplate CONSTANT)
    Q_PROPERTY(QString attribution READ attribution CONSTANT)

public:
    ShareMapBridge(ShareLibraryMapView* view, ShareMapTiles tiles) : QObject(view), view_(view), tiles_(std::move(tiles)) {}

    QString tileURLTemplate() const { return tiles_.urlTemplate; }
    QString attribution() const { return tiles_.attribution; }
    int refusedCalls() const { return refused_; }

    // Until this call the view sends the page nothing; pageReady then delivers the current region
    // and clusters.
    Q_INVOKABLE void ready() { view_->pageReady(); }
    // The box the map shows: its north, south, east and west.
    Q_INVOKABLE void moved(const QJsonValue& north, const QJsonValue& south, const QJsonValue& east, const QJsonValue& west)
    {
        const auto a = numberFrom(north), b = numberFrom(south), c = numberFrom(east), d = numberFrom(west);
        // One bad number refuses the whole box, as does north below south or east below west. A
        // box across the date line is fine: east 200 and west 170 have their middle at 185, which
        // wraps to -175, with a span of 30.
        const std::optional<ShareMapRegion> region = a && b && c && d ? mapRegionFromPage(*a, *b, *c, *d) : std::nullopt;
        if (!region)
            return refuse("moved");
        view_->pageMoved(*region);
    }
    Q_INVOKABLE void clicked(const QJsonValue& key)
    {
        const std::optional<int> k = keyFrom(key);
        // The key must belong to the list sent last, so a click on a marker whose cluster has just
        // been replaced is counted as refused too.
        if (!k || !view_->clusterItems_.contains(*k))
            return refuse("clicked");
        view_->pageClicked(*k);
    }
    Q_INVOKABLE void drew(const QJsonValue& count)
    {
        const std::optional<double> n = numberFrom(count);
        // Unlike a key, a count may be 0: the page has then drawn no clusters.
        if (!n || *n < 0 || std::floor(*n) != *n)
            return refuse("drew");
        emit view_->pageDrew(int(*n));
    }
    Q_INVOKABLE void openAttribution()
    {
        // The page passes no address and so cannot choose what opens. With a tile server from the
        // settings the call does nothing, because the address belongs to the default server's
        // attribution.
        if (tiles_.urlTemplate == QLatin1String(kShareMapDefaultTileURL))
            openInSystemBrowser(QUrl(QString::fromLatin1(kAttributionAddress)));
    }

signals:
    // [key, latitude, longitude, count, thumbnail key] per cluster.
    void clustersChanged(const QVariantList& rows);
    // The region goes out as a centre and two spans, while moved() receives the box's four edges.
    void regionRequested(double latitude, double longitude, double latitudeDelta, double longitudeDelta);

private:
    void refuse(const char* call)
    {
        ++refused_;
        qCWarning(shareMapLog) << "the map page sent something that is not a number or key to" << call << "(refused)";
    }

    ShareLibraryMapView* view_;
    ShareMapTiles tiles_;
    int refused_ = 0;
};

// --- the view -------------------------------------------------------------------------------------


ShareLibraryMapView::ShareLibraryMapView(ShareLibraryMapModel* model, ShareThumbnailSource source, QWidget* parent)
    : QWidget(parent), model_(model), loader_(new ShareThumbnailLoader(std::move(source), this))
{
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    empty_ = new ShareUnavailableView(QStringLiteral("map"), QStringLiteral("No Location Data"),
                                      QStringLiteral("Photos with GPS metadata will appear here."), this);
    stack_->addWidget(empty_);
    // The state comes first because it may create the page and the bridge. A page made just now is
    // not ready, so sendClusters then merely stores the keys, and pageReady sends the rows later.
    connect(model_, &ShareLibraryMapModel::clustersChanged, this, [this] {
        updateState();
        sendClusters();
    });
    // The fitted signal is used and not mapRegionChanged, which also fires for regions the page
    // itself reported; sending those back would move the map in answer to its own movement.
    connect(model_, &ShareLibraryMapModel::mapRegionFitted, this, [this] { sendRegion(); });
    updateState();
}

ShareLibraryMapView::~ShareLibraryMapView()
{
    // The page goes before its profile and the handlers it uses.
    if (auto* view = qobject_cast<QWebEngineView*>(web_)) {
        // The profile has no parent and is deleted by hand, so its pointer must be fetched while
        // the page still exists. If the map was never shown, web_ is null and there is nothing to
        // take down.
        QWebEngineProfile* profile = page_ ? page_->profile() : nullptr;
        delete view;
        delete page_;
        delete profile;
    }
}

void ShareLibraryMapView::setLoading(bool loading)
{
    // A running load is itself a reason to show the map, so the first load creates the page. If it
    // ends without clusters, the view falls back to the empty state.
    loading_ = loading;
    updateState();
}

bool ShareLibraryMapView::isShowingMap() const
{
    return web_ && stack_->currentWidget() == web_;
}

bool ShareLibraryMapView::isPageReady() const
{
    return pageReady_;
}

QWidget* ShareLibraryMapView::webView() const
{
    return web_;
}

int ShareLibraryMapView::clusterKeyOf(const std::string& clusterID) const
{
    const auto found = clusterKeys_.find(clusterID);
    // 0 stands for a cluster that was not in the list sent last.
    return found == clusterKeys_.end() ? 0 : found->second;
}

int ShareLibraryMapView::refusedPageCalls() const
{
    return bridge_ ? bridge_->refusedCalls() : 0;
}

void ShareLibraryMapView::updateState()
{
    // worldHasClusters keeps the map up when the visible region holds no clusters; without it,
    // panning to an empty area would replace the map with the empty state and leave no way back.
    const bool showMap = !model_->clusters().empty() || model_->worldHasClusters() || loading_;
    if (!showMap) {
        stack_->setCurrentWidget(empty_);
        return;
    }
    if (!web_) {
        // The page is made when first needed: WebEngine starts slowly.
        initShareMapResources();
        // The settings are read once, and the policy and the bridge get the same copy, so the page
        // asks for tiles from the very server its policy allows. A changed setting has no effect
        // on a page already made.
        const ShareMapTiles tiles = ShareMapTiles::fromSettings();
        auto* profile = new QWebEngineProfile(); // no storage name: off the record
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        // Tile servers ask to be told which program fetches their tiles.
        profile->setHttpUserAgent(profile->httpUserAgent() + QStringLiteral(" Quillfern/")
                                  + QCoreApplication::applicationVersion());
        // Both handlers must be in place before the load at the end, since the page itself comes
        // through the first of them.
        profile->installUrlSchemeHandler(kPageScheme, new ShareMapSchemeHandler(tiles, profile));
        thumbnails_ = new ShareThumbnailSchemeHandler(this, loader_);
        profile->installUrlSchemeHandler(kThumbnailScheme, thumbnails_);
        QWebEngineSettings* settings = profile->settings();
        settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
        settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
        settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
        // The profile is the page's parent, so the web view does not own the page; the destructor
        // relies on this when it deletes the view, the page and the profile in turn.
        page_ = new ShareMapPage(profile);
        bridge_ = new ShareMapBridge(this, tiles);
        auto* channel = new QWebChannel(page_);
        // The page's script finds the bridge under this name. The channel is attached before the
        // load so that it is there when the script starts.
        channel->registerObject(QStringLiteral("map"), bridge_);
        page_->setWebChannel(channel);
        auto* view = new QWebEngineView(this);
        view->setPage(page_);
        view->setContextMenuPolicy(Qt::NoContextMenu);
        web_ = view;
        stack_->addWidget(web_);
        page_->load(pageURL());
    }
    stack_->setCurrentWidget(web_);
}

void ShareLibraryMapView::sendClusters()
{
    std::set<std::string> itemIDs;
    QVariantList rows;
    std::map<int, CorvelShareItem> clusterItems;
    std::map<int, CorvelShareItem> thumbnailItems;
    // Only the keys of the clusters sent now are kept.
    std::map<std::string, int> clusterKeys;
    std::map<QString, int> thumbnailKeys;
    // A name keeps its number from list to list, and a new name gets the next unused one. With a =
    // 1 and b = 2 before and b and c now, b stays 2 and c becomes 3; 1 is not handed out again, so
    // a late message about a cannot hit another cluster.
    auto keyOf = [](auto& kept, const auto& previous, int& lastKey, const auto& name) {
        // Looking in the new table first gives a name that occurs twice in one list the same
        // number both times.
        if (const auto found = kept.find(name); found != kept.end())
            return found->second;
        const auto found = previous.find(name);
        const int key = found != previous.end() ? found->second : ++lastKey;
        kept.emplace(name, key);
        return key;
    };
    for (const CorvelLibraryMapCluster& cluster : model_->clusters()) {
        // A cluster without a usable position gets no key and no row, and its item does not count
        // among those whose thumbnails are kept.
        if (!std::isfinite(cluster.latitude) || !std::isfinite(cluster.longitude))
            continue;
        const int clusterKey = keyOf(clusterKeys, clusterKeys_, lastClusterKey_, cluster.id);
        // The number follows the thumbnail's cache key, not the cluster. Items sharing a cache key
        // share one thumbnail address, and a different cache key yields a new address, so the page
        // does not reuse the old picture.
        const int thumbnailKey = keyOf(thumbnailKeys, thumbnailKeys_, lastThumbnailKey_, serverThumbnailCacheKey(cluster.item));
        thumbnailItems[thumbnailKey] = cluster.item;
        clusterItems[clusterKey] = cluster.item;
        itemIDs.insert(cluster.item.id);
        // The inner list is wrapped in a QVariant because appending a list to a QVariantList would
        // splice in its five values instead of adding one row. A negative count is sent as 0.
        rows.append(QVariant(QVariantList{clusterKey, cluster.latitude, cluster.longitude,
                                          qlonglong(std::max<std::int64_t>(0, cluster.count)), thumbnailKey}));
    }
    // The tables are replaced before the rows go out, so clicks and thumbnail requests that follow
    // from the new rows find their keys.
    clusterKeys_ = std::move(clusterKeys);
    thumbnailKeys_ = std::move(thumbnailKeys);
    clusterItems_ = std::move(clusterItems);
    thumbnailItems_ = std::move(thumbnailItems);
    loader_->pruneTo(itemIDs);
    // Before the page is ready the tables are still brought up to date; the rows are dropped here
    // and built again by pageReady.
    if (pageReady_)
        emit bridge_->clustersChanged(rows);
}

void ShareLibraryMapView::sendRegion()
{
    if (!pageReady_)
        return;
    const ShareMapRegion& r = model_->mapRegion();
    emit bridge_->regionRequested(r.latitude, r.longitude, r.latitudeDelta, r.longitudeDelta);
}

void ShareLibraryMapView::pageReady()
{
    pageReady_ = true;
    // The region goes first so that the map already stands in the right place when the clusters
    // arrive.
    sendRegion();
    sendClusters();
}

void ShareLibraryMapView::pageMoved(const ShareMapRegion& region)
{
    // The model stores the region and, after a short pause, loads the clusters for it. It does not
    // emit mapRegionFitted for this, so nothing is echoed to the page.
    model_->setMapRegion(region);
}

void ShareLibraryMapView::pageClicked(int key)
{
    const auto found = clusterItems_.find(key);
    if (found != clusterItems_.end())
        emit clusterActivated(found->second);
}

std::optional<CorvelShareItem> ShareLibraryMapView::itemOfThumbnailKey(int key) const
{
    const auto found = thumbnailItems_.find(key);
    // An unknown key, such as one from an older list, gives nothing, and the thumbnail handler
    // then denies the request.
    if (found == thumbnailItems_.end())
        return std::nullopt;
    return found->second;
}

} // namespace quillfern

#include "share_library_map_view.moc"
