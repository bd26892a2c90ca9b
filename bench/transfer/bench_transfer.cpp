// bench_transfer [--size-mib N] (default 1024) [--rounds R] (default 3): uploads an N MiB file
// through the Corvel Share stand-in over loopback with the upload engine, then sends the same bytes in
// the same chunks with curl (one process, one connection: create, every chunk with its SHA-256,
// finalize) to the same stand-in, R times in turn so that both see the same load. Prints each round
// with where the engine's time went (by its progress reports: the first pass over the file and the
// create, the staging of the chunks, their PUTs, and the commit with its check of the source), the
// median rates and ratio, and this process's peak RSS. Goals: a median of at least 0.9x curl's
// throughput, peak RSS under 96 MiB (the bar the downloads have too). Needs a secret service: run it
// under tests/support/isolated.sh --keyring.
#include "quillfern/platform/background.h"
#include "quillfern/platform/heap.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/share/client.h"
#include "quillfern/share/session_vault.h"
#include "quillfern/share/uploads.h"
#include "quillfern/share/web_cookies.h"

#include "quillfern/archive/sha256.h"
#include "../bench_goals.h"
#include "../bench_share_support.h"
#include "saved_session.h"
#include "standin.h"

#include <QApplication>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>

using namespace quillfern;
using bench::median;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kChunk = 8 * 1024 * 1024;

void writePattern(const fs::path& file, std::int64_t size)
{
    std::vector<std::uint32_t> block(std::size_t(kChunk / 4));
    std::uint32_t x = 2463534242u;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::int64_t written = 0; written < size;) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = x;
        }
        const std::int64_t n = std::min<std::int64_t>(kChunk, size - written);
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
}

// Splits the file into chunk files with their digests (preparation, not timed).
std::vector<std::pair<fs::path, std::string>> splitForCurl(const fs::path& file, const fs::path& dir, std::int64_t size)
{
    std::vector<std::pair<fs::path, std::string>> out;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(static_cast<std::size_t>(kChunk));
    for (std::int64_t i = 0; i * kChunk < size; ++i) {
        const std::int64_t n = std::min<std::int64_t>(kChunk, size - i * kChunk);
        in.read(buffer.data(), n);
        fs::path piece = dir / ("piece-" + std::to_string(i));
        std::ofstream(piece, std::ios::binary).write(buffer.data(), n);
        out.emplace_back(piece, sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), std::size_t(n))));
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    platform::keepLargeBlocksOutOfTheHeap(); // as the application does
    QApplication app(argc, argv);
    std::int64_t sizeMiB = 1024;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--size-mib")
            sizeMiB = std::atoll(argv[i + 1]);
        if (std::string(argv[i]) == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::int64_t size = sizeMiB * 1024 * 1024;

    test::CorvelStandin standin;
    standin.setState({{"upload_chunk_size", double(kChunk)}});
    const test::CorvelStandin::Session session = standin.createSession();
    const fs::path dir = platform::privateTempSubdirectory("bench-transfer");
    const fs::path file = dir / "upload.bin";
    writePattern(file, size);
    const auto pieces = splitForCurl(file, dir, size);

    // --- the upload engine ---
    test::saveSessionCookie(standin.webOrigin(), session.cookie);
    CorvelShareClientOptions options;
    options.settings.origin = standin.webOrigin();
    options.stateDirectory = dir / "state";
    options.webCookies = emptyWebCookieStore();
    CorvelShareClient client(options);
    platform::waitForTask(client.openSession());
    CorvelShareUploader uploader(client);

    // Where one upload's time went, from the engine's progress reports: before the first chunk (the
    // first pass over the file, the record, the create), staging the chunks (from "Hashing" to
    // "Uploading"), sending them (from "Uploading" to "Uploaded", with the record's save), and the
    // commit (the check of the source and the finalize).
    struct EngineRun {
        double total = 0, prepare = 0, staging = 0, sending = 0, commit = 0;
    };
    auto runEngine = [&] {
        EngineRun run;
        const auto start = std::chrono::steady_clock::now();
        double last = 0;
        bool chunks = false;
        auto progress = [&](const QString& text, double) {
            const double now = seconds(start);
            if (text.startsWith(QStringLiteral("Hashing "))) {
                if (!chunks)
                    run.prepare = now;
                chunks = true;
            } else if (text.startsWith(QStringLiteral("Uploading "))) {
                run.staging += now - last;
            } else if (text.startsWith(QStringLiteral("Uploaded "))) {
                run.sending += now - last;
            } else if (text.startsWith(QStringLiteral("Committing "))) {
                run.commit = -now;
            }
            last = now;
        };
        CorvelUploadFinalizeOutcome outcome = platform::waitForTask(
            uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL(), progress));
        run.total = seconds(start);
        run.commit += run.total;
        if (!outcome.itemId)
            std::fprintf(stderr, "the engine's upload ended without an item\n");
        return run;
    };

    // --- curl, same bytes, same chunks, same service ---
    const QString base = standin.webOrigin().toString();
    const QString cookieHeader = "Cookie: __Host-corvel_session=" + QString::fromUtf8(session.cookie);
    const QString csrfHeader = "X-CSRF-Token: " + session.csrf;
    const QStringList common{"-sS", "--fail", "--cacert", standin.caPath(), "-H", cookieHeader, "-H", csrfHeader, "-o", "/dev/null"};
    auto runCurl = [&](int round) {
        const auto start = std::chrono::steady_clock::now();
        // A key of its own for every round: the same key would name the upload already committed.
        const QString uploadKey = QStringLiteral("%1").arg(round, 32, 10, QLatin1Char('0'));
        const QByteArray created = bench::curl(
            {"-sS", "--fail", "--cacert", standin.caPath(), "-H", cookieHeader, "-H", csrfHeader, "-H",
             "Content-Type: application/json", "-H", "X-Corvel-Upload-Key: " + uploadKey, "--data-binary",
             QString(R"({"space_id":"sp-gallery","name":"curl.bin","size":%1,"mime":"application/octet-stream"})").arg(size),
             base + "/api/uploads"});
        const QString uploadId = QJsonDocument::fromJson(created).object().value("upload_id").toString();
        QStringList args;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                args << "--next";
            args << common << "-H" << "Content-Type: application/octet-stream" << "-H"
                 << ("X-Chunk-SHA256: " + QString::fromStdString(pieces[i].second)) << "-T"
                 << QString::fromStdString(pieces[i].first.string()) << (base + "/api/uploads/" + uploadId + "/chunks/" + QString::number(i));
        }
        args << "--next" << common << "-H" << "Content-Type: application/json" << "--data-binary" << "{}"
             << (base + "/api/uploads/" + uploadId + "/finalize");
        bench::curl(args);
        return seconds(start);
    };
    auto rate = [&](double s) { return double(size) / s / 1e6; };

    std::vector<double> ourRates, curlRates, ratios;
    for (int round = 1; round <= rounds; ++round) {
        const EngineRun ours = runEngine();
        const double theirs = runCurl(round);
        ourRates.push_back(rate(ours.total));
        curlRates.push_back(rate(theirs));
        ratios.push_back(theirs / ours.total);
        std::printf("round %d: engine %.2f s, %.1f MB/s (before the chunks %.2f s, staging %.2f s, sending %.2f s, "
                    "commit %.2f s); curl %.2f s, %.1f MB/s; ratio %.2f\n",
                    round, ours.total, ourRates.back(), ours.prepare, ours.staging, ours.sending, ours.commit, theirs,
                    curlRates.back(), ratios.back());
        std::fflush(stdout);
    }
    std::printf("upload engine: %lld MiB, median %.1f MB/s\n", (long long)sizeMiB, median(ourRates));
    std::printf("curl:          %lld MiB, median %.1f MB/s\n", (long long)sizeMiB, median(curlRates));
    bench::Goals goals("bench_transfer");
    goals.judge(median(ratios) >= 0.9, "ratio (engine / curl throughput): median %.2f over %d rounds (>= 0.90)",
                median(ratios), rounds);

    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    goals.judge(double(usage.ru_maxrss) / 1024.0 < 96, "peak RSS: %.1f MiB (< 96 MiB)", double(usage.ru_maxrss) / 1024.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return goals.finish();
}
