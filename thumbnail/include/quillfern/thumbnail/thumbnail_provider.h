#pragma once
// Draws the thumbnail of a ".kestrum" archive: its photo, upright, scaled down and badged.
#include <QImage>

#include <filesystem>

namespace quillfern {

class ArchiveBytes;
struct KestrumPhotoLocation;

struct ThumbnailProvider {
    // The archive's photo, upright, its longer side at most maxSide (never enlarged), with the badge
    // "KESTRUM" drawn in. Throws KestrumQuickLookError or std::system_error.
    static QImage provideThumbnail(const std::filesystem::path& archive, int maxSide);

    // Decodes the photo from its byte range alone (JPEG and PNG with Qt, HEIC and AVIF with libheif),
    // applies its orientation and scales it so the longer side is at most maxSide.
    static QImage decodePhoto(const ArchiveBytes& archive, const KestrumPhotoLocation& photo, int maxSide);

    // Draws the badge into the bottom right corner, sized to the image.
    static void drawBadge(QImage& image);

    // Encodes the image as PNG and writes it to output (replacing what is there, as thumbnail callers
    // expect); a failed write leaves no partial file.
    static void writePng(const QImage& image, const std::filesystem::path& output);
};

} // namespace quillfern
