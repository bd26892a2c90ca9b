#pragma once
// File-name pieces shared by the splitter and the lenient extractor.
#include <string>
#include <string_view>

namespace quillfern::detail {

// The extension of a file name: the part after the last "." of its last path component (empty when
// there is no dot). "IMG_1.HEIC" gives "HEIC", "IMG" and "IMG." give "".
inline std::string_view pathExtension(std::string_view name)
{
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

inline std::string asciiLowercased(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace quillfern::detail
