// bench_transfer [--size-mib N] (default 1024): uploads an N MiB file through the Corvel Share
// stand-in over loopback with the upload engine, then sends the same bytes in the same chunks with
// curl (one process, one connection: create, every chunk with its SHA-256, finalize) to the same
// stand-in, and prints both rates, their ratio and this process's peak RSS. Goals: at least 0.9x
// curl's throughput, peak RSS under 96 MiB (the bar the downloads have too).
#include "quillfern/platform/background.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/share/client.h"
#include "quillfern/share/session_vault.h"
#include "quillfern/share/uploads.h"
#include "quillfern/share/web_cookies.h"

#include "quillfern/archive/sha256.h"
#include "../bench_goals.h"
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
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kChunk = 8 * 1024 * 1024;

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
    QApplication app(argc, argv);
    std::int64_t sizeMiB = 1024;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--size-mib")
            sizeMiB = std::atoll(argv[i + 1]);
    const std::int64_t size = sizeMiB * 1024 * 1024;

    test::CorvelStandin standin;
    standin.setState({{"upload_chunk_size", double(kChunk)}});
    const test::CorvelStandin::Session session = standin.createSession();
    const fs::path dir = platform::privateTempSubdirectory("bench-transfer");
    const fs::path file = dir / "upload.bin";
    writePattern(file, size);

    // --- the upload engine ---
    test::saveSessionCookie(standin.webOrigin(), session.cookie);
    CorvelShareClientOptions options;
    options.settings.origin = standin.webOrigin();
    options.stateDirectory = dir / "state";
    options.webCookies = emptyWebCookieStore();
    CorvelShareClient client(options);
    platform::waitForTask(client.openSession());
    CorvelShareUploader uploader(client);
    auto start = std::chrono::steady_clock::now();
    CorvelUploadFinalizeOutcome outcome =
        platform::waitForTask(uploader.uploadFile(file, "sp-gallery", std::nullopt, CorvelUploadSource::fileURL()));
    const double ours = seconds(start);
    std::printf("upload engine: %lld MiB in %.2f s, %.1f MB/s (item %s)\n", (long long)sizeMiB, ours, double(size) / ours / 1e6,
                outcome.itemId.value_or("").c_str());

    // --- curl, same bytes, same chunks, same service ---
    const auto pieces = splitForCurl(file, dir, size);
    const QString base = standin.webOrigin().toString();
    const QString cookieHeader = "Cookie: __Host-corvel_session=" + QString::fromUtf8(session.cookie);
    const QString csrfHeader = "X-CSRF-Token: " + session.csrf;
    QStringList common{"-sS", "--fail", "--cacert", standin.caPath(), "-H", cookieHeader, "-H", csrfHeader, "-o", "/dev/null"};
    start = std::chrono::steady_clock::now();
    QProcess create;
    create.start("curl", {"-sS", "--fail", "--cacert", standin.caPath(), "-H", cookieHeader, "-H", csrfHeader, "-H",
                          "Content-Type: application/json", "-H", "X-Corvel-Upload-Key: 00000000000000000000000000000001",
                          "--data-binary",
                          QString(R"({"space_id":"sp-gallery","name":"curl.bin","size":%1,"mime":"application/octet-stream"})")
                              .arg(size),
                          base + "/api/uploads"});
    create.waitForFinished(-1);
    const QString uploadId = QJsonDocument::fromJson(create.readAllStandardOutput()).object().value("upload_id").toString();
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
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedChannels);
    curl.start("curl", args);
    curl.waitForFinished(-1);
    const double theirs = seconds(start);
    std::printf("curl:          %lld MiB in %.2f s, %.1f MB/s (exit %d)\n", (long long)sizeMiB, theirs, double(size) / theirs / 1e6,
                curl.exitCode());
    bench::Goals goals("bench_transfer");
    goals.judge(theirs / ours >= 0.9, "ratio (engine / curl throughput): %.2f (>= 0.9)", theirs / ours);

    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    goals.judge(double(usage.ru_maxrss) / 1024.0 < 96, "peak RSS: %.1f MiB (< 96 MiB)", double(usage.ru_maxrss) / 1024.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return goals.finish();
}
