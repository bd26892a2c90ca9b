#include "quillfern/share_ui/web_view_surface.h"

#include <QQuickWidget>

namespace quillfern {

void prepareWindowForWebViews(QWidget& window)
{
    // A Qt Quick widget of its own, never shown: Qt chooses the window's surface by the widgets in
    // it, and this one asks for what a web view's Qt Quick drawing asks for (nothing special where
    // Qt Quick draws in software).
    auto* surface = new QQuickWidget(&window);
    surface->setObjectName(QStringLiteral("webViewSurface"));
    surface->hide();
}

} // namespace quillfern
