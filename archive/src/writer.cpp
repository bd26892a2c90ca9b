#include "quillfern/archive/writer.h"

#include "copy_verifier.h"
#include "file_copy.h"
#include "file_util.h"
#include "side_by_side.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/reader.h"
#include "quillfern/archive/sha256.h"
#include "quillfern/platform/display_form.h"
#include "quillfern/platform/posix_file.h"

#include <cerrno>
#include <fcntl.h>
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

// What tells one state of a file from another: its identity, size and change times.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileState of(int fd, const fs::path& path)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            throw fs::filesystem_error("Cannot read the attributes of the file", path,
                                       std::error_code(errno, std::generic_category()));
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileState& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec
            && modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec
            && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// A source is read to its end from one open descriptor; when it was written to meanwhile, the bytes
// copied may mix two versions of it that still agree with their digest, so the write fails.
void requireUnchanged(const FileState& before, int fd, const fs::path& source)
{
    if (!(FileState::of(fd, source) == before))
        throw QuillfernError::ioFailure("The file " + platform::displayLineUtf8(detail::lastPathComponent(source))
                                        + " changed while it was copied into the archive.");
}

platform::UniqueFd openSource(const fs::path& source)
{
    std::error_code ec;
    platform::UniqueFd in = platform::openForReading(source, ec);
    if (!in)
        throw fs::filesystem_error("Cannot open the source file for reading", source, ec);
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return in;
}

// Where the copy stands: bytes copied of the whole payload, for progress and for the verifier.
struct CopyProgress {
    std::uint64_t copied = 0;
    std::uint64_t total = 0;
    const KestrumWriter::ProgressFunction& progress;
    detail::CopyVerifier& verifier;

    void add(std::uint64_t bytes)
    {
        copied += bytes;
        verifier.advance(copied);
    }
    void reportChunk() const
    {
        if (total != 0)
            report(progress, 0.45 + 0.4 * static_cast<double>(copied) / static_cast<double>(total));
    }
};

// Appends one source file to the output in 4 MiB chunks, copied inside the kernel, until the source
// ends. The source must not be written to while it is copied (see requireUnchanged).
void copySource(const fs::path& source, detail::ChunkCopier& copier, CopyProgress& at,
                const platform::CancellationToken& cancel)
{
    platform::UniqueFd in = openSource(source);
    const FileState before = FileState::of(in.get(), source);
    std::error_code ec;
    for (;;) {
        if (cancel.isCancelled())
            throw QuillfernError::operationCancelled();
        const std::size_t got = copier.copy(in.get(), kKestrumChunkSize, ec);
        if (ec)
            throw fs::filesystem_error("Cannot copy the source file into the archive", source, ec);
        if (got == 0)
            break;
        at.add(got);
        at.reportChunk();
    }
    requireUnchanged(before, in.get(), source);
    closeQuietly(in);
}

// Writes all of `bytes` at `offset` of `fd`.
bool writeAt(int fd, const std::vector<std::uint8_t>& bytes, off_t offset, std::error_code& ec)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ec.assign(n < 0 ? errno : EIO, std::generic_category());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The verification of the new file: the strict reader has opened it as any later reader would;
// each resource of the manifest it read must lie where the bytes were hashed back from the file,
// and its digest must equal theirs. The first resource in manifest order that fails decides.
KestrumVerificationReport verifiedAgainst(const KestrumReader& reader, std::uint64_t payloadStart,
                                          const detail::CopyVerifier::Result& copy)
{
    const auto& resources = reader.manifest().resources;
    if (reader.payloadStart() != payloadStart || resources.size() != copy.digests.size())
        throw QuillfernError::archiveCorrupted("The archive read back differs from the archive written.");
    KestrumVerificationReport result{std::string(kKestrumVerifiedStatus), {}};
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const auto& resource = resources[i];
        if (resource.offset != offset)
            throw QuillfernError::archiveCorrupted("The archive read back differs from the archive written.");
        if (copy.hashed[i] != resource.length)
            throw QuillfernError::resourceLengthMismatch(
                "The file ended with " + std::to_string(resource.length - copy.hashed[i]) + " bytes left to hash.");
        if (copy.digests[i] != resource.sha256)
            throw QuillfernError::resourceHashMismatch(std::string(rawValue(resource.role)), resource.sha256,
                                                       copy.digests[i]);
        result.resources.push_back({resource.role, resource.length, copy.digests[i]});
        offset += resource.length;
    }
    return result;
}

} // namespace

KestrumVerificationReport KestrumWriter::write(const KestrumArchiveInput& input, const fs::path& output,
                                               const ProgressFunction& progress,
                                               const platform::CancellationToken& cancel)
{
    const std::string quotedOutputName = platform::displayLineUtf8(detail::lastPathComponent(output));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(output, ec)))
        throw QuillfernError::destinationExists(quotedOutputName);

    const std::vector<KestrumResourceSource> sources{input.photo, input.pairedVideo};
    validateInput(sources);

    std::vector<std::uint64_t> sizes;
    for (const auto& source : sources)
        sizes.push_back(regularFileSize(source.fileURL));

    // The sources are hashed while they are copied, and the copy is hashed back from the file while
    // later bytes are still being copied, so the write takes little longer than the copy itself.
    std::vector<std::string> digests(sources.size());
    report(progress, 0.25);
    report(progress, 0.4);
    if (cancel.isCancelled())
        throw QuillfernError::operationCancelled();

    // A digest is always 64 hex digits, so the manifest has its final length before the sources are
    // hashed: it is written with placeholder digests now and rewritten in place after the copy.
    KestrumManifest manifest;
    manifest.format = std::string(kKestrumFormatName);
    manifest.version = {kKestrumMajorVersion, kKestrumMinorVersion};
    manifest.asset = input.asset;
    manifest.resources = makeManifestResources(sources, sizes, {std::string(64, '0'), std::string(64, '0')});
    const std::vector<std::uint8_t> placeholderBytes = encodeKestrumManifest(manifest);
    if (placeholderBytes.size() > kKestrumMaxManifestLength)
        throw QuillfernError::invalidManifest("The manifest exceeds the v1 size limit.");
    // Nothing the strict reader would refuse is written (a name longer than a manifest's strings may be).
    (void)decodeKestrumManifest(placeholderBytes);
    const std::uint64_t payloadStart = kKestrumHeaderSize + placeholderBytes.size();

    // Created exclusively: a file that appeared at the path meanwhile is never truncated or removed.
    platform::UniqueFd out = platform::createExclusive(output, ec);
    if (!out) {
        if (ec == std::errc::file_exists)
            throw QuillfernError::destinationExists(quotedOutputName);
        throw QuillfernError::ioFailure("Could not create the archive output file at "
                                        + platform::displayLineUtf8(output.string()) + ".");
    }
    const detail::CreatedFile created = detail::CreatedFile::of(output, out.get());

    try {
        const auto header = KestrumHeader::encoded(kKestrumMajorVersion, kKestrumMinorVersion, 0, placeholderBytes.size());
        if (!platform::writeFully(out.get(), header.data(), header.size(), ec)
            || !platform::writeFully(out.get(), placeholderBytes.data(), placeholderBytes.size(), ec))
            throw fs::filesystem_error("Cannot write the archive", output, ec);
        report(progress, 0.45);

        // The verification reads the new file back through a descriptor of its own.
        platform::UniqueFd readBack = platform::openForReading(output, ec);
        if (!readBack)
            throw fs::filesystem_error("Cannot open the archive for reading", output, ec);
        const detail::CreatedFile readBackFile = detail::CreatedFile::of(output, readBack.get());
        if (readBackFile.inode != created.inode || readBackFile.device != created.device)
            throw QuillfernError::ioFailure("The archive output file was replaced while it was written.");

        detail::CopyVerifier::Result copyDigests;
        {
            detail::CopyVerifier verifier(readBack.get(), output, payloadStart, sizes, cancel);
            detail::BackgroundFlush flush(out.get());
            CopyProgress at{0, sizes[0] + sizes[1], progress, verifier};
            detail::ChunkCopier copier(out.get());
            // The copy runs on this thread (it reports progress); the sources are hashed beside it.
            // A source that changes between the two reads fails the verification below.
            detail::runSideBySide(
                [&](const platform::CancellationToken& token) {
                    for (const auto& source : sources)
                        copySource(source.fileURL, copier, at, token);
                    // The disk makes the copy durable while its last bytes are hashed.
                    flush.start();
                },
                [&](const platform::CancellationToken& token) {
                    for (std::size_t i = 0; i < sources.size(); ++i)
                        digests[i] = fileRangeSHA256Hex(sources[i].fileURL, 0, sizes[i],
                                                        static_cast<std::int64_t>(kKestrumChunkSize), token);
                },
                cancel);
            copyDigests = verifier.finish();
            if (auto flushError = flush.finish())
                throw fs::filesystem_error("Cannot synchronize the archive", output, flushError);
        }
        closeQuietly(readBack);
        if (cancel.isCancelled())
            throw QuillfernError::operationCancelled();

        manifest.resources = makeManifestResources(sources, sizes, digests);
        const std::vector<std::uint8_t> manifestBytes = encodeKestrumManifest(manifest);
        if (manifestBytes.size() != placeholderBytes.size())
            throw QuillfernError::invalidManifest("The manifest changed its length when its digests were filled in.");
        if (!writeAt(out.get(), manifestBytes, static_cast<off_t>(kKestrumHeaderSize), ec))
            throw fs::filesystem_error("Cannot write the archive", output, ec);

        // The strict reader opens the new file as any later reader would and checks its structure;
        // each resource's digest in the manifest it read must equal the digest of the bytes read
        // back from the file. The final flush makes the filled-in manifest durable with the rest (the
        // copy itself was flushed while its last bytes were hashed); only a file that is both
        // verified and durable is kept.
        const KestrumReader reader(output);
        const KestrumVerificationReport result = verifiedAgainst(reader, payloadStart, copyDigests);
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
