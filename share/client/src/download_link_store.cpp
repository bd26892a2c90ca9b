/*
 * Keeps one pending download-link creation on disk, as a fingerprint and a client key, so that
 * repeating the same creation gets the same key. Asking for a key reads the file first and
 * replaces the record when its fingerprint differs; clearing by fingerprint leaves another
 * creation's record alone. One mutex covers each read and change made through the same store
 * object. File errors are not reported: a key that could not be written is still returned, but the
 * next call will not find it.
 */
#include "quillfern/share/download_link_store.h"
#include "quillfern/share/random_key.h"
#include "quillfern/share/share_json.h"

#include "quillfern/platform/posix_file.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <unistd.h>

namespace quillfern {

namespace {
std::string hexOf(const unsigned char* bytes, std::size_t count)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xf]);
    }
    return out;
}

// A version-4 UUID's 32 hexadecimal digits, for when the secure generator fails. The operating
// system's generator seeds it when it can; the clock and a counter keep keys apart when it cannot.
std::string fallbackUUIDHex()
{
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t seed = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())
        ^ (std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) << 1) ^ (counter++ * 0x9e3779b97f4a7c15ull);
    try {
        std::random_device device;
        seed ^= (std::uint64_t(device()) << 32) | device();
    } catch (const std::exception&) {
    }
    std::mt19937_64 engine(seed);
    unsigned char bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t word = engine();
        std::memcpy(bytes + i, &word, 8);
    }
    // Sets the version nibble to 4 and the variant bits to binary 10: a byte 6 of 0xff becomes
    // 0x4f, and a byte 8 of 0xff becomes 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    return hexOf(bytes, sizeof bytes);
}
} // namespace

// Gives two digits per byte, so 16 bytes make the 32 characters that clientKey() demands of a
// stored key. The fallback gives 32 digits whatever byteCount is.
std::string randomHexKey(std::size_t byteCount)
{
    std::string bytes(byteCount, '\0');
    if (byteCount > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(byteCount)) != 1)
        return fallbackUUIDHex();
    return hexOf(reinterpret_cast<const unsigned char*>(bytes.data()), byteCount);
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
        // A short read is taken as the end of the file. Past 1 MiB reading stops too, and what was
        // read so far goes to the decoder.
        if (n < sizeof buffer || text.size() > (1u << 20))
            break;
    }
    if (auto record = corvel_json::decodePendingLinkRecord(text))
        return Pending{std::move(record->fingerprint), std::move(record->clientKey)};
    return std::nullopt;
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
    // The data is synced before the rename, so the final name does not come to stand for content
    // that has not reached the disk.
    bool ok = platform::writeFully(fd.get(), text.data(), text.size(), ec) && ::fsync(fd.get()) == 0;
    // close() stands first so that it runs even when writing failed; with the operands swapped, a
    // false ok would skip it.
    ok = !fd.close() && ok;
    if (ok) {
        std::filesystem::rename(temp, file, ec);
        ok = !ec;
    }
    // After a failure only the temporary file goes; the earlier record, if there is one, stays in
    // place.
    if (!ok)
        std::filesystem::remove(temp, ec);
}

// Counts the bytes that do not continue a UTF-8 sequence: "é" is C3 A9, where A9 has the form
// 10xxxxxx, so it counts as one character.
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
    // The fingerprint must match and the key must have 32 characters; a record failing either test
    // is overwritten by a fresh one.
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
