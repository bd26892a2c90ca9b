// The library browser's content page of Download Links (the library's links). Until that page is built, an empty page stands in
// its place.
#include "quillfern/share_ui/share_library_root_view.h"

namespace quillfern {

QWidget* makeLibraryLinksPage(ShareLibraryRootView& browser)
{
    auto* page = new QWidget(&browser);
    page->setObjectName(QStringLiteral("libraryLinksPage"));
    return page;
}

} // namespace quillfern
