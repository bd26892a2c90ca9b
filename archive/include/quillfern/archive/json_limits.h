#pragma once
// The bounds every reader of untrusted JSON puts on its text (archive manifests, service replies, the
// client's own record files): a counting pass that builds nothing and stops at the first limit
// crossed, run before any document is made.
#include <cstddef>
#include <string_view>

namespace quillfern {

struct JsonLimitCheck {
    enum class Result { ok, notJson, tooDeep, tooManyValues };
    Result result = Result::ok;
    std::size_t byte = 0; // for notJson: the 1-based position of the offending byte
};

// Whether the text is one JSON document nested at most `maxDepth` levels and holding at most
// `maxValues` values (objects, arrays and scalars; keys do not count).
JsonLimitCheck checkJsonLimits(std::string_view text, std::size_t maxDepth, std::size_t maxValues);

} // namespace quillfern
