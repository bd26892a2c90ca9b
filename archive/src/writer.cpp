#include "quillfern/archive/writer.h"

#include "file_copy.h"
#include "file_util.h"
#include "side_by_side.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/reader.h"
#include "quillfern/archive/sha256.h"
#include "quillfern/platform/posix_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillfern {

void KestrumWriter::validateInput(const std::vector<KestrumResourceSource>& sources)
{
    if (sources.size() != 2 || sources[0].role != KestrumResourceRole::photo
        || sources[0].phAssetResourceType != "photo" || sources[1].role != KestrumResourceRole::pairedVideo
        || sources[1].phAssetResourceType != "pairedVideo")
        throw QuillfernError::invalidResourceTable("Kestrum v1 requires photo followed by pairedVideo.");
    for (const auto& source : sources) {
        if (source.originalFilename.empty() || source.uniformTypeIdentifier.empty())
            throw QuillfernError::invalidResourceTable("Resource metadata must not be empty.");
    }
}

std::vector<KestrumManifestResource> makeManifestResources(const std::vector<KestrumResourceSource>& sources,
                                                           const std::vector<std::uint64_t>& sizes,
                                                           const std::vector<std::string>& digests)
{
    std::vector<KestrumManifestResource> resources;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& s = sources[i];
        resources.push_back(
            {s.role, s.phAssetResourceType, s.originalFilename, s.uniformTypeIdentifier, offset, sizes[i], digests[i]});
        offset += sizes[i];
    }
    return resources;
}

namespace {

void report(const KestrumWriter::ProgressFunction& progress, double value)
{
    if (progress)
        progress(value);
}

// Appends one source file to the output in 4 MiB chunks until the source ends.
void copySource(const fs::path& source, detail::ChunkCopier& copier, std::uint64_t& copied, std::uint64_t total,
                const KestrumWriter::ProgressFunction& progress, const platform::CancellationToken& cancel)
{
    std::error_code ec;
    platform::UniqueFd in = platform::openForReading(source, ec);
    if (!in)
        throw fs::filesystem_error("Cannot open the source file for reading", source, ec);
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    for (;;) {
        if (cancel.isCancelled())
            throw QuillfernError::operationCancelled();
        const std::size_t got = copier.copy(in.get(), kKestrumChunkSize, ec);
        if (ec)
            throw fs::filesystem_error("Cannot copy the source file into the archive", source, ec);
        if (got == 0)
            break;
        copied += got;
        if (total != 0)
            report(progress, 0.45 + 0.4 * static_cast<double>(copied) / static_cast<double>(total));
    }
    closeQuietly(in);
}

} // namespace

KestrumVerificationReport KestrumWriter::write(const KestrumArchiveInput& input, const fs::path& output,
                                               const ProgressFunction& progress,
                                               const platform::CancellationToken& cancel)
{
    const std::string outputName = detail::lastPathComponent(output);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(output, ec)))
        throw QuillfernError::destinationExists(outputName);

    const std::vector<KestrumResourceSource> sources{input.photo, input.pairedVideo};
    validateInput(sources);

    std::vector<std::uint64_t> sizes;
    for (const auto& source : sources)
        sizes.push_back(regularFileSize(source.fileURL));

    // The photo and the video are hashed at the same time; errors and progress come out as if one
    // followed the other.
    std::vector<std::string> digests(sources.size());
    const auto hashSource = [&](std::size_t i, const platform::CancellationToken& token) {
        const std::uint64_t size = regularFileSize(sources[i].fileURL);
        digests[i] = fileRangeSHA256Hex(sources[i].fileURL, 0, size, static_cast<std::int64_t>(kKestrumChunkSize), token);
    };
    detail::runSideBySide(
        [&](const platform::CancellationToken& token) {
            hashSource(0, token);
            report(progress, 0.25);
        },
        [&](const platform::CancellationToken& token) { hashSource(1, token); }, cancel);
    report(progress, 0.4);

    KestrumManifest manifest;
    manifest.format = std::string(kKestrumFormatName);
    manifest.version = {kKestrumMajorVersion, kKestrumMinorVersion};
    manifest.asset = input.asset;
    manifest.resources = makeManifestResources(sources, sizes, digests);
    const std::vector<std::uint8_t> manifestBytes = encodeKestrumManifest(manifest);
    if (manifestBytes.size() > kKestrumMaxManifestLength)
        throw QuillfernError::invalidManifest("The manifest exceeds the v1 size limit.");

    // Created exclusively: a file that appeared at the path meanwhile is never truncated or removed.
    platform::UniqueFd out = platform::createExclusive(output, ec);
    if (!out) {
        if (ec == std::errc::file_exists)
            throw QuillfernError::destinationExists(outputName);
        throw QuillfernError::ioFailure("Could not create the archive output file at " + output.string() + ".");
    }
    const detail::CreatedFile created = detail::CreatedFile::of(output, out.get());

    try {
        const auto header = KestrumHeader::encoded(kKestrumMajorVersion, kKestrumMinorVersion, 0, manifestBytes.size());
        if (!platform::writeFully(out.get(), header.data(), header.size(), ec)
            || !platform::writeFully(out.get(), manifestBytes.data(), manifestBytes.size(), ec))
            throw fs::filesystem_error("Cannot write the archive", output, ec);
        report(progress, 0.45);

        std::uint64_t total = 0;
        for (std::uint64_t size : sizes)
            total += size;
        std::uint64_t copied = 0;
        detail::ChunkCopier copier(out.get());
        for (const auto& source : sources)
            copySource(source.fileURL, copier, copied, total, progress, cancel);

        // The strict reader checks the new file while the disk is still taking its last chunks; the
        // flush after it waits for them, and only a file that is both verified and durable is kept.
        const KestrumReader reader(output);
        KestrumVerificationReport result{std::string(kKestrumVerifiedStatus), reader.verify(cancel)};
        if (auto flushError = detail::flushToDisk(out.get()))
            throw fs::filesystem_error("Cannot synchronize the archive", output, flushError);
        if (auto closeError = out.close())
            throw fs::filesystem_error("Cannot close the archive", output, closeError);
        report(progress, 1.0);
        return result;
    } catch (...) {
        closeQuietly(out);
        created.removeIfStillOurs();
        throw;
    }
}

} // namespace quillfern
