#pragma once
// Manifests of the largest allowed size (16 MiB) that are cheap to write and costly to read
// naively: the tests check every manifest reader refuses them, the archive benchmark times it.
#include <cstddef>
#include <string>

namespace quillfern::test {

inline constexpr std::size_t kLargestManifestSize = 16 * 1024 * 1024;

// One array of about 5.6 million empty objects: "[{},{},...,{}]".
inline std::string manyEmptyObjectsManifest(std::size_t size = kLargestManifestSize)
{
    std::string text = "[";
    text.reserve(size);
    while (text.size() + 3 < size)
        text += "{},";
    text += "{}";
    text.resize(size - 1, ' ');
    text += "]";
    return text;
}

// Arrays nested half the size deep: "[[[...]]]".
inline std::string deeplyNestedManifest(std::size_t size = kLargestManifestSize)
{
    return std::string(size / 2, '[') + std::string(size / 2, ']');
}

// The manifest `object` with one more member in front, "note", whose string grows it to `size`
// bytes: a manifest valid in every other way whose one long string costs a reader that lexes it
// first, and that every reader refuses.
inline std::string withLongString(std::string object, std::size_t size = kLargestManifestSize)
{
    const std::string head = "\"note\":\"";
    const std::string tail = object.size() > 2 ? "\"," : "\"";
    object.insert(1, head + std::string(size - object.size() - head.size() - tail.size(), 'x') + tail);
    return object;
}

// One array of strings as long as a manifest's strings may be (4,096 bytes as written), filling it:
// what is left to lex once each string is bounded.
inline std::string manyLongStringsManifest(std::size_t size = kLargestManifestSize)
{
    const std::string element = "\"" + std::string(4096, 'x') + "\",";
    std::string text = "{\"notes\":[";
    text.reserve(size);
    while (text.size() + element.size() + 2 <= size)
        text += element;
    text.back() = ']';
    text.resize(size - 1, ' ');
    return text + "}";
}

} // namespace quillfern::test
