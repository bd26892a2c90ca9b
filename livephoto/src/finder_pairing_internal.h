#pragma once
// Small helpers shared by single and batch Finder pairing.
#include <filesystem>
#include <string>

#include <QString>

#include "quillfern/platform/file_types.h"

namespace quillfern::finder_pairing_detail {

// The known type of a file's extension (any type we can store counts as data), or nothing.
inline bool hasExtension(const std::filesystem::path& file)
{
    return file.extension().string().size() >= 2; // "." alone is no extension
}

inline const platform::FileType* typeOf(const std::filesystem::path& file)
{
    if (!hasExtension(file))
        return nullptr;
    return platform::fileTypeForExtension(file.extension().string());
}

inline bool isImage(const platform::FileType& type)
{
    return platform::conformsToImage(type.identifier);
}

inline bool isMovie(const platform::FileType& type)
{
    return platform::conformsToMovie(type.identifier);
}

inline std::string fileName(const std::filesystem::path& file)
{
    return file.filename().string();
}

// The last path component without its last extension (clip.final.mov gives clip.final).
inline std::string baseName(const std::filesystem::path& file)
{
    return file.stem().string();
}

inline QString toQString(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline bool isAscii(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Canonically equivalent texts give the same result (ASCII text is its own canonical form).
inline std::string canonical(const std::string& text)
{
    if (isAscii(text))
        return text;
    return toQString(text).normalized(QString::NormalizationForm_C).toStdString();
}

// Full lower-casing, without regard to any locale.
inline std::string lowerCased(const std::string& text)
{
    if (isAscii(text)) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return toQString(text).toLower().toStdString();
}

} // namespace quillfern::finder_pairing_detail
