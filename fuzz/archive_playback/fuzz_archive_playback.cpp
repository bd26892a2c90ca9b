// Feeds arbitrary files to the lenient extractor: header, manifest, resource table and staging.
#include "quillfern/archive/error.h"
#include "quillfern/archive/playback_extractor.h"
#include "quillfern/platform/private_temp.h"

#include "fuzz_input_files.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Range {
    std::uint64_t offset = 0; // from the start of the file
    std::uint64_t length = 0;
};

std::optional<std::uint64_t> exactUnsigned(const nlohmann::json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const std::int64_t v = value.get<std::int64_t>();
        return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v) && v == std::floor(v) && v >= 0 && v <= 9007199254740992.0)
            return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// The range the manifest gives the first resource with `role`, read here from the input on its own:
// the length of the manifest in the fixed header, the payload after it, the resource's offset and
// length in the payload.
std::optional<Range> resourceRange(const std::uint8_t* data, std::size_t size, const char* role)
{
    constexpr std::size_t headerSize = 24;
    if (size < headerSize)
        return std::nullopt;
    std::uint64_t manifestLength = 0;
    for (int i = 7; i >= 0; --i)
        manifestLength = manifestLength << 8 | data[16 + i];
    if (manifestLength > size - headerSize)
        return std::nullopt;
    const std::uint64_t payloadStart = headerSize + manifestLength;
    const nlohmann::json manifest = nlohmann::json::parse(data + headerSize, data + payloadStart, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("resources") || !manifest["resources"].is_array())
        return std::nullopt;
    for (const auto& resource : manifest["resources"]) {
        if (!resource.is_object() || !resource.contains("role") || resource["role"] != role)
            continue;
        const auto offset = resource.contains("offset") ? exactUnsigned(resource["offset"]) : std::nullopt;
        const auto length = resource.contains("length") ? exactUnsigned(resource["length"]) : std::nullopt;
        if (!offset || !length || *offset > size - payloadStart || *length > size - payloadStart - *offset)
            return std::nullopt;
        return Range{payloadStart + *offset, *length};
    }
    return std::nullopt;
}

// Whether the staged file holds exactly the input's bytes of `range`.
bool holdsRange(const fs::path& staged, const std::uint8_t* data, std::size_t size, const std::optional<Range>& range)
{
    if (!range || range->offset > size || range->length > size - range->offset)
        return false;
    std::error_code ec;
    if (!fs::is_regular_file(staged, ec) || fs::file_size(staged, ec) != range->length || ec)
        return false;
    std::ifstream in(staged, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return bytes.size() == range->length
        && (bytes.empty() || std::memcmp(bytes.data(), data + range->offset, bytes.size()) == 0);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Everything this process stages goes below a folder of its own, removed as it goes.
    ::setenv("XDG_CACHE_HOME", quillfern::fuzzing::inputFolder().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path archive = quillfern::fuzzing::writeInput("input.kestrum", data, size);
    try {
        auto staged = quillfern::KestrumPlaybackExtractor::extract(archive);
        // Both files hold exactly the bytes of the ranges the manifest gives them: their sizes and
        // their bytes.
        if (!holdsRange(staged.photoURL, data, size, resourceRange(data, size, "photo"))
            || !holdsRange(staged.videoURL, data, size, resourceRange(data, size, "pairedVideo")))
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
