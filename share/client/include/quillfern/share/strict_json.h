#pragma once
// Field readers shared by the strict decoders of service replies. Includes nlohmann/json: include it
// from decoder sources only, never from a header that other layers include.
#include "quillfern/archive/json_limits.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share/share_models.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::corvel_json {

using Json = nlohmann::json;

// The bounds of every JSON text the client decodes (replies and its own files). A 50,000-item library
// listing holds about a million values; a hostile text is refused by a counting pass that builds
// nothing, before any document exists.
inline constexpr std::size_t kMaxJsonDepth = 512;
inline constexpr std::size_t kMaxJsonValues = 2000000;

using JsonTextCheck = JsonLimitCheck::Result;
// One pass over the text within these limits that keeps nothing (checkJsonLimits).
JsonTextCheck checkJsonText(std::string_view text);
// The whole text as a document when it is JSON within the limits; nothing otherwise.
std::optional<Json> parseWithinLimits(std::string_view text);

// Parses a whole body; throws invalidResponse when it is not JSON or crosses a limit.
Json parseBody(std::string_view body);
// Throws invalidResponse naming `where` unless the value is an object.
const Json& requireObject(const Json& value, const std::string& where);

// Optional readers: nothing when the key is missing or null; invalidResponse when present with a
// value of another JSON type. The required forms also fail on a missing key or a null.
std::optional<std::string> optionalString(const Json& object, const char* key, const std::string& where);
std::string requiredString(const Json& object, const char* key, const std::string& where);
// An integral number within the signed 64-bit range (1.0 counts; 1.5 and 2^63 do not).
std::optional<std::int64_t> optionalInt(const Json& object, const char* key, const std::string& where);
std::int64_t requiredInt(const Json& object, const char* key, const std::string& where);
std::optional<double> optionalDouble(const Json& object, const char* key, const std::string& where);
double requiredDouble(const Json& object, const char* key, const std::string& where);
std::optional<bool> optionalBool(const Json& object, const char* key, const std::string& where);
bool requiredBool(const Json& object, const char* key, const std::string& where);
// A string that is a valid URL reference.
std::optional<std::string> optionalURL(const Json& object, const char* key, const std::string& where);
std::string requiredURL(const Json& object, const char* key, const std::string& where);
// The value of a required key that must be present and not null (any type).
const Json& requiredValue(const Json& object, const char* key, const std::string& where);

// One item record of a listing, as decodeItemsEnvelope reads each element.
CorvelShareItem decodeItem(const Json& value, const std::string& where);

[[noreturn]] void fail(const std::string& where, const std::string& problem);

} // namespace quillfern::corvel_json
