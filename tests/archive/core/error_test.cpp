/*
 * Pins the codes and texts of QuillfernError, whose objects come from named static factory
 * functions. A factory either takes its message from the caller or builds it from a fixed sentence
 * and its arguments; description() then puts the code and a colon in front, and what() has to give
 * the same string. The first test compares whole descriptions, the second mainly the codes of
 * factories that take free text.
 */
#include "quillfern/archive/error.h"

#include <gtest/gtest.h>

using quillfern::QuillfernError;

// The manifest and reader tests compare some of the same strings, so a changed wording has to be
// carried over there too.
TEST(QuillfernErrorTest, DescriptionIsCodeColonMessage)
{
    // Major and minor are printed as separate decimal numbers: 2 and 10 give 2.10, which must not
    // be shortened to 2.1. An empty message still leaves the colon and the space, as in
    // "IO_FAILURE: ". For a hash mismatch the expected digest comes before the actual one.
    const struct {
        QuillfernError error;
        std::string description;
    } cases[] = {
        {QuillfernError::invalidKestrumMagic(), "INVALID_MAGIC: The file does not begin with the QFRNKSTM signature."},
        {QuillfernError::stagingFailed("disk full"), "STAGING_FAILED: disk full"},
        {QuillfernError::unsupportedKestrumVersion(1, 0), "UNSUPPORTED_FORMAT_VERSION: Kestrum format version 1.0 is not supported."},
        {QuillfernError::unsupportedKestrumVersion(2, 10), "UNSUPPORTED_FORMAT_VERSION: Kestrum format version 2.10 is not supported."},
        {QuillfernError::resourceOutOfBounds("pairedVideo"), "RESOURCE_OUT_OF_BOUNDS: pairedVideo"},
        {QuillfernError::operationCancelled(), "OPERATION_CANCELLED: The operation was cancelled."},
        {QuillfernError::ioFailure(""), "IO_FAILURE: "},
        {QuillfernError::resourceHashMismatch("photo", std::string(64, 'a'), std::string(64, 'b')),
         "RESOURCE_HASH_MISMATCH: photo SHA-256 mismatch (expected " + std::string(64, 'a') + ", got "
             + std::string(64, 'b') + ")."},
        {QuillfernError::finderPairMetadataMismatch("A", "B"),
         "FINDER_PAIR_METADATA_MISMATCH: The embedded Live Photo identifiers do not match (photo: A, video: B)."},
        {QuillfernError::finderPairFilenameMismatch("a", "b"),
         "FINDER_PAIR_FILENAME_MISMATCH: Filename-only matching requires identical base filenames (photo: a, video: b)."},
        {QuillfernError::photosAuthorizationDenied(), "PHOTOS_AUTHORIZATION_DENIED: Quillfern does not have read/write access to Photos."},
        {QuillfernError::noLivePhotoFound(), "NO_LIVE_PHOTO_FOUND: No accessible Live Photo was found."},
        {QuillfernError::unsupportedAssetResourceGraph(), "UNSUPPORTED_ASSET_RESOURCE_GRAPH: The asset does not contain exactly one photo and one paired video resource."},
        {QuillfernError::unsupportedRestoreResourceTypes(), "UNSUPPORTED_RESTORE_RESOURCE_TYPES: This runtime does not support restoring photo and paired-video resources together."},
        {QuillfernError::restoreFailedNotLivePhoto(), "RESTORE_FAILED_NOT_LIVE_PHOTO: Photos created an asset, but did not recognize it as a Live Photo."},
        {QuillfernError::roundTripHashMismatch(), "ROUND_TRIP_HASH_MISMATCH: The resources exported after restore are not bit-exact matches."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // what() has to carry the code as well as the message, so a handler that reads nothing
        // else loses nothing.
        EXPECT_EQ(std::string(c.error.what()), c.description);
    }
}

// The text "x" must have no influence on code().
TEST(QuillfernErrorTest, CodesOfTextCases)
{
    EXPECT_EQ(QuillfernError::resourceDownloadFailed("x").code(), "RESOURCE_DOWNLOAD_FAILED");
    EXPECT_EQ(QuillfernError::invalidManifest("x").code(), "INVALID_MANIFEST");
    EXPECT_EQ(QuillfernError::invalidResourceTable("x").code(), "INVALID_RESOURCE_TABLE");
    EXPECT_EQ(QuillfernError::resourceLengthMismatch("x").code(), "RESOURCE_LENGTH_MISMATCH");
    EXPECT_EQ(QuillfernError::archiveCorrupted("x").code(), "ARCHIVE_CORRUPTED");
    EXPECT_EQ(QuillfernError::unsafeFilename("x").code(), "UNSAFE_FILENAME");
    EXPECT_EQ(QuillfernError::destinationExists("x").code(), "DESTINATION_EXISTS");
    EXPECT_EQ(QuillfernError::photoLibraryWriteFailed("x").code(), "PHOTO_LIBRARY_WRITE_FAILED");
    EXPECT_EQ(QuillfernError::finderPairSelectionInvalid("x").code(), "FINDER_PAIR_SELECTION_INVALID");
    EXPECT_EQ(QuillfernError::finderPairMetadataMissing("x").code(), "FINDER_PAIR_METADATA_MISSING");
    // One full description is enough here to show that free text is passed on unchanged behind the
    // code.
    EXPECT_EQ(QuillfernError::resourceDownloadFailed("x").description(), "RESOURCE_DOWNLOAD_FAILED: x");
}
