/*
 * Parses the manifest region in stages: a search for NUL, a scan for overlong strings, an event
 * parse that counts values and depth, and only then the parse that builds the document. The first
 * stage to fail throws ManifestJsonRefusal with its reason. exactUnsigned reads whole numbers out
 * of such a document.
 */
#include "manifest_json.h"

#include "quillfern/archive/json_limits.h"

#include <cmath>
#include <cstring>
#include <string_view>

namespace quillfern::detail {

using nlohmann::json;

json parseManifestJson(std::span<const std::uint8_t> bytes)
{
    // The JSON library takes a NUL byte for the end of its input.
    if (const void* nul = std::memchr(bytes.data(), 0, bytes.size()))
        throw ManifestJsonRefusal{ManifestJsonRefusal::Reason::notJson,
                                  static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes.data()) + 1};
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Runs on text not yet known to be JSON, so malformed input with a stray quote can be refused
    // as stringTooLong rather than notJson.
    if (!jsonStringsWithin(text, kManifestMaxStringBytes))
        throw ManifestJsonRefusal{ManifestJsonRefusal::Reason::stringTooLong};
    const JsonLimitCheck check = checkJsonLimits(text, kManifestMaxDepth, kManifestMaxValues);
    switch (check.result) {
    case JsonLimitCheck::Result::ok:
        break;
    case JsonLimitCheck::Result::notJson:
        throw ManifestJsonRefusal{ManifestJsonRefusal::Reason::notJson, check.byte};
    case JsonLimitCheck::Result::tooDeep:
        throw ManifestJsonRefusal{ManifestJsonRefusal::Reason::tooDeep};
    case JsonLimitCheck::Result::tooManyValues:
        throw ManifestJsonRefusal{ManifestJsonRefusal::Reason::tooManyValues};
    }
    try {
        return json::parse(bytes.begin(), bytes.end());
    } catch (const json::parse_error& e) {
        throw ManifestJsonRefusal{ManifestJsonRefusal::Reason::notJson, e.byte};
    }
}

std::optional<std::uint64_t> exactUnsigned(const json& value)
{
    // Comes before is_number_integer, which also holds for unsigned values: read as signed, 2^63
    // would turn negative and give nothing.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const std::int64_t v = value.get<std::int64_t>();
        return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        constexpr double exactLimit = 9007199254740992.0; // 2^53
        if (std::isfinite(v) && v == std::floor(v) && v >= 0 && v <= exactLimit)
            return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

} // namespace quillfern::detail
