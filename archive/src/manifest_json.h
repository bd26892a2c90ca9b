#pragma once
// Manifest JSON parsing shared by the strict reader and the lenient extractor: the whole manifest
// region must be one JSON document, within the same nesting and size limits for both.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillfern::detail {

// A real manifest nests four levels and holds a few dozen values, the longest of them a file name
// (255 bytes, at most six times that when every byte is written as an escape). These limits refuse a
// hostile manifest (millions of empty objects, brackets nested millions deep, or one string of
// megabytes) before any document is built.
inline constexpr std::size_t kManifestMaxDepth = 512;
inline constexpr std::size_t kManifestMaxValues = 10000;
inline constexpr std::size_t kManifestMaxStringBytes = 4096; // as written, escapes and all

struct ManifestJsonRefusal {
    enum class Reason { notJson, tooDeep, tooManyValues, stringTooLong };
    Reason reason;
    std::size_t byte = 0; // for notJson: the 1-based position of the offending byte
};

// Parses the manifest region. Throws ManifestJsonRefusal when the bytes are not one JSON document
// (a NUL byte anywhere counts as invalid: it cannot end the document early) or exceed a limit.
nlohmann::json parseManifestJson(std::span<const std::uint8_t> bytes);

// A JSON number that is an exact unsigned 64-bit integer, however it is written: 10, 10.0 and 1e1
// all give 10. A number with a fraction, a negative one, or a decimal beyond 2^53 (where doubles
// stop being exact) gives nothing.
std::optional<std::uint64_t> exactUnsigned(const nlohmann::json& value);

} // namespace quillfern::detail
