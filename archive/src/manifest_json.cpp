#include "manifest_json.h"

#include <cmath>
#include <cstring>

namespace quillfern::detail {

namespace {

using nlohmann::json;

// Counts values and nesting without keeping anything, and stops at the first limit crossed.
class LimitCounter final : public nlohmann::json_sax<json> {
public:
    std::optional<ManifestJsonRefusal> refusal;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t&) override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override
    {
        refusal = ManifestJsonRefusal{ManifestJsonRefusal::Reason::notJson, position};
        return false;
    }

private:
    bool value()
    {
        if (++values_ <= kManifestMaxValues)
            return true;
        refusal = ManifestJsonRefusal{ManifestJsonRefusal::Reason::tooManyValues};
        return false;
    }
    bool open()
    {
        if (!value())
            return false;
        if (++depth_ <= kManifestMaxDepth)
            return true;
        refusal = ManifestJsonRefusal{ManifestJsonRefusal::Reason::tooDeep};
        return false;
    }
    bool close()
    {
        --depth_;
        return true;
    }

    std::size_t values_ = 0;
    std::size_t depth_ = 0;
};

} // namespace

json parseManifestJson(std::span<const std::uint8_t> bytes)
{
    // The JSON library takes a NUL byte for the end of its input.
    if (const void* nul = std::memchr(bytes.data(), 0, bytes.size()))
        throw ManifestJsonRefusal{ManifestJsonRefusal::Reason::notJson,
                                  static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes.data()) + 1};
    LimitCounter counter;
    if (!json::sax_parse(bytes.begin(), bytes.end(), &counter)) {
        if (counter.refusal)
            throw *counter.refusal;
        throw ManifestJsonRefusal{ManifestJsonRefusal::Reason::notJson, bytes.size()};
    }
    try {
        return json::parse(bytes.begin(), bytes.end());
    } catch (const json::parse_error& e) {
        throw ManifestJsonRefusal{ManifestJsonRefusal::Reason::notJson, e.byte};
    }
}

std::optional<std::uint64_t> exactUnsigned(const json& value)
{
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
