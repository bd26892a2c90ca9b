// bench_transfer_download [--size-mib N] (default 1024) [--drop-percent P] (default 50, 0: none)
// [--rounds R] (default 3): downloads an N MiB original through the Corvel Share stand-in over
// loopback with the download road (media redirect, streamed transfer that the media host breaks off
// once at P%, ranged resume after the road's retry pause, length and SHA-256 verification), then
// fetches the same bytes with curl from the same stand-in (without a break), R times in turn so that
// both see the same load, and prints each round, the median rates, the median ratio and this
// process's peak RSS. --read-buffer-kib K sets the reply's read buffer (the memory bound of a
// transfer). Needs a secret service: run it under tests/support/isolated.sh --keyring.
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

using namespace quillfern;
using bench::curl;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

} // namespace

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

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
    QJsonObject original{{"size", double(size)}, {"seed", 5}};
    if (dropPercent > 0)
        original["drop_at_percent"] = dropPercent;
    // Arms the media host's one break for the next download.
    auto armOriginal = [&] { standin.setState({{"originals", QJsonObject{{"bench", original}}}}); };
    armOriginal();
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
    CorvelDownloadOptions download;
    download.downloadDirectory = dir / "downloads";
    if (readBufferKiB != 0)
        download.readBufferSize = std::max<std::int64_t>(readBufferKiB * 1024, 0);
    const QString curlTarget = QString::fromStdString((dir / "curl.bin").string());
    std::vector<double> oursRates, curlRates, ratios, ratiosWithoutPause;
    for (int round = 1; round <= rounds; ++round) {
        armOriginal();
        const auto before = standin.requests("GET", "/media/originals/bench", "media").size();
        auto start = std::chrono::steady_clock::now();
        double transferStart = 0, verifyStart = 0;
        auto progress = [&](const QString& text, double) {
            if (text == QStringLiteral("Downloading original\u2026"))
                transferStart = seconds(start);
            else if (text == QStringLiteral("Verifying downloaded bytes\u2026"))
                verifyStart = seconds(start);
        };
        const fs::path file = platform::waitForTask(downloadOriginal(client, item, progress, {}, download));
        const double ours = seconds(start);
        const auto transfers = std::size_t(standin.requests("GET", "/media/originals/bench", "media").size() - before);
        // The road pauses min(0.75 * 2^(k-1), 8) s after its k-th transfer when another follows.
        double paused = 0;
        for (std::size_t k = 1; k < transfers; ++k)
            paused += std::min(0.75 * double(1u << std::min<std::size_t>(k - 1, 8)), 8.0);
        fs::remove(file);

        // --- curl, the same bytes from the same media host ---
        start = std::chrono::steady_clock::now();
        const QString url = mediaURL();
        curl({"-sS", "--fail", "--cacert", standin.caPath(), "-o", curlTarget, url});
        const double theirs = seconds(start);
        fs::remove(curlTarget.toStdString());

        oursRates.push_back(double(size) / ours / 1e6);
        curlRates.push_back(double(size) / theirs / 1e6);
        ratios.push_back(theirs / ours);
        ratiosWithoutPause.push_back(theirs / (ours - paused));
        std::printf("round %d: download road %.2f s, %.1f MB/s (%lld transfers, %.2f s of it the retry pause; redirect %.2f s, "
                    "transfer %.2f s, verification %.2f s); curl %.2f s, %.1f MB/s; ratio %.2f\n",
                    round, ours, oursRates.back(), (long long)transfers, paused, transferStart, verifyStart - transferStart,
                    ours - verifyStart, theirs, curlRates.back(), ratios.back());
        std::fflush(stdout);
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double peakMiB = double(usage.ru_maxrss) / 1024.0;
    std::printf("download road: %lld MiB, median %.1f MB/s (verified, with one break and its retry pause)\n", (long long)sizeMiB,
                median(oursRates));
    std::printf("curl:          %lld MiB, median %.1f MB/s (one transfer, not verified)\n", (long long)sizeMiB, median(curlRates));
    bench::Goals goals("bench_transfer_download");
    goals.judge(median(ratios) >= 0.9, "ratio (download road / curl throughput): median %.2f over %d rounds (%.2f without the retry pause) (>= 0.9)",
                median(ratios), rounds, median(ratiosWithoutPause));
    goals.judge(peakMiB < 96, "peak RSS: %.1f MiB (< 96 MiB)", peakMiB);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return goals.finish();
}
