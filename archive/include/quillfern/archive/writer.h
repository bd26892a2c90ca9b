#pragma once
// The archive writer: hashes the photo, then copies photo and paired video into a new file created
// exclusively while the video is hashed and the copy is hashed back from the file, writes the
// manifest, re-opens the file with the strict reader and checks every digest before the final flush.
// A source written to while it is copied fails the write. Any failure removes the file this call
// created; an existing file is never overwritten.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quillfern/archive/manifest.h"
#include "quillfern/platform/cancellation.h"

namespace quillfern {

struct KestrumResourceSource {
    KestrumResourceRole role = KestrumResourceRole::photo;
    std::string phAssetResourceType;   // "photo" or "pairedVideo"
    std::string originalFilename;      // recorded in the manifest, used on extraction
    std::string uniformTypeIdentifier; // recorded in the manifest
    std::filesystem::path fileURL;     // the bytes of the resource; only read
    bool operator==(const KestrumResourceSource&) const = default;
};

struct KestrumArchiveInput {
    KestrumAssetMetadata asset;
    KestrumResourceSource photo;
    KestrumResourceSource pairedVideo;
    bool operator==(const KestrumArchiveInput&) const = default;
};

struct KestrumWriter {
    // Called on the writing thread with 0.25, 0.4, 0.45, one value per copied chunk up to 0.85, 1.0.
    using ProgressFunction = std::function<void(double)>;

    // Writes and verifies a new archive at `output`; returns the report with status "VERIFIED".
    static KestrumVerificationReport write(const KestrumArchiveInput& input, const std::filesystem::path& output,
                                           const ProgressFunction& progress = {},
                                           const platform::CancellationToken& cancel = {});

    // Throws invalidResourceTable unless the sources are exactly photo then pairedVideo with
    // non-empty file names and type identifiers.
    static void validateInput(const std::vector<KestrumResourceSource>& sources);
};

// The manifest resource table for the sources in order: offsets back to back from 0.
std::vector<KestrumManifestResource> makeManifestResources(const std::vector<KestrumResourceSource>& sources,
                                                           const std::vector<std::uint64_t>& sizes,
                                                           const std::vector<std::string>& digests);

} // namespace quillfern
