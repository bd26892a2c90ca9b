#pragma once
// The table of file types Quillfern knows: type identifier <-> file name extensions <-> MIME type.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform {

enum class TypeKind { image, movie, archive, other };

struct FileType {
    std::string_view identifier;             // e.g. "public.jpeg"
    std::vector<std::string_view> extensions; // lower-case, without dot; the first is preferred
    std::string_view mimeType;               // e.g. "image/jpeg"
    TypeKind kind;
};

inline constexpr std::string_view kKestrumTypeIdentifier = "com.brackwell.quillfern.kestrum";
inline constexpr std::string_view kKestrumMimeType = "application/x-quillfern-kestrum";
inline constexpr std::string_view kKestrumExtension = "kestrum";

const std::vector<FileType>& knownFileTypes();
// Lookups; extension matching is case-insensitive and takes the extension with or without its dot.
const FileType* fileTypeForIdentifier(std::string_view identifier);
const FileType* fileTypeForExtension(std::string_view extension);
const FileType* fileTypeForMimeType(std::string_view mimeType);

// Whether an identifier names an image (conforms to "public.image") or a movie ("public.movie").
bool conformsToImage(std::string_view identifier);
bool conformsToMovie(std::string_view identifier);

// The preferred extension for an identifier, if known.
std::optional<std::string> preferredExtension(std::string_view identifier);

} // namespace quillfern::platform
