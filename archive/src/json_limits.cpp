/*
 * Measures JSON text against limits before a document is built from it. checkJsonLimits runs the
 * JSON library's event parser with LimitCounter, whose handlers report values and brackets to a
 * JsonLimitGuard; a handler that returns false ends the parse, and the guard's check then holds
 * the reason. jsonStringsWithin needs no parser: it scans the raw text for quotes.
 */
#include "quillfern/archive/json_limits.h"

#include <nlohmann/json.hpp>

#include <algorithm>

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
    // A container is itself a value, so [[],[]] counts three values and reaches depth two.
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
    // A parse that failed with no recorded reason is reported as not JSON, at the end of the text.
    if (!json::sax_parse(text.begin(), text.end(), &counter) && counter.guard.check.result == JsonLimitCheck::Result::ok)
        return {JsonLimitCheck::Result::notJson, text.size()};
    return counter.guard.check;
}

bool jsonStringsWithin(std::string_view text, std::size_t maxBytes)
{
    for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1)) {
        const std::size_t start = at + 1;
        // The closing quote is the first one that no backslash escapes; looked for only as far as
        // the longest string allowed reaches.
        const std::string_view reach = text.substr(0, start + std::min(maxBytes, text.size() - start) + 1);
        at = start;
        while ((at = reach.find_first_of("\"\\", at)) != std::string_view::npos && reach[at] == '\\')
            at += 2;
        // No closing quote within reach. With maxBytes 4, the reach for "abcde" ends after the e,
        // so the answer is false. Text that ends inside a short enough string passes here and is
        // left for the parser to refuse.
        if (at >= reach.size())
            return reach.size() == text.size() && reach.size() - start <= maxBytes; // unclosed at the end
    }
    return true;
}

} // namespace quillfern
