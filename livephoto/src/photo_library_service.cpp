/*
 * Gives callers the assets of the shared photo library and the state of access to it. The fetching
 * methods first go through ensurePhotoAuthorization(), then query the library inside askLibrary(),
 * which turns the library's errors into QuillfernError; an empty result is an error as well. The
 * methods that report or request access take another way: failures caught there are logged and
 * read as denied.
 */
#include "quillfern/livephoto/photo_library_service.h"

#include "quillfern/archive/error.h"

#include <QtGlobal>

namespace quillfern {

namespace {

// Lookups of the newest Live Photo never look further than this many images.
constexpr std::size_t kLatestLivePhotoWindow = 50;

// Returns by value. Exceptions other than PhotoLibraryError pass through unchanged.
template <typename F>
auto askLibrary(F&& f)
{
    try {
        return f();
    } catch (const photos::PhotoLibraryError& e) {
        throw QuillfernError::ioFailure(e.what());
    }
}

} // namespace

std::string_view rawValue(PhotoLibraryAuthorizationStatus status)
{
    switch (status) {
    case PhotoLibraryAuthorizationStatus::authorized:
        return "authorized";
    case PhotoLibraryAuthorizationStatus::limited:
        return "limited";
    case PhotoLibraryAuthorizationStatus::denied:
        return "denied";
    case PhotoLibraryAuthorizationStatus::restricted:
        return "restricted";
    case PhotoLibraryAuthorizationStatus::notDetermined:
        return "notDetermined";
    }
    return "denied";
}

// Matches against rawValue() itself, so both directions use the same words, case included. A new
// status has to be added to this list as well, or its text will not be found.
std::optional<PhotoLibraryAuthorizationStatus> photoLibraryAuthorizationStatusFromRawValue(std::string_view raw)
{
    for (auto s : {PhotoLibraryAuthorizationStatus::authorized, PhotoLibraryAuthorizationStatus::limited,
                   PhotoLibraryAuthorizationStatus::denied, PhotoLibraryAuthorizationStatus::restricted,
                   PhotoLibraryAuthorizationStatus::notDetermined}) {
        if (rawValue(s) == raw)
            return s;
    }
    return std::nullopt;
}

// The numbers are the library's own status codes; one that is not known here becomes denied, so
// that canRead() refuses it.
PhotoLibraryAuthorizationStatus photoLibraryAuthorizationStatus(int libraryStatus)
{
    switch (libraryStatus) {
    case 0:
        return PhotoLibraryAuthorizationStatus::notDetermined;
    case 1:
        return PhotoLibraryAuthorizationStatus::restricted;
    case 2:
        return PhotoLibraryAuthorizationStatus::denied;
    case 3:
        return PhotoLibraryAuthorizationStatus::authorized;
    case 4:
        return PhotoLibraryAuthorizationStatus::limited;
    default:
        return PhotoLibraryAuthorizationStatus::denied;
    }
}

// Limited access is enough to read; notDetermined is not, so access has to be granted before the
// first fetch.
bool canRead(PhotoLibraryAuthorizationStatus status)
{
    return status == PhotoLibraryAuthorizationStatus::authorized || status == PhotoLibraryAuthorizationStatus::limited;
}

std::shared_ptr<photos::PhotoLibrary> PhotoLibraryService::library()
{
    return askLibrary([] { return photos::PhotoLibrary::shared(); });
}

// For callers that want a status and not an error: a library that fails to open reads as denied,
// where ensurePhotoAuthorization() would throw an I/O failure.
PhotoLibraryAuthorizationStatus PhotoLibraryService::authorizationStatus()
{
    try {
        return photoLibraryAuthorizationStatus(static_cast<int>(library()->authorizationStatus()));
    } catch (const std::exception& e) {
        qWarning("The photo library is not available: %s", e.what());
        return PhotoLibraryAuthorizationStatus::denied;
    }
}

QCoro::Task<PhotoLibraryAuthorizationStatus> PhotoLibraryService::requestPhotoAuthorization()
{
    // A library that cannot be opened, or whose grant cannot be read or stored, reads as denied.
    try {
        auto request = photos::PhotoLibrary::requestAuthorization(library());
        const auto status = co_await std::move(request);
        co_return photoLibraryAuthorizationStatus(static_cast<int>(status));
    } catch (const std::exception& e) {
        qWarning("The photo library is not available: %s", e.what());
    } catch (...) {
        qWarning("The photo library is not available.");
    }
    co_return PhotoLibraryAuthorizationStatus::denied;
}

// Reads the grant without asking for it. A library that cannot be opened throws ioFailure, which
// keeps it distinct from a missing grant.
void PhotoLibraryService::ensurePhotoAuthorization()
{
    auto lib = library();
    auto status = askLibrary([&] { return photoLibraryAuthorizationStatus(static_cast<int>(lib->authorizationStatus())); });
    if (!canRead(status))
        throw QuillfernError::photosAuthorizationDenied();
}

// An identifier that matches nothing gives an empty result and so noLivePhotoFound, whatever kind
// of asset was wanted.
photos::PhotoAsset PhotoLibraryService::fetchAsset(const std::string& localIdentifier)
{
    ensurePhotoAuthorization();
    auto found = askLibrary([&] { return library()->fetchAssets(std::vector<std::string>{localIdentifier}); });
    if (found.empty())
        throw QuillfernError::noLivePhotoFound();
    return found.front();
}

photos::PhotoAsset PhotoLibraryService::latestLivePhoto()
{
    ensurePhotoAuthorization();
    photos::FetchOptions options;
    // The limit applies to images of all kinds, before the loop below looks for the Live Photo
    // bit: one behind 50 newer plain images is not found.
    options.fetchLimit = kLatestLivePhotoWindow;
    options.sort = photos::SortOrder::creationDateDescending;
    auto images = askLibrary([&] { return library()->fetchAssets(photos::MediaType::image, options); });
    for (const auto& asset : images) {
        if (asset.mediaSubtypes & photos::kMediaSubtypeLivePhoto)
            return asset;
    }
    throw QuillfernError::noLivePhotoFound();
}

// Here the library does the filtering and no limit is set, so older Live Photos that
// latestLivePhoto() passes over are listed too, oldest first. The list returned is never empty.
std::vector<std::string> PhotoLibraryService::livePhotoIdentifiers()
{
    ensurePhotoAuthorization();
    photos::FetchOptions options;
    options.requiredSubtypes = photos::kMediaSubtypeLivePhoto;
    options.sort = photos::SortOrder::creationDateAscending;
    auto assets = askLibrary([&] { return library()->fetchAssets(photos::MediaType::image, options); });
    std::vector<std::string> identifiers;
    identifiers.reserve(assets.size());
    for (const auto& asset : assets)
        identifiers.push_back(asset.localIdentifier);
    if (identifiers.empty())
        throw QuillfernError::noLivePhotoFound();
    return identifiers;
}

} // namespace quillfern
