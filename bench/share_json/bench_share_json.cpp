// The service-reply decoders on a large real listing and on hostile replies of 16 MiB.
//
//   bench_share_json [ITEMS]        default: 50000
//
// The reference is independent of the decoders: a plain nlohmann parse of a library listing of ITEMS
// photos with every field the service sends (about 22 values per photo, 23 MiB for 50,000). The
// listing and each hostile reply (brackets nested 8 million deep, millions of empty arrays or objects,
// millions of numbers) go to the decoder in a child process, which prints its CPU time and the growth
// of its peak resident memory while decoding; the reference parse runs in a child the same way. Each
// is the best of three. Goals: the listing decodes; every hostile reply is refused, in at most 0.5x the
// reference time and with a peak growth below 64 MiB. Each goal prints "goal met" or "goal NOT met";
// the exit status is 0 unless the benchmark could not run.
#include "../bench_goals.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/share_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quillfern;

namespace {

constexpr std::size_t kSixteenMiB = std::size_t(16) << 20;

std::string photo(int n)
{
    char id[32];
    std::snprintf(id, sizeof id, "it-gen-%06d", n);
    const std::string sid(id);
    return "{\"id\":\"" + sid + "\",\"kind\":\"file\",\"name\":\"IMG_" + sid.substr(7) + ".HEIC\",\"original_name\":\"IMG_"
        + sid.substr(7) + ".HEIC\",\"mime\":\"image/heic\",\"size\":" + std::to_string(2000000 + n)
        + ",\"browser_mtime\":" + std::to_string(1700000000000LL + n) + ",\"capture_time\":"
        + std::to_string(1690000000000LL + n * 1000LL)
        + ",\"capture_timezone\":\"Europe/Oslo\",\"created_at\":" + std::to_string(1700000000 + n) + ",\"preview_url\":\"/api/items/"
        + sid + "/preview\",\"viewable\":true,\"space_id\":\"sp-gallery\",\"uploader_id\":\"acct-1\",\"preview_revision\":2,"
          "\"latitude\":59.9,\"longitude\":10.7,\"altitude\":12.5,\"media_type\":\"photo\",\"space_name\":\"Holidays\",\"role\":\"owner\"}";
}

std::string listing(int items)
{
    std::string text = "{\"items\":[";
    for (int n = 0; n < items; ++n) {
        if (n)
            text += ',';
        text += photo(n);
    }
    return text + "]}";
}

std::string repeated(const std::string& head, const std::string& unit, const std::string& tail)
{
    std::string text = head;
    while (text.size() + unit.size() + tail.size() < kSixteenMiB)
        text += unit;
    if (text.back() == ',')
        text.pop_back();
    return text + tail;
}

// CPU time of this process so far (steady under a loaded machine, unlike the wall clock).
double cpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long peakKiB()
{
    long kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
                break;
        std::fclose(f);
    }
    return kib;
}

void resetPeak()
{
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

struct Run {
    double seconds = 0;
    double peakGrowthMiB = 0;
    bool refused = false;
    std::string detail;
};

enum class Parser { decoder, nlohmann };

// Decodes the text in a child process: its time, the growth of its peak memory, and the outcome.
Run decodeInChild(const std::string& text, Parser parser)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        std::exit(2);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        resetPeak();
        const long before = peakKiB();
        const double start = cpuSeconds();
        std::string outcome = "decoded";
        int refused = 0;
        try {
            if (parser == Parser::nlohmann)
                outcome = std::to_string(nlohmann::json::parse(text).at("items").size()) + " items (nlohmann)";
            else
                outcome = std::to_string(corvel_json::decodeItemsEnvelope(text).size()) + " items";
        } catch (const nlohmann::json::exception& e) {
            outcome = e.what();
            refused = 1;
        } catch (const CorvelShareError& e) {
            outcome = e.payload();
            refused = 1;
        }
        const double elapsed = cpuSeconds() - start;
        char line[512];
        const int n = std::snprintf(line, sizeof line, "%.6f %ld %d %s", elapsed, peakKiB() - before, refused, outcome.c_str());
        (void)!::write(pipeFds[1], line, size_t(n));
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Run run;
    long growthKiB = 0;
    int refused = 0;
    int consumed = 0;
    if (std::sscanf(out.c_str(), "%lf %ld %d %n", &run.seconds, &growthKiB, &refused, &consumed) < 3) {
        run.detail = "the child failed (status " + std::to_string(status) + ")";
        return run;
    }
    run.peakGrowthMiB = double(growthKiB) / 1024.0;
    run.refused = refused != 0;
    run.detail = out.substr(size_t(consumed));
    return run;
}

// The best of three runs in fresh children: the least time, the largest peak growth.
Run bestOfThree(const std::string& text, Parser parser)
{
    Run best = decodeInChild(text, parser);
    for (int run = 1; run < 3; ++run) {
        const Run next = decodeInChild(text, parser);
        const double peak = std::max(best.peakGrowthMiB, next.peakGrowthMiB);
        if (next.seconds < best.seconds)
            best = next;
        best.peakGrowthMiB = peak;
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const int items = argc > 1 ? std::atoi(argv[1]) : 50000;
    const std::string listingText = listing(items);
    bench::Goals goals("bench_share_json");
    const Run ref = bestOfThree(listingText, Parser::nlohmann);
    std::printf("reference: nlohmann parse of the listing of %d photos, %.1f MiB: %.3f s, peak growth %.1f MiB (%s)\n",
                items, double(listingText.size()) / 1048576.0, ref.seconds, ref.peakGrowthMiB, ref.detail.c_str());
    if (ref.refused || ref.seconds <= 0) {
        std::fprintf(stderr, "bench_share_json: the reference parse failed: %s\n", ref.detail.c_str());
        return 2;
    }
    const Run decoded = bestOfThree(listingText, Parser::decoder);
    goals.judge(!decoded.refused && decoded.detail == std::to_string(items) + " items",
                "listing decoded: %.3f s, ratio to the reference %.2fx, peak growth %.1f MiB  [%s]", decoded.seconds,
                decoded.seconds / ref.seconds, decoded.peakGrowthMiB, decoded.detail.c_str());

    struct Shape {
        const char* name;
        std::string text;
    };
    const std::vector<Shape> shapes{
        {"nested brackets", std::string(kSixteenMiB / 2, '[') + std::string(kSixteenMiB / 2, ']')},
        {"empty arrays", repeated("{\"items\":[", "[],", "]}")},
        {"empty objects", repeated("{\"items\":[", "{},", "]}")},
        {"numbers", repeated("{\"items\":[", "0,", "]}")},
    };
    for (const Shape& shape : shapes) {
        const Run run = bestOfThree(shape.text, Parser::decoder);
        const double ratio = run.seconds / ref.seconds;
        goals.judge(run.refused && ratio <= 0.5 && run.peakGrowthMiB < 64,
                    "%-16s 16 MiB: %.3f s, ratio to the reference %.3fx (<= 0.5x), peak growth %.1f MiB (< 64)  [%s]",
                    shape.name, run.seconds, ratio, run.peakGrowthMiB, run.detail.c_str());
    }
    return goals.finish();
}
