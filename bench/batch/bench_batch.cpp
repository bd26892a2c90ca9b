// Batch pack of photo/video pairs and batch split of the archives, through the workspace view model,
// measured against the same bytes hashed twice and copied once in the same run.
//   bench_batch [pairs]   (default 200)
// Each pair is the real-device fixture pair with its own content identifier (same length, patched
// in place in both files) and padded to 2-20 MiB per file; pairing runs by identifiers. A first
// pass over a tenth of the pairs gives the peak memory that the full pass must not outgrow.
// Goals: pack and split within 1.3x of the reference; peak memory independent of the number of pairs.
// Everything lives below the private temporary folder and is removed at the end.
#include "../bench_goals.h"
#include "quillfern/archive/sha256.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h> // getloadavg
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quillfern;

namespace {

constexpr char kFixtureIdentifier[] = "E905E6C6-C747-4805-942F-9904A0281F02";
constexpr std::uint64_t kMiB = 1024 * 1024;

class FixedPanels : public FilePanelPresenter {
public:
    std::vector<std::vector<fs::path>> answers;
    std::optional<std::vector<fs::path>> runOpenPanel(const FilePanelRequest&) override
    {
        if (answers.empty())
            return std::nullopt;
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    std::optional<fs::path> runSavePanel(const FilePanelRequest&) override { return std::nullopt; }
};

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string withIdentifier(std::string bytes, const std::string& identifier)
{
    const auto at = bytes.find(kFixtureIdentifier);
    if (at == std::string::npos)
        throw std::runtime_error("the fixture holds no content identifier");
    bytes.replace(at, identifier.size(), identifier);
    return bytes;
}

void writeAll(const fs::path& path, const std::string& bytes, std::uint64_t padTo, bool movie)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (padTo > bytes.size() + 8) {
        const std::uint64_t pad = padTo - bytes.size();
        std::string filler(static_cast<std::size_t>(pad), '\x5A');
        if (movie) { // a "free" box, so the movie stays a sequence of boxes
            const auto size = static_cast<std::uint32_t>(pad);
            filler.replace(0, 8, std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16 & 0xFF),
                                             static_cast<char>(size >> 8 & 0xFF), static_cast<char>(size & 0xFF), 'f',
                                             'r', 'e', 'e'});
        }
        out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// A size from 2 to 20 MiB for file k, never below the fixture's own size.
std::uint64_t paddedSize(int k, std::size_t minimum)
{
    return std::max<std::uint64_t>((2 + static_cast<std::uint64_t>(k) * 7919 % 19) * kMiB, minimum);
}

std::uint64_t folderBytes(const fs::path& folder)
{
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            total += entry.file_size();
    return total;
}

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void settle(ProbeViewModel& model)
{
    while (model.isBusy())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// Every file of `folder` hashed twice and copied once into `scratch`; with `durable` each copy is
// also flushed to the disk, as the writer and the splitter flush what they write.
double referenceSeconds(const fs::path& folder, const fs::path& scratch, bool durable = false)
{
    fs::create_directories(scratch);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto size = entry.file_size();
        fileRangeSHA256Hex(entry.path(), 0, size, 4 * kMiB);
        fs::copy_file(entry.path(), scratch / entry.path().filename());
        if (durable) {
            const int fd = ::open((scratch / entry.path().filename()).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0)
                throw std::runtime_error("cannot flush the reference copy");
            ::close(fd);
        }
        fileRangeSHA256Hex(scratch / entry.path().filename(), 0, size, 4 * kMiB);
    }
    const double elapsed = seconds(start);
    fs::remove_all(scratch);
    return elapsed;
}

struct Pass {
    double pairingSeconds = 0; // scanning and pairing, before the first archive is written
    double packSeconds = 0, packReference = 0, packReferenceAfter = 0, packDurable = 0;
    double splitSeconds = 0, splitReference = 0, splitReferenceAfter = 0, splitDurable = 0;
    std::uint64_t inputBytes = 0, archiveBytes = 0;
    long peakKiB = 0;
};

Pass runPass(const fs::path& root, int pairs, const std::string& photo, const std::string& movie)
{
    const fs::path in = root / "in", packed = root / "packed", split = root / "split";
    fs::remove_all(root);
    fs::create_directories(in);
    fs::create_directories(packed);
    fs::create_directories(split);
    char identifier[40];
    for (int k = 0; k < pairs; ++k) {
        std::snprintf(identifier, sizeof identifier, "%08X-C747-4805-942F-%012d", 0x10000000u + static_cast<unsigned>(k), k);
        const std::string base = "IMG_" + std::to_string(1000 + k);
        writeAll(in / (base + ".JPG"), withIdentifier(photo, identifier), paddedSize(2 * k, photo.size()), false);
        writeAll(in / (base + ".MOV"), withIdentifier(movie, identifier), paddedSize(2 * k + 1, movie.size()), true);
    }
    Pass pass;
    pass.inputBytes = folderBytes(in);
    // The inputs reach the disk before any timing starts, so no pass pays for writing them out.
    ::sync();
    pass.packReference = referenceSeconds(in, root / "scratch");
    pass.packDurable = referenceSeconds(in, root / "scratch", true);

    auto panels = std::make_shared<FixedPanels>();
    ProbeViewModel model(panels);
    panels->answers = {{in}, {packed}};
    auto start = std::chrono::steady_clock::now();
    const auto connection = QObject::connect(&model, &ProbeViewModel::progressDetailChanged, [&] {
        if (pass.pairingSeconds == 0 && model.progressDetail().value_or(QString()).startsWith(QStringLiteral("Packing ")))
            pass.pairingSeconds = seconds(start);
    });
    model.batchPackFinderPairs(FinderPairingMode::metadata);
    settle(model);
    pass.packSeconds = seconds(start);
    QObject::disconnect(connection);
    if (!model.finderBatchPackSummary() || model.finderBatchPackSummary()->archivesCreated != pairs)
        throw std::runtime_error("pack: " + model.statusMessage().toStdString() + " "
                                 + model.errorMessage().value_or(QString()).toStdString());
    // The reference once more after the operation: on a shared machine the load drifts, and the
    // mean of the two brackets the operation.
    pass.packReferenceAfter = referenceSeconds(in, root / "scratch");
    fs::remove_all(in);

    pass.archiveBytes = folderBytes(packed);
    pass.splitReference = referenceSeconds(packed, root / "scratch");
    pass.splitDurable = referenceSeconds(packed, root / "scratch", true);
    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(packed))
        archives.push_back(entry.path());
    panels->answers = {{split}};
    start = std::chrono::steady_clock::now();
    model.splitArchives(archives, KestrumSplitMode::photoAndVideo);
    settle(model);
    pass.splitSeconds = seconds(start);
    if (!model.kestrumSplitSummary() || model.kestrumSplitSummary()->succeeded != pairs)
        throw std::runtime_error("split: " + model.statusMessage().toStdString());
    pass.splitReferenceAfter = referenceSeconds(packed, root / "scratch");
    pass.peakKiB = peakRssKiB();
    fs::remove_all(root);
    return pass;
}

// `before` and `after`: the reference measured on either side of the operation.
void report(bench::Goals& goals, const char* what, int items, std::uint64_t bytes, double elapsed, double before,
            double after, double durable)
{
    const double mb = static_cast<double>(bytes) / 1e6;
    const double reference = (before + after) / 2;
    goals.judge(elapsed / reference <= 1.3,
                "%-6s %4d items  %8.1f MB  %7.2f s  %7.1f items/s  %7.1f MB/s  reference %7.1f MB/s"
                " (before %.1f, after %.1f)  (flushed copies: %7.1f MB/s, ratio %.2fx)  ratio %.2fx (<= 1.30x)",
                what, items, mb, elapsed, items / elapsed, mb / elapsed, mb / reference, mb / before, mb / after,
                mb / durable, elapsed / durable, elapsed / reference);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int pairs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    const char* env = std::getenv("QUILLFERN_FIXTURES_DIR");
    const fs::path fixtures = env && *env ? fs::path(env) : fs::path(QUILLFERN_DEFAULT_FIXTURES);
    const std::string photo = readAll(fixtures / "lychee-iphone6s-jpeg/train.jpg");
    const std::string movie = readAll(fixtures / "lychee-iphone6s-jpeg/train.mov");
    const fs::path root = platform::privateTempSubdirectory("bench-batch");
    bench::Goals goals("bench_batch");
    try {
        const Pass small = runPass(root, pairs / 10, photo, movie);
        const Pass full = runPass(root, pairs, photo, movie);
        report(goals, "pack", pairs, full.inputBytes, full.packSeconds, full.packReference, full.packReferenceAfter,
               full.packDurable);
        report(goals, "split", pairs, full.archiveBytes, full.splitSeconds, full.splitReference, full.splitReferenceAfter,
               full.splitDurable);
        std::printf("pack: %.2f s of scanning and pairing, %.2f s of writing\n", full.pairingSeconds,
                    full.packSeconds - full.pairingSeconds);
        // Independent of the number of pairs: ten times the pairs may not add more than a tenth.
        const double growth = static_cast<double>(full.peakKiB) / static_cast<double>(small.peakKiB);
        goals.judge(growth <= 1.1, "peak RSS: %ld KiB after %d pairs, %ld KiB after %d pairs (ratio %.2f, <= 1.10)",
                    small.peakKiB, pairs / 10, full.peakKiB, pairs, growth);
        double load[1] = {0};
        if (::getloadavg(load, 1) == 1)
            std::printf("load average %.1f on %ld cores (the ratios only mean something on a quiet machine)\n", load[0],
                        ::sysconf(_SC_NPROCESSORS_ONLN));
    } catch (const std::exception& e) {
        fs::remove_all(root);
        std::fprintf(stderr, "bench_batch: %s\n", e.what());
        return 1;
    }
    fs::remove_all(root);
    return goals.finish();
}
