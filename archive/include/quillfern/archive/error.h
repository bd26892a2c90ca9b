#pragma once
// The one error type of the archive and Live Photo operations. Every case has a stable upper-case
// code and an English message; what the user sees is description(): code + ": " + message.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quillfern {

class QuillfernError : public std::exception {
public:
    // Cases in declaration order; the codes below never change.
    enum class Kind {
        resourceDownloadFailed,
        stagingFailed,
        unsupportedKestrumVersion,
        invalidManifest,
        invalidResourceTable,
        resourceOutOfBounds,
        resourceLengthMismatch,
        resourceHashMismatch,
        archiveCorrupted,
        unsafeFilename,
        destinationExists,
        photoLibraryWriteFailed,
        ioFailure,
        finderPairSelectionInvalid,
        finderPairMetadataMissing,
        finderPairMetadataMismatch,
        finderPairFilenameMismatch,
        photosAuthorizationDenied,
        noLivePhotoFound,
        unsupportedAssetResourceGraph,
        invalidKestrumMagic,
        unsupportedRestoreResourceTypes,
        restoreFailedNotLivePhoto,
        roundTripHashMismatch,
        operationCancelled,
    };

    // One factory per case.
    static QuillfernError resourceDownloadFailed(std::string text) { return {Kind::resourceDownloadFailed, std::move(text)}; }
    static QuillfernError stagingFailed(std::string text) { return {Kind::stagingFailed, std::move(text)}; }
    static QuillfernError unsupportedKestrumVersion(std::uint16_t major, std::uint16_t minor);
    static QuillfernError invalidManifest(std::string text) { return {Kind::invalidManifest, std::move(text)}; }
    static QuillfernError invalidResourceTable(std::string text) { return {Kind::invalidResourceTable, std::move(text)}; }
    static QuillfernError resourceOutOfBounds(std::string text) { return {Kind::resourceOutOfBounds, std::move(text)}; }
    static QuillfernError resourceLengthMismatch(std::string text) { return {Kind::resourceLengthMismatch, std::move(text)}; }
    static QuillfernError resourceHashMismatch(std::string role, std::string expected, std::string actual);
    static QuillfernError archiveCorrupted(std::string text) { return {Kind::archiveCorrupted, std::move(text)}; }
    static QuillfernError unsafeFilename(std::string text) { return {Kind::unsafeFilename, std::move(text)}; }
    static QuillfernError destinationExists(std::string text) { return {Kind::destinationExists, std::move(text)}; }
    static QuillfernError photoLibraryWriteFailed(std::string text) { return {Kind::photoLibraryWriteFailed, std::move(text)}; }
    static QuillfernError ioFailure(std::string text) { return {Kind::ioFailure, std::move(text)}; }
    static QuillfernError finderPairSelectionInvalid(std::string text) { return {Kind::finderPairSelectionInvalid, std::move(text)}; }
    static QuillfernError finderPairMetadataMissing(std::string text) { return {Kind::finderPairMetadataMissing, std::move(text)}; }
    static QuillfernError finderPairMetadataMismatch(std::string photo, std::string video);
    static QuillfernError finderPairFilenameMismatch(std::string photo, std::string video);
    static QuillfernError photosAuthorizationDenied() { return {Kind::photosAuthorizationDenied}; }
    static QuillfernError noLivePhotoFound() { return {Kind::noLivePhotoFound}; }
    static QuillfernError unsupportedAssetResourceGraph() { return {Kind::unsupportedAssetResourceGraph}; }
    static QuillfernError invalidKestrumMagic() { return {Kind::invalidKestrumMagic}; }
    static QuillfernError unsupportedRestoreResourceTypes() { return {Kind::unsupportedRestoreResourceTypes}; }
    static QuillfernError restoreFailedNotLivePhoto() { return {Kind::restoreFailedNotLivePhoto}; }
    static QuillfernError roundTripHashMismatch() { return {Kind::roundTripHashMismatch}; }
    static QuillfernError operationCancelled() { return {Kind::operationCancelled}; }

    Kind kind() const { return kind_; }
    // The stable upper-case code of the case, e.g. "ARCHIVE_CORRUPTED".
    std::string_view code() const { return codeOf(kind_); }
    static std::string_view codeOf(Kind kind);
    // The English message (payload text, or the case's fixed or composed text).
    std::string message() const;
    // code + ": " + message; never empty. what() returns the same text.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Payloads. text(): the single text payload, or the role / photo name of the two- and
    // three-text cases. second(): expected digest or video name. third(): computed digest.
    const std::string& text() const { return text_; }
    const std::string& second() const { return second_; }
    const std::string& third() const { return third_; }
    std::uint16_t majorVersion() const { return major_; }
    std::uint16_t minorVersion() const { return minor_; }

    bool isCancellation() const { return kind_ == Kind::operationCancelled; }

    friend bool operator==(const QuillfernError& a, const QuillfernError& b)
    {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.second_ == b.second_ && a.third_ == b.third_
            && a.major_ == b.major_ && a.minor_ == b.minor_;
    }

private:
    QuillfernError(Kind kind, std::string text = {}, std::string second = {}, std::string third = {},
                   std::uint16_t major = 0, std::uint16_t minor = 0);

    Kind kind_;
    std::string text_;
    std::string second_;
    std::string third_;
    std::uint16_t major_ = 0;
    std::uint16_t minor_ = 0;
    std::string description_;
};

} // namespace quillfern
