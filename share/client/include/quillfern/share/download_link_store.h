#pragma once
// CorvelDownloadLinkCreateStore: keeps the client key of the latest unsettled download-link creation
// in "pending-download-link.json", so a retry of the same creation (also after a restart) sends the
// same key and a different creation gets a new one. File errors are never reported.
#include <filesystem>
#include <mutex>
#include <string>

namespace quillfern {

class CorvelDownloadLinkCreateStore {
public:
    explicit CorvelDownloadLinkCreateStore(std::filesystem::path directory);

    // The stored key when the record belongs to `fingerprint`, else a freshly minted and stored one.
    std::string clientKey(const std::string& fingerprint);
    // Deletes the record when it belongs to `fingerprint`.
    void clear(const std::string& fingerprint);
    // Deletes the record whatever it holds (sign-out).
    void clearAll();

    const std::filesystem::path& url() const { return url_; }

private:
    std::filesystem::path url_;
    std::mutex lock_;
};

} // namespace quillfern
