#pragma once
// The SHA-256 of a part file, kept up to date while the transfer writes it, so that a finished
// download needs no second pass over the file. It follows the file through every attempt: emptied
// and rewritten from the first byte, or appended to at its end. Whenever it cannot be sure that it
// saw exactly the bytes now in the file, it gives nothing and the caller hashes the file itself.
//
// The hashing runs on a thread of its own, beside the transfer that writes the file: the transfer
// hands over the bytes it wrote (shared, not copied) and goes on reading the network. At most
// kMaxPendingBytes wait to be hashed; a piece that would take them past that waits for the hash to
// catch up (one piece larger than that on its own waits until nothing else does).
#include "quillfern/archive/sha256.h"
#include "quillfern/platform/cancellation.h"
#include "quillfern/share/transfer/original_download.h"

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillfern::detail {

class PartFileDigest {
public:
    static constexpr std::int64_t kMaxPendingBytes = 4 * 1024 * 1024;

    PartFileDigest() = default;
    ~PartFileDigest();
    PartFileDigest(const PartFileDigest&) = delete;
    PartFileDigest& operator=(const PartFileDigest&) = delete;

    // The file was emptied: the next bytes start it anew.
    void restart();
    // Bytes are about to be appended at `fileEnd`.
    void continueAt(std::int64_t fileEnd);
    // Bytes written to the file, in order.
    void add(QByteArray bytes);
    // Waits until every byte handed over is hashed.
    void drain();
    // The digest text when it covers exactly the file's `fileSize` bytes; nothing otherwise. Ends
    // the digest either way.
    std::optional<std::string> finish(std::int64_t fileSize);

private:
    friend class PartFileDigestTestAccess;
    struct Piece {
        bool restart = false; // start a new digest before these bytes
        QByteArray bytes;
    };
    void run();

    // Where the file's end is, and whether the digest saw every byte up to it (the transfer's side).
    std::int64_t offset_ = 0;
    bool usable_ = false; // until the first attempt empties the file

    // Shared with the hashing thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> pending_;
    std::int64_t pendingBytes_ = 0;
    std::int64_t mostPendingBytes_ = 0; // the most that waited at any one time
    bool hashing_ = false; // a piece is being hashed
    bool stopping_ = false;
    std::thread thread_;
    Sha256Hasher hasher_; // the hashing thread's, until drained
};

// streamOriginal, keeping `digest` in step with the part file. Each attempt holds the digest as long
// as it lives on the transfer thread.
QCoro::Task<CorvelOriginalTransfer::Plan> streamOriginalWithDigest(CorvelShareSettings hosts, QUrl mediaURL,
                                                                   std::filesystem::path partFile,
                                                                   CorvelDownloadProgress progress,
                                                                   platform::CancellationToken cancel,
                                                                   CorvelDownloadOptions options,
                                                                   std::shared_ptr<PartFileDigest> digest);

} // namespace quillfern::detail
