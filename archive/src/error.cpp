/*
 * Builds the error value from a kind, up to three texts and a version pair, and derives an
 * upper-case code and a readable sentence from them. The constructor joins both into description_
 * once. message() either composes its sentence from the stored fields, returns a fixed one, or
 * hands back text_ unchanged, so the factories must store their arguments in the order message()
 * reads them.
 */
#include "quillfern/archive/error.h"
#include "quillfern/platform/display_form.h"

namespace quillfern {

QuillfernError::QuillfernError(Kind kind, std::string text, std::string second, std::string third,
                               std::uint16_t major, std::uint16_t minor)
    : kind_(kind), text_(std::move(text)), second_(std::move(second)), third_(std::move(third)), major_(major),
      minor_(minor)
{
    // Runs in the body because message() reads the members set by the initializer list. A
    // cancelled operation gives "OPERATION_CANCELLED: The operation was cancelled."
    description_ = std::string(codeOf(kind_)) + ": " + message();
}

QuillfernError QuillfernError::unsupportedKestrumVersion(std::uint16_t major, std::uint16_t minor)
{
    // The three empty texts only fill their places so that the numbers reach major and minor; 2
    // and 1 read as "version 2.1" in the message.
    return {Kind::unsupportedKestrumVersion, {}, {}, {}, major, minor};
}

QuillfernError QuillfernError::resourceHashMismatch(std::string role, std::string expected, std::string actual)
{
    // Role, expected and actual land in text_, second_ and third_. All are strings, so a swapped
    // pair would still compile and merely give a wrong message.
    return {Kind::resourceHashMismatch, std::move(role), std::move(expected), std::move(actual)};
}

QuillfernError QuillfernError::finderPairMetadataMismatch(std::string photo, std::string video)
{
    // Photo goes first and video second, as message() prints them; third_ is not used for this
    // kind.
    return {Kind::finderPairMetadataMismatch, std::move(photo), std::move(video)};
}

QuillfernError QuillfernError::finderPairFilenameMismatch(std::string photo, std::string video)
{
    return {Kind::finderPairFilenameMismatch, std::move(photo), std::move(video)};
}

std::string_view QuillfernError::codeOf(Kind kind)
{
    // There is no default label, so compilers that check switches over enumerations can report a
    // kind added without a code. The view returned refers to a string literal and stays valid for
    // the whole run.
    switch (kind) {
    case Kind::resourceDownloadFailed: return "RESOURCE_DOWNLOAD_FAILED";
    case Kind::stagingFailed: return "STAGING_FAILED";
    // The code is not always the enumerator's name in capitals: this one says FORMAT, and
    // invalidKestrumMagic becomes INVALID_MAGIC. A code therefore cannot be worked out from the
    // name.
    case Kind::unsupportedKestrumVersion: return "UNSUPPORTED_FORMAT_VERSION";
    case Kind::invalidManifest: return "INVALID_MANIFEST";
    case Kind::invalidResourceTable: return "INVALID_RESOURCE_TABLE";
    case Kind::resourceOutOfBounds: return "RESOURCE_OUT_OF_BOUNDS";
    case Kind::resourceLengthMismatch: return "RESOURCE_LENGTH_MISMATCH";
    case Kind::resourceHashMismatch: return "RESOURCE_HASH_MISMATCH";
    case Kind::archiveCorrupted: return "ARCHIVE_CORRUPTED";
    case Kind::unsafeFilename: return "UNSAFE_FILENAME";
    case Kind::destinationExists: return "DESTINATION_EXISTS";
    case Kind::photoLibraryWriteFailed: return "PHOTO_LIBRARY_WRITE_FAILED";
    case Kind::ioFailure: return "IO_FAILURE";
    case Kind::finderPairSelectionInvalid: return "FINDER_PAIR_SELECTION_INVALID";
    case Kind::finderPairMetadataMissing: return "FINDER_PAIR_METADATA_MISSING";
    case Kind::finderPairMetadataMismatch: return "FINDER_PAIR_METADATA_MISMATCH";
    case Kind::finderPairFilenameMismatch: return "FINDER_PAIR_FILENAME_MISMATCH";
    case Kind::photosAuthorizationDenied: return "PHOTOS_AUTHORIZATION_DENIED";
    case Kind::noLivePhotoFound: return "NO_LIVE_PHOTO_FOUND";
    case Kind::unsupportedAssetResourceGraph: return "UNSUPPORTED_ASSET_RESOURCE_GRAPH";
    case Kind::invalidKestrumMagic: return "INVALID_MAGIC";
    case Kind::unsupportedRestoreResourceTypes: return "UNSUPPORTED_RESTORE_RESOURCE_TYPES";
    case Kind::restoreFailedNotLivePhoto: return "RESTORE_FAILED_NOT_LIVE_PHOTO";
    case Kind::roundTripHashMismatch: return "ROUND_TRIP_HASH_MISMATCH";
    case Kind::operationCancelled: return "OPERATION_CANCELLED";
    }
    // Reached only when kind holds a value outside the cases above, such as one cast from an
    // integer.
    return "UNKNOWN";
}

std::string QuillfernError::message() const
{
    switch (kind_) {
    case Kind::unsupportedKestrumVersion:
        return "Kestrum format version " + std::to_string(major_) + "." + std::to_string(minor_) + " is not supported.";
    case Kind::resourceHashMismatch:
        return text_ + " SHA-256 mismatch (expected " + second_ + ", got " + third_ + ").";
    case Kind::finderPairMetadataMismatch:
        // Both texts pass through displayLineUtf8 only when the sentence is built; text_ and
        // second_ keep what the factory was given.
        return "The embedded Live Photo identifiers do not match (photo: " + platform::displayLineUtf8(text_)
            + ", video: " + platform::displayLineUtf8(second_) + ").";
    case Kind::finderPairFilenameMismatch:
        return "Filename-only matching requires identical base filenames (photo: " + platform::displayLineUtf8(text_)
            + ", video: " + platform::displayLineUtf8(second_) + ").";
    // From here to the default the sentence is fixed, and text_ is ignored even if it was set.
    case Kind::photosAuthorizationDenied: return "Quillfern does not have read/write access to Photos.";
    case Kind::noLivePhotoFound: return "No accessible Live Photo was found.";
    case Kind::unsupportedAssetResourceGraph:
        return "The asset does not contain exactly one photo and one paired video resource.";
    case Kind::invalidKestrumMagic: return "The file does not begin with the QFRNKSTM signature.";
    case Kind::unsupportedRestoreResourceTypes:
        return "This runtime does not support restoring photo and paired-video resources together.";
    case Kind::restoreFailedNotLivePhoto: return "Photos created an asset, but did not recognize it as a Live Photo.";
    case Kind::roundTripHashMismatch: return "The resources exported after restore are not bit-exact matches.";
    case Kind::operationCancelled: return "The operation was cancelled.";
    // Kinds without their own case, such as ioFailure, carry the whole sentence in text_. A new
    // kind added without a case also ends here, and its message is empty if no text was given.
    default: return text_;
    }
}

} // namespace quillfern
