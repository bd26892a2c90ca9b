// The library browser's content page of People (the persons found in the library, as cards). Until that page is built, an empty page stands in
// its place.
#include "quillfern/share_ui/share_library_root_view.h"

namespace quillfern {

QWidget* makeLibraryPeoplePage(ShareLibraryRootView& browser)
{
    auto* page = new QWidget(&browser);
    page->setObjectName(QStringLiteral("libraryPeoplePage"));
    return page;
}

} // namespace quillfern
