#include "quillfern/workspace/preview_image.h"

#include <QImageReader>
#include <libheif/heif.h>

#include <memory>

namespace quillfern {

namespace {

// Qt cannot decode HEIC here; libheif applies the image's rotation and mirroring itself.
QImage decodeHeif(const std::filesystem::path& photo)
{
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
    if (!context || heif_context_read_from_file(context.get(), photo.c_str(), nullptr).code != heif_error_Ok)
        return {};
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, heif_image_handle_release);
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code
        != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!pixels || width <= 0 || height <= 0)
        return {};
    return QImage(pixels, width, height, stride, QImage::Format_RGBA8888).copy();
}

} // namespace

QImage decodePhotoFile(const std::filesystem::path& photo)
{
    return decodePreviewImage(photo, QSize());
}

QImage decodePreviewImage(const std::filesystem::path& photo, QSize bounds)
{
    // An empty `bounds` means full size.
    const bool bounded = bounds.isValid() && !bounds.isEmpty();
    auto exceeds = [&](QSize size) {
        return bounded && (size.width() > bounds.width() || size.height() > bounds.height());
    };
    QImageReader reader(QString::fromStdString(photo.string()));
    reader.setAutoTransform(true);
    QImage image;
    if (reader.canRead()) {
        const QSize size = reader.size();
        if (size.isValid() && exceeds(size))
            reader.setScaledSize(size.scaled(bounds, Qt::KeepAspectRatio));
        image = reader.read();
    }
    if (image.isNull())
        image = decodeHeif(photo);
    if (!image.isNull() && exceeds(image.size()))
        image = image.scaled(bounds, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace quillfern
