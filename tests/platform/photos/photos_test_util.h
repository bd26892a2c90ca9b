#pragma once
// Helpers for the photo-library tests: seeding assets from generated files and checking that a
// library folder and its index agree.
#include "quillfern/photos/photo_library.h"
#include "test_support.h"

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillfern::photos::testing {

inline Timestamp at(long long seconds)
{
    return Timestamp(std::chrono::milliseconds(seconds * 1000));
}

// Writes a file of `size` pattern bytes named `name` into `dir` and returns its path.
inline std::filesystem::path makeSource(const std::filesystem::path& dir, const std::string& name, std::size_t size,
                                        std::uint32_t seed = 1)
{
    auto p = dir / name;
    quillfern::test::writeFile(p, quillfern::test::patternBytes(size, seed));
    return p;
}

// An imported Live Photo (photo + paired video) with the given date.
inline std::string importLivePhoto(PhotoLibrary& library, const std::filesystem::path& dir, const std::string& base,
                                   std::optional<Timestamp> date, std::uint32_t seed = 1)
{
    AssetCreationRequest r;
    r.origin = AssetOrigin::userImport;
    r.creationDate = date;
    r.resources = {{ResourceType::photo, makeSource(dir, base + ".HEIC", 1000 + seed, seed), base + ".HEIC", "public.heic"},
                   {ResourceType::pairedVideo, makeSource(dir, base + ".MOV", 3000 + seed, seed + 100), base + ".MOV",
                    "com.apple.quicktime-movie"}};
    return library.createAsset(r);
}

// An imported still photo.
inline std::string importStill(PhotoLibrary& library, const std::filesystem::path& dir, const std::string& base,
                               std::optional<Timestamp> date, std::uint32_t seed = 7)
{
    AssetCreationRequest r;
    r.origin = AssetOrigin::userImport;
    r.creationDate = date;
    r.resources = {{ResourceType::photo, makeSource(dir, base + ".JPG", 500 + seed, seed), base + ".JPG", "public.jpeg"}};
    return library.createAsset(r);
}

// One resource row of the index: the stored file's name (the ordinal for rows of version 1) and size.
struct IndexedFile {
    std::string name;
    std::uint64_t length = 0;
};

// Rows of the index (read with a separate SQLite connection): identifier -> its resources' files.
inline std::map<std::string, std::vector<IndexedFile>> indexRows(const std::filesystem::path& folder)
{
    std::map<std::string, std::vector<IndexedFile>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((folder / "index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT a.identifier, r.byte_length, coalesce(r.stored_name, r.ordinal) FROM assets a "
                           "LEFT JOIN resources r ON r.asset_id = a.id ORDER BY a.id, r.ordinal", -1, &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        std::string id = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        auto& v = rows[id];
        if (sqlite3_column_type(s, 1) != SQLITE_NULL)
            v.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 2)),
                         static_cast<std::uint64_t>(sqlite3_column_int64(s, 1))});
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// Every file below the library folder, relative to it (the index, lock and WAL files excluded).
inline std::set<std::string> storedFiles(const std::filesystem::path& folder)
{
    std::set<std::string> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        auto rel = std::filesystem::relative(e.path(), folder).string();
        if (rel.rfind("index.sqlite", 0) == 0 || rel == "library.lock")
            continue;
        files.insert(rel + (e.is_directory() ? "/" : ""));
    }
    return files;
}

// Index and folder agree: every row has all its files with the recorded sizes, and every stored file
// belongs to a row. Returns a description of the first disagreement, or "" when consistent.
inline std::string inconsistency(const std::filesystem::path& folder)
{
    auto rows = indexRows(folder);
    std::set<std::string> expected = {"originals/", "incoming/"};
    for (const auto& [id, files] : rows) {
        if (files.empty())
            return "asset without resources: " + id;
        expected.insert("originals/" + id + "/");
        for (const auto& file : files) {
            auto p = folder / "originals" / id / file.name;
            std::error_code ec;
            if (std::filesystem::file_size(p, ec) != file.length || ec)
                return "missing or short file " + p.string();
            expected.insert("originals/" + id + "/" + file.name);
        }
    }
    auto actual = storedFiles(folder);
    for (const auto& f : actual)
        if (!expected.count(f) && f.rfind("damaged/", 0) != 0)
            return "file without row: " + f;
    return "";
}

} // namespace quillfern::photos::testing
