#pragma once
// Records of a scene's navigation state (section, opened collections, grid sort/filter/columns,
// scroll anchors, viewed items, drafts, map region) for one account, with their JSON coding and
// value equality. Standard library only (the scene object is in scene_restoration_state.h).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfern {

enum class IOSRestorationSection { kestrum, photos, collections };

// "kestrum", "photos", "collections".
std::string_view rawValue(IOSRestorationSection section);
// The section of an exact raw value (letter case included); any other text gives no value.
std::optional<IOSRestorationSection> iosRestorationSectionFromRawValue(std::string_view raw);

// One step of the collection path. JSON: one object with exactly one key, the case name, whose
// value is {"_0": payload} for the two albums and {} for the others.
class IOSCollectionRoute {
public:
    enum class Kind { personalAlbum, sharedAlbum, recent, links, map, people };

    static IOSCollectionRoute personalAlbum(std::string id) { return {Kind::personalAlbum, std::move(id)}; }
    static IOSCollectionRoute sharedAlbum(std::string id) { return {Kind::sharedAlbum, std::move(id)}; }
    static IOSCollectionRoute recent() { return {Kind::recent, {}}; }
    static IOSCollectionRoute links() { return {Kind::links, {}}; }
    static IOSCollectionRoute map() { return {Kind::map, {}}; }
    static IOSCollectionRoute people() { return {Kind::people, {}}; }

    Kind kind() const { return kind_; }
    // The album identifier of personalAlbum and sharedAlbum; empty for the other cases.
    const std::string& payload() const { return payload_; }
    bool hasPayload() const { return kind_ == Kind::personalAlbum || kind_ == Kind::sharedAlbum; }

    // Same case and, for the two albums, the same payload.
    friend bool operator==(const IOSCollectionRoute& a, const IOSCollectionRoute& b)
    {
        return a.kind_ == b.kind_ && (!a.hasPayload() || a.payload_ == b.payload_);
    }
    // Combines the case position (0 to 5) and, for the albums, the payload.
    std::size_t hash() const;

private:
    IOSCollectionRoute(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

// The case name used as the route's JSON key ("personalAlbum", ..., "people").
std::string_view caseName(IOSCollectionRoute::Kind kind);

struct IOSSceneSnapshot {
    std::int64_t version = 0;
    std::string accountID;
    IOSRestorationSection section = IOSRestorationSection::kestrum;
    std::vector<IOSCollectionRoute> collectionPath;
    std::string photoSort;
    std::string photoFilter;
    double photoColumns = 0; // compared as a floating-point value: NaN is never equal
    std::map<std::string, std::string> gridAnchors;
    std::map<std::string, std::string> viewedItems;
    std::map<std::string, std::string> drafts;
    std::optional<std::vector<double>> mapRegion; // left out of the JSON when absent

    bool operator==(const IOSSceneSnapshot&) const = default;
};

struct IOSSceneSnapshotStore {
    std::filesystem::path directory;
    bool operator==(const IOSSceneSnapshotStore&) const = default;
};

// A decoding failure in the manner of a standard JSON decoder: what went wrong, where (the coding
// path of keys and array indices) and a description.
class SceneDecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };
    using PathElement = std::variant<std::string, std::size_t>; // key or array index

    SceneDecodingError(Kind kind, std::vector<PathElement> codingPath, std::string debugDescription);

    Kind kind() const { return kind_; }
    const std::vector<PathElement>& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }

private:
    Kind kind_;
    std::vector<PathElement> codingPath_;
    std::string debugDescription_;
};

// A value that JSON cannot carry faithfully: a non-finite number (it would be written as null and
// never decode again) or text that is not UTF-8.
class SceneEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// JSON text of a snapshot: keys in field order, "mapRegion" only when present. Throws
// SceneEncodingError for a non-finite photoColumns or map region value, or text that is not UTF-8.
std::string encodeSceneSnapshot(const IOSSceneSnapshot& snapshot);
// Decodes a snapshot: every required key with its type, "mapRegion" when present; unknown keys are
// ignored. Throws SceneDecodingError.
IOSSceneSnapshot decodeSceneSnapshot(std::string_view json);

std::string encodeCollectionRoute(const IOSCollectionRoute& route);
// Throws SceneDecodingError; a route object with no or several recognised keys is a type mismatch
// described as "Invalid number of keys found, expected one.".
IOSCollectionRoute decodeCollectionRoute(std::string_view json);

} // namespace quillfern

template <>
struct std::hash<quillfern::IOSCollectionRoute> {
    std::size_t operator()(const quillfern::IOSCollectionRoute& route) const noexcept { return route.hash(); }
};
