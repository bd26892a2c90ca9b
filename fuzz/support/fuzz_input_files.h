// Inputs written to disk by fuzz targets that also exercise the file variant of what they check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace quillfern::fuzzing {

// A private folder of this process, made on first use.
inline const std::filesystem::path& inputFolder()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillfern-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Writes the input into the private folder under `name` (replacing the previous input) and returns its path.
inline std::filesystem::path writeInput(const char* name, const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path file = inputFolder() / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush())
        std::abort();
    return file;
}

} // namespace quillfern::fuzzing
