// A byte source over a fuzz input that aborts on any read outside the input (and, when asked, on a
// read behind the one before), and notes how many reads were made and where the last two began.
#pragma once

#include "quillfern/livephoto/metadata_source.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quillfern::fuzzing {

class CheckedSource final : public MetadataByteSource {
public:
    enum class Order { any, forwardOnly };

    CheckedSource(const std::uint8_t* data, std::size_t length, Order order = Order::any)
        : data_(data), length_(length), order_(order)
    {
    }

    std::uint64_t size() const override { return length_; }

    bool read(std::uint64_t offset, void* buffer, std::size_t count) override
    {
        if (offset > length_ || count > length_ - offset)
            std::abort();
        if (order_ == Order::forwardOnly && offset < lastOffset)
            std::abort();
        previousOffset = lastOffset;
        lastOffset = offset;
        ++reads;
        std::memcpy(buffer, data_ + offset, count);
        return true;
    }

    int reads = 0;
    std::uint64_t lastOffset = 0;
    std::uint64_t previousOffset = 0;

private:
    const std::uint8_t* data_;
    std::size_t length_;
    Order order_;
};

} // namespace quillfern::fuzzing
