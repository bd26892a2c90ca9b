/*
 * Gives shared items and download links the text and media type a caller works with, and converts
 * the library's sort and filter choices to and from strings. An item's type is judged from its
 * MIME type first, then from the extension of the name it displays, so the name fallbacks also
 * feed the type checks. The functions keep no state and can be called in any order.
 */
#include "quillfern/share/share_models.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace quillfern {

namespace {
std::string lowered(std::string_view text)
{
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // UTF-8 bytes become where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The extension of the last path component: the text after its last dot, lower-cased; empty when
// there is none or the component is a dot file.
std::string lowerExtension(const std::string& name)
{
    std::string_view view(name);
    // Trailing slashes go first, so "a/clip.MOV/" yields "mov"; a lone "/" is kept here and
    // emptied by the next step.
    while (view.size() > 1 && view.back() == '/')
        view.remove_suffix(1);
    if (auto slash = view.rfind('/'); slash != std::string_view::npos)
        view.remove_prefix(slash + 1);
    auto dot = view.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return lowered(view.substr(dot + 1));
}

template <std::size_t N>
bool oneOf(const std::string& value, const std::array<std::string_view, N>& list)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}
} // namespace

std::string CorvelShareItem::displayName() const
{
    if (originalName)
        return *originalName;
    if (name)
        return *name;
    if (kind == "folder")
        return "Folder";
    return "File";
}

bool CorvelShareItem::isVideo() const
{
    // Searching from position 0 makes rfind a prefix test.
    if (lowered(mime.value_or("")).rfind("video/", 0) == 0)
        return true;
    static constexpr std::array<std::string_view, 4> kVideo{"mov", "mp4", "m4v", "webm"};
    // With no name set, displayName() gives "File" or "Folder", which has no extension and so
    // matches nothing.
    return oneOf(lowerExtension(displayName()), kVideo);
}

bool CorvelShareItem::isImage() const
{
    std::string type = lowered(mime.value_or(""));
    // An SVG type only fails this test; the extension below can still make the item an image.
    if (type.rfind("image/", 0) == 0 && type != "image/svg+xml")
        return true;
    static constexpr std::array<std::string_view, 8> kImage{"jpg", "jpeg", "png", "webp", "gif", "avif", "heic", "heif"};
    return oneOf(lowerExtension(displayName()), kImage);
}

std::string CorvelShareDownloadLink::title() const
{
    if (label && !label->empty())
        return *label;
    if (firstName && !firstName->empty())
        return *firstName;
    return "Download Link";
}

const char* rawValue(CorvelLibrarySort sort)
{
    return sort == CorvelLibrarySort::saved ? "saved" : "capture";
}

const char* rawValue(CorvelLibraryMediaFilter filter)
{
    switch (filter) {
    case CorvelLibraryMediaFilter::all: return "all";
    case CorvelLibraryMediaFilter::still: return "still";
    case CorvelLibraryMediaFilter::kestrum: return "kestrum";
    case CorvelLibraryMediaFilter::video: return "video";
    }
    return "all";
}

std::optional<CorvelLibrarySort> librarySortFromRawValue(const std::string& text)
{
    for (auto s : {CorvelLibrarySort::capture, CorvelLibrarySort::saved})
        if (text == rawValue(s))
            return s;
    return std::nullopt;
}

std::optional<CorvelLibraryMediaFilter> libraryMediaFilterFromRawValue(const std::string& text)
{
    // A new filter must be listed here as well as in rawValue, or its text will not parse back.
    // Matching is case-sensitive.
    for (auto f : {CorvelLibraryMediaFilter::all, CorvelLibraryMediaFilter::still, CorvelLibraryMediaFilter::kestrum,
                   CorvelLibraryMediaFilter::video})
        if (text == rawValue(f))
            return f;
    return std::nullopt;
}

} // namespace quillfern
