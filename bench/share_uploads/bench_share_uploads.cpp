// bench_share_uploads [--files N] [--size-kib K] (default 200 files of 1024 KiB): uploads N files
// into an album of the Corvel Share stand-in with the share view model's batch upload (from the
// call to the end of the operation, the final listing included), then sends the same bytes with
// curl (one process for the N creates, one for the N chunk PUTs and N finalizes, each on one
// connection) to the same stand-in, and prints both times and their ratio. Run it with a private
// keyring: tests/support/isolated.sh --keyring build/bench/bench_share_uploads
#include "quillfern/archive/sha256.h"
#include "quillfern/platform/heap.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share/web_cookies.h"

#include "saved_session.h"
#include "standin.h"
#include "../bench_goals.h"
#include "../bench_share_support.h"

#include <QApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

using namespace quillfern;
using bench::curl;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

// Waits until no operation and no album overview runs. It looks when the busy flag changes, and every
// 20 ms for the overview (which has no signal of its own): a finer poll would wake the window's thread
// a thousand times a second while the upload's own work waits for it.
void waitIdle(const ShareViewModel& model)
{
    QEventLoop loop;
    QTimer poll;
    const auto look = [&] {
        if (!model.isBusy() && !model.isOverviewRunning())
            loop.quit();
    };
    QObject::connect(&poll, &QTimer::timeout, &loop, look);
    QObject::connect(&model, &ShareViewModel::isBusyChanged, &loop, look, Qt::QueuedConnection);
    poll.start(20);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    platform::keepLargeBlocksOutOfTheHeap(); // as the application does
    QApplication app(argc, argv);
    int count = 200;
    std::int64_t sizeKiB = 1024;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--files")
            count = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--size-kib")
            sizeKiB = std::atoll(argv[i + 1]);
    }
    const std::size_t size = std::size_t(sizeKiB) * 1024;

    test::CorvelStandin standin;
    const test::CorvelStandin::Session session = standin.createSession();
    const fs::path dir = platform::privateTempSubdirectory("bench-share-uploads");
    std::vector<fs::path> files;
    std::vector<std::string> digests;
    std::mt19937 random(7);
    std::vector<char> bytes(size);
    for (int i = 0; i < count; ++i) {
        for (auto& b : bytes)
            b = char(random());
        files.push_back(dir / ("file-" + std::to_string(i) + ".bin"));
        std::ofstream(files.back(), std::ios::binary).write(bytes.data(), std::streamsize(size));
        digests.push_back(sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), size)));
    }

    // --- the view model's batch ---
    test::saveSessionCookie(standin.webOrigin(), session.cookie);
    ShareViewModelOptions options;
    options.makeClient = [&] {
        return CorvelShareClient(bench::standinClientOptions(standin, dir / "state"));
    };
    auto model = ShareViewModel::create(options);
    model->connectOrRefresh();
    waitIdle(*model);
    model->openSpace("sp-gallery");
    waitIdle(*model);
    auto start = std::chrono::steady_clock::now();
    model->uploadFiles(files);
    waitIdle(*model);
    const double ours = seconds(start);
    std::printf("view model batch: %d files of %lld KiB in %.2f s (%s)\n", count, (long long)sizeKiB, ours,
                model->statusMessage().toUtf8().constData());

    // --- curl: create, one chunk PUT and finalize per file ---
    const QString base = standin.webOrigin().toString();
    const QStringList common{"-sS", "--fail", "--cacert", standin.caPath(), "-H",
                             "Cookie: __Host-corvel_session=" + QString::fromUtf8(session.cookie), "-H",
                             "X-CSRF-Token: " + session.csrf};
    start = std::chrono::steady_clock::now();
    QStringList creates;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            creates << "--next";
        creates << common << "-w" << "\n" << "-H" << "Content-Type: application/json" << "-H"
                << QStringLiteral("X-Corvel-Upload-Key: curl-%1").arg(i) << "--data-binary"
                << QString(R"({"space_id":"sp-gallery","name":"curl-%1.bin","size":%2,"mime":"application/octet-stream"})")
                       .arg(i)
                       .arg(size)
                << (base + "/api/uploads");
    }
    const QList<QByteArray> replies = curl(creates).split('\n');
    QStringList sends;
    for (int i = 0; i < count; ++i) {
        const QString id = QJsonDocument::fromJson(replies.value(i)).object().value("upload_id").toString();
        if (i > 0)
            sends << "--next";
        sends << common << "-o" << "/dev/null" << "-H" << "Content-Type: application/octet-stream" << "-H"
              << ("X-Chunk-SHA256: " + QString::fromStdString(digests[std::size_t(i)])) << "-T"
              << QString::fromStdString(files[std::size_t(i)].string()) << (base + "/api/uploads/" + id + "/chunks/0");
        sends << "--next" << common << "-o" << "/dev/null" << "-H" << "Content-Type: application/json" << "--data-binary"
              << "{}" << (base + "/api/uploads/" + id + "/finalize");
    }
    curl(sends);
    const double theirs = seconds(start);
    std::printf("curl:             %d files of %lld KiB in %.2f s\n", count, (long long)sizeKiB, theirs);
    bench::Goals goals("bench_share_uploads");
    goals.judge(ours / theirs <= 1.5, "ratio (view model / curl time): %.2f (<= 1.5)", ours / theirs);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return goals.finish();
}
