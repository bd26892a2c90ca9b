#pragma once
// Quillfern's own photo library: Linux has no system photo library, so the application keeps one
// of its own, "<data folder>/<application>/Photo Library" (~/.local/share/Quillfern/Photo Library).
// It is a folder with a SQLite index (assets, resources, the access grant) and the original resource
// files: "originals/<asset id>/<original file name>", so the folder makes sense in a file manager. An
// original name that is not a plain file name (empty, ".", "..", holding "/" or NUL, too long) or
// that another resource of the asset took is replaced by one made from the resource's position, so
// no user-supplied name ever leads out of the asset's folder. Libraries of earlier versions (files
// named by position, the folder in the application-data folder) open as they are.
//
// Durability: a new asset's files are copied and synced before its index rows are committed, and
// every open repairs what a crash may have left (unfinished copies, files without rows, rows
// without files), so the library is consistent after a crash at any point. One process at a time
// holds a library open (an exclusive lock file); Quillfern is the only writer.
//
// Threads: every member may be called from any thread; the index connection is serialised.
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillfern/platform/cancellation.h"

struct sqlite3;

namespace quillfern::photos {

// The access grant of this application. Numeric values are stable (stored in the index).
enum class AuthorizationStatus : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
    limited = 4,
};

enum class MediaType : int { unknown = 0, image = 1, video = 2 };

// Bits of PhotoAsset::mediaSubtypes.
inline constexpr std::uint32_t kMediaSubtypeLivePhoto = 8;

// Kinds of resources of an asset. Numeric values are stable (stored in the index).
enum class ResourceType : int {
    photo = 1,
    video = 2,
    alternatePhoto = 4,
    fullSizePhoto = 5,
    fullSizeVideo = 6,
    adjustmentData = 7,
    pairedVideo = 9,
    fullSizePairedVideo = 10,
};
bool isKnownResourceType(int value);

// Time of an asset, milliseconds since 1970-01-01 UTC.
using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

struct Coordinate {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

struct PhotoAsset {
    std::string localIdentifier; // the library's own id (an upper-case UUID)
    MediaType mediaType = MediaType::unknown;
    std::uint32_t mediaSubtypes = 0;
    std::optional<Timestamp> creationDate;
    std::optional<Coordinate> location;
    bool isLivePhoto() const { return (mediaSubtypes & kMediaSubtypeLivePhoto) != 0; }
};

struct AssetResource {
    std::string assetLocalIdentifier;
    int ordinal = 0; // position among the asset's resources, in creation order
    ResourceType type = ResourceType::photo;
    std::string originalFilename;      // as given; the stored file's name when it is a plain file name
    std::string uniformTypeIdentifier; // e.g. "public.heic"
    std::uint64_t byteLength = 0;
};

enum class SortOrder { none, creationDateAscending, creationDateDescending };

struct FetchOptions {
    // Non-zero: only assets whose mediaSubtypes share a bit with this mask.
    std::uint32_t requiredSubtypes = 0;
    SortOrder sort = SortOrder::none;
    // Non-zero: at most this many assets.
    std::size_t fetchLimit = 0;
};

// Where an asset came from. Under limited access the application sees the assets the user chose
// plus every asset the application created itself.
enum class AssetOrigin { application, userImport };

struct NewResource {
    ResourceType type = ResourceType::photo;
    std::filesystem::path sourceFile; // copied, never moved
    std::string originalFilename;
    std::string uniformTypeIdentifier;
};

struct AssetCreationRequest {
    std::optional<Timestamp> creationDate; // absent: the time of creation
    std::optional<Coordinate> location;
    std::vector<NewResource> resources;
    AssetOrigin origin = AssetOrigin::application;
    // Imports may carry the subtypes of their source; the library decides them for the application's
    // own assets (Live Photo: exactly one photo and one paired-video resource).
    std::optional<std::uint32_t> importedMediaSubtypes;
    // Fraction 0..1 while the files are copied (up to 0.9), synced and committed (1.0). Called on
    // the creating thread.
    std::function<void(double)> progress;
};

struct ResourceWriteOptions {
    // Fraction 0..1 of the bytes written; called on the writing thread.
    std::function<void(double)> progress;
    platform::CancellationToken cancel;
};

// What the consent prompt may be asked to show: the assets a limited grant can choose from.
struct ConsentCandidate {
    std::string localIdentifier;
    std::string displayName; // the first photo resource's original file name
    std::optional<Timestamp> creationDate;
};

struct ConsentAnswer {
    AuthorizationStatus status = AuthorizationStatus::denied; // authorized, limited or denied
    std::vector<std::string> selectedIdentifiers;             // for limited
};

// Asks the user once whether Quillfern may read and write the photo library. The application
// installs a dialog (quillfern_photos_ui); tests install their own answer.
class ConsentPrompt {
public:
    virtual ~ConsentPrompt() = default;
    virtual QCoro::Task<ConsentAnswer> ask(std::vector<ConsentCandidate> candidates) = 0;
};

class PhotoLibraryError : public std::runtime_error {
public:
    enum class Code {
        cancelled,
        notAuthorized,
        notFound,
        destinationExists,
        invalidRequest,
        inUse,
        unsupportedSchema,
        corrupted,
        ioFailure,
    };
    PhotoLibraryError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

struct ConsistencyReport {
    int removedUnfinishedCreations = 0; // copies of creations that never committed
    int removedOrphanFiles = 0;         // files and folders without index rows
    int damagedAssets = 0;              // rows whose files were missing or of the wrong size
};

class PhotoLibrary : public std::enable_shared_from_this<PhotoLibrary> {
public:
    static constexpr int kSchemaVersion = 2;

    // The library folder: "<data folder>/<application name>/Photo Library". A library that an
    // earlier version kept in the application-data folder moves there first (it stays, and is the
    // answer, while another process has it open or it cannot be moved).
    static std::filesystem::path defaultLocation();
    // Opens (creating when missing) the library in `folder`, checks and repairs it. Throws
    // PhotoLibraryError (inUse, unsupportedSchema, corrupted, ioFailure).
    static std::shared_ptr<PhotoLibrary> open(const std::filesystem::path& folder);
    // The process-wide library: the one installed with setShared, else defaultLocation() opened on
    // first use. Throws what open throws.
    static std::shared_ptr<PhotoLibrary> shared();
    static void setShared(std::shared_ptr<PhotoLibrary> library);

    // The process-wide consent prompt used by requestAuthorization.
    static void setConsentPrompt(std::shared_ptr<ConsentPrompt> prompt);

    ~PhotoLibrary();
    PhotoLibrary(const PhotoLibrary&) = delete;
    PhotoLibrary& operator=(const PhotoLibrary&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const ConsistencyReport& openReport() const { return openReport_; }

    // --- access grant (read-write) ---
    AuthorizationStatus authorizationStatus() const;
    // Decided already: answers at once. Not determined: asks the installed prompt once (concurrent
    // requests share that one prompt) and stores the answer; without a prompt nothing is decided.
    // A grant that cannot be read or stored throws the library's error; the prompt is free again
    // for the next request whatever happens.
    static QCoro::Task<AuthorizationStatus> requestAuthorization(std::shared_ptr<PhotoLibrary> library);
    // Sets the grant directly (administration, tests); `selection` replaces the limited selection.
    void setAuthorization(AuthorizationStatus status, const std::vector<std::string>& selection = {});

    // --- fetches (empty without read access; under limited access only visible assets) ---
    // The visible assets among `identifiers`, in the order asked; unknown identifiers are skipped.
    std::vector<PhotoAsset> fetchAssets(const std::vector<std::string>& identifiers) const;
    std::vector<PhotoAsset> fetchAssets(MediaType mediaType, const FetchOptions& options) const;
    // The resources of a visible asset in creation order.
    std::vector<AssetResource> resources(const PhotoAsset& asset) const;

    // The file that holds a visible resource's bytes (read it, never change it). Throws
    // PhotoLibraryError notFound.
    std::filesystem::path storedFile(const AssetResource& resource) const;

    // Writes a resource's stored bytes to `destination`, which must not exist, as a file of the user
    // alone (0600). On any failure the partial file is removed. Throws PhotoLibraryError (cancelled, notFound, destinationExists,
    // corrupted, ioFailure).
    void writeResourceData(const AssetResource& resource, const std::filesystem::path& destination,
                           const ResourceWriteOptions& options) const;

    // --- changes ---
    // Whether the library can make one asset of these resource types (at most one of each original
    // kind; a paired video needs a photo).
    static bool supportsResourceTypes(const std::vector<ResourceType>& types);
    // Copies the files into the library, syncs them, then commits the index rows; returns the new
    // asset's local identifier. A failure leaves neither rows nor files. Needs read-write access.
    // Throws PhotoLibraryError (notAuthorized, invalidRequest, cancelled, ioFailure).
    std::string createAsset(const AssetCreationRequest& request, const platform::CancellationToken& cancel = {});

private:
    explicit PhotoLibrary(std::filesystem::path folder);
    void openIndex();
    void checkConsistency();
    bool canReadLocked() const;
    std::filesystem::path resourcePath(const std::string& localIdentifier,
                                       const std::optional<std::string>& storedName) const;
    std::vector<ConsentCandidate> consentCandidates() const;

    std::filesystem::path folder_;
    int lockFd_ = -1;
    sqlite3* db_ = nullptr;
    mutable std::recursive_mutex mutex_;
    ConsistencyReport openReport_;
    bool consentInFlight_ = false;
};

} // namespace quillfern::photos
