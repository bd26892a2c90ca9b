/*
 * Turns the photo stored inside an archive into a small upright image with a badge in its corner,
 * and writes such an image out as PNG. provideThumbnail opens the archive, gets the photo's byte
 * range, decodes it and draws the badge; writePng is a separate step for the caller. Qt and
 * libheif both pull their bytes through one PhotoRange, which remembers a read failure instead of
 * throwing through the decoder. A null image from a decoder means it could not handle the data, so
 * decodePhoto must ask the range for failures after each decoder before it trusts that answer.
 */
#include "quillfern/thumbnail/thumbnail_provider.h"

#include "quillfern/thumbnail/kestrum_quicklook_extractor.h"

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <libheif/heif.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

// Resources of a static library are registered by hand, outside any namespace.
static void registerBadgeResource() { Q_INIT_RESOURCE(thumbnail_badge); }

namespace quillfern {

namespace {

// Decoded images above this many pixels are refused (four bytes a pixel, Qt's default limit).
constexpr qint64 kLargestPixelCount = 256LL * 1024 * 1024 / 4;

// Reads within the photo's byte range only. Read errors and a range that ends early are kept (the
// decoders are C code that must not see exceptions) and raised once the decoder has returned.
class PhotoRange {
public:
    // The archive is held by reference, so it must outlive this object. No read position is kept
    // here, which lets a second decoder start again from the beginning of the same range.
    PhotoRange(const ArchiveBytes& archive, const KestrumPhotoLocation& photo)
        : archive_(archive), start_(photo.start), length_(photo.length) {}

    std::uint64_t length() const { return length_; }

    // Up to `count` bytes at `position` inside the range; -1 on a read error or a short archive.
    qint64 read(std::uint64_t position, char* out, std::uint64_t count) {
        // This check must come before the clamp below: with a position past the end, length_ -
        // position would wrap to a huge unsigned number.
        if (position >= length_ || count == 0) {
            return 0;
        }
        // With a length of 100, a read of 20 bytes at position 90 is cut to 10, so bytes after the
        // photo in the archive are not handed to a decoder.
        count = std::min(count, length_ - position);
        std::uint64_t done = 0;
        try {
            // readAt may deliver fewer bytes than asked for, so the loop goes on until the clamped
            // count is filled. Zero bytes inside the range means the archive ends before the photo
            // does.
            while (done < count) {
                const std::size_t got = archive_.readAt(start_ + position + done, out + done,
                                                        static_cast<std::size_t>(count - done));
                if (got == 0) {
                    truncated_ = true;
                    return -1;
                }
                done += got;
            }
        } catch (...) {
            error_ = std::current_exception();
            return -1;
        }
        return static_cast<qint64>(done);
    }

    // Raises what went wrong while reading, if anything did.
    void rethrowReadFailure() const {
        // A stored exception goes first because it carries the actual cause; truncation is only a
        // flag and gets its own error here.
        if (error_) {
            std::rethrow_exception(error_);
        }
        if (truncated_) {
            throw KestrumQuickLookError("photo payload is truncated");
        }
    }

private:
    const ArchiveBytes& archive_;
    std::uint64_t start_;
    std::uint64_t length_;
    bool truncated_ = false;
    std::exception_ptr error_;
};

// The photo range as a device for QImageReader.
class PhotoDevice final : public QIODevice {
public:
    explicit PhotoDevice(PhotoRange& range) : range_(range) {}
    bool isSequential() const override { return false; }
    qint64 size() const override { return static_cast<qint64>(range_.length()); }

protected:
    // The offset is QIODevice's own position, so seeking works without an override and the device
    // keeps no second position that could drift from it.
    qint64 readData(char* data, qint64 maxSize) override {
        if (maxSize <= 0) {
            return 0;
        }
        return range_.read(static_cast<std::uint64_t>(pos()), data, static_cast<std::uint64_t>(maxSize));
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    PhotoRange& range_;
};

// The size that fits within maxSide x maxSide, keeping the aspect ratio, never larger than size.
QSize fittedSize(QSize size, int maxSide) {
    // Images that already fit are returned unchanged, so small photos are not enlarged. With
    // maxSide 256, 4000 x 3000 becomes 256 x 192.
    if (size.width() <= maxSide && size.height() <= maxSide) {
        return size;
    }
    QSize fitted = size.scaled(maxSide, maxSide, Qt::KeepAspectRatio);
    // A very long, thin image can round down to zero on its short side: 10000 x 10 at maxSide 256
    // gives 256 x 0, which this raises to 256 x 1.
    return fitted.expandedTo(QSize(1, 1));
}

QImage fitWithin(QImage image, int maxSide) {
    const QSize target = fittedSize(image.size(), maxSide);
    if (target == image.size()) {
        return image;
    }
    return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// JPEG and PNG (and whatever else Qt's plugins read), turned upright by the file's own orientation.
QImage decodeWithQt(PhotoRange& range, int maxSide) {
    PhotoDevice device(range);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    // The size is asked for before any pixels are decoded, so an oversized image is refused before
    // its memory is allocated. If the format can't tell its size, the image is read at full size
    // and decodePhoto scales it afterwards.
    const QSize stored = reader.size();
    if (stored.isValid()) {
        // Widening to 64 bits before the multiplication keeps large dimensions from overflowing
        // int and slipping under the limit.
        if (static_cast<qint64>(stored.width()) * stored.height() > kLargestPixelCount) {
            return {};
        }
        // A box of maxSide x maxSide fits the same way before and after a quarter turn.
        const QSize target = fittedSize(stored, maxSide);
        if (target != stored) {
            // Scaling inside the reader lets a format handler that supports it, such as JPEG,
            // decode at a reduced size instead of building the full image first.
            reader.setScaledSize(target);
        }
    }
    return reader.read();
}

struct HeifContextDeleter {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HeifHandleDeleter {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct HeifImageDeleter {
    void operator()(heif_image* image) const { heif_image_release(image); }
};

// State handed to the libheif callbacks as userdata. The range is borrowed; the position belongs
// to this one decoding run and starts at 0.
struct HeifSource {
    PhotoRange* range;
    std::uint64_t position = 0;
};

int64_t heifPosition(void* userdata) { return static_cast<int64_t>(static_cast<HeifSource*>(userdata)->position); }

int heifRead(void* data, size_t size, void* userdata) {
    auto* source = static_cast<HeifSource*>(userdata);
    if (size == 0) {
        return 0;
    }
    const qint64 got = source->range->read(source->position, static_cast<char*>(data), size);
    // libheif's read callback reports only success or failure, not a byte count, so a short read
    // must count as failure. The position moves only after a complete read.
    if (got < 0 || static_cast<std::uint64_t>(got) != size) {
        return -1;
    }
    source->position += size;
    return 0;
}

int heifSeek(int64_t position, void* userdata) {
    auto* source = static_cast<HeifSource*>(userdata);
    // A position equal to the length is accepted, since standing at the end is valid; only
    // positions beyond it fail.
    if (position < 0 || static_cast<std::uint64_t>(position) > source->range->length()) {
        return -1;
    }
    source->position = static_cast<std::uint64_t>(position);
    return 0;
}

// The whole range is available from the start, so there is nothing to wait for. For a range of
// 1000 bytes, a target of 1000 is reached and 1001 is beyond the end.
heif_reader_grow_status heifWaitForSize(int64_t targetSize, void* userdata) {
    auto* source = static_cast<HeifSource*>(userdata);
    return targetSize >= 0 && static_cast<std::uint64_t>(targetSize) <= source->range->length()
               ? heif_reader_grow_status_size_reached
               : heif_reader_grow_status_size_beyond_eof;
}

// HEIC and AVIF: libheif applies the file's rotation, mirroring and crop itself.
QImage decodeWithHeif(PhotoRange& range, int maxSide) {
    static const heif_reader reader = [] {
        heif_reader r{};
        r.reader_api_version = 1;
        r.get_position = heifPosition;
        r.read = heifRead;
        r.seek = heifSeek;
        r.wait_for_file_size = heifWaitForSize;
        return r;
    }();
    // Declared before the context so that it is destroyed after it: the context holds a pointer to
    // this source and may read through it again while decoding. The handle and decoded image below
    // are released before the context for the same reason of order.
    HeifSource source{&range};
    std::unique_ptr<heif_context, HeifContextDeleter> context(heif_context_alloc());
    if (!context) {
        return {};
    }
    if (heif_context_read_from_reader(context.get(), &reader, &source, nullptr).code != heif_error_Ok) {
        return {};
    }
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) {
        return {};
    }
    std::unique_ptr<heif_image_handle, HeifHandleDeleter> handle(rawHandle);
    const qint64 width = heif_image_handle_get_width(handle.get());
    const qint64 height = heif_image_handle_get_height(handle.get());
    // Checked before heif_decode_image, which is where the pixel memory gets allocated. The values
    // are qint64, so the product cannot overflow.
    if (width <= 0 || height <= 0 || width * height > kLargestPixelCount) {
        return {};
    }
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok) {
        return {};
    }
    std::unique_ptr<heif_image, HeifImageDeleter> decoded(rawImage);
    const int w = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    if (!pixels || w <= 0 || h <= 0) {
        return {};
    }
    // This view borrows libheif's pixels and must not outlive `decoded`. The stride is passed
    // along because rows may be padded beyond width times bytes per pixel. Converting to a
    // different format below gives the result storage of its own.
    const QImage view(pixels, w, h, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    QImage upright = view.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);  // deep copy
    return fitWithin(std::move(upright), maxSide);
}

// Matches the exact lower-case spelling without a dot. The answer only sets the order of the
// decoders in decodePhoto, so a file with an extension not listed here still reaches libheif once
// Qt has failed.
bool isHeifExtension(const std::string& extension) {
    return extension == "heic" || extension == "heif" || extension == "hif" || extension == "avif";
}

QImage loadBadge() {
    // Must run before the image is opened, or the ":/" path may not resolve in a program that
    // links this code statically.
    registerBadgeResource();
    QImage badge(QStringLiteral(":/quillfern/thumbnail/kestrum_badge.png"));
    if (badge.isNull()) {
        throw KestrumQuickLookError("could not load badge image");
    }
    return badge;
}

} // namespace

QImage ThumbnailProvider::decodePhoto(const ArchiveBytes& archive, const KestrumPhotoLocation& photo, int maxSide) {
    PhotoRange range(archive, photo);
    // The detected type picks the decoder; the other one gets a chance when it fails (a name that lies).
    const bool heifFirst = isHeifExtension(photo.extension);
    QImage image = heifFirst ? decodeWithHeif(range, maxSide) : decodeWithQt(range, maxSide);
    // Comes before the null check so that a broken archive is reported as such, not as an
    // undecodable photo, and the second decoder isn't tried on data that can't be read. It also
    // discards an image decoded from incomplete data.
    range.rethrowReadFailure();
    if (image.isNull()) {
        image = heifFirst ? decodeWithQt(range, maxSide) : decodeWithHeif(range, maxSide);
        range.rethrowReadFailure();
    }
    if (image.isNull()) {
        throw KestrumQuickLookError("could not decode photo");
    }
    // Does nothing when the decoder has already scaled the image; it is needed when Qt could not
    // tell the size in advance.
    image = fitWithin(std::move(image), maxSide);
    // Leaves one of two formats that QPainter can draw on directly, which drawBadge relies on.
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

void ThumbnailProvider::drawBadge(QImage& image) {
    // Loaded once on first use and shared by later calls. If loading throws, the static stays
    // uninitialized and the next call tries again.
    static const QImage badge = loadBadge();
    const int width = image.width();
    const int height = image.height();
    if (width <= 0 || height <= 0) {
        return;
    }
    // At most 45 % of the width and 20 % of the height, never enlarged.
    QSize size =
        badge.size().scaled(std::max(1, width * 45 / 100), std::max(1, height * 20 / 100), Qt::KeepAspectRatio);
    size = size.boundedTo(badge.size()).expandedTo(QSize(1, 1));
    const int margin = std::min(width, height) / 25;
    const QRect target(width - margin - size.width(), height - margin - size.height(), size.width(), size.height());
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, badge);
}

QImage ThumbnailProvider::provideThumbnail(const std::filesystem::path& archivePath, int maxSide) {
    const ArchiveFile archive(archivePath);
    const KestrumPhotoLocation photo = KestrumQuickLookExtractor::locatePhoto(archive);
    QImage image = decodePhoto(archive, photo, maxSide);
    drawBadge(image);
    return image;
}

void ThumbnailProvider::writePng(const QImage& image, const std::filesystem::path& output) {
    QByteArray png;
    {
        // The PNG is encoded in memory first, so an encoding failure leaves the output path
        // untouched. The inner scope finishes the writer and buffer before the bytes are used.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        if (!writer.write(image)) {
            throw KestrumQuickLookError("could not encode thumbnail");
        }
    }
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_NONBLOCK
    // keeps it from hanging on a FIFO that has no reader. Mode 0600 applies only when the file is
    // created.
    const int fd =
        ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), output.string());
    }
    // Removes the output so that no cut-off PNG stays behind. The error code is passed in because
    // unlink may overwrite errno.
    const auto failAndRemove = [&](int error) {
        ::unlink(output.c_str());
        throw std::system_error(error, std::generic_category(), output.string());
    };
    const char* data = png.constData();
    std::size_t remaining = static_cast<std::size_t>(png.size());
    while (remaining > 0) {
        const ssize_t written = ::write(fd, data, remaining);
        // An interrupted call wrote nothing, so data and remaining still hold and the same write
        // is repeated.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // Saved before close, which may change errno. A write of zero bytes has no errno of
            // its own and becomes EIO, which also keeps the loop from spinning forever.
            const int error = written < 0 ? errno : EIO;
            ::close(fd);
            failAndRemove(error);
        }
        data += written;
        remaining -= static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only at close, so the result counts as part of the
    // write.
    if (::close(fd) != 0) {
        failAndRemove(errno);
    }
}

} // namespace quillfern
