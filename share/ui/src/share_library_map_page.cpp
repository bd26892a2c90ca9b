// The library browser's Map page: the map model (clusters, region, the pending visible-region load)
// lives as long as the browser; its whole-world load is the Map destination's reload, its clusters
// are the browser's, and a click on a cluster opens the item's verified original.
#include "quillfern/share_ui/share_library_map.h"
#include "quillfern/share_ui/share_library_root_view.h"

namespace quillfern {

QWidget* makeLibraryMapPage(ShareLibraryRootView& browser)
{
    auto* model = new ShareLibraryMapModel(browser.shareViewModel(), &browser);
    auto* page = new ShareLibraryMapView(model, browser.thumbnailSource(), &browser);
    page->setObjectName(QStringLiteral("libraryMapPage"));
    QPointer<ShareLibraryMapModel> weakModel(model);
    browser.setMapLoader([weakModel]() -> QCoro::Task<void> {
        if (!weakModel)
            return []() -> QCoro::Task<void> { co_return; }();
        return weakModel->loadMapClusters();
    });
    QObject::connect(model, &ShareLibraryMapModel::clustersChanged, &browser,
                     [model, &browser] { browser.setClusters(model->clusters()); });
    QObject::connect(&browser, &ShareLibraryRootView::stateReset, model, &ShareLibraryMapModel::reset);
    QObject::connect(model, &ShareLibraryMapModel::loadFailed, &browser,
                     [&browser](const QString& text) { browser.setError(std::optional<QString>(text)); });
    QObject::connect(page, &ShareLibraryMapView::clusterActivated, &browser,
                     [&browser](const CorvelShareItem& item) { browser.openVerifiedOriginal(item); });
    // Only the Map destination's own load counts: a load elsewhere must not start WebEngine for a
    // page nobody sees.
    auto followLoading = [page, &browser] {
        page->setLoading(browser.loading() && libraryContentKind(browser.destination()) == LibraryContentKind::map);
    };
    QObject::connect(&browser, &ShareLibraryRootView::loadingChanged, page, followLoading);
    QObject::connect(&browser, &ShareLibraryRootView::destinationChanged, page, followLoading);
    followLoading();
    return page;
}

} // namespace quillfern
