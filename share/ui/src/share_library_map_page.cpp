// The library browser's content page of Map (the located photos as clusters). Until that page is built, an empty page stands in
// its place.
#include "quillfern/share_ui/share_library_root_view.h"

namespace quillfern {

QWidget* makeLibraryMapPage(ShareLibraryRootView& browser)
{
    auto* page = new QWidget(&browser);
    page->setObjectName(QStringLiteral("libraryMapPage"));
    return page;
}

} // namespace quillfern
