/*
 * Keeps one constant table of file types and answers each lookup by scanning it from the top, so
 * the first matching row wins. Lookups return pointers into that table, which stay valid until the
 * process exits, or null when no row matches. The image and movie checks and the preferred
 * extension all go through the identifier lookup, which compares exactly, case included.
 */
#include "quillfern/platform/file_types.h"

#include <algorithm>
#include <cctype>

namespace quillfern::platform {

const std::vector<FileType>& knownFileTypes()
{
    // Built once, on the first call, even when several threads arrive together. The order of
    // extensions matters: preferredExtension() returns the first, so "public.jpeg" gives "jpg",
    // not "jpeg".
    static const std::vector<FileType> table = {
        {"public.jpeg", {"jpg", "jpeg", "jpe"}, "image/jpeg", TypeKind::image},
        {"public.heic", {"heic"}, "image/heic", TypeKind::image},
        {"public.heif", {"heif", "hif"}, "image/heif", TypeKind::image},
        {"public.avif", {"avif"}, "image/avif", TypeKind::image},
        {"public.png", {"png"}, "image/png", TypeKind::image},
        {"public.tiff", {"tiff", "tif"}, "image/tiff", TypeKind::image},
        {"com.compuserve.gif", {"gif"}, "image/gif", TypeKind::image},
        {"org.webmproject.webp", {"webp"}, "image/webp", TypeKind::image},
        {"com.microsoft.bmp", {"bmp"}, "image/bmp", TypeKind::image},
        {"com.adobe.raw-image", {"dng"}, "image/x-adobe-dng", TypeKind::image},
        {"com.apple.quicktime-movie", {"mov", "qt"}, "video/quicktime", TypeKind::movie},
        {"public.mpeg-4", {"mp4", "m4v"}, "video/mp4", TypeKind::movie},
        {"public.3gpp", {"3gp"}, "video/3gpp", TypeKind::movie},
        {"public.avi", {"avi"}, "video/x-msvideo", TypeKind::movie},
        {kKestrumTypeIdentifier, {kKestrumExtension}, kKestrumMimeType, TypeKind::archive},
    };
    return table;
}

namespace {
std::string lower(std::string_view s)
{
    // std::tolower is undefined for negative values, so each byte passes through unsigned char
    // first.
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}
} // namespace

const FileType* fileTypeForIdentifier(std::string_view identifier)
{
    for (const auto& t : knownFileTypes())
        if (t.identifier == identifier)
            return &t;
    return nullptr;
}

const FileType* fileTypeForExtension(std::string_view extension)
{
    // Drops one leading dot: ".JPG" is looked up as "jpg", while "..jpg" finds nothing.
    if (!extension.empty() && extension.front() == '.')
        extension.remove_prefix(1);
    std::string ext = lower(extension);
    for (const auto& t : knownFileTypes())
        for (auto e : t.extensions)
            if (e == ext)
                return &t;
    return nullptr;
}

const FileType* fileTypeForMimeType(std::string_view mimeType)
{
    // Only the input is lowered, so the table's MIME types must be lower case. Parameters are not
    // stripped: "image/jpeg; q=1" matches no row.
    std::string mime = lower(mimeType);
    for (const auto& t : knownFileTypes())
        if (t.mimeType == mime)
            return &t;
    return nullptr;
}

bool conformsToImage(std::string_view identifier)
{
    // The general identifier has no row of its own, so it is answered before the lookup.
    if (identifier == "public.image")
        return true;
    const FileType* t = fileTypeForIdentifier(identifier);
    return t && t->kind == TypeKind::image;
}

bool conformsToMovie(std::string_view identifier)
{
    if (identifier == "public.movie")
        return true;
    const FileType* t = fileTypeForIdentifier(identifier);
    return t && t->kind == TypeKind::movie;
}

std::optional<std::string> preferredExtension(std::string_view identifier)
{
    const FileType* t = fileTypeForIdentifier(identifier);
    if (!t || t->extensions.empty())
        return std::nullopt;
    return std::string(t->extensions.front());
}

} // namespace quillfern::platform
