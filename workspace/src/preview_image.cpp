#include "quillfern/workspace/preview_image.h"
#include "quillfern/workspace/area_scale.h"

#include <QBuffer>
#include <QImageReader>
#include <libheif/heif.h>

#include <memory>

namespace quillfern {

namespace {

using HeifContext = std::unique_ptr<heif_context, decltype(&heif_context_free)>;

// Images above this many pixels are not decoded (four bytes a pixel, Qt's default allocation limit;
// the thumbnailer refuses the same).
constexpr qint64 kLargestPixelCount = 256LL * 1024 * 1024 / 4;

// Qt cannot decode HEIC here; libheif applies the image's rotation and mirroring itself.
QImage decodeHeif(const HeifContext& context)
{
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, heif_image_handle_release);
    const qint64 width = heif_image_handle_get_width(handle.get());
    const qint64 height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0 || width * height > kLargestPixelCount)
        return {};
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code
        != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    const int decodedWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int decodedHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!pixels || decodedWidth <= 0 || decodedHeight <= 0)
        return {};
    return QImage(pixels, decodedWidth, decodedHeight, stride, QImage::Format_RGBA8888).copy();
}

QImage decodeHeif(const std::filesystem::path& photo)
{
    HeifContext context(heif_context_alloc(), heif_context_free);
    if (!context || heif_context_read_from_file(context.get(), photo.c_str(), nullptr).code != heif_error_Ok)
        return {};
    return decodeHeif(context);
}

QImage decodeHeif(const QByteArray& data)
{
    HeifContext context(heif_context_alloc(), heif_context_free);
    if (!context || data.isEmpty()
        || heif_context_read_from_memory_without_copy(context.get(), data.constData(), size_t(data.size()), nullptr).code
               != heif_error_Ok)
        return {};
    return decodeHeif(context);
}

// A bounded decode reads into a block of its thread's, used again by the thread's next one: the
// picture is mostly scaled down at once and dropped, and a block of its size is otherwise mapped
// fresh from the system for every picture (the application keeps large blocks out of its heap),
// every page of it faulted in anew. A block larger than this is not kept between pictures.
constexpr qsizetype kKeptDecodeBlockBytes = 8 * 1024 * 1024;

QImage& threadDecodeBlock()
{
    thread_local QImage block;
    return block;
}

// Reads through Qt (orientation applied, scaled down while decoding where the format allows), then
// through libheif; the result fits `bounds` unless they are empty. Scaling while decoding pays only
// when it at least halves the image (a JPEG then decodes at a half, a quarter or an eighth); for a
// smaller step, decoding the whole image and scaling it smoothly is faster and as sharp.
template <typename Source>
QImage decodeBounded(QImageReader& reader, const Source& source, QSize bounds)
{
    const bool bounded = bounds.isValid() && !bounds.isEmpty();
    auto exceeds = [&](QSize size) {
        return bounded && (size.width() > bounds.width() || size.height() > bounds.height());
    };
    reader.setAutoTransform(true);
    QImage image;
    if (reader.canRead()) {
        const QSize size = reader.size();
        const QSize fitted = size.scaled(bounds, Qt::KeepAspectRatio);
        if (size.isValid() && exceeds(size) && fitted.width() * 2 <= size.width() && fitted.height() * 2 <= size.height())
            reader.setScaledSize(fitted);
        if (bounded) {
            QImage& block = threadDecodeBlock();
            if (reader.read(&block))
                image = block;
        } else {
            image = reader.read();
        }
    }
    if (image.isNull())
        image = decodeHeif(source);
    if (!image.isNull() && exceeds(image.size()))
        image = scaledByArea(image, image.size().scaled(bounds, Qt::KeepAspectRatio));
    if (bounded) {
        // The block goes with a picture handed out as it was decoded (it is the caller's now), and
        // when it is too large to keep.
        QImage& block = threadDecodeBlock();
        if ((!image.isNull() && image.constBits() == block.constBits()) || block.sizeInBytes() > kKeptDecodeBlockBytes)
            block = QImage();
    }
    return image;
}

} // namespace

QImage decodePhotoFile(const std::filesystem::path& photo)
{
    return decodePreviewImage(photo, QSize());
}

QImage decodePreviewImage(const std::filesystem::path& photo, QSize bounds)
{
    QImageReader reader(QString::fromStdString(photo.string()));
    return decodeBounded(reader, photo, bounds);
}

QImage decodePreviewImageData(const QByteArray& data, QSize bounds)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return decodeBounded(reader, data, bounds);
}

} // namespace quillfern
