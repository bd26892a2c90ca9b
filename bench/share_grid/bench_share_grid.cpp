// bench_share_grid [--items N] (default 5000): an album of N items whose JPEG previews come from the
// Corvel Share stand-in, shown in the gallery of a 1080 x 760 window (offscreen unless a display is
// chosen). Measures the time until every visible tile shows its image, then a scroll from top to
// bottom, a screen at a time, waiting at each position until its tiles have loaded. In the same run
// the reference: curl making the same preview GETs, four connections in parallel (the preview
// gate's limit). Prints both, the ratio, this process's peak RSS and the longest stall of the GUI
// thread during the scroll (the latency of a 5 ms timer). The memory goal is judged on what the
// gallery adds: the peak above a baseline taken in this process once the application's objects
// (client, model, loader, view) exist and before the gallery is shown, so the program's and the
// libraries' pages touched at start (WebEngine's among them) count in the absolute figure only.
// The stand-in, one Python process, runs on two cores of its own and the clients (this process and
// curl) on the others, as a real service runs on its own machine: sharing cores with the client it
// serves, its requests took 20-40% more CPU next to the gallery's decoding threads than next to
// curl, which measured where the client's threads ran more than the client. --shared-cores leaves
// every process free to run anywhere. Fewer than four cores: no placement.
// Needs a secret service: run it under tests/support/isolated.sh --keyring.
#include "quillfern/platform/background.h"
#include "quillfern/platform/heap.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/share/client.h"
#include "quillfern/share/web_cookies.h"
#include "quillfern/share_ui/share_item_views.h"
#include "quillfern/share_ui/thumbnail_cache.h"

#include "saved_session.h"
#include "standin.h"
#include "../bench_goals.h"
#include "../bench_share_support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QScrollBar>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <sched.h>
#include <sys/resource.h>

using namespace quillfern;
namespace fs = std::filesystem;

namespace {

// Every thread of process `pid` (0: this one) on `cores`; threads made later inherit it.
void placeProcess(qint64 pid, const cpu_set_t& cores)
{
    const QString tasks = pid ? QStringLiteral("/proc/%1/task").arg(pid) : QStringLiteral("/proc/self/task");
    for (const QString& thread : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        sched_setaffinity(pid_t(thread.toInt()), sizeof(cores), &cores);
}

// The last two cores this process may use go to the stand-in, the rest to the clients. Returns how
// the cores were shared, for the report.
std::string giveTheStandinCoresOfItsOwn(qint64 standinPid)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) < 4)
        return "all processes on all cores (fewer than 4)";
    cpu_set_t service, clients;
    CPU_ZERO(&service);
    CPU_ZERO(&clients);
    int given = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        if (given++ < 2)
            CPU_SET(cpu, &service);
        else
            CPU_SET(cpu, &clients);
    }
    placeProcess(standinPid, service);
    placeProcess(0, clients);
    return "the stand-in on 2 cores of its own, the clients on the other " + std::to_string(CPU_COUNT(&clients));
}

// Those of `keys` whose images are not in the cache yet. Called again with its own result while the
// scroll position stays (nothing else changes which tiles are visible), each key is dropped once its
// image is in.
QStringList missingTileImages(const QStringList& keys)
{
    QStringList missing;
    for (const QString& key : keys)
        if (!thumbnailImageCache().contains(key))
            missing << key;
    return missing;
}

QStringList visibleTileKeys(const ShareGalleryView& view, const ShareItemListModel& model)
{
    QStringList keys;
    for (const std::string& id : view.visibleItemIDs())
        if (const CorvelShareItem* item = model.itemAt(model.rowOf(id)))
            keys << serverThumbnailCacheKey(*item);
    return keys;
}

// Runs the event loop until every visible tile shows its image. It looks when it starts, after a
// tile's load has ended (`tileLoaded`, which it clears) and at least every 20 ms. (Looking after
// every batch of events made the run look about 18,000 times, half a second of its own counted as
// the gallery's; processEvents with a time limit never sleeps: polling that way would take a core
// from the loads being measured.) The visible tiles are listed once per position: listing them at
// every look cost the window's thread about 40 microseconds a time.
void waitForVisibleTiles(ShareGalleryView& view, ShareItemListModel& model, bool& tileLoaded)
{
    QStringList missing = missingTileImages(visibleTileKeys(view, model));
    QElapsedTimer sinceLook;
    for (bool look = true;; look = false) {
        if (look || tileLoaded || sinceLook.elapsed() >= 20) {
            tileLoaded = false;
            sinceLook.start();
            missing = missingTileImages(missing);
            if (missing.isEmpty())
                return;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024;
}

// This process's resident memory now, by kind: anonymous (heaps, images) and file pages (the
// mapped code and data of the program and its shared libraries).
struct ResidentMemory {
    double anonMiB = 0;
    double fileMiB = 0;
};
ResidentMemory residentMemory()
{
    ResidentMemory memory;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == "RssAnon:")
            memory.anonMiB = fields[1].toDouble() / 1024;
        else if (fields.size() >= 2 && fields[0] == "RssFile:")
            memory.fileMiB = fields[1].toDouble() / 1024;
    }
    return memory;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::keepLargeBlocksOutOfTheHeap(); // as the application does
    QApplication app(argc, argv);
    int count = 5000;
    bool sharedCores = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--items" && i + 1 < argc)
            count = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--shared-cores")
            sharedCores = true;
    }

    test::CorvelStandin standin;
    const std::string placement
        = sharedCores ? "all processes on all cores" : giveTheStandinCoresOfItsOwn(standin.processId());
    standin.setState({{"preview_body_b64", QString::fromLatin1(bench::previewJpeg().toBase64())}});
    const test::CorvelStandin::Session session = standin.createSession();
    test::saveSessionCookie(standin.webOrigin(), session.cookie);
    const fs::path dir = platform::privateTempSubdirectory("bench-share-grid");
    CorvelShareClient client(bench::standinClientOptions(standin, dir / "state"));
    platform::waitForTask(client.openSession());

    std::vector<CorvelShareItem> items;
    for (int i = 0; i < count; ++i) {
        CorvelShareItem item;
        item.id = QStringLiteral("g-%1").arg(i, 5, 10, QLatin1Char('0')).toStdString();
        item.kind = "file";
        item.name = "IMG_" + std::to_string(i) + ".JPG";
        item.size = 40'000'000; // over the originals' limit: only previews
        item.previewURL = "/api/items/" + item.id + "/preview";
        item.captureTime = 1'700'000'000'000 - std::int64_t(i) * 60'000;
        items.push_back(item);
    }
    ShareItemListModel model;
    model.setItems(items);
    // The preview GETs this run makes, in order (curl makes the same ones).
    QStringList fetched;
    ShareThumbnailSource source = clientThumbnailSource(client, dir / "downloads");
    source.previewImageData = [inner = source.previewImageData, &fetched](CorvelShareItem item, platform::CancellationToken cancel) {
        fetched << QString::fromStdString("/api/items/" + item.id + "/preview");
        return inner(std::move(item), std::move(cancel));
    };
    ShareThumbnailLoader loader(source);
    ShareGalleryView view(&model, &loader);
    view.resize(1080, 760);
    bool tileLoaded = false;
    QObject::connect(&loader, &ShareThumbnailLoader::tileChanged, [&tileLoaded] { tileLoaded = true; });

    // --- ours ---
    // The baseline: everything is set up, nothing of the gallery is shown or loaded yet. The peak
    // starts again from here (what came before is kept for the absolute figure). Anonymous memory is
    // sampled while the gallery runs besides.
    const double peakBeforeMiB = peakRssMiB();
    bench::resetPeak();
    const double baselineMiB = double(bench::statusKiB("VmRSS")) / 1024;
    const ResidentMemory before = residentMemory();
    double peakAnonMiB = before.anonMiB;
    QTimer memorySampler;
    memorySampler.setInterval(50);
    QObject::connect(&memorySampler, &QTimer::timeout, [&] { peakAnonMiB = std::max(peakAnonMiB, residentMemory().anonMiB); });
    memorySampler.start();

    QElapsedTimer clock;
    clock.start();
    view.show();
    waitForVisibleTiles(view, model, tileLoaded);
    const double firstScreen = clock.nsecsElapsed() / 1e9;

    qint64 longestStallMs = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestStallMs = std::max(longestStallMs, sinceTick.elapsed() - 5);
        sinceTick.restart();
    });
    sinceTick.start();
    ticker.start();
    QScrollBar* bar = view.verticalScrollBar();
    const QElapsedTimer scrollClock = [] { QElapsedTimer t; t.start(); return t; }();
    while (true) {
        waitForVisibleTiles(view, model, tileLoaded);
        if (bar->value() >= bar->maximum())
            break;
        bar->setValue(std::min(bar->maximum(), bar->value() + view.viewport()->height()));
    }
    const double scroll = scrollClock.nsecsElapsed() / 1e9;
    ticker.stop();
    memorySampler.stop();
    peakAnonMiB = std::max(peakAnonMiB, residentMemory().anonMiB);
    const double ours = clock.nsecsElapsed() / 1e9;

    // --- curl: the same preview GETs, four at a time ---
    const QStringList ids = fetched;
    const QString config = QString::fromStdString((dir / "curl.cfg").string());
    {
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        for (const QString& path : ids)
            file.write(("url = \"" + standin.webOrigin().toString() + path + "?size=thumb\"\noutput = \"/dev/null\"\n").toUtf8());
    }
    QElapsedTimer curlClock;
    curlClock.start();
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    curl.start("curl", {"-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "4", "--cacert",
                        standin.caPath(), "-H", "Accept: image/jpeg", "-H",
                        "Cookie: __Host-corvel_session=" + QString::fromUtf8(session.cookie), "-K", config});
    curl.waitForFinished(-1);
    const double theirs = curlClock.nsecsElapsed() / 1e9;
    if (curl.exitCode() != 0)
        std::fprintf(stderr, "curl failed with exit code %d\n", curl.exitCode());

    std::printf("cores: %s\n", placement.c_str());
    std::printf("gallery of %d items, %d columns of %.1f px in 1080 x 760\n", count, view.metrics().columns,
                view.metrics().side);
    std::printf("ours:  first screen %.2f s, scroll to the bottom %.2f s, total %.2f s for %lld preview GETs\n",
                firstScreen, scroll, ours, (long long)ids.size());
    std::printf("curl:  the same %lld preview GETs, 4 in parallel: %.2f s\n", (long long)ids.size(), theirs);
    bench::Goals goals("bench_share_grid");
    goals.judge(ours / theirs <= 1.5, "ratio (ours / curl): %.2f (<= 1.5)", ours / theirs);
    const double cacheLimitMiB = double(ThumbnailImageCache::kDefaultCostLimitBytes) / (1024 * 1024);
    const double peakSinceMiB = double(bench::statusKiB("VmHWM")) / 1024;
    goals.judge(peakSinceMiB - baselineMiB < cacheLimitMiB + 64,
                "peak RSS: %.1f MiB, of which %.1f MiB above the baseline of %.1f MiB (< cache limit %.0f MiB + "
                "64 MiB = %.0f MiB above the baseline)",
                std::max(peakBeforeMiB, peakSinceMiB), peakSinceMiB - baselineMiB, baselineMiB, cacheLimitMiB,
                cacheLimitMiB + 64);
    std::printf("  before the gallery was shown: %.1f MiB anonymous + %.1f MiB of file pages (program and libraries); "
                "anonymous at its peak while it ran: %.1f MiB (%+.1f MiB)\n",
                before.anonMiB, before.fileMiB, peakAnonMiB, peakAnonMiB - before.anonMiB);
    goals.judge(longestStallMs <= 50, "longest GUI-thread stall during the scroll: %lld ms (<= 50 ms)",
                (long long)longestStallMs);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return goals.finish();
}
