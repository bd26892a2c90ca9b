// bench_share_model [--spaces N] (default 200) [--items N] (default 20000) [--rounds R] (default 3):
// against the Corvel Share stand-in over loopback, times (a) the album overview of N albums (each
// album's root listing, then its cover) and (b) opening an album of N items, each from the call to
// the view model's last property write. The reference makes the same requests with one curl process
// (one connection, in the same order) and parses every body with nlohmann alone. Prints each round,
// the medians, the ratios (view model / reference time) and the peak RSS that opening the large
// album adds to the process. For the overview each round also prints the requests each side made
// (as the stand-in logged them) and the CPU per request of this process, of curl and of the stand-in
// serving each: figures that tell where the time went even on a busy machine. The overview's goals:
// a median ratio of at most 1.1 and no round above 1.3.
// Needs a secret service: run it under tests/support/isolated.sh --keyring.
#include "quillfern/platform/private_temp.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share/web_cookies.h"

#include "saved_session.h"
#include "standin.h"
#include "../bench_goals.h"
#include "../bench_share_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace quillfern;
using bench::median;
namespace fs = std::filesystem;

namespace {

// Runs the event loop until `done` holds, sleeping while there is nothing to do, as the application's
// loop does. (processEvents with a time limit never sleeps: it turned this thread into a busy loop
// that took a core from the threads and the stand-in it waited for.)
void waitUntil(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// The reference: curl fetches `paths` one after the other over one connection into files, then
// nlohmann parses every body. Returns seconds.
double reference(test::CorvelStandin& standin, const QByteArray& cookie, const std::vector<QString>& paths,
                 const fs::path& dir)
{
    QElapsedTimer timer;
    timer.start();
    const fs::path config = dir / "curl.config";
    {
        std::ofstream out(config);
        out << "header = \"Cookie: __Host-corvel_session=" << cookie.toStdString() << "\"\n";
        for (std::size_t i = 0; i < paths.size(); ++i)
            out << "url = \"" << (standin.webOrigin().toString() + paths[i]).toStdString() << "\"\noutput = \""
                << (dir / ("body-" + std::to_string(i))).string() << "\"\n";
    }
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    curl.start("curl", {"-sS", "--fail", "--cacert", standin.caPath(), "--config", QString::fromStdString(config.string())});
    curl.waitForFinished(-1);
    if (curl.exitCode() != 0)
        std::fprintf(stderr, "curl failed with exit code %d\n", curl.exitCode());
    std::size_t parsed = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::ifstream body(dir / ("body-" + std::to_string(i)), std::ios::binary);
        nlohmann::json value = nlohmann::json::parse(body);
        parsed += value.size();
    }
    const double elapsed = double(timer.nsecsElapsed()) / 1e9;
    if (parsed == 0)
        std::fprintf(stderr, "nothing parsed\n");
    return elapsed;
}

QJsonObject space(int i)
{
    return QJsonObject{{"id", QStringLiteral("sp-%1").arg(i)}, {"name", QStringLiteral("Album %1").arg(i)},
                       {"role", "owner"}, {"kind", "gallery"}};
}

QJsonObject item(const QString& id, const QString& spaceID, int n)
{
    return QJsonObject{{"id", id},
                       {"kind", "file"},
                       {"name", QStringLiteral("IMG_%1.jpg").arg(n)},
                       {"original_name", QStringLiteral("IMG_%1.JPG").arg(n)},
                       {"mime", "image/jpeg"},
                       {"size", 2048 + n},
                       {"space_id", spaceID},
                       {"capture_time", 1700000000000.0 + n * 1000.0},
                       {"created_at", 1700000000 + n},
                       {"preview_url", "/api/items/" + id + "/preview"}};
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int spaceCount = 200;
    int itemCount = 20000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--spaces")
            spaceCount = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--items")
            itemCount = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }

    test::CorvelStandin standin;
    // N albums of four photos each, and one album of `itemCount` photos (not in the overview).
    QJsonArray spaces;
    QJsonArray items;
    for (int i = 0; i < spaceCount; ++i) {
        spaces.append(space(i));
        for (int k = 0; k < 4; ++k)
            items.append(item(QStringLiteral("it-%1-%2").arg(i).arg(k), QStringLiteral("sp-%1").arg(i), k));
    }
    QJsonArray spacesWithBig = spaces;
    spacesWithBig.append(QJsonObject{{"id", "sp-big"}, {"name", "Everything"}, {"role", "owner"}, {"kind", "gallery"}});
    for (int n = 0; n < itemCount; ++n)
        items.append(item(QStringLiteral("big-%1").arg(n), QStringLiteral("sp-big"), n));
    standin.setState({{"spaces", spacesWithBig}, {"items", items}, {"favorites", QJsonArray{}}});

    const test::CorvelStandin::Session session = standin.createSession();
    test::saveSessionCookie(standin.webOrigin(), session.cookie);
    const fs::path dir = platform::privateTempSubdirectory("bench-share-model");

    ShareViewModelOptions options;
    options.makeClient = [&] {
        return CorvelShareClient(bench::standinClientOptions(standin, dir / "state"));
    };
    auto model = ShareViewModel::create(options);
    // Connect with the overview limited to the small albums (the large one is opened below).
    standin.setState({{"spaces", spaces}});
    model->connectOrRefresh();
    waitUntil([&] { return !model->isBusy() && !model->isOverviewRunning(); });
    if (!model->isConnected()) {
        std::fprintf(stderr, "could not connect: %s\n", model->errorMessage().value_or("").toUtf8().constData());
        return 1;
    }
    standin.setState({{"spaces", spacesWithBig}});
    // The overview runs over the small albums only, as the reference does; the large album is listed
    // only while it is opened. (Listed throughout, it made every overview also list its 20,000 items,
    // which the reference never asked for.)
    const ShareSpaceList smallSpaces = model->spaces();
    const ShareSpaceList allSpaces = [&] {
        ShareSpaceList all = smallSpaces;
        all.push_back(CorvelShareSpace{"sp-big", "Everything", "gallery", "owner"});
        return all;
    }();

    // The last write of any property, timed from the start of a measurement.
    QElapsedTimer clock;
    double lastWrite = 0;
    for (auto signal : {&ShareViewModel::spacesChanged, &ShareViewModel::itemsChanged, &ShareViewModel::selectedSpaceIDChanged,
                        &ShareViewModel::folderStackChanged, &ShareViewModel::isBusyChanged, &ShareViewModel::progressChanged,
                        &ShareViewModel::statusMessageChanged, &ShareViewModel::errorMessageChanged,
                        &ShareViewModel::spaceCoverItemsChanged, &ShareViewModel::spaceItemCountsChanged})
        QObject::connect(model.get(), signal, model.get(), [&] { lastWrite = double(clock.nsecsElapsed()) / 1e9; });

    std::vector<QString> overviewPaths;
    for (int i = 0; i < spaceCount; ++i) {
        overviewPaths.push_back(QStringLiteral("/api/spaces/sp-%1/items").arg(i));
        overviewPaths.push_back(QStringLiteral("/api/spaces/sp-%1/cover").arg(i));
    }
    const std::vector<QString> albumPaths = {QStringLiteral("/api/spaces/sp-big/items")};

    std::vector<double> overviewOurs, overviewRef, albumOurs, albumRef, overviewRatios, albumRatios;
    long addedPeakKiB = 0;
    for (int round = 1; round <= rounds; ++round) {
        // (a) the album overview.
        model->setSpaces(smallSpaces);
        QCoreApplication::processEvents();
        const qsizetype loggedBefore = standin.log().size();
        const double ownBefore = bench::ownCpuSeconds();
        const long long switchesBefore = bench::ownContextSwitches();
        const double standinBefore = bench::processCpuSeconds(standin.processId());
        clock.start();
        lastWrite = 0;
        model->loadSpaceOverview();
        waitUntil([&] { return !model->isOverviewRunning(); });
        overviewOurs.push_back(lastWrite);
        const double ownCpu = bench::ownCpuSeconds() - ownBefore;
        const long long switches = bench::ownContextSwitches() - switchesBefore;
        const double standinForOurs = bench::processCpuSeconds(standin.processId()) - standinBefore;
        const qsizetype loggedOurs = standin.log().size();
        const double curlBefore = bench::childrenCpuSeconds();
        const double standinBeforeRef = bench::processCpuSeconds(standin.processId());
        overviewRef.push_back(reference(standin, session.cookie, overviewPaths, dir));
        const double curlCpu = bench::childrenCpuSeconds() - curlBefore;
        const double standinForRef = bench::processCpuSeconds(standin.processId()) - standinBeforeRef;
        const qsizetype loggedRef = standin.log().size();
        overviewRatios.push_back(overviewOurs.back() / overviewRef.back());
        // Where the time goes, in figures a busy machine does not change much: CPU per request of
        // each side and of the stand-in serving it, and how often this process's threads slept.
        const double requests = double(overviewPaths.size());
        std::printf("round %d: overview requests: this process %lld, curl %lld; CPU per request: this process %.3f ms "
                    "(%.1f context switches), curl %.3f ms; the stand-in %.3f ms serving this process, %.3f ms serving curl\n",
                    round, static_cast<long long>(loggedOurs - loggedBefore), static_cast<long long>(loggedRef - loggedOurs),
                    ownCpu * 1e3 / requests, double(switches) / requests, curlCpu * 1e3 / requests,
                    standinForOurs * 1e3 / requests, standinForRef * 1e3 / requests);

        // (b) opening the large album (closed first, so that it is listed again).
        model->closeSpace();
        model->setSpaces(allSpaces);
        QCoreApplication::processEvents();
        const long baseline = bench::statusKiB("VmRSS:");
        bench::resetPeak();
        clock.start();
        lastWrite = 0;
        model->openSpace("sp-big");
        waitUntil([&] { return !model->isBusy(); });
        albumOurs.push_back(lastWrite);
        addedPeakKiB = std::max(addedPeakKiB, bench::statusKiB("VmHWM:") - baseline);
        if (int(model->items().size()) != itemCount)
            std::fprintf(stderr, "album listed %zu items\n", model->items().size());
        albumRef.push_back(reference(standin, session.cookie, albumPaths, dir));
        albumRatios.push_back(albumOurs.back() / albumRef.back());

        std::printf("round %d: overview of %d albums %.3f s (reference %.3f s, ratio %.2f); album of %d items %.3f s "
                    "(reference %.3f s, ratio %.2f)\n",
                    round, spaceCount, overviewOurs.back(), overviewRef.back(), overviewRatios.back(), itemCount,
                    albumOurs.back(), albumRef.back(), albumRatios.back());
        std::fflush(stdout);
    }
    bench::Goals goals("bench_share_model");
    // The overview is judged on its steadiness too: every round, not only the median.
    const double worstOverview = *std::max_element(overviewRatios.begin(), overviewRatios.end());
    goals.judge(median(overviewRatios) <= 1.1, "overview: median %.3f s, reference (curl + nlohmann) %.3f s, ratio %.2f (<= 1.1)",
                median(overviewOurs), median(overviewRef), median(overviewRatios));
    goals.judge(worstOverview <= 1.3, "overview: highest ratio of a round %.2f (<= 1.3)", worstOverview);
    goals.judge(median(albumRatios) <= 1.5, "album:    median %.3f s, reference (curl + nlohmann) %.3f s, ratio %.2f (<= 1.5)",
                median(albumOurs), median(albumRef), median(albumRatios));
    goals.judge(double(addedPeakKiB) / 1024.0 < 64, "peak RSS added by opening the album of %d items: %.1f MiB (< 64 MiB)",
                itemCount, double(addedPeakKiB) / 1024.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return goals.finish();
}
