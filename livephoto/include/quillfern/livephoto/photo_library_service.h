#pragma once
// Every contact with the photo library goes through here: the permission with its mapping and
// may-read test, the request for read-write access, the guard every photo-library operation runs
// first, and the asset lookups (one asset by identifier, the newest Live Photo, all Live Photos).
// Stateless: nothing caches the status or the fetch results. Call from the GUI thread.
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillfern/photos/photo_library.h"

namespace quillfern {

// The photo-library permission as the rest of the program sees it.
enum class PhotoLibraryAuthorizationStatus { authorized, limited, denied, restricted, notDetermined };

// "authorized", "limited", "denied", "restricted", "notDetermined".
std::string_view rawValue(PhotoLibraryAuthorizationStatus status);
// The status of an exact raw value; any other text ("Authorized") gives no value.
std::optional<PhotoLibraryAuthorizationStatus> photoLibraryAuthorizationStatusFromRawValue(std::string_view raw);
// Maps the library's numeric grant (0 not determined, 1 restricted, 2 denied, 3 authorized,
// 4 limited); any other value is denied. Every conversion of a library status goes through this.
PhotoLibraryAuthorizationStatus photoLibraryAuthorizationStatus(int libraryStatus);
// True exactly for authorized and limited (limited access reads the assets the user chose).
bool canRead(PhotoLibraryAuthorizationStatus status);

class PhotoLibraryService {
public:
    PhotoLibraryService() = delete;

    // The current read-write status, without prompting. A library that cannot be opened reads as
    // denied.
    static PhotoLibraryAuthorizationStatus authorizationStatus();
    // Asks for read-write access (the consent prompt appears only while nothing is decided) and
    // returns the resulting status. Never throws.
    static QCoro::Task<PhotoLibraryAuthorizationStatus> requestPhotoAuthorization();
    // Throws QuillfernError::photosAuthorizationDenied unless the current status may read.
    static void ensurePhotoAuthorization();

    // The asset with this identifier (any media type); noLivePhotoFound when there is none visible.
    static photos::PhotoAsset fetchAsset(const std::string& localIdentifier);
    // The newest Live Photo among the 50 newest images; noLivePhotoFound when none of them is one.
    static photos::PhotoAsset latestLivePhoto();
    // Identifiers of all visible Live Photos, oldest first; noLivePhotoFound instead of an empty list.
    static std::vector<std::string> livePhotoIdentifiers();

    // The process-wide library; a library that cannot be opened gives QuillfernError::ioFailure.
    static std::shared_ptr<photos::PhotoLibrary> library();
};

} // namespace quillfern
