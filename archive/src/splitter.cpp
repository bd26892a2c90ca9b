#include "quillfern/archive/splitter.h"

#include "file_copy.h"
#include "file_util.h"
#include "side_by_side.h"
#include "playback_names.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/reader.h"
#include "quillfern/archive/sha256.h"
#include "quillfern/platform/posix_file.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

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

// Creates `target` (never replacing anything) and records it in `created` before the first byte, so
// a copy that fails part-way (a full disk, an I/O error, cancellation) leaves nothing behind once
// the caller removes it; then copies the resource's bytes from the archive into it.
platform::UniqueFd copyToNewFile(const KestrumReader& reader, int archive, const KestrumManifestResource& resource,
                                 const fs::path& target, std::optional<detail::CreatedFile>& created,
                                 const platform::CancellationToken& cancellation)
{
    std::error_code ec;
    platform::UniqueFd out = platform::createExclusive(target, ec);
    if (!out)
        throw fs::filesystem_error("Cannot create the split file", target, ec);
    created = detail::CreatedFile::of(target, out.get());
    detail::copyResourceBytes(archive, reader.fileURL(), reader.payloadStart(), resource, out.get(), cancellation);
    return out;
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

    // What extraction would demand before anything is written, whatever the mode: every digest of
    // the archive, then file names that can all be written side by side.
    (void)reader.verify(cancellation);
    (void)detail::extractionFilenames(reader.manifest().resources);
    const auto planned = planSplitOutputNames(chosen, destination);

    // Each file goes straight from the archive to its new file at the destination and is hashed
    // again there, so a byte that changed in the archive since it was verified, or on its way, is
    // caught. While the photo's copy is hashed, the video is already copied. The files are flushed
    // to the disk once all of them are in place (the disk takes the first while the next is
    // copied), and only then kept.
    std::error_code ec;
    platform::UniqueFd archive = platform::openForReading(archiveURL, ec);
    if (!archive)
        throw fs::filesystem_error("Cannot open the archive for reading", archiveURL, ec);
    struct Output {
        std::optional<detail::CreatedFile> created;
        platform::UniqueFd fd;
    };
    std::vector<Output> outputs(chosen.size());
    // Copies run one after the other (they share the archive's descriptor); each thread touches
    // only its own output.
    const auto copyOne = [&](std::size_t i, const platform::CancellationToken& token) {
        if (token.isCancelled())
            throw QuillfernError::operationCancelled();
        auto target = planned.find(chosen[i].role);
        if (target == planned.end())
            throw QuillfernError::invalidResourceTable("The verified extracted resource set is incomplete.");
        outputs[i].fd = copyToNewFile(reader, archive.get(), chosen[i], target->second, outputs[i].created, token);
    };
    const auto checkOne = [&](std::size_t i, const platform::CancellationToken& token) {
        const fs::path& target = outputs[i].created->path;
        const std::uint64_t size = regularFileSize(target);
        const std::string digest = fileRangeSHA256Hex(target, 0, size, kSha256ChunkSize, token);
        if (digest != chosen[i].sha256)
            throw QuillfernError::resourceHashMismatch(std::string(rawValue(chosen[i].role)), chosen[i].sha256, digest);
    };

    KestrumSplitResult result{archiveURL, {}};
    try {
        if (chosen.size() == 2) {
            copyOne(0, cancellation);
            detail::runSideBySide([&](const platform::CancellationToken& token) { checkOne(0, token); },
                                  [&](const platform::CancellationToken& token) {
                                      copyOne(1, token);
                                      checkOne(1, token);
                                  },
                                  cancellation);
        } else {
            for (std::size_t i = 0; i < chosen.size(); ++i) {
                copyOne(i, cancellation);
                checkOne(i, cancellation);
            }
        }
        for (auto& output : outputs) {
            if (auto flushError = detail::flushToDisk(output.fd.get()))
                throw fs::filesystem_error("Cannot write the split file", output.created->path, flushError);
            if (auto closeError = output.fd.close())
                throw fs::filesystem_error("Cannot write the split file", output.created->path, closeError);
            result.writtenURLs.push_back(output.created->path);
        }
    } catch (...) {
        for (const auto& output : outputs) {
            if (output.created)
                output.created->removeIfStillOurs();
        }
        throw;
    }
    return result;
}

} // namespace quillfern
