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

} // namespace quillfern::test
