// bench_share_library [--photos N] (default 50000) [--album N] (default 5000) [--favorites N]
// (default 2500) [--rounds R] (default 2): the library browser against a library of N photos on the
// Corvel Share stand-in, a page of a 1280 x 800 window that is already on screen, as in the sharing
// section (offscreen unless a display is chosen). Times, each
// until the first screen of tiles is drawn (the destination's listing in the grid, every visible tile
// showing its image, and a paint of the grid after that): showing the browser (bootstrap, Photos),
// then R rounds of switching to Favorites, to a personal album of N items and back to Photos.
//
// The reference replays, per step, the requests the browser made: the JSON GETs one after the other
// with one curl process over one connection, every body parsed with nlohmann, and the preview GETs
// with a second curl process, four at a time (the preview gate's limit). Prints each step with its
// peak RSS and the RSS it left, the totals, the ratio, the peak RSS above the baseline (the RSS once
// the application objects are set up and signed in, before the browser is shown; absolute figures
// too) and the longest stall of the GUI thread while the browser worked (the lateness of a 5 ms
// timer). Needs a secret service: run it under tests/support/isolated.sh --keyring.
#include "quillfern/platform/heap.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_item_views.h"
#include "quillfern/share_ui/share_library_map.h"
#include "quillfern/share_ui/share_library_root_view.h"
#include "quillfern/share_ui/thumbnail_cache.h"
#include "quillfern/workspace/probe_view_model.h"

#include "saved_session.h"
#include "standin.h"
#include "../bench_goals.h"
#include "../bench_share_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStackedWidget>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace quillfern;
namespace fs = std::filesystem;

namespace {

QString generatedID(int n)
{
    return QStringLiteral("it-gen-%1").arg(n, 6, 10, QLatin1Char('0'));
}

double mib(long kib)
{
    return double(kib) / 1024.0;
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// One GET the browser made: its path with the query.
struct Request {
    QString target;
    bool preview = false;
};

struct Step {
    std::string name;
    double ours = 0;
    double reference = 0;
    std::vector<Request> requests;
    long peakKiB = 0;  // the step's peak RSS
    long afterKiB = 0; // the RSS when it ended
};

// The reference for one step: the JSON GETs over one connection, each body parsed with nlohmann,
// then the preview GETs four at a time. Returns seconds.
double reference(const test::CorvelStandin& standin, const QByteArray& cookie, const std::vector<Request>& requests,
                 const fs::path& dir)
{
    const QString origin = standin.webOrigin().toString();
    const QString cookieHeader = "Cookie: __Host-corvel_session=" + QString::fromUtf8(cookie);
    std::vector<fs::path> bodies;
    const fs::path jsonConfig = dir / "json.config";
    const fs::path previewConfig = dir / "preview.config";
    bool anyPreview = false;
    {
        std::ofstream json(jsonConfig);
        std::ofstream previews(previewConfig);
        for (const Request& request : requests) {
            const std::string url = (origin + request.target).toStdString();
            if (request.preview) {
                previews << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
                anyPreview = true;
            } else {
                bodies.push_back(dir / ("body-" + std::to_string(bodies.size())));
                json << "url = \"" << url << "\"\noutput = \"" << bodies.back().string() << "\"\n";
            }
        }
    }
    QElapsedTimer timer;
    timer.start();
    if (!bodies.empty()) {
        bench::curl({"-sS", "--fail", "--cacert", standin.caPath(), "-H", cookieHeader, "-K",
                     QString::fromStdString(jsonConfig.string())});
        std::size_t parsed = 0;
        for (const fs::path& body : bodies) {
            std::ifstream in(body, std::ios::binary);
            nlohmann::json value = nlohmann::json::parse(in);
            parsed += value.size();
        }
        if (parsed == 0)
            std::fprintf(stderr, "nothing parsed\n");
    }
    if (anyPreview)
        bench::curl({"-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "4", "--cacert", standin.caPath(), "-H",
                     "Accept: image/jpeg", "-H", cookieHeader, "-K", QString::fromStdString(previewConfig.string())});
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::keepLargeBlocksOutOfTheHeap(); // as the application does
    registerShareUrlSchemes(); // as the application does, before WebEngine can start
    QApplication app(argc, argv);
    int photoCount = 50000;
    int albumCount = 5000;
    int favoriteCount = 2500;
    int rounds = 2;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string option = argv[i];
        const int value = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--photos")
            photoCount = value;
        else if (option == "--album")
            albumCount = value;
        else if (option == "--favorites")
            favoriteCount = value;
        else if (option == "--rounds")
            rounds = value;
    }
    albumCount = std::min(albumCount, photoCount);
    favoriteCount = std::min(favoriteCount, photoCount);

    // The library: N generated photos; every (N / F)-th a favourite; every (N / A)-th, from the
    // second, in the personal album "Best Of".
    test::CorvelStandin standin;
    QJsonArray favorites;
    for (int k = 0; k < favoriteCount; ++k)
        favorites.append(generatedID(int(std::int64_t(k) * photoCount / favoriteCount)));
    QJsonArray albumItems;
    for (int k = 0; k < albumCount; ++k)
        albumItems.append(generatedID(int((std::int64_t(k) * photoCount / albumCount + 1) % photoCount)));
    const QJsonArray albums{
        QJsonObject{{"id", "al-default"}, {"name", "Library"}, {"item_count", 1}, {"created_at", 1}},
        QJsonObject{{"id", "al-best"}, {"name", "Best Of"}, {"item_count", albumCount}, {"created_at", 2}}};
    standin.setState({{"library_generated_photos", photoCount},
                      {"favorites", favorites},
                      {"albums", albums},
                      {"album_items", QJsonObject{{"al-default", QJsonArray{"it-1"}}, {"al-best", albumItems}}},
                      {"preview_body_b64", QString::fromLatin1(bench::previewJpeg().toBase64())}});

    const test::CorvelStandin::Session session = standin.createSession();
    test::saveSessionCookie(standin.webOrigin(), session.cookie);
    const fs::path dir = platform::privateTempSubdirectory("bench-share-library");
    // The stand-in makes the large listing on its first request: that happens here, not in a step.
    bench::curl({"-sS", "--fail", "-o", "/dev/null", "--cacert", standin.caPath(), "-H",
                 "Cookie: __Host-corvel_session=" + QString::fromUtf8(session.cookie),
                 standin.webOrigin().toString() + "/api/library/photos"});

    // The application objects: the view model, signed in, and the browser (not shown yet).
    ShareViewModelOptions options;
    options.makeClient = [&] { return CorvelShareClient(bench::standinClientOptions(standin, dir / "state")); };
    auto vm = ShareViewModel::create(options);
    vm->connectOrRefresh();
    while (vm->isBusy() || vm->isOverviewRunning() || !vm->isConnected()) {
        if (!vm->isBusy() && !vm->isConnected()) {
            std::fprintf(stderr, "could not connect: %s\n", vm->errorMessage().value_or("").toUtf8().constData());
            return 1;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    ProbeViewModel probe;
    // The window is on screen with another page; showing the browser turns its stack to it.
    QStackedWidget window;
    window.resize(1280, 800);
    auto* placeholder = new QWidget;
    window.addWidget(placeholder);
    auto* browserPage = new ShareLibraryRootView(vm, probe, [](const CorvelShareSpace&) {});
    ShareLibraryRootView& browser = *browserPage;
    window.addWidget(browserPage);
    window.show();
    ShareGalleryView& grid = *browser.itemGrid();
    ShareItemListModel& model = *browser.itemModel();
    PaintCounter paintCounter;
    grid.viewport()->installEventFilter(&paintCounter);
    PaintCounter windowPaints;
    placeholder->installEventFilter(&windowPaints);
    while (windowPaints.paints == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    QCoreApplication::processEvents();

    const long baselineKiB = bench::statusKiB("VmRSS:");

    // The GUI thread's longest stall while the browser works: how late a 5 ms timer fires.
    qint64 longestStallMs = 0;
    std::string stallStep;
    std::string runningStep;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 late = sinceTick.elapsed() - 5;
        if (late > longestStallMs) {
            longestStallMs = late;
            stallStep = runningStep;
        }
        sinceTick.restart();
    });

    auto visibleTilesDrawn = [&] {
        for (const std::string& id : grid.visibleItemIDs()) {
            const CorvelShareItem* item = model.itemAt(model.rowOf(id));
            if (!item || !thumbnailImageCache().contains(serverThumbnailCacheKey(*item)))
                return false;
        }
        return true;
    };
    int logMark = standin.log().size();
    std::vector<Step> steps;
    // Runs one step: `start`, then the event loop until the grid shows `rows` rows with the first
    // screen of tiles drawn.
    auto step = [&](std::string name, const std::function<void()>& start, int rows) {
        runningStep = name;
        bench::resetPeak();
        QElapsedTimer clock;
        clock.start();
        sinceTick.start();
        ticker.start();
        start();
        auto listed = [&] { return !browser.loading() && model.rowCount() == rows && !grid.visibleItemIDs().empty(); };
        while (!listed() || !visibleTilesDrawn()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            if (clock.elapsed() > 300'000) {
                std::fprintf(stderr, "%s: no first screen after 300 s (%d rows, loading %d)\n", name.c_str(),
                             model.rowCount(), int(browser.loading()));
                std::exit(1);
            }
        }
        const int paints = paintCounter.paints;
        grid.viewport()->update();
        while (paintCounter.paints == paints)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        const double elapsed = double(clock.nsecsElapsed()) / 1e9;
        ticker.stop();

        Step done{std::move(name), elapsed, 0, {}, bench::statusKiB("VmHWM:"), bench::statusKiB("VmRSS:")};
        const QJsonArray log = standin.log();
        for (int i = logMark; i < log.size(); ++i) {
            const QJsonObject entry = log.at(i).toObject();
            const QString path = entry.value("path").toString();
            const QString query = entry.value("query").toString();
            if (entry.value("method").toString() != "GET") {
                std::fprintf(stderr, "%s: not replayed: %s %s\n", done.name.c_str(),
                             entry.value("method").toString().toUtf8().constData(), path.toUtf8().constData());
                continue;
            }
            done.requests.push_back({query.isEmpty() ? path : path + "?" + query, path.endsWith("/preview")});
        }
        logMark = log.size();
        steps.push_back(std::move(done));
    };

    step("show the browser (bootstrap, Photos)", [&] { window.setCurrentWidget(browserPage); }, photoCount);
    for (int round = 0; round < rounds; ++round) {
        step("Favorites", [&] { browser.setDestination(LibraryDestination::favorites()); }, favoriteCount);
        step("personal album", [&] { browser.setDestination(LibraryDestination::personalAlbum("al-best")); }, albumCount);
        step("Photos", [&] { browser.setDestination(LibraryDestination::photos()); }, photoCount);
    }
    long peakKiB = 0;
    for (const Step& s : steps)
        peakKiB = std::max(peakKiB, s.peakKiB);

    // --- the reference, step by step ---
    for (Step& s : steps)
        s.reference = reference(standin, session.cookie, s.requests, dir);

    std::printf("library of %d photos, %d favourites, a personal album of %d; grid of %d columns of %.1f px\n",
                photoCount, favoriteCount, albumCount, grid.metrics().columns, grid.metrics().side);
    double ours = 0;
    double theirs = 0;
    for (const Step& s : steps) {
        int previews = 0;
        for (const Request& request : s.requests)
            previews += request.preview;
        std::printf("  %-38s ours %.3f s, reference %.3f s (%zu JSON GETs, %d preview GETs), ratio %.2f; "
                    "RSS above the baseline: peak %.1f MiB, after %.1f MiB\n",
                    s.name.c_str(), s.ours, s.reference, s.requests.size() - std::size_t(previews), previews,
                    s.ours / s.reference, mib(s.peakKiB - baselineKiB), mib(s.afterKiB - baselineKiB));
        ours += s.ours;
        theirs += s.reference;
    }
    std::printf("ours: %.3f s; reference (curl + nlohmann): %.3f s\n", ours, theirs);
    bench::Goals goals("bench_share_library");
    goals.judge(ours / theirs <= 1.5, "ratio (ours / reference): %.2f (<= 1.5)", ours / theirs);
    goals.judge(mib(peakKiB - baselineKiB) < 96, "peak RSS above the baseline: %.1f MiB (< 96 MiB); baseline %.1f MiB, peak %.1f MiB",
                mib(peakKiB - baselineKiB), mib(baselineKiB), mib(peakKiB));
    goals.judge(longestStallMs <= 50, "longest GUI-thread stall: %lld ms, in \"%s\" (<= 50 ms)", (long long)longestStallMs,
                stallStep.c_str());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return goals.finish();
}
