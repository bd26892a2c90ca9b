#pragma once
// The library browser against the HTTPS stand-in: a connected view model, a browser shown in a
// window, and the stand-in's log as "METHOD path?query" lines.
#include "share_model_fixture.h"
#include "share_ui_test_support.h"

#include "quillfern/share_ui/share_library_root_view.h"
#include "quillfern/share_ui/share_library_views.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QJsonArray>
#include <QJsonObject>

#include <memory>

namespace quillfern::test {

class ShareLibraryTest : public ShareModelTest {
protected:
    void TearDown() override
    {
        browser.reset();
        if (vm)
            settle(vm);
        ShareModelTest::TearDown();
    }

    // A connected view model and a browser on it, shown; waits for the start's loads.
    ShareLibraryRootView& showBrowser(ShareViewActions actions = {}, QSize size = {1000, 680})
    {
        if (!vm)
            vm = connectedModel();
        clearLog();
        browser = std::make_unique<ShareLibraryRootView>(
            vm, probe, [this](const CorvelShareSpace& space) { openedSpaces.push_back(space.id); }, std::move(actions));
        browser->resize(size);
        browser->show();
        waitUntil([&] { return browser->bootstrap().has_value() && !browser->loading(); });
        settleBrowser();
        return *browser;
    }

    // Waits until no reload runs and the stand-in holds nothing back.
    void settleBrowser()
    {
        waitUntil([&] { return !browser->loading() && !vm->isBusy(); });
        spin(50);
    }

    // The library's web requests since the last clearLog(), without the favourites' unless asked.
    std::vector<std::string> libraryRequests(bool withFavorites = false)
    {
        std::vector<std::string> out;
        const std::vector<std::string> lines = requestLines();
        for (std::size_t i = logMark; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (!withFavorites && line == "GET /api/library/favorites")
                continue;
            if (line.rfind("GET /api/library", 0) == 0 || line.rfind("PUT /api/library", 0) == 0
                || line.rfind("POST /api/library", 0) == 0 || line.rfind("DELETE /api/", 0) == 0
                || line.rfind("PATCH /api/library", 0) == 0)
                out.push_back(line);
        }
        return out;
    }
    void clearLog() { logMark = requestLines().size(); }

    ProbeViewModel probe;
    std::shared_ptr<ShareViewModel> vm;
    std::unique_ptr<ShareLibraryRootView> browser;
    std::vector<std::string> openedSpaces;
    std::size_t logMark = 0;
};

} // namespace quillfern::test
