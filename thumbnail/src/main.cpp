// quillfern-thumbnailer -s SIZE INPUT OUTPUT: writes the PNG thumbnail of the ".kestrum" archive INPUT
// to OUTPUT, for file managers that follow the freedesktop thumbnailer convention.
#include "quillfern/thumbnail/kestrum_quicklook_extractor.h"
#include "quillfern/thumbnail/thumbnail_provider.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void report(const char* message) { std::fprintf(stderr, "%s\n", message); }

bool parseSize(std::string_view text, int& size) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return false;  // no sign, no space
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    return error == std::errc() && end == text.data() + text.size() && size > 0;
}

} // namespace

int main(int argc, char** argv) {
    int size = 0;
    if (argc != 5 || std::strcmp(argv[1], "-s") != 0 || !parseSize(argv[2], size) || argv[3][0] == '\0' ||
        argv[4][0] == '\0') {
        report("Quillfern thumbnail: usage: quillfern-thumbnailer -s SIZE INPUT OUTPUT (SIZE a positive integer)");
        return kExitUsage;
    }
    try {
        const QImage thumbnail = quillfern::ThumbnailProvider::provideThumbnail(argv[3], size);
        quillfern::ThumbnailProvider::writePng(thumbnail, argv[4]);
    } catch (const quillfern::KestrumQuickLookError& error) {
        report(error.what());
        return kExitFailure;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Quillfern thumbnail: %s\n", error.what());
        return kExitFailure;
    }
    return 0;
}
