#include "quillfern/archive/json_limits.h"

#include <nlohmann/json.hpp>

namespace quillfern {

namespace {

using nlohmann::json;

// Counts values and nesting without keeping anything, and stops at the first limit crossed.
class LimitCounter final : public nlohmann::json_sax<json> {
public:
    LimitCounter(std::size_t maxDepth, std::size_t maxValues) : maxDepth_(maxDepth), maxValues_(maxValues) {}

    JsonLimitCheck check;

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
        check = {JsonLimitCheck::Result::notJson, position};
        return false;
    }

private:
    bool value()
    {
        if (++values_ <= maxValues_)
            return true;
        check = {JsonLimitCheck::Result::tooManyValues, 0};
        return false;
    }
    bool open()
    {
        if (!value())
            return false;
        if (++depth_ <= maxDepth_)
            return true;
        check = {JsonLimitCheck::Result::tooDeep, 0};
        return false;
    }
    bool close()
    {
        --depth_;
        return true;
    }

    std::size_t maxDepth_;
    std::size_t maxValues_;
    std::size_t values_ = 0;
    std::size_t depth_ = 0;
};

} // namespace

JsonLimitCheck checkJsonLimits(std::string_view text, std::size_t maxDepth, std::size_t maxValues)
{
    LimitCounter counter(maxDepth, maxValues);
    if (!json::sax_parse(text.begin(), text.end(), &counter) && counter.check.result == JsonLimitCheck::Result::ok)
        return {JsonLimitCheck::Result::notJson, text.size()};
    return counter.check;
}

} // namespace quillfern
