// Archive write and verify throughput against the least work they must do, measured in the same run.
//
//   bench_archive [PAYLOAD_MIB...]            default: 1024 4096
//
// For each payload (an 8 MiB photo + the rest video, page cache warm) it measures, each the best of
// three runs:
//   sha    OpenSSL SHA-256 over the payload bytes held in memory (single stream);
//   floor  the copy alone: both inputs copied into a new file inside the kernel (copy_file_range in
//          4 MiB chunks, each handed to the disk as it is written) and flushed (fdatasync);
//   layout the same copy and flush with the inputs where an archive holds them: after its header and
//          manifest, off the file's page boundaries (the copy the writer itself must make);
//   ref    the least work a writer must do, on the same primitives as the writer: SHA-256 over the
//          input files (the read-ahead file digest), the floor's copy and flush, SHA-256 over the copy;
//   write  KestrumWriter::write (hash, copy, verify the copy, flush), in a child process;
//   verify KestrumReader open + verify of the written archive, in a child process;
//   cancel a write cancelled half-way must leave no file and no open descriptor;
// and prints MB/s, the ratios and the peak resident memory of the two child processes.
// Goals: write <= 1.2x the least any write can take (the layout copy and flush, or one SHA-256 pass
// over the files where that is longer: no write can be done before its bytes are hashed once) and
// <= 1.3x the reference; verify >= 0.9x sha; peak RSS < 64 MiB;
// the cancelled write leaves nothing behind.
//
// First, hostile manifests: archives whose 16 MiB manifest is valid JSON built to be costly (5.6
// million empty objects in one array; arrays nested 8 million deep; one string of 16 MiB; strings
// as long as a manifest's may be, filling it) go to each manifest reader (the
// strict reader, the lenient extractor, the thumbnailer's reader), each in a child process. It prints
// the time of each refusal against reading and hashing the manifest once, and the peak memory above
// the child's baseline. Goals: refused with the reader's own text, in under a second, within 64 MiB.
// Every goal prints "goal met" or "goal NOT met"; the exit status is 0 unless the benchmark could not run.
// Data goes to a new folder inside $QUILLFERN_BENCH_DIR, else next to this program; it is removed at the end.
#include "../bench_goals.h"
#include "hostile_manifests.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/manifest.h"
#include "quillfern/archive/playback_extractor.h"
#include "quillfern/archive/reader.h"
#include "quillfern/archive/sha256.h"
#include "quillfern/archive/writer.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/thumbnail/kestrum_quicklook_extractor.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace quillfern;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::size_t kChunk = 4 * MiB;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time (user + system) of this process so far, in seconds.
double processCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "bench_archive: %s\n", what.c_str());
    std::exit(2);
}

void fillPattern(std::vector<std::uint8_t>& buffer, std::uint64_t seed)
{
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(buffer.data() + i, &x, 8);
    }
}

void makeFile(const fs::path& path, std::uint64_t size, std::uint64_t seed)
{
    std::error_code ec;
    fs::remove(path, ec);
    platform::UniqueFd fd = platform::createExclusive(path, ec);
    if (!fd)
        die("cannot create " + path.string());
    std::vector<std::uint8_t> buffer(kChunk);
    for (std::uint64_t done = 0, n = 0; done < size; ++n) {
        fillPattern(buffer, seed * 1000003 + n);
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
        if (!platform::writeFully(fd.get(), buffer.data(), part, ec))
            die("cannot write " + path.string());
        done += part;
    }
    if (::fsync(fd.get()) != 0)
        die("fsync failed");
}

// SHA-256 over a whole file with the project's file digest (reads ahead on a helper thread).
void hashFile(const fs::path& path)
{
    (void)fileRangeSHA256Hex(path, 0, fs::file_size(path), static_cast<std::int64_t>(kChunk));
}

// The floor of every write: the inputs copied back to back into a new file inside the kernel, each
// 4 MiB chunk handed to the disk as soon as it is written, then the file flushed. With `lead`, that
// many bytes are written first, so the inputs land where an archive holds them (after its header and
// manifest), off the page boundaries of the file.
void copyAndFlush(const std::vector<fs::path>& inputs, const fs::path& output, std::uint64_t lead = 0)
{
    std::error_code ec;
    fs::remove(output, ec);
    platform::UniqueFd out = platform::createExclusive(output, ec);
    if (!out)
        die("cannot create " + output.string());
    const std::vector<std::uint8_t> leading(static_cast<std::size_t>(lead), 0);
    if (!platform::writeFully(out.get(), leading.data(), leading.size(), ec))
        die("cannot write " + output.string());
    off_t position = static_cast<off_t>(lead);
    for (const auto& input : inputs) {
        platform::UniqueFd in = platform::openForReading(input, ec);
        if (!in)
            die("cannot open " + input.string());
        for (;;) {
            const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kChunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                die("copy_file_range failed");
            if (n == 0)
                break;
            (void)::sync_file_range(out.get(), position, n, SYNC_FILE_RANGE_WRITE);
            position += n;
        }
    }
    if (::fdatasync(out.get()) != 0)
        die("fdatasync failed");
}

// Removes a file made by a measurement and waits until the file system has settled it: on a file
// system mounted with `discard`, the freed blocks are otherwise released to the disk inside the next
// measurement's flush, which would pay for this one.
void removeSettled(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
    ::sync();
}

KestrumArchiveInput inputFor(const fs::path& photo, const fs::path& video)
{
    KestrumArchiveInput input;
    input.asset.creationDate = KestrumDate(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1));
    input.photo = {KestrumResourceRole::photo, "photo", "IMG_0001.HEIC", "public.heic", photo};
    input.pairedVideo = {KestrumResourceRole::pairedVideo, "pairedVideo", "IMG_0001.MOV", "com.apple.quicktime-movie",
                         video};
    return input;
}

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long statusKiB(const char* field)
{
    long value = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::string format = std::string(field) + ": %ld kB";
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, format.c_str(), &value) == 1)
                break;
        std::fclose(status);
    }
    return value;
}

// Child mode --child-manifest READER ARCHIVE: hands the archive to one manifest reader and prints the
// time, the peak memory above the child's baseline (KiB) and the error text the reader gave.
int runManifestChild(const std::string& reader, const fs::path& archive)
{
    const long baselineKiB = statusKiB("VmRSS");
    std::string text = "(accepted)";
    const auto start = Clock::now();
    try {
        if (reader == "reference") {
            // The least any reader does: read the header and manifest into memory once, and hash them.
            std::error_code ec;
            platform::UniqueFd fd = platform::openForReading(archive, ec);
            std::vector<std::uint8_t> region(kKestrumHeaderSize + kKestrumMaxManifestLength);
            region.resize(platform::readFully(fd.get(), region.data(), region.size(), ec));
            Sha256Hasher hasher;
            hasher.update(region.data(), region.size());
            (void)hasher.finalize();
        } else if (reader == "strict")
            (void)KestrumReader(archive);
        else if (reader == "lenient")
            (void)KestrumPlaybackExtractor::extract(archive);
        else if (reader == "thumbnailer")
            (void)KestrumQuickLookExtractor::locatePhoto(ArchiveFile(archive));
        else
            return 2;
    } catch (const QuillfernError& e) {
        text = e.description();
    } catch (const KestrumPlaybackError& e) {
        text = e.errorDescription();
    } catch (const KestrumQuickLookError& e) {
        text = e.message();
    }
    const double elapsed = seconds(start);
    std::printf("%.6f %ld %s\n", elapsed, statusKiB("VmHWM") - baselineKiB, text.c_str());
    return 0;
}

// Child modes: run one operation, print its time in seconds on stdout.
int runChild(int argc, char** argv)
{
    const std::string mode = argv[1];
    if (mode == "--child-manifest" && argc == 4)
        return runManifestChild(argv[2], argv[3]);
    const auto start = Clock::now();
    try {
        if (mode == "--child-write" && argc == 5) {
            (void)KestrumWriter::write(inputFor(argv[2], argv[3]), argv[4]);
        } else if (mode == "--child-verify" && argc == 3) {
            (void)KestrumReader(argv[2]).verify();
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const double elapsed = seconds(start);
    // Peak resident memory of this program image (VmHWM counts only this process's own pages).
    std::printf("%.6f %ld\n", elapsed, statusKiB("VmHWM"));
    return 0;
}

struct ChildResult {
    double seconds = 0;
    double peakRssMiB = 0;
    double cpuSeconds = 0;
    std::string rest; // what the child printed after the two numbers
};

ChildResult spawn(const std::vector<std::string>& args)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        die("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("child " + args[1] + " failed");
    char* rest = nullptr;
    const double secs = std::strtod(out.c_str(), &rest);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    char* text = nullptr;
    const double peakKiB = std::strtod(rest, &text);
    std::string tail = text ? std::string(text) : std::string();
    while (!tail.empty() && tail.front() == ' ')
        tail.erase(0, 1);
    while (!tail.empty() && tail.back() == '\n')
        tail.pop_back();
    return {secs, peakKiB / 1024.0, cpu, tail};
}

double mbps(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / 1e6 / secs; }

// Each hostile manifest through each reader, each judged against its goals.
void runHostileManifests(const fs::path& dir, bench::Goals& goals)
{
    struct Reader {
        const char* name;
        std::string expected;
    };
    const std::vector<Reader> readers = {
        {"strict", "INVALID_MANIFEST: The manifest JSON is invalid: "},
        {"lenient", "Could not open .kestrum: invalid manifest JSON"},
        {"thumbnailer", "invalid manifest JSON"},
    };
    const std::vector<std::pair<const char*, std::string>> shapes = {
        {"5.6 million empty objects", test::manyEmptyObjectsManifest()},
        {"arrays nested 8 million deep", test::deeplyNestedManifest()},
        {"one string of 16 MiB", test::withLongString("{}")},
        {"4,095 strings of 4 KiB", test::manyLongStringsManifest()},
    };
    std::printf("== hostile manifests of 16 MiB\n");
    for (const auto& [shape, manifest] : shapes) {
        const fs::path archive = dir / "hostile.kestrum";
        {
            std::error_code ec;
            fs::remove(archive, ec);
            platform::UniqueFd fd = platform::createExclusive(archive, ec);
            if (!fd)
                die("cannot create " + archive.string());
            const auto header = KestrumHeader::encoded(1, 0, 0, manifest.size());
            // Made at its full size first: growing it from the header's 24 bytes draws a false
            // -Warray-bounds from GCC 12 at -O2.
            std::vector<std::uint8_t> bytes(header.size() + manifest.size() + 4096, 0);
            std::copy(header.begin(), header.end(), bytes.begin());
            std::copy(manifest.begin(), manifest.end(), bytes.begin() + std::ptrdiff_t(header.size()));
            if (!platform::writeFully(fd.get(), bytes.data(), bytes.size(), ec))
                die("cannot write " + archive.string());
        }
        // Reference: a child that reads the manifest region into fresh memory once and hashes it.
        double reference = 1e99;
        for (int run = 0; run < 3; ++run)
            reference = std::min(reference,
                                 spawn({"bench_archive", "--child-manifest", "reference", archive.string()}).seconds);
        std::printf("  %s: reading and hashing the manifest %.3f s\n", shape, reference);
        for (const Reader& reader : readers) {
            ChildResult best{1e99, 0, 0, {}};
            for (int run = 0; run < 3; ++run) {
                const ChildResult r = spawn({"bench_archive", "--child-manifest", reader.name, archive.string()});
                if (r.seconds < best.seconds)
                    best = r;
                best.peakRssMiB = std::max(best.peakRssMiB, r.peakRssMiB);
            }
            const bool refused = best.rest.rfind(reader.expected, 0) == 0;
            goals.judge(refused && best.seconds < 1.0 && best.peakRssMiB < 64,
                        "    %-11s %6.3f s (%.2fx the reference; cpu of the whole child %.3f s)  peak %6.1f MiB above "
                        "baseline  [%s]  (refused in < 1 s within 64 MiB)",
                        reader.name, best.seconds, best.seconds / reference, best.cpuSeconds, best.peakRssMiB,
                        best.rest.c_str());
        }
        std::error_code ec;
        fs::remove(archive, ec);
    }
}

void runPayload(std::uint64_t payloadMiB, const fs::path& dir, bench::Goals& goals)
{
    const std::uint64_t payload = payloadMiB * MiB;
    const std::uint64_t photoSize = 8 * MiB;
    if (payload <= photoSize)
        die("payload must exceed the 8 MiB photo");
    const fs::path photo = dir / "photo.heic";
    const fs::path video = dir / "video.mov";
    const fs::path archive = dir / "bench.kestrum";
    const fs::path copy = dir / "reference-copy";
    std::printf("== payload %llu MiB (photo 8 MiB + video %llu MiB)\n", static_cast<unsigned long long>(payloadMiB),
                static_cast<unsigned long long>(payloadMiB - 8));
    makeFile(photo, photoSize, 1);
    makeFile(video, payload - photoSize, 2);
    hashFile(photo); // warm the page cache
    hashFile(video);
    // Where the writer puts the payload of these inputs: after the header and the manifest.
    std::uint64_t payloadStart = 0;
    {
        std::error_code ec;
        removeSettled(archive);
        (void)KestrumWriter::write(inputFor(photo, video), archive);
        payloadStart = KestrumReader(archive).payloadStart();
        removeSettled(archive);
    }

    // Each measurement is the best of three runs: the machine may be shared.
    const int kRuns = 3;
    double shaSeconds = 1e99, hashPass = 1e99, copyPass = 1e99, layoutPass = 1e99, hashCopy = 1e99;
    double shaCpu = 1e99, refCpu = 1e99;
    ChildResult write{1e99, 0, 1e99, {}}, verify{1e99, 0, 1e99, {}};
    std::vector<std::uint8_t> memory(64 * MiB);
    fillPattern(memory, 3);
    std::error_code ec;
    for (int run = 0; run < kRuns; ++run) {
        // Single-stream SHA-256 over bytes in memory.
        auto start = Clock::now();
        double cpuStart = processCpuSeconds();
        {
            Sha256Hasher hasher;
            for (std::uint64_t done = 0; done < payload; done += memory.size())
                hasher.update(memory.data(),
                              static_cast<std::size_t>(std::min<std::uint64_t>(memory.size(), payload - done)));
            (void)hasher.finalize();
        }
        shaSeconds = std::min(shaSeconds, seconds(start));
        shaCpu = std::min(shaCpu, processCpuSeconds() - cpuStart);
        cpuStart = processCpuSeconds();

        // Reference: hash the inputs, copy them once and flush (the floor), hash the copy.
        start = Clock::now();
        hashFile(photo);
        hashFile(video);
        hashPass = std::min(hashPass, seconds(start));
        start = Clock::now();
        copyAndFlush({photo, video}, copy);
        const double floor = seconds(start);
        copyPass = std::min(copyPass, floor);
        start = Clock::now();
        hashFile(copy);
        hashCopy = std::min(hashCopy, seconds(start));
        refCpu = std::min(refCpu, processCpuSeconds() - cpuStart);
        removeSettled(copy);
        // The same copy and flush with the inputs where the archive holds them.
        start = Clock::now();
        copyAndFlush({photo, video}, copy, payloadStart);
        const double layout = seconds(start);
        layoutPass = std::min(layoutPass, layout);
        removeSettled(copy);

        removeSettled(archive);
        const ChildResult w =
            spawn({"bench_archive", "--child-write", photo.string(), video.string(), archive.string()});
        const ChildResult v = spawn({"bench_archive", "--child-verify", archive.string()});
        removeSettled(archive);
        write = {std::min(write.seconds, w.seconds), std::max(write.peakRssMiB, w.peakRssMiB),
                 std::min(write.cpuSeconds, w.cpuSeconds), {}};
        verify = {std::min(verify.seconds, v.seconds), std::max(verify.peakRssMiB, v.peakRssMiB),
                  std::min(verify.cpuSeconds, v.cpuSeconds), {}};
        // Each run, for seeing how much the disk's speed moves from one run to the next.
        std::printf("  run %d: floor %.2f s, at the payload offset %.2f s, write %.2f s\n", run + 1, floor, layout,
                    w.seconds);
    }
    memory = {};

    // A write cancelled half-way through the copy leaves no file and no open descriptor.
    const auto descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = descriptors();
    platform::CancellationSource source;
    bool cancelled = false;
    try {
        (void)KestrumWriter::write(inputFor(photo, video), archive, [&](double p) {
            if (p >= 0.65)
                source.cancel();
        }, source.token());
    } catch (const QuillfernError& e) {
        cancelled = e.isCancellation();
    }
    const bool cancelClean = cancelled && !fs::exists(fs::symlink_status(archive)) && descriptors() == before;
    fs::remove(photo, ec);
    fs::remove(video, ec);
    const double refSeconds = hashPass + copyPass + hashCopy;

    const double verifyRatio = mbps(payload, verify.seconds) / mbps(payload, shaSeconds);
    std::printf("  sha256 in memory        %8.1f MB/s\n", mbps(payload, shaSeconds));
    std::printf("  sha256 of the files     %8.1f MB/s\n", mbps(payload, hashPass));
    std::printf("  floor: copy + flush     %8.1f MB/s  %6.2f s\n", mbps(payload, copyPass), copyPass);
    std::printf("  the same copy + flush at the archive's payload offset (%llu): %8.1f MB/s  %6.2f s (%.2fx the floor)\n",
                static_cast<unsigned long long>(payloadStart), mbps(payload, layoutPass), layoutPass,
                layoutPass / copyPass);
    std::printf("  sha256 of the copy      %8.1f MB/s\n", mbps(payload, hashCopy));
    std::printf("  reference (sha + copy + flush + sha) %6.2f s\n", refSeconds);
    // A writer copies and flushes the bytes and hashes them in one SHA-256 stream at least: where
    // the disk is faster than the digest, the digest bounds the write.
    // The copy the writer makes is the one at the archive's offset.
    const double bound = std::max(layoutPass, hashPass);
    std::printf("  least any write can take: that copy + flush or one sha256 pass, whichever is longer: %.2f s (%.2fx "
                "the floor)\n", bound, bound / copyPass);
    std::printf("  cpu time: sha %.2f s, reference %.2f s, write %.2f s (%.2fx), verify %.2f s (%.2fx of sha)\n",
                shaCpu, refCpu, write.cpuSeconds, write.cpuSeconds / refCpu, verify.cpuSeconds,
                verify.cpuSeconds / shaCpu);
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1)
        std::printf("  load average %.1f on %ld cores (wall-clock ratios are only meaningful on a quiet machine)\n",
                    load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  write  %8.1f MB/s  %6.2f s  ratio to the floor %.2fx\n", mbps(payload, write.seconds), write.seconds,
                write.seconds / copyPass);
    goals.judge(write.seconds <= 1.2 * bound, "  write  ratio to the least any write can take %.2fx (<= 1.20x)",
                write.seconds / bound);
    goals.judge(write.seconds <= 1.3 * refSeconds, "  write  ratio to the reference %.2fx (<= 1.30x)",
                write.seconds / refSeconds);
    goals.judge(write.peakRssMiB < 64, "  write  peak RSS %.1f MiB (< 64 MiB)", write.peakRssMiB);
    goals.judge(verifyRatio >= 0.9, "  verify %8.1f MB/s  %6.2f s  ratio to sha256 speed %.2fx (>= 0.90x)",
                mbps(payload, verify.seconds), verify.seconds, verifyRatio);
    goals.judge(verify.peakRssMiB < 64, "  verify peak RSS %.1f MiB (< 64 MiB)", verify.peakRssMiB);
    goals.judge(cancelClean, "  cancelled write: %s", cancelClean ? "no file and no descriptor left" : "LEFT SOMETHING BEHIND");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strncmp(argv[1], "--child-", 8) == 0)
        return runChild(argc, argv);
    std::vector<std::uint64_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty())
        sizes = {1024, 4096};
    const char* env = std::getenv("QUILLFERN_BENCH_DIR");
    const fs::path base = (env && *env) ? fs::path(env) : fs::read_symlink("/proc/self/exe").parent_path();
    // A folder of our own inside the chosen one; only it is removed at the end.
    const fs::path dir = base / ("bench-archive-data-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    bench::Goals goals("bench_archive");
    runHostileManifests(dir, goals);
    for (std::uint64_t size : sizes)
        runPayload(size, dir, goals);
    fs::remove_all(dir);
    return goals.finish();
}
