// The thumbnailer's header and manifest reading on arbitrary bytes: it either locates a photo inside
// the data or reports a KestrumQuickLookError, and reads nothing but the header, the manifest and the
// photo's own bytes.
#include "quillfern/thumbnail/kestrum_quicklook_extractor.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class WatchedBytes final : public quillfern::ArchiveBytes {
public:
    WatchedBytes(const std::uint8_t* data, std::size_t size) : buffer_(data, size) {}
    std::uint64_t size() const override { return buffer_.size(); }
    std::size_t readAt(std::uint64_t offset, void* out, std::size_t count) const override {
        const std::size_t n = buffer_.readAt(offset, out, count);
        reads.push_back({offset, offset + n});
        return n;
    }
    struct Range {
        std::uint64_t from;
        std::uint64_t to;
    };
    mutable std::vector<Range> reads;

private:
    quillfern::ArchiveBuffer buffer_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const WatchedBytes archive(data, size);
    quillfern::KestrumPhotoLocation photo;
    try {
        photo = quillfern::KestrumQuickLookExtractor::locatePhoto(archive);
    } catch (const quillfern::KestrumQuickLookError&) {
        return 0;
    }
    std::uint64_t manifestLength = 0;
    std::memcpy(&manifestLength, data + 16, sizeof manifestLength);  // little-endian host
    const std::uint64_t manifestEnd = 24 + manifestLength;
    if (photo.length == 0 || photo.start < manifestEnd || photo.start > size || photo.length > size - photo.start ||
        photo.extension.empty()) {
        __builtin_trap();
    }
    for (const auto& read : archive.reads) {
        const bool inHeaderOrManifest = read.to <= manifestEnd;
        const bool inPhoto = read.from >= photo.start && read.to <= photo.start + photo.length;
        if (!inHeaderOrManifest && !inPhoto) {
            __builtin_trap();
        }
    }
    return 0;
}
