/*
 * Walks the marker segments at the head of a JPEG and returns the TIFF data of the first Exif
 * segment, without reading the picture data. jpegExifTiffData() repeats the looksLikeJpeg() check
 * itself, so callers need not run it first. Damage, a failed read and a file without Exif look
 * alike to the caller: an absent value.
 */
#include "quillfern/livephoto/jpeg_exif.h"

#include <cstring>

namespace quillfern {

namespace {
// More marker segments than any camera writes before its image data.
constexpr int kMaxSegments = 4096;
} // namespace

bool looksLikeJpeg(MetadataByteSource& source)
{
    std::uint8_t soi[3];
    return source.read(0, soi, 3) && soi[0] == 0xFF && soi[1] == 0xD8 && soi[2] == 0xFF;
}

std::optional<std::vector<std::uint8_t>> jpegExifTiffData(MetadataByteSource& source)
{
    if (!looksLikeJpeg(source))
        return std::nullopt;
    std::uint64_t at = 2;
    for (int segment = 0; segment < kMaxSegments; ++segment) {
        std::uint8_t marker[2];
        if (!source.read(at, marker, 2) || marker[0] != 0xFF)
            return std::nullopt;
        if (marker[1] == 0xFF) { // fill byte before a marker
            ++at;
            continue;
        }
        const std::uint8_t code = marker[1];
        if (code == 0xDA || code == 0xD9) // image data or end of image: no Exif before it
            return std::nullopt;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) { // markers without a length
            at += 2;
            continue;
        }
        std::uint8_t lengthBytes[2];
        if (!source.read(at + 2, lengthBytes, 2))
            return std::nullopt;
        const std::size_t length = std::size_t(lengthBytes[0]) << 8 | lengthBytes[1];
        if (length < 2)
            return std::nullopt;
        const std::uint64_t payload = at + 4;
        const std::size_t payloadLength = length - 2;
        // Other data, XMP for one, also comes in 0xE1 segments, so the signature decides and the
        // scan goes on when it differs. The minimum is the signature plus the 8 bytes of a TIFF
        // header.
        if (code == 0xE1 && payloadLength >= 6 + 8) {
            std::uint8_t signature[6];
            if (!source.read(payload, signature, 6))
                return std::nullopt;
            if (std::memcmp(signature, "Exif\0\0", 6) == 0) {
                std::vector<std::uint8_t> tiff(payloadLength - 6);
                if (!source.read(payload + 6, tiff.data(), tiff.size()))
                    return std::nullopt;
                return tiff;
            }
        }
        // The length counts its own two bytes: a segment at 2 with length 16 has 14 payload bytes
        // from 6 on, and the next marker is at 20.
        at = payload + payloadLength;
    }
    return std::nullopt;
}

} // namespace quillfern
