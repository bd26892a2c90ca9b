#pragma once
// What the tests read of the map page beyond what it tells the program: the page's map itself, to
// compare what it shows with what the program asks for.
#include "quillfern/share_ui/share_library_map.h"

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

namespace quillfern::test {

class ShareMapPageTestAccess {
public:
    // Keeps the page's map on its element (`document.getElementById('map').leafletMap`). Call it
    // as soon as the view has made its page (its first loading state or clusters), before the page
    // has loaded: the map is caught as it is made.
    static void exposeLeafletMap(ShareLibraryMapView& view)
    {
        auto* web = qobject_cast<QWebEngineView*>(view.webView());
        if (!web)
            return;
        QWebEngineScript script;
        script.setName(QStringLiteral("expose-leaflet-map"));
        script.setInjectionPoint(QWebEngineScript::DocumentReady);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setSourceCode(QStringLiteral(
            "L.Map.addInitHook(function () { if (this.getContainer().id === 'map') this.getContainer().leafletMap = this; });"));
        web->page()->scripts().insert(script);
    }
};

} // namespace quillfern::test
