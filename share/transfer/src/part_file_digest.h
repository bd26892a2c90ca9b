#pragma once
// The SHA-256 of a part file, kept up to date while the transfer writes it, so that a finished
// download needs no second pass over the file. It follows the file through every attempt: emptied
// and rewritten from the first byte, or appended to at its end. Whenever it cannot be sure that it
// saw exactly the bytes now in the file, it gives nothing and the caller hashes the file itself.
#include "quillfern/archive/sha256.h"
#include "quillfern/platform/cancellation.h"
#include "quillfern/share/transfer/original_download.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillfern::detail {

class PartFileDigest {
public:
    // The file was emptied: the next bytes start it anew.
    void restart()
    {
        hasher_ = Sha256Hasher();
        offset_ = 0;
        usable_ = true;
    }
    // Bytes are about to be appended at `fileEnd`.
    void continueAt(std::int64_t fileEnd)
    {
        if (fileEnd != offset_)
            usable_ = false;
    }
    // Bytes written to the file, in order.
    void add(const char* data, std::size_t size)
    {
        if (usable_)
            hasher_.update(data, size);
        offset_ += std::int64_t(size);
    }
    // The digest text when it covers exactly the file's `fileSize` bytes; nothing otherwise. Ends
    // the digest either way.
    std::optional<std::string> finish(std::int64_t fileSize)
    {
        const bool covers = usable_ && offset_ == fileSize;
        usable_ = false;
        if (!covers)
            return std::nullopt;
        return sha256Hex(hasher_.finalize());
    }

private:
    Sha256Hasher hasher_;
    std::int64_t offset_ = 0;
    bool usable_ = false; // until the first attempt empties the file
};

// streamOriginal, keeping `digest` in step with the part file.
QCoro::Task<CorvelOriginalTransfer::Plan> streamOriginalWithDigest(CorvelShareSettings hosts, QUrl mediaURL,
                                                                   std::filesystem::path partFile,
                                                                   CorvelDownloadProgress progress,
                                                                   platform::CancellationToken cancel,
                                                                   CorvelDownloadOptions options, PartFileDigest* digest);

} // namespace quillfern::detail
