#include "share_placeholders.h"

namespace quillfern {

ShareLibraryPlaceholder::ShareLibraryPlaceholder(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("libraryPage"));
}

} // namespace quillfern
