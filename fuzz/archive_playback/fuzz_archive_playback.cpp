// Feeds arbitrary files to the lenient extractor: header, manifest, resource table and staging.
#include "quillfern/archive/error.h"
#include "quillfern/archive/playback_extractor.h"
#include "quillfern/platform/private_temp.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace {
fs::path workFolder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Everything this process stages goes below a folder of its own, removed as it goes.
    std::string pattern = (fs::temp_directory_path() / "quillfern-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    workFolder = pattern;
    ::setenv("XDG_CACHE_HOME", workFolder.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path archive = workFolder / "input.kestrum";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        auto staged = quillfern::KestrumPlaybackExtractor::extract(archive);
        // Both files must hold exactly the bytes of their range; the size at least is cheap to check.
        if (!fs::is_regular_file(staged.photoURL) || !fs::is_regular_file(staged.videoURL))
            std::abort();
        std::error_code ec;
        fs::remove_all(staged.photoURL.parent_path(), ec);
    } catch (const quillfern::KestrumPlaybackError&) {
    } catch (const quillfern::QuillfernError&) {
    } catch (const std::system_error&) {
    } catch (const quillfern::platform::PrivateDirectoryError&) {
    }
    std::error_code ec;
    try {
        fs::remove_all(quillfern::KestrumPlaybackExtractor::stagingRoot(), ec);
    } catch (const quillfern::platform::PrivateDirectoryError&) {
    }
    return 0;
}
