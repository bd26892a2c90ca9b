#pragma once
// The strict archive reader: opening applies every structural rule of the format and reports the
// first that fails; verify() recomputes every resource digest; extractResources() verifies and then
// writes each resource under its original file name. The reader keeps no open file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "quillfern/archive/manifest.h"
#include "quillfern/platform/cancellation.h"

namespace quillfern {

class KestrumReader {
public:
    // Opens and validates the archive (header and manifest; the payload is not read). Throws
    // QuillfernError, or std::filesystem::filesystem_error for a missing or unreadable file.
    explicit KestrumReader(std::filesystem::path fileURL);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    std::uint64_t fileLength() const { return fileLength_; }
    const KestrumHeader& header() const { return header_; }
    const KestrumManifest& manifest() const { return manifest_; }
    std::uint64_t payloadStart() const { return payloadStart_; }

    // One verified resource per manifest resource, in manifest order; throws at the first that
    // does not verify (resourceHashMismatch, resourceLengthMismatch, operationCancelled, ...).
    std::vector<KestrumVerifiedResource> verify(const platform::CancellationToken& cancel = {}) const;

    // Verifies, then writes every resource into `folder` (created 0700 if missing) under its original
    // file name. The files are the user's own (0600): extraction serves working folders, not places
    // the user shares. Targets are created exclusively: an existing entry gives destinationExists and
    // is never touched. On failure every file this call created is removed again.
    std::map<KestrumResourceRole, std::filesystem::path>
    extractResources(const std::filesystem::path& folder, const platform::CancellationToken& cancel = {}) const;

    // The manifest rules of opening, in order (format, versions, resource table, bounds).
    static void validateManifest(const KestrumManifest& manifest, std::uint16_t majorVersion,
                                 std::uint16_t minorVersion, std::uint64_t payloadLength);

    // The checks of opening applied to bytes already in memory: `prefix` holds the start of a file
    // of `fileLength` bytes (at least the header and manifest when they fit). Used by opening and by
    // callers that hold the bytes themselves.
    struct Prefix {
        KestrumHeader header;
        KestrumManifest manifest;
        std::uint64_t payloadStart = 0;
    };
    static Prefix parsePrefix(std::span<const std::uint8_t> prefix, std::uint64_t fileLength);

private:
    std::filesystem::path fileURL_;
    std::uint64_t fileLength_ = 0;
    KestrumHeader header_;
    KestrumManifest manifest_;
    std::uint64_t payloadStart_ = 0;
};

// Returns `name` unchanged when it is usable as one file name in a folder: not empty, not "." or
// "..", and without "/", "\", ":" or NUL. Otherwise throws unsafeFilename with the name.
std::string validatedResourceFilename(const std::string& name);

// Copies exactly `count` bytes from the current position of `from` to the current position of
// `to` in chunks of 4 MiB, checking `cancel` before each chunk. A source that ends early gives
// resourceLengthMismatch("The archive ended with N bytes left to extract."); read and write
// errors are thrown as std::filesystem::filesystem_error.
void copyArchiveBytes(std::uint64_t count, int from, int to, const platform::CancellationToken& cancel = {});

} // namespace quillfern
