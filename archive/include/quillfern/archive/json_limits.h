#pragma once
// The bounds every reader of untrusted JSON puts on its text (archive manifests, service replies, the
// client's own record files): a counting pass that builds nothing and stops at the first limit
// crossed, run before any document is made, and for texts whose strings are all short (manifests),
// a scan that refuses a long string before the JSON library lexes it.
#include <cstddef>
#include <string_view>

namespace quillfern {

struct JsonLimitCheck {
    enum class Result { ok, notJson, tooDeep, tooManyValues };
    Result result = Result::ok;
    std::size_t byte = 0; // for notJson: the 1-based position of the offending byte
};

// The counting behind checkJsonLimits, for readers that walk a text with a handler of their own and
// keep to the same limits: each call says whether the text is still within them, and the first
// limit crossed is kept in `check`.
class JsonLimitGuard {
public:
    JsonLimitGuard(std::size_t maxDepth, std::size_t maxValues) : maxDepth_(maxDepth), maxValues_(maxValues) {}

    JsonLimitCheck check;

    bool value(); // a scalar
    bool open();  // the start of an object or an array
    void close() { --depth_; }

private:
    std::size_t maxDepth_;
    std::size_t maxValues_;
    std::size_t values_ = 0;
    std::size_t depth_ = 0;
};

// Whether the text is one JSON document nested at most `maxDepth` levels and holding at most
// `maxValues` values (objects, arrays and scalars; keys do not count).
JsonLimitCheck checkJsonLimits(std::string_view text, std::size_t maxDepth, std::size_t maxValues);

// Whether every string of the text (keys too) is at most `maxBytes` long as written, its escapes
// counted as written. The JSON library's lexer grows a string a character at a time before any
// handler sees it, so one long string costs time and memory that the limits above cannot save; this
// scan for quotes builds nothing and stops at the first string too long. It judges only the
// strings: the text may still be no JSON.
bool jsonStringsWithin(std::string_view text, std::size_t maxBytes);

} // namespace quillfern
