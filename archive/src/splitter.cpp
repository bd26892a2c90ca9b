#include "quillfern/archive/splitter.h"

#include "file_util.h"
#include "playback_names.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/reader.h"
#include "quillfern/archive/sha256.h"
#include "quillfern/archive/staging.h"
#include "quillfern/platform/posix_file.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillfern {

std::string_view rawValue(KestrumSplitMode mode)
{
    switch (mode) {
    case KestrumSplitMode::photoAndVideo:
        return "photoAndVideo";
    case KestrumSplitMode::photoOnly:
        return "photoOnly";
    case KestrumSplitMode::videoOnly:
        return "videoOnly";
    }
    return "photoAndVideo";
}

std::optional<KestrumSplitMode> kestrumSplitModeFromRawValue(std::string_view raw)
{
    for (KestrumSplitMode mode : allKestrumSplitModes) {
        if (rawValue(mode) == raw)
            return mode;
    }
    return std::nullopt;
}

std::vector<KestrumResourceRole> rolesWritten(KestrumSplitMode mode)
{
    switch (mode) {
    case KestrumSplitMode::photoOnly:
        return {KestrumResourceRole::photo};
    case KestrumSplitMode::videoOnly:
        return {KestrumResourceRole::pairedVideo};
    case KestrumSplitMode::photoAndVideo:
        break;
    }
    return {KestrumResourceRole::photo, KestrumResourceRole::pairedVideo};
}

std::string numberedFilename(std::string_view name, std::size_t n)
{
    if (n < 2)
        return std::string(name);
    const std::string_view extension = detail::pathExtension(name);
    if (extension.empty())
        return std::string(name) + "-" + std::to_string(n);
    const std::string_view base = name.substr(0, name.size() - extension.size() - 1);
    return std::string(base) + "-" + std::to_string(n) + "." + std::string(extension);
}

std::map<KestrumResourceRole, fs::path> planSplitOutputNames(const std::vector<KestrumManifestResource>& resources,
                                                             const fs::path& destination)
{
    std::error_code ec;
    if (!fs::is_directory(destination, ec))
        throw QuillfernError::ioFailure("The split destination is not a directory.");

    std::vector<std::string> names;
    std::set<std::string> distinct;
    for (const auto& resource : resources) {
        names.push_back(validatedResourceFilename(resource.originalFilename));
        // Names equal ignoring case would clash in every round.
        if (!distinct.insert(detail::asciiLowercased(names.back())).second)
            throw QuillfernError::unsafeFilename("Resource filenames collide on a case-insensitive volume.");
    }

    for (std::size_t round = 1;; ++round) {
        std::map<KestrumResourceRole, fs::path> result;
        std::set<std::string> taken;
        bool free = true;
        for (std::size_t i = 0; i < resources.size() && free; ++i) {
            const fs::path target = destination / numberedFilename(names[i], round);
            // Anything at the path counts, a dangling symbolic link too.
            free = taken.insert(detail::asciiLowercased(target.string())).second
                && !fs::exists(fs::symlink_status(target, ec));
            if (free)
                result[resources[i].role] = target;
        }
        if (free)
            return result;
    }
}

namespace {

[[noreturn]] void throwErrno(const char* what, const fs::path& path)
{
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Creates `target` (never replacing anything), records it in `created`, then copies `source` into it
// and makes it durable. Recording comes before the first byte, so a copy that fails part-way (a
// full disk, an I/O error, cancellation) leaves nothing behind once the caller removes `created`.
void copyToNewFile(const fs::path& source, const fs::path& target, std::vector<detail::CreatedFile>& created,
                   const platform::CancellationToken& cancellation)
{
    std::error_code ec;
    platform::UniqueFd in = platform::openForReading(source, ec);
    if (!in)
        throw fs::filesystem_error("Cannot open the extracted resource", source, ec);
    const std::uint64_t size = regularFileSize(source);
    platform::UniqueFd out = platform::createExclusive(target, ec);
    if (!out)
        throw fs::filesystem_error("Cannot create the split file", target, ec);
    created.push_back(detail::CreatedFile::of(target, out.get()));
    copyArchiveBytes(size, in.get(), out.get(), cancellation);
    if (::fsync(out.get()) != 0)
        throwErrno("Cannot write the split file", target);
    if (auto closeError = out.close())
        throw fs::filesystem_error("Cannot write the split file", target, closeError);
}

} // namespace

KestrumSplitResult splitArchive(const fs::path& archiveURL, const fs::path& destination, KestrumSplitMode mode,
                                const platform::CancellationToken& cancellation)
{
    const KestrumReader reader(archiveURL);

    std::vector<KestrumManifestResource> chosen;
    for (KestrumResourceRole role : rolesWritten(mode)) {
        const auto& resources = reader.manifest().resources;
        auto it = std::find_if(resources.begin(), resources.end(), [&](const auto& r) { return r.role == role; });
        if (it == resources.end())
            throw QuillfernError::invalidResourceTable("The archive is missing " + std::string(rawValue(role)) + ".");
        chosen.push_back(*it);
    }

    // Removed on every exit by its destructor.
    StagingDirectory staging(StagingDirectory::kSplit);
    const auto extracted = reader.extractResources(staging.url() / "verified-resources", cancellation);
    const auto planned = planSplitOutputNames(chosen, destination);

    KestrumSplitResult result{archiveURL, {}};
    std::vector<detail::CreatedFile> created;
    try {
        for (const auto& resource : chosen) {
            if (cancellation.isCancelled())
                throw QuillfernError::operationCancelled();
            auto source = extracted.find(resource.role);
            auto target = planned.find(resource.role);
            if (source == extracted.end() || target == planned.end())
                throw QuillfernError::invalidResourceTable("The verified extracted resource set is incomplete.");
            copyToNewFile(source->second, target->second, created, cancellation);
            result.writtenURLs.push_back(target->second);
            const std::uint64_t size = regularFileSize(target->second);
            const std::string digest = fileRangeSHA256Hex(target->second, 0, size, kSha256ChunkSize, cancellation);
            if (digest != resource.sha256)
                throw QuillfernError::resourceHashMismatch(std::string(rawValue(resource.role)), resource.sha256, digest);
        }
    } catch (...) {
        for (const auto& file : created)
            file.removeIfStillOurs();
        throw;
    }
    staging.cleanup();
    return result;
}

KestrumSplitBatchSummary splitArchives(const std::vector<fs::path>& archives, const fs::path& destination,
                                       KestrumSplitMode mode, const platform::CancellationToken& cancellation,
                                       const KestrumSplitBatchObserver& observer)
{
    KestrumSplitBatchSummary summary;
    summary.totalArchives = static_cast<int>(archives.size());
    summary.destinationDirectory = destination;
    for (std::size_t i = 0; i < archives.size(); ++i) {
        if (cancellation.isCancelled())
            throw QuillfernError::operationCancelled();
        if (observer.willSplit)
            observer.willSplit(i, archives[i]);
        std::optional<std::string> failure;
        try {
            const KestrumSplitResult result = splitArchive(archives[i], destination, mode, cancellation);
            ++summary.succeeded;
            summary.filesWritten += static_cast<int>(result.writtenURLs.size());
        } catch (const QuillfernError& e) {
            if (e.isCancellation())
                throw;
            failure = e.description();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            summary.failures.push_back(detail::lastPathComponent(archives[i]) + ": " + *failure);
            summary.failed = static_cast<int>(summary.failures.size());
        }
        if (observer.didSplit)
            observer.didSplit(i);
    }
    return summary;
}

} // namespace quillfern
