#pragma once
// What the tests read of a part file's running digest beyond its interface.
#include "part_file_digest.h"

#include <cstdint>
#include <mutex>

namespace quillfern::detail {

class PartFileDigestTestAccess {
public:
    // The most bytes that waited to be hashed at any one time.
    static std::int64_t mostPendingBytes(PartFileDigest& digest)
    {
        std::lock_guard lock(digest.mutex_);
        return digest.mostPendingBytes_;
    }
};

} // namespace quillfern::detail
