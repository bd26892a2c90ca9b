// Splitting a large archive and staging it for viewing, each measured against a copy of the same
// bytes in the same run: the whole archive for the split and the whole staging, the photo's bytes for
// the photo staging. The copies use the fastest primitives the project has: in-kernel copy
// (copy_file_range) in 4 MiB chunks, each handed to the disk as it is written, then fdatasync, as the
// split and the staging flush their files too. Each figure but the reuses is the best of three.
// There is no goal: it prints the ratios only.
//   bench_archive_split [MiB]   (default 1024: a 1 GiB archive)
// Works in a fresh folder below $TMPDIR (removed at the end); staging folders go there too.
#include "quillfern/archive/playback_extractor.h"
#include "quillfern/archive/reader.h"
#include "quillfern/archive/splitter.h"
#include "quillfern/archive/writer.h"
#include "quillfern/platform/posix_file.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace quillfern;

namespace {

constexpr std::size_t kChunk = 4 * 1024 * 1024;

void writePattern(const fs::path& path, std::uint64_t size, std::uint32_t seed)
{
    std::error_code ec;
    platform::UniqueFd out = platform::createExclusive(path, ec);
    if (!out)
        throw fs::filesystem_error("create", path, ec);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(kChunk / sizeof(std::uint64_t));
    for (auto& word : block)
        word = random();
    for (std::uint64_t written = 0; written < size;) {
        block[0] = written; // every chunk differs
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - written));
        if (!platform::writeFully(out.get(), block.data(), n, ec))
            throw fs::filesystem_error("write", path, ec);
        written += n;
    }
    if (auto e = out.close())
        throw fs::filesystem_error("close", path, e);
}

// The reference: `length` bytes of `from` starting at `offset` copied into the new file `to` inside
// the kernel, each chunk handed to the disk at once, then flushed.
void copyAndFlush(const fs::path& from, std::uint64_t offset, std::uint64_t length, const fs::path& to)
{
    std::error_code ec;
    platform::UniqueFd in = platform::openForReading(from, ec);
    platform::UniqueFd out = platform::createExclusive(to, ec);
    if (!in || !out)
        throw std::runtime_error("cannot open the copy's files");
    auto at = static_cast<off_t>(offset);
    off_t written = 0;
    while (static_cast<std::uint64_t>(written) < length) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - static_cast<std::uint64_t>(written)));
        const ssize_t n = ::copy_file_range(in.get(), &at, out.get(), nullptr, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("copy_file_range failed");
        (void)::sync_file_range(out.get(), written, n, SYNC_FILE_RANGE_WRITE);
        written += n;
    }
    if (::fdatasync(out.get()) != 0)
        throw std::runtime_error("fdatasync failed");
}

template <typename F> double seconds(F&& f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of three runs of `f`, `between` run after each.
template <typename F, typename G> double bestOfThree(F&& f, G&& between)
{
    double best = 1e99;
    for (int run = 0; run < 3; ++run) {
        best = std::min(best, seconds(f));
        between();
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    if (mib < 2) {
        std::fprintf(stderr, "usage: bench_archive_split [MiB >= 2]\n");
        return 2;
    }
    const std::uint64_t total = mib * 1024 * 1024;
    const std::uint64_t photoSize = std::max<std::uint64_t>(total / 64, 1024 * 1024);
    const std::uint64_t videoSize = total - photoSize;

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-archive-split-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    // Keep the split's and the viewer's staging folders inside the work folder, on the same disk.
    ::setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);

    int status = 0;
    try {
        writePattern(work / "IMG_0001.JPG", photoSize, 1);
        writePattern(work / "IMG_0001.MOV", videoSize, 2);
        KestrumArchiveInput input;
        input.photo = {KestrumResourceRole::photo, "photo", "IMG_0001.JPG", "public.jpeg", work / "IMG_0001.JPG"};
        input.pairedVideo = {KestrumResourceRole::pairedVideo, "pairedVideo", "IMG_0001.MOV", "com.apple.quicktime-movie",
                             work / "IMG_0001.MOV"};
        const fs::path archive = work / "bench.kestrum";
        KestrumWriter::write(input, archive);
        fs::remove(work / "IMG_0001.JPG");
        fs::remove(work / "IMG_0001.MOV");
        std::printf("archive: %llu MiB (photo %llu MiB, video %llu MiB); warm page cache\n",
                    static_cast<unsigned long long>(fs::file_size(archive) >> 20),
                    static_cast<unsigned long long>(photoSize >> 20), static_cast<unsigned long long>(videoSize >> 20));

        const std::uint64_t archiveSize = fs::file_size(archive);
        const double copy = bestOfThree([&] { copyAndFlush(archive, 0, archiveSize, work / "copy.kestrum"); },
                                        [&] { fs::remove(work / "copy.kestrum"); });
        std::printf("reference: copy of the archive %8.3f s\n", copy);

        const double split = bestOfThree(
            [&] {
                fs::create_directory(work / "split");
                splitArchive(archive, work / "split", KestrumSplitMode::photoAndVideo);
            },
            [&] { fs::remove_all(work / "split"); });
        std::printf("split (photo and video)        %8.3f s   ratio to copy %.2f\n", split, split / copy);
        std::printf("  (verify, extract to staging, copy out, hash the copies: about four passes over the bytes)\n");

        // The photo alone, as a thumbnail needs it: its byte range staged, then found again; against
        // a copy of the same byte range.
        const KestrumReader reader(archive);
        const double photoCopy = bestOfThree(
            [&] { copyAndFlush(archive, reader.payloadStart(), photoSize, work / "photo-copy"); },
            [&] { fs::remove(work / "photo-copy"); });
        std::printf("reference: copy of the photo   %8.6f s\n", photoCopy);
        std::error_code ec;
        platform::UniqueFd fd = platform::openForReading(archive, ec);
        fs::create_directories(work / "photo-staging");
        const fs::path photoTarget = work / "photo-staging" / "photo.jpg";
        auto stagePhoto = [&] {
            KestrumPlaybackExtractor::copyPayloadToStagingFile(fd.get(), reader.payloadStart(), photoSize, photoTarget);
        };
        const double photoFirst = bestOfThree(stagePhoto, [&] { fs::remove(photoTarget); });
        stagePhoto();
        const double photoReuse = seconds(stagePhoto);
        std::printf("photo staging, first           %8.6f s   ratio to the photo's copy %.2f\n", photoFirst,
                    photoFirst / photoCopy);
        std::printf("photo staging, reuse           %8.6f s   first / reuse %.0f\n", photoReuse, photoFirst / photoReuse);

        // Each first staging starts from an empty staging folder.
        fs::path stagingFolder;
        const double first = bestOfThree(
            [&] { stagingFolder = KestrumPlaybackExtractor::extract(archive).photoURL.parent_path(); },
            [&] { fs::remove_all(stagingFolder); });
        KestrumPlaybackExtractor::extract(archive);
        std::printf("whole archive staging, first   %8.3f s   ratio to copy %.2f\n", first, first / copy);
        const double reuse = seconds([&] { KestrumPlaybackExtractor::extract(archive); });
        std::printf("whole archive staging, reuse   %8.6f s   first open / reuse %.0f\n", reuse, first / reuse);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_archive_split: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
