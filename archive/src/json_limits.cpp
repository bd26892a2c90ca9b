#include "quillfern/archive/json_limits.h"

#include <nlohmann/json.hpp>

namespace quillfern {

namespace {

using nlohmann::json;

// Counts values and nesting without keeping anything, and stops at the first limit crossed.
class LimitCounter final : public nlohmann::json_sax<json> {
public:
    LimitCounter(std::size_t maxDepth, std::size_t maxValues) : guard(maxDepth, maxValues) {}

    JsonLimitGuard guard;

    bool null() override { return guard.value(); }
    bool boolean(bool) override { return guard.value(); }
    bool number_integer(number_integer_t) override { return guard.value(); }
    bool number_unsigned(number_unsigned_t) override { return guard.value(); }
    bool number_float(number_float_t, const string_t&) override { return guard.value(); }
    bool string(string_t&) override { return guard.value(); }
    bool binary(binary_t&) override { return guard.value(); }
    bool start_object(std::size_t) override { return guard.open(); }
    bool start_array(std::size_t) override { return guard.open(); }
    bool end_object() override { return guard.close(), true; }
    bool end_array() override { return guard.close(), true; }
    bool key(string_t&) override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override
    {
        guard.check = {JsonLimitCheck::Result::notJson, position};
        return false;
    }
};

} // namespace

bool JsonLimitGuard::value()
{
    if (++values_ <= maxValues_)
        return true;
    check = {JsonLimitCheck::Result::tooManyValues, 0};
    return false;
}

bool JsonLimitGuard::open()
{
    if (!value())
        return false;
    if (++depth_ <= maxDepth_)
        return true;
    check = {JsonLimitCheck::Result::tooDeep, 0};
    return false;
}

JsonLimitCheck checkJsonLimits(std::string_view text, std::size_t maxDepth, std::size_t maxValues)
{
    LimitCounter counter(maxDepth, maxValues);
    if (!json::sax_parse(text.begin(), text.end(), &counter) && counter.guard.check.result == JsonLimitCheck::Result::ok)
        return {JsonLimitCheck::Result::notJson, text.size()};
    return counter.guard.check;
}

} // namespace quillfern
