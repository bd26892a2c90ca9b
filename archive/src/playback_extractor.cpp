#include "quillfern/archive/playback_extractor.h"

#include "manifest_json.h"
#include "playback_names.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/manifest.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace quillfern {

KestrumPlaybackError::KestrumPlaybackError(Case c, std::string text)
    : case_(c), text_(std::move(text)), description_("Could not open .kestrum: " + text_)
{
}

KestrumPlaybackError KestrumPlaybackError::invalidArchive(std::string text)
{
    return KestrumPlaybackError(Case::invalidArchive, std::move(text));
}

namespace {

using platform::CancellationToken;
using platform::UniqueFd;

[[noreturn]] void fail(std::string text)
{
    throw KestrumPlaybackError::invalidArchive(std::move(text));
}

[[noreturn]] void throwFileError(const char* what, const fs::path& path, std::error_code ec)
{
    throw fs::filesystem_error(what, path, ec);
}

[[noreturn]] void throwErrno(const char* what, const fs::path& path)
{
    throwFileError(what, path, std::error_code(errno, std::generic_category()));
}

// The fields the extractor needs of one manifest resource; everything else is ignored.
struct PlaybackResource {
    std::string role;
    std::string originalFilename;
    std::string uniformTypeIdentifier;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

std::optional<std::string> stringField(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Any number that is an exact unsigned 64-bit integer (10, 10.0, 1e1) is accepted.
std::optional<std::uint64_t> unsignedField(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return detail::exactUnsigned(*it);
}

// Decodes the "resources" array of the manifest. Any other key is ignored; a missing key, a wrong
// type or a value out of range makes the whole manifest undecodable.
std::optional<std::vector<PlaybackResource>> decodeResources(const std::vector<std::uint8_t>& bytes)
{
    nlohmann::json document;
    try {
        document = detail::parseManifestJson(bytes);
    } catch (const detail::ManifestJsonRefusal&) {
        return std::nullopt;
    }
    if (!document.is_object())
        return std::nullopt;
    auto table = document.find("resources");
    if (table == document.end() || !table->is_array())
        return std::nullopt;
    std::vector<PlaybackResource> resources;
    resources.reserve(table->size());
    for (const auto& entry : *table) {
        if (!entry.is_object())
            return std::nullopt;
        auto role = stringField(entry, "role");
        auto name = stringField(entry, "originalFilename");
        auto type = stringField(entry, "uniformTypeIdentifier");
        auto offset = unsignedField(entry, "offset");
        auto length = unsignedField(entry, "length");
        if (!role || !name || !type || !offset || !length)
            return std::nullopt;
        resources.push_back({std::move(*role), std::move(*name), std::move(*type), *offset, *length});
    }
    return resources;
}

const PlaybackResource* firstWithRole(const std::vector<PlaybackResource>& resources, std::string_view role)
{
    auto it = std::find_if(resources.begin(), resources.end(), [&](const auto& r) { return r.role == role; });
    return it == resources.end() ? nullptr : &*it;
}

struct ResourceRange {
    std::uint64_t absoluteOffset = 0;
    std::uint64_t length = 0;
};

ResourceRange checkedRange(const PlaybackResource& resource, std::uint64_t payloadStart, std::uint64_t fileSize)
{
    std::uint64_t absoluteOffset = 0;
    std::uint64_t absoluteEnd = 0;
    if (__builtin_add_overflow(payloadStart, resource.offset, &absoluteOffset)
        || __builtin_add_overflow(absoluteOffset, resource.length, &absoluteEnd) || resource.length == 0
        || absoluteEnd > fileSize)
        fail("resource payload is out of bounds");
    return {absoluteOffset, resource.length};
}

// An extension taken from outside input becomes part of a file name: one holding a NUL byte would
// name another file than the one handed back, so it counts as no extension.
std::string usableExtension(std::string_view extension)
{
    if (extension.find('\0') != std::string_view::npos)
        return {};
    return detail::asciiLowercased(extension);
}

std::string randomSuffix()
{
    thread_local std::mt19937_64 generator{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    char text[17];
    auto value = generator();
    auto end = std::to_chars(text, text + 16, value, 16).ptr;
    return std::string(text, end);
}

// Files being written are named ".staging-<random>.part": short whatever the final name, and never
// one of the staged names.
constexpr std::string_view kPartialPrefix = ".staging-";
constexpr std::string_view kPartialSuffix = ".part";

bool isPartialName(const std::string& name)
{
    return name.size() > kPartialPrefix.size() + kPartialSuffix.size() && name.starts_with(kPartialPrefix)
        && name.ends_with(kPartialSuffix);
}

// Holds an exclusive lock on one staging folder so that two callers staging the same archive state
// (the viewer and a thumbnail, in this or another process) take turns: the second one then finds the
// finished files and reuses them instead of copying again. Once locked, the folder's modification
// time is set to now: it tells when the folder was last used, and folders unused for a week go.
class StagingFolderLock {
public:
    StagingFolderLock(const fs::path& folder, const CancellationToken& cancellation)
    {
        fd_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd_)
            throwErrno("Cannot open the staging folder", folder);
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                throwErrno("Cannot lock the staging folder", folder);
            if (cancellation.isCancelled())
                throw QuillfernError::operationCancelled();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::futimens(fd_.get(), nullptr); // a folder whose time cannot be set is only removed earlier
    }
    // Closing the descriptor releases the lock.

    // Whether the locked folder is still the one at `folder`: a process starting meanwhile may have
    // removed it as unused just before it was locked here.
    bool stillAt(const fs::path& folder) const
    {
        struct stat locked {};
        struct stat current {};
        return ::fstat(fd_.get(), &locked) == 0 && ::lstat(folder.c_str(), &current) == 0
            && locked.st_dev == current.st_dev && locked.st_ino == current.st_ino;
    }

private:
    UniqueFd fd_;
};

// Files of a caller that died mid-copy; only ever removed while the folder lock is held, when no
// other caller can be writing one.
void removeAbandonedPartialFiles(const fs::path& folder)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (isPartialName(name)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

std::string formatSeconds(double seconds)
{
    char text[400];
    auto result = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
    std::string out(text, result.ptr);
    if (out.find('.') == std::string::npos)
        out += ".0";
    return out;
}

// Whether `name` is one the extractor gives a staging folder: 1 to 16 lower-case hexadecimal digits.
bool isStagingFolderName(const std::string& name)
{
    return !name.empty() && name.size() <= 16
        && std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path stagingRootRemovingUnused()
{
    static std::once_flag pruned;
    std::call_once(pruned, [] {
        try {
            KestrumPlaybackExtractor::removeUnusedStagingFolders();
        } catch (const std::exception&) {
            // The root itself is checked again below and reports its own failure.
        }
    });
    return KestrumPlaybackExtractor::stagingRoot();
}

fs::path makeStagingDirectory(const fs::path& archiveURL, int archiveFd)
{
    struct stat st {};
    if (::fstat(archiveFd, &st) != 0)
        throwErrno("Cannot read the archive's attributes", archiveURL);
    const std::uint64_t size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // A file URL is always absolute; a relative path is anchored at the working folder but not
    // otherwise resolved, so the thumbnailer computes the same key for the same file.
    const std::string key = KestrumPlaybackExtractor::stagingKeyText(fs::absolute(archiveURL), size, modified);
    const fs::path folder = stagingRootRemovingUnused()
        / KestrumPlaybackExtractor::stagingFolderName(KestrumPlaybackExtractor::stagingKeyHash(key));
    platform::ensurePrivateDirectory(folder);
    return folder;
}

} // namespace

fs::path KestrumPlaybackExtractor::stagingRoot()
{
    return platform::viewerStagingRoot();
}

void KestrumPlaybackExtractor::removeUnusedStagingFolders(std::chrono::seconds unusedFor)
{
    const fs::path root = stagingRoot();
    const auto cutoff = std::chrono::system_clock::now() - unusedFor;
    const std::int64_t cutoffSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (isStagingFolderName(it->path().filename().string()))
            folders.push_back(it->path());
    for (const fs::path& folder : folders) {
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // A folder another caller is staging into or reusing right now is in use, whatever its time.
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0
            || st.st_mtim.tv_sec >= cutoffSeconds)
            continue;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

std::string KestrumPlaybackExtractor::stagingKeyText(const fs::path& archiveURL, std::uint64_t size,
                                                     double modificationSeconds)
{
    return archiveURL.string() + "|" + std::to_string(size) + "|" + formatSeconds(modificationSeconds);
}

std::uint64_t KestrumPlaybackExtractor::stagingKeyHash(std::string_view keyText)
{
    std::uint64_t h = 0x14650fb0739d0383ULL;
    for (unsigned char b : keyText) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string KestrumPlaybackExtractor::stagingFolderName(std::uint64_t hash)
{
    char text[17];
    auto end = std::to_chars(text, text + sizeof text, hash, 16).ptr;
    return std::string(text, end);
}

std::string KestrumPlaybackExtractor::stagingImageExtension(std::string_view leadingBytes,
                                                            std::string_view originalFilename,
                                                            std::string_view uniformTypeIdentifier)
{
    auto bytes = leadingBytes.substr(0, 32);
    auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 3 && byteAt(0) == 0xFF && byteAt(1) == 0xD8 && byteAt(2) == 0xFF)
        return "jpg";
    static constexpr unsigned char png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), png, 8) == 0)
        return "png";
    if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") {
        auto rawBrand = bytes.substr(8, 4);
        bool ascii = std::all_of(rawBrand.begin(), rawBrand.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        std::string brand = ascii ? detail::asciiLowercased(rawBrand) : std::string{};
        for (const char* heic : {"heic", "heix", "hevc", "hevx", "mif1", "msf1"}) {
            if (brand == heic)
                return "heic";
        }
        if (brand == "avif" || brand == "avis")
            return "avif";
    }
    if (std::string fromName = usableExtension(detail::pathExtension(originalFilename)); !fromName.empty())
        return fromName;
    std::string type = detail::asciiLowercased(uniformTypeIdentifier);
    auto contains = [&](const char* part) { return type.find(part) != std::string::npos; };
    if (contains("jpeg") || contains("jpg"))
        return "jpg";
    if (contains("png"))
        return "png";
    if (contains("heic") || contains("heif"))
        return "heic";
    return "img";
}

bool KestrumPlaybackExtractor::copyPayloadToStagingFile(int archiveFd, std::uint64_t absoluteOffset,
                                                        std::uint64_t length, const fs::path& destination,
                                                        const CancellationToken& cancellation)
{
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == length)
        return false;

    // Write under a unique temporary name beside the destination; only a complete file is renamed
    // into place, so no reader ever sees a half-written one.
    std::error_code ec;
    UniqueFd out;
    fs::path partial;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        partial = destination.parent_path() / (std::string(kPartialPrefix) + randomSuffix() + std::string(kPartialSuffix));
        out = platform::createExclusive(partial, ec, 0600);
        if (!out && ec != std::errc::file_exists)
            break;
    }
    if (!out)
        fail("could not create staging file");

    try {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, copyChunkSize)));
        std::uint64_t copied = 0;
        while (copied < length) {
            if (cancellation.isCancelled())
                throw QuillfernError::operationCancelled();
            auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, copyChunkSize));
            std::size_t got = platform::preadFully(archiveFd, buffer.data(), wanted, absoluteOffset + copied, ec);
            if (ec)
                throwFileError("Cannot read the archive", {}, ec);
            if (got == 0)
                fail("resource payload is truncated");
            if (!platform::writeFully(out.get(), buffer.data(), got, ec))
                throwFileError("Cannot write the staged file", partial, ec);
            copied += got;
        }
        // A staged file of the right size is trusted from now on, so its bytes must really be on disk.
        if (::fdatasync(out.get()) != 0)
            throwErrno("Cannot write the staged file", partial);
        if (auto closeError = out.close())
            throwFileError("Cannot write the staged file", partial, closeError);
        if (::rename(partial.c_str(), destination.c_str()) != 0) {
            // Something rename cannot replace (a folder, say) is in the way: remove it and try again.
            std::error_code ignored;
            fs::remove_all(destination, ignored);
            if (::rename(partial.c_str(), destination.c_str()) != 0)
                throwErrno("Cannot move the staged file into place", destination);
        }
    } catch (...) {
        out.reset();
        ::unlink(partial.c_str());
        throw;
    }
    return true;
}

KestrumPlaybackResources KestrumPlaybackExtractor::extract(const fs::path& archiveURL,
                                                           const CancellationToken& cancellation)
{
    // Size. A file that cannot be examined is a platform error; anything that is not a regular
    // file has no size to go by.
    struct stat st {};
    if (::stat(archiveURL.c_str(), &st) != 0)
        throwErrno("Cannot read the archive's attributes", archiveURL);
    if (!S_ISREG(st.st_mode) || st.st_size < 0)
        fail("could not determine archive size");
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize < kKestrumHeaderSize)
        fail("truncated fixed header");

    std::error_code ec;
    UniqueFd archive = platform::openForReading(archiveURL, ec);
    if (!archive)
        throwFileError("Cannot open the archive", archiveURL, ec);

    // Fixed header.
    std::array<std::uint8_t, kKestrumHeaderSize> header{};
    std::size_t got = platform::readFully(archive.get(), header.data(), header.size(), ec);
    if (ec)
        throwFileError("Cannot read the archive", archiveURL, ec);
    if (got < header.size())
        fail("truncated fixed header");
    if (!std::equal(kestrumSignature.begin(), kestrumSignature.end(), header.begin()))
        fail("invalid magic");
    const std::span<const std::uint8_t> bytes(header);
    const auto major = readLittleEndian<std::uint16_t>(bytes.subspan(8));
    if (major != 1)
        fail("unsupported major version " + std::to_string(major));
    const auto flags = readLittleEndian<std::uint32_t>(bytes.subspan(12));
    if (flags != 0)
        fail("unsupported header flags " + std::to_string(flags));
    const auto manifestLength = readLittleEndian<std::uint64_t>(bytes.subspan(16));
    if (manifestLength == 0 || manifestLength > kKestrumMaxManifestLength)
        fail("unreasonable manifest length");
    const std::uint64_t payloadStart = kKestrumHeaderSize + manifestLength;
    if (payloadStart > fileSize)
        fail("manifest extends beyond file");

    // Manifest.
    std::vector<std::uint8_t> manifest(static_cast<std::size_t>(manifestLength));
    got = platform::readFully(archive.get(), manifest.data(), manifest.size(), ec);
    if (ec)
        throwFileError("Cannot read the archive", archiveURL, ec);
    if (got < manifest.size())
        fail("truncated manifest");
    const auto resources = decodeResources(manifest);
    if (!resources)
        fail("invalid manifest JSON");
    const PlaybackResource* photo = firstWithRole(*resources, "photo");
    const PlaybackResource* video = firstWithRole(*resources, "pairedVideo");
    if (!photo || !video)
        fail("Live Photo resource pair is incomplete");

    fs::path folder = makeStagingDirectory(archiveURL, archive.get());

    const ResourceRange photoRange = checkedRange(*photo, payloadStart, fileSize);
    const ResourceRange videoRange = checkedRange(*video, payloadStart, fileSize);

    std::array<char, 32> leading{};
    got = platform::preadFully(archive.get(), leading.data(), leading.size(), photoRange.absoluteOffset, ec);
    if (ec)
        throwFileError("Cannot read the archive", archiveURL, ec);
    const std::string photoExtension = stagingImageExtension(std::string_view(leading.data(), got),
                                                             photo->originalFilename, photo->uniformTypeIdentifier);
    std::string videoExtension = usableExtension(detail::pathExtension(video->originalFilename));
    if (videoExtension.empty())
        videoExtension = "mov";

    KestrumPlaybackResources result{folder / ("photo." + photoExtension), folder / ("paired-video." + videoExtension)};

    std::optional<StagingFolderLock> lock;
    for (int attempt = 0;; ++attempt) {
        lock.emplace(folder, cancellation);
        if (lock->stillAt(folder) || attempt == 2)
            break;
        lock.reset();
        folder = makeStagingDirectory(archiveURL, archive.get());
    }
    removeAbandonedPartialFiles(folder);
    copyPayloadToStagingFile(archive.get(), photoRange.absoluteOffset, photoRange.length, result.photoURL, cancellation);
    copyPayloadToStagingFile(archive.get(), videoRange.absoluteOffset, videoRange.length, result.videoURL, cancellation);
    return result;
}

} // namespace quillfern
