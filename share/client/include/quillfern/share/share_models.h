#pragma once
// The records in which Corvel Share describes the user's library (decoded from its snake_case JSON
// by share_json.h), the two library choices, and two records the client builds for its own views.
// Plain values: texts are UTF-8, times are the integers the service sends.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillfern {

struct CorvelShareItem {
    std::string id;
    std::string kind;
    std::optional<std::string> name;
    std::optional<std::string> originalName;
    std::optional<std::string> mime;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> browserMtime;
    std::optional<std::int64_t> captureTime;
    std::optional<std::string> captureTimezone;
    std::optional<std::int64_t> createdAt;
    std::optional<std::string> previewURL;
    std::optional<bool> viewable;
    std::optional<std::string> spaceID;
    std::optional<std::string> uploaderID;
    std::optional<std::int64_t> previewRevision;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<double> altitude;
    std::optional<std::string> mediaType;
    std::optional<std::string> spaceName;
    std::optional<std::string> role;

    // The name under which the item is shown, saved and tested.
    std::string displayName() const;
    bool isVideo() const;
    bool isImage() const;

    bool operator==(const CorvelShareItem&) const = default;
};

// Which items of a listing a caller keeps; the others are dropped as soon as they are decoded.
using CorvelItemKeep = std::function<bool(const CorvelShareItem&)>;

struct CorvelShareSpace {
    std::string id;
    std::string name;
    std::string kind; // "kind", else "type", else "space_type", else "gallery"
    std::string role;
    bool operator==(const CorvelShareSpace&) const = default;
};

struct CorvelShareFolderCrumb {
    std::string id;
    std::string name;
    bool operator==(const CorvelShareFolderCrumb&) const = default;
};

struct CorvelLibraryFaceBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const CorvelLibraryFaceBox&) const = default;
};

struct CorvelLibraryPerson {
    std::string id;
    std::optional<std::string> name;
    std::int64_t pinned = 0;
    std::optional<std::string> coverItemID;
    std::optional<std::int64_t> firstSeenAt;
    std::int64_t faceCount = 0;
    std::optional<std::string> previewURL;
    std::optional<CorvelShareItem> coverItem;
    std::optional<CorvelLibraryFaceBox> coverFace;
    bool operator==(const CorvelLibraryPerson&) const = default;
};

struct CorvelLibraryPeopleResponse {
    bool enabled = false;
    std::optional<std::string> mode;
    std::vector<CorvelLibraryPerson> people;
};

struct CorvelShareDownloadLink {
    std::string id;
    std::optional<std::string> label;
    std::int64_t revoked = 0;
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;
    std::int64_t downloadCount = 0;
    std::optional<std::int64_t> lastDownloadAt;
    std::int64_t itemCount = 0;
    std::optional<std::string> firstName;
    std::optional<std::string> spaceID;
    std::optional<std::string> spaceName;
    std::optional<std::string> firstMime;
    std::optional<std::string> previewURL;

    // The heading of the link: its label, else the first item's name, else "Download Link".
    std::string title() const;
};

struct CorvelShareCreatedDownloadLink {
    std::string id;
    std::string url;
    std::int64_t expiresAt = 0;
    std::int64_t itemCount = 0;
    std::string label;
};

struct CorvelLibraryMapCluster {
    std::string id;
    double latitude = 0;
    double longitude = 0;
    std::int64_t count = 0;
    CorvelShareItem item;
    bool operator==(const CorvelLibraryMapCluster&) const = default;
};

struct CorvelPersonalAlbum {
    std::string id;
    std::string name;
    std::int64_t itemCount = 0;
    std::optional<std::int64_t> createdAt;
    std::optional<std::int64_t> updatedAt;
    bool operator==(const CorvelPersonalAlbum&) const = default;
};

struct CorvelLibraryPreferences {
    std::string photosSort;
    std::string photosFilter;
    bool peopleEnabled = false;
    std::optional<std::string> peopleMode;
    bool operator==(const CorvelLibraryPreferences&) const = default;
};

struct CorvelLibraryBootstrap {
    std::string personalVaultSpaceID;
    std::string defaultPersonalAlbumID;
    CorvelLibraryPreferences preferences;
    std::vector<CorvelPersonalAlbum> personalAlbums;
};

struct CorvelLibraryUploadTarget {
    std::string id;
    std::string title;
    std::string spaceID;
    std::optional<std::string> personalAlbumID;
    bool operator==(const CorvelLibraryUploadTarget&) const = default;
};

enum class CorvelLibrarySort { capture, saved };
enum class CorvelLibraryMediaFilter { all, still, kestrum, video };

const char* rawValue(CorvelLibrarySort sort);
const char* rawValue(CorvelLibraryMediaFilter filter);
// The case whose raw value equals the text exactly, or nothing.
std::optional<CorvelLibrarySort> librarySortFromRawValue(const std::string& text);
std::optional<CorvelLibraryMediaFilter> libraryMediaFilterFromRawValue(const std::string& text);

// The result of copying an item to another space.
struct CorvelItemCopyResult {
    std::string itemID;
    bool reused = false;
};

} // namespace quillfern
