// The library browser's Download Links page: the active links over the browser's links.
#include "quillfern/share_ui/share_download_links.h"
#include "quillfern/share_ui/share_library_root_view.h"

namespace quillfern {

QWidget* makeLibraryLinksPage(ShareLibraryRootView& browser)
{
    auto* page = new ShareDownloadLinksView(browser.shareViewModel(), libraryHooks(browser), &browser);
    page->setObjectName(QStringLiteral("libraryLinksPage"));
    auto update = [page, &browser] { page->setLinks(browser.links(), browser.loading()); };
    QObject::connect(&browser, &ShareLibraryRootView::linksChanged, page, update);
    QObject::connect(&browser, &ShareLibraryRootView::loadingChanged, page, update);
    update();
    return page;
}

} // namespace quillfern
