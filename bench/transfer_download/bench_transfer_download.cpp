// bench_transfer_download [--size-mib N] (default 1024) [--drop-percent P] (default 50, 0: no round
// with a break) [--rounds R] (default 3): downloads an N MiB original through the Corvel Share
// stand-in over loopback with the download road (media redirect, streamed transfer, length and
// SHA-256 verification) once without a break and once with a break (the media host breaks the
// transfer off once at P%, the road resumes with a ranged request after its retry pause), and fetches
// the same bytes with curl from the same stand-in, R times in turn so that all three see the same
// load. The retry pause is timed as the road takes it, through the clock it waits on. Prints each
// round, the median rates and ratios, this process's peak RSS, and judges the goals: the round
// without a break at least 0.90x curl's throughput, peak RSS under 96 MiB. --read-buffer-kib K sets
// the reply's read buffer (the memory bound of a transfer). Needs a secret service: run it under
// tests/support/isolated.sh --keyring.
#include "quillfern/platform/background.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/share/client.h"
#include "quillfern/share/session_vault.h"
#include "quillfern/share/transfer/original_download.h"
#include "quillfern/share/web_cookies.h"

#include "saved_session.h"
#include "standin.h"
#include "../bench_goals.h"
#include "../bench_share_support.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QProcess>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

using namespace quillfern;
using bench::curl;
using bench::median;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

// The steady clock, adding up how long its pauses really took.
class TimedPauseClock final : public CorvelRetryClock {
public:
    QCoro::Task<void> sleep(std::chrono::milliseconds duration, platform::CancellationToken cancel) override
    {
        const auto start = std::chrono::steady_clock::now();
        co_await inner_->sleep(duration, cancel);
        paused_ += seconds(start);
    }
    double takePaused() { return std::exchange(paused_, 0.0); }

private:
    std::shared_ptr<CorvelRetryClock> inner_ = steadyRetryClock();
    double paused_ = 0;
};

} // namespace
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::int64_t sizeMiB = 1024;
    int dropPercent = 50;
    std::int64_t readBufferKiB = 0;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--size-mib")
            sizeMiB = std::atoll(argv[i + 1]);
        if (std::string(argv[i]) == "--drop-percent")
            dropPercent = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--read-buffer-kib")
            readBufferKiB = std::atoll(argv[i + 1]);
    }
    const std::int64_t size = sizeMiB * 1024 * 1024;

    test::CorvelStandin standin;
    // Arms the original for the next download: with the media host's one break, or without.
    auto armOriginal = [&](bool withBreak) {
        QJsonObject original{{"size", double(size)}, {"seed", 5}};
        if (withBreak)
            original["drop_at_percent"] = dropPercent;
        standin.setState({{"originals", QJsonObject{{"bench", original}}}});
    };
    armOriginal(false);
    const test::CorvelStandin::Session session = standin.createSession();
    const fs::path dir = platform::privateTempSubdirectory("bench-transfer-download");

    const QString cookieHeader = "Cookie: __Host-corvel_session=" + QString::fromUtf8(session.cookie);
    const QString redirectURL = standin.webOrigin().toString() + "/api/items/bench/download";
    auto mediaURL = [&] {
        return QString::fromUtf8(curl({"-sS", "--cacert", standin.caPath(), "-H", cookieHeader, "-o", "/dev/null", "-w",
                                       "%{redirect_url}", redirectURL}));
    };
    // The stand-in computes the original's digest on its first answer: do that before timing.
    curl({"-sS", "--fail", "--cacert", standin.caPath(), "-I", "-o", "/dev/null", mediaURL()});

    // --- the download road ---
    test::saveSessionCookie(standin.webOrigin(), session.cookie);
    CorvelShareClient client(bench::standinClientOptions(standin, dir / "state"));
    platform::waitForTask(client.openSession());
    CorvelShareItem item;
    item.id = "bench";
    item.kind = "file";
    item.name = "bench.bin";
    auto clock = std::make_shared<TimedPauseClock>();
    CorvelDownloadOptions download;
    download.downloadDirectory = dir / "downloads";
    download.clock = clock;
    if (readBufferKiB != 0)
        download.readBufferSize = std::max<std::int64_t>(readBufferKiB * 1024, 0);

    struct RoadRun {
        double total = 0;     // the whole download, seconds
        double transfer = 0;  // from the first transfer's start to the verification
        double verify = 0;    // the verification and the final move
        double paused = 0;    // the retry pauses, as taken
        std::size_t transfers = 0;
    };
    auto runRoad = [&](bool withBreak) {
        armOriginal(withBreak);
        clock->takePaused();
        const auto before = standin.requests("GET", "/media/originals/bench", "media").size();
        const auto start = std::chrono::steady_clock::now();
        double transferStart = 0, verifyStart = 0;
        auto progress = [&](const QString& text, double) {
            if (text == QStringLiteral("Downloading original\u2026"))
                transferStart = seconds(start);
            else if (text == QStringLiteral("Verifying downloaded bytes\u2026"))
                verifyStart = seconds(start);
        };
        const fs::path file = platform::waitForTask(downloadOriginal(client, item, progress, {}, download));
        RoadRun run;
        run.total = seconds(start);
        run.transfer = verifyStart - transferStart;
        run.verify = run.total - verifyStart;
        run.paused = clock->takePaused();
        run.transfers = std::size_t(standin.requests("GET", "/media/originals/bench", "media").size() - before);
        fs::remove(file);
        return run;
    };
    // --- curl, the same bytes from the same media host, one transfer ---
    const QString curlTarget = QString::fromStdString((dir / "curl.bin").string());
    auto runCurl = [&] {
        armOriginal(false);
        const auto start = std::chrono::steady_clock::now();
        const QString url = mediaURL();
        curl({"-sS", "--fail", "--cacert", standin.caPath(), "-o", curlTarget, url});
        const double theirs = seconds(start);
        fs::remove(curlTarget.toStdString());
        return theirs;
    };
    auto rate = [&](double s) { return double(size) / s / 1e6; };

    std::vector<double> plainRates, breakRates, curlRates, plainRatios, breakRatios, breakRatiosWithoutPause;
    for (int round = 1; round <= rounds; ++round) {
        const RoadRun plain = runRoad(false);
        const double theirs = runCurl();
        plainRates.push_back(rate(plain.total));
        curlRates.push_back(rate(theirs));
        plainRatios.push_back(theirs / plain.total);
        std::printf("round %d: road without a break %.2f s, %.1f MB/s (transfer %.2f s, verification %.2f s); "
                    "curl %.2f s, %.1f MB/s; ratio %.2f\n",
                    round, plain.total, plainRates.back(), plain.transfer, plain.verify, theirs, curlRates.back(),
                    plainRatios.back());
        if (dropPercent > 0) {
            const RoadRun broken = runRoad(true);
            breakRates.push_back(rate(broken.total));
            breakRatios.push_back(theirs / broken.total);
            breakRatiosWithoutPause.push_back(theirs / (broken.total - broken.paused));
            std::printf("         road with a break at %d%% %.2f s, %.1f MB/s (%zu transfers, retry pause taken %.2f s; "
                        "transfer %.2f s, verification %.2f s); ratio %.2f, %.2f without the pause\n",
                        dropPercent, broken.total, breakRates.back(), broken.transfers, broken.paused, broken.transfer,
                        broken.verify, breakRatios.back(), breakRatiosWithoutPause.back());
        }
        std::fflush(stdout);
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double peakMiB = double(usage.ru_maxrss) / 1024.0;
    const double plainRatio = median(plainRatios);
    std::printf("download road: %lld MiB, median %.1f MB/s without a break (verified)\n", (long long)sizeMiB,
                median(plainRates));
    if (dropPercent > 0)
        std::printf("download road: %lld MiB, median %.1f MB/s with one break and its retry pause (verified)\n",
                    (long long)sizeMiB, median(breakRates));
    std::printf("curl:          %lld MiB, median %.1f MB/s (one transfer, not verified)\n", (long long)sizeMiB,
                median(curlRates));
    if (dropPercent > 0)
        std::printf("ratio with one break: median %.2f, %.2f without the retry pause as taken\n", median(breakRatios),
                    median(breakRatiosWithoutPause));
    bench::Goals goals("bench_transfer_download");
    goals.judge(plainRatio >= 0.9, "ratio without a break (download road / curl throughput): median %.2f over %d rounds (>= 0.90)",
                plainRatio, rounds);
    goals.judge(peakMiB < 96, "peak RSS: %.1f MiB (< 96 MiB)", peakMiB);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return goals.finish();
}
