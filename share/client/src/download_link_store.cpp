#include "quillfern/share/download_link_store.h"
#include "quillfern/share/random_key.h"

#include "quillfern/platform/posix_file.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace quillfern {

std::string randomHexKey(std::size_t byteCount)
{
    std::string bytes(byteCount, '\0');
    if (byteCount > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(byteCount)) != 1)
        throw std::runtime_error("The system could not provide secure random bytes.");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(byteCount * 2);
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
    return out;
}

namespace {
struct Pending {
    std::string fingerprint;
    std::string clientKey;
};

std::optional<Pending> readPending(const std::filesystem::path& file)
{
    std::error_code ec;
    platform::UniqueFd fd = platform::openForReading(file, ec);
    if (!fd)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        std::size_t n = platform::readFully(fd.get(), buffer, sizeof buffer, ec);
        if (ec)
            return std::nullopt;
        text.append(buffer, n);
        if (n < sizeof buffer || text.size() > (1u << 20))
            break;
    }
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    auto fp = json.find("fingerprint");
    auto key = json.find("clientKey");
    if (fp == json.end() || key == json.end() || !fp->is_string() || !key->is_string())
        return std::nullopt;
    return Pending{fp->get<std::string>(), key->get<std::string>()};
}

// Writes the record beside the file and swaps it in, so a reader never sees half a record.
void writePending(const std::filesystem::path& file, const Pending& pending)
{
    std::string text = nlohmann::json{{"fingerprint", pending.fingerprint}, {"clientKey", pending.clientKey}}.dump();
    std::filesystem::path temp = file;
    temp += ".";
    temp += randomHexKey(8);
    temp += ".tmp";
    std::error_code ec;
    platform::UniqueFd fd = platform::createExclusive(temp, ec, 0600);
    if (!fd)
        return;
    bool ok = platform::writeFully(fd.get(), text.data(), text.size(), ec) && ::fsync(fd.get()) == 0;
    ok = !fd.close() && ok;
    if (ok) {
        std::filesystem::rename(temp, file, ec);
        ok = !ec;
    }
    if (!ok)
        std::filesystem::remove(temp, ec);
}

bool characterCountIs(const std::string& utf8, std::size_t count)
{
    std::size_t characters = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80)
            ++characters;
    return characters == count;
}
} // namespace

CorvelDownloadLinkCreateStore::CorvelDownloadLinkCreateStore(std::filesystem::path directory)
{
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    url_ = directory / "pending-download-link.json";
}

std::string CorvelDownloadLinkCreateStore::clientKey(const std::string& fingerprint)
{
    std::lock_guard guard(lock_);
    if (auto pending = readPending(url_); pending && pending->fingerprint == fingerprint
                                          && characterCountIs(pending->clientKey, 32))
        return pending->clientKey;
    Pending fresh{fingerprint, randomHexKey(16)};
    writePending(url_, fresh);
    return fresh.clientKey;
}

void CorvelDownloadLinkCreateStore::clear(const std::string& fingerprint)
{
    std::lock_guard guard(lock_);
    auto pending = readPending(url_);
    if (pending && pending->fingerprint == fingerprint) {
        std::error_code ec;
        std::filesystem::remove(url_, ec);
    }
}

void CorvelDownloadLinkCreateStore::clearAll()
{
    std::lock_guard guard(lock_);
    std::error_code ec;
    std::filesystem::remove(url_, ec);
}

} // namespace quillfern
