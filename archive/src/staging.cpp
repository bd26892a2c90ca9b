#include "quillfern/archive/staging.h"

#include "quillfern/archive/error.h"
#include "quillfern/platform/private_temp.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <random>

namespace fs = std::filesystem;

namespace quillfern {

fs::path quillfernCachesDirectory()
{
    return platform::userCacheHome() / "com.brackwell.quillfern";
}

std::string makeUuidString()
{
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(device());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

StagingDirectory::StagingDirectory(const std::string& purpose)
{
    const fs::path parent = quillfernCachesDirectory() / purpose;
    url_ = parent / makeUuidString();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (!ec && !fs::create_directory(url_, ec) && !ec)
        ec = std::make_error_code(std::errc::file_exists);
    if (ec) {
        std::error_code ignored;
        if (ec != std::errc::file_exists)
            fs::remove_all(url_, ignored);
        throw QuillfernError::stagingFailed(ec.message());
    }
}

StagingDirectory::~StagingDirectory() { cleanup(); }

void StagingDirectory::cleanup() noexcept
{
    std::lock_guard guard(lock_);
    if (isCleaned_ || isPreserved_)
        return;
    std::error_code ignored;
    fs::remove_all(url_, ignored);
    isCleaned_ = true;
}

void StagingDirectory::preserve() noexcept
{
    std::lock_guard guard(lock_);
    isPreserved_ = true;
}

} // namespace quillfern
