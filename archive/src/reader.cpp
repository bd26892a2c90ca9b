#include "quillfern/archive/reader.h"

#include "file_copy.h"
#include "file_util.h"
#include "side_by_side.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/sha256.h"
#include "quillfern/platform/display_form.h"
#include "quillfern/platform/posix_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ustring.h>

namespace fs = std::filesystem;

namespace quillfern {

namespace {

bool addOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) { return __builtin_add_overflow(a, b, &sum); }

bool isLowerHexDigest(const std::string& text)
{
    return text.size() == 64
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Steps of opening that need only the fixed header and the file length.
KestrumHeader checkHeader(std::span<const std::uint8_t> headerBytes, std::uint64_t fileLength)
{
    if (headerBytes.size() != kKestrumHeaderSize)
        throw QuillfernError::archiveCorrupted("The fixed header is truncated.");
    const KestrumHeader header = KestrumHeader::decode(headerBytes);
    if (header.majorVersion != kKestrumMajorVersion || header.flags != 0)
        throw QuillfernError::unsupportedKestrumVersion(header.majorVersion, header.minorVersion);
    if (header.manifestLength == 0 || header.manifestLength > kKestrumMaxManifestLength)
        throw QuillfernError::invalidManifest("The manifest length is not reasonable.");
    if (fileLength < kKestrumHeaderSize + header.manifestLength)
        throw QuillfernError::invalidManifest("The manifest is truncated.");
    return header;
}

// Steps of opening that judge the manifest bytes.
KestrumManifest checkManifest(const KestrumHeader& header, std::span<const std::uint8_t> manifestBytes,
                              std::uint64_t fileLength)
{
    if (manifestBytes.size() != header.manifestLength)
        throw QuillfernError::invalidManifest("The manifest is truncated.");
    KestrumManifest manifest = decodeKestrumManifest(manifestBytes);
    const std::uint64_t payloadStart = kKestrumHeaderSize + header.manifestLength;
    KestrumReader::validateManifest(manifest, kKestrumMajorVersion, header.minorVersion, fileLength - payloadStart);
    return manifest;
}

// Lower-cases a whole name with the full Unicode rules (for the case-insensitive name check): a
// letter's lower case may depend on its neighbours (a final capital sigma becomes a final sigma) or
// take two code points (a capital I with a dot gives i and a combining dot). Text that is not UTF-8
// is compared as it is.
std::u16string foldedName(const std::string& name)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, name.data(), static_cast<int32_t>(name.size()), &status);
    std::u16string text(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(text.data(), length, nullptr, name.data(), static_cast<int32_t>(name.size()), &status);
    if (U_FAILURE(status))
        return std::u16string(name.begin(), name.end()) + u'\xFFFF'; // never equal to a valid name's form
    status = U_ZERO_ERROR;
    const int32_t lowerLength = u_strToLower(nullptr, 0, text.data(), length, "", &status);
    std::u16string lower(static_cast<std::size_t>(lowerLength), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(lower.data(), lowerLength, text.data(), length, "", &status);
    return U_FAILURE(status) ? text : lower;
}

} // namespace

KestrumReader::Prefix KestrumReader::parsePrefix(std::span<const std::uint8_t> prefix, std::uint64_t fileLength)
{
    if (fileLength < kKestrumHeaderSize)
        throw QuillfernError::archiveCorrupted("The file is shorter than the fixed header.");
    Prefix result;
    result.header = checkHeader(prefix.first(std::min(prefix.size(), kKestrumHeaderSize)), fileLength);
    const auto rest = prefix.subspan(std::min(prefix.size(), kKestrumHeaderSize));
    result.manifest = checkManifest(
        result.header, rest.first(static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), result.header.manifestLength))),
        fileLength);
    result.payloadStart = kKestrumHeaderSize + result.header.manifestLength;
    return result;
}

KestrumReader::KestrumReader(fs::path fileURL) : fileURL_(std::move(fileURL))
{
    fileLength_ = regularFileSize(fileURL_);
    if (fileLength_ < kKestrumHeaderSize)
        throw QuillfernError::archiveCorrupted("The file is shorter than the fixed header.");
    std::error_code ec;
    platform::UniqueFd fd = platform::openForReading(fileURL_, ec);
    if (!fd)
        throw fs::filesystem_error("Cannot open the archive for reading", fileURL_, ec);

    std::uint8_t headerBytes[kKestrumHeaderSize];
    const std::size_t got = platform::readFully(fd.get(), headerBytes, sizeof headerBytes, ec);
    if (ec)
        throw fs::filesystem_error("Cannot read the archive", fileURL_, ec);
    header_ = checkHeader(std::span(headerBytes, got), fileLength_);

    std::vector<std::uint8_t> manifestBytes(static_cast<std::size_t>(header_.manifestLength));
    const std::size_t manifestGot = platform::readFully(fd.get(), manifestBytes.data(), manifestBytes.size(), ec);
    if (ec)
        throw fs::filesystem_error("Cannot read the archive", fileURL_, ec);
    manifestBytes.resize(manifestGot);
    closeQuietly(fd);
    manifest_ = checkManifest(header_, manifestBytes, fileLength_);
    payloadStart_ = kKestrumHeaderSize + header_.manifestLength;
}

void KestrumReader::validateManifest(const KestrumManifest& manifest, std::uint16_t majorVersion,
                                     std::uint16_t minorVersion, std::uint64_t payloadLength)
{
    if (manifest.format != kKestrumFormatName)
        throw QuillfernError::invalidManifest("The manifest format name is invalid.");
    if (manifest.version.major != majorVersion || manifest.version.minor != minorVersion)
        throw QuillfernError::invalidManifest("Header and manifest versions do not match.");
    const auto& r = manifest.resources;
    if (r.size() != 2 || r[0].role != KestrumResourceRole::photo || r[0].phAssetResourceType != "photo"
        || r[1].role != KestrumResourceRole::pairedVideo || r[1].phAssetResourceType != "pairedVideo")
        throw QuillfernError::invalidResourceTable("Kestrum v1 requires exactly photo followed by pairedVideo.");
    std::uint64_t end = 0;
    for (const auto& resource : r) {
        const std::string role(rawValue(resource.role));
        if (resource.originalFilename.empty() || resource.uniformTypeIdentifier.empty() || resource.length == 0
            || !isLowerHexDigest(resource.sha256))
            throw QuillfernError::invalidResourceTable(role + " metadata is invalid.");
        if (resource.offset != end)
            throw QuillfernError::invalidResourceTable("Resources overlap, contain a gap, or are out of order.");
        std::uint64_t resourceEnd = 0;
        if (addOverflows(resource.offset, resource.length, resourceEnd) || resourceEnd > payloadLength)
            throw QuillfernError::resourceOutOfBounds(role);
        end = resourceEnd;
    }
    if (end != payloadLength)
        throw QuillfernError::invalidResourceTable("The payload contains unreferenced trailing bytes.");
}

std::vector<KestrumVerifiedResource> KestrumReader::verify(const platform::CancellationToken& cancel) const
{
    const auto& resources = manifest_.resources;
    std::vector<KestrumVerifiedResource> verified(resources.size());
    const auto verifyOne = [&](std::size_t i, const platform::CancellationToken& token) {
        const auto& resource = resources[i];
        const std::string role(rawValue(resource.role));
        std::uint64_t start = 0;
        if (addOverflows(payloadStart_, resource.offset, start))
            throw QuillfernError::resourceOutOfBounds(role);
        std::string digest = fileRangeSHA256Hex(fileURL_, start, resource.length,
                                                static_cast<std::int64_t>(kKestrumChunkSize), token);
        if (digest != resource.sha256)
            throw QuillfernError::resourceHashMismatch(role, resource.sha256, digest);
        verified[i] = {resource.role, resource.length, std::move(digest)};
    };
    // The photo and the video are hashed at the same time; the first resource in manifest order
    // that fails decides the error, as when they are hashed one after the other.
    if (resources.size() == 2) {
        detail::runSideBySide([&](const platform::CancellationToken& token) { verifyOne(0, token); },
                              [&](const platform::CancellationToken& token) { verifyOne(1, token); }, cancel);
    } else {
        for (std::size_t i = 0; i < resources.size(); ++i)
            verifyOne(i, cancel);
    }
    return verified;
}

std::vector<std::string> detail::extractionFilenames(const std::vector<KestrumManifestResource>& resources)
{
    std::vector<std::string> names;
    for (const auto& resource : resources)
        names.push_back(validatedResourceFilename(resource.originalFilename));
    std::set<std::u16string> folded;
    for (const auto& name : names) {
        if (!folded.insert(foldedName(name)).second)
            throw QuillfernError::unsafeFilename("Resource filenames collide on a case-insensitive volume.");
    }
    return names;
}

void detail::copyResourceBytes(int archive, const fs::path& archiveURL, std::uint64_t payloadStart,
                               const KestrumManifestResource& resource, int to, const platform::CancellationToken& cancel)
{
    std::uint64_t position = 0;
    if (addOverflows(payloadStart, resource.offset, position) || position > static_cast<std::uint64_t>(INT64_MAX))
        throw QuillfernError::resourceOutOfBounds(std::string(rawValue(resource.role)));
    if (::lseek(archive, static_cast<off_t>(position), SEEK_SET) < 0)
        throw fs::filesystem_error("Cannot seek in the archive", archiveURL, std::error_code(errno, std::generic_category()));
    copyArchiveBytes(resource.length, archive, to, cancel);
}

std::string validatedResourceFilename(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
        throw QuillfernError::unsafeFilename(platform::displayLineUtf8(name));
    return name;
}

void copyArchiveBytes(std::uint64_t count, int from, int to, const platform::CancellationToken& cancel)
{
    detail::ChunkCopier copier(to);
    std::uint64_t remaining = count;
    std::error_code ec;
    while (remaining > 0) {
        if (cancel.isCancelled())
            throw QuillfernError::operationCancelled();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kKestrumChunkSize));
        const std::size_t got = copier.copy(from, want, ec);
        if (ec)
            throw fs::filesystem_error("Cannot copy from the archive", ec);
        if (got == 0)
            throw QuillfernError::resourceLengthMismatch("The archive ended with " + std::to_string(remaining)
                                                         + " bytes left to extract.");
        remaining -= got;
    }
}

std::map<KestrumResourceRole, fs::path> KestrumReader::extractResources(const fs::path& folder,
                                                                        const platform::CancellationToken& cancel) const
{
    (void)verify(cancel);
    const std::vector<std::string> names = detail::extractionFilenames(manifest_.resources);

    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (!fs::exists(status)) {
        if (folder.has_parent_path())
            fs::create_directories(folder.parent_path(), ec);
        if (!ec && ::mkdir(folder.c_str(), 0700) != 0)
            ec = std::error_code(errno, std::generic_category());
        if (ec)
            throw fs::filesystem_error("Cannot create the folder", folder, ec);
    } else if (!fs::is_directory(status)) {
        throw QuillfernError::destinationExists(platform::displayLineUtf8(detail::lastPathComponent(folder)));
    }

    platform::UniqueFd archive = platform::openForReading(fileURL_, ec);
    if (!archive)
        throw fs::filesystem_error("Cannot open the archive for reading", fileURL_, ec);

    std::map<KestrumResourceRole, fs::path> result;
    std::vector<detail::CreatedFile> created;
    try {
        for (std::size_t i = 0; i < manifest_.resources.size(); ++i) {
            const auto& resource = manifest_.resources[i];
            const fs::path target = folder / names[i];
            platform::UniqueFd out = platform::createExclusive(target, ec, 0600);
            if (!out) {
                if (ec == std::errc::file_exists)
                    throw QuillfernError::destinationExists(platform::displayLineUtf8(names[i]));
                throw QuillfernError::ioFailure("Could not create " + platform::displayLineUtf8(names[i]) + ".");
            }
            created.push_back(detail::CreatedFile::of(target, out.get()));
            detail::copyResourceBytes(archive.get(), fileURL_, payloadStart_, resource, out.get(), cancel);
            if (auto flushError = detail::flushToDisk(out.get()))
                throw fs::filesystem_error("Cannot synchronize the extracted file", target, flushError);
            if (auto closeError = out.close())
                throw fs::filesystem_error("Cannot close the extracted file", target, closeError);
            result[resource.role] = target;
        }
    } catch (...) {
        for (const auto& file : created)
            file.removeIfStillOurs();
        closeQuietly(archive);
        throw;
    }
    closeQuietly(archive);
    return result;
}

} // namespace quillfern
