#include "quillfern/share_ui/share_media_preview.h"

#include "quillfern/archive/error.h"
#include "quillfern/archive/reader.h"
#include "quillfern/platform/background.h"
#include "quillfern/share/request_core.h"
#include "quillfern/share/transfer/original_download.h"
#include "quillfern/share/transfer/preview.h"
#include "quillfern/share_ui/thumbnail_cache.h"
#include "quillfern/workspace/area_scale.h"
#include "quillfern/workspace/preview_image.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringBuilder>
#include <QThread>
#include <QThreadPool>

#if defined(Q_OS_LINUX)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <coroutine>
#include <exception>
#include <optional>

namespace quillfern {

// --- item tests and names ---

bool isShareFolder(const CorvelShareItem& item)
{
    return item.kind == "folder";
}

bool isShareArchive(const CorvelShareItem& item)
{
    return QString::fromStdString(item.displayName()).toLower().endsWith(QLatin1String(".kestrum"));
}

bool isShareMedia(const CorvelShareItem& item)
{
    return isShareArchive(item) || item.isVideo() || item.isImage();
}

QString itemKindSymbol(const CorvelShareItem& item)
{
    if (isShareFolder(item))
        return QStringLiteral("folder.fill");
    if (isShareArchive(item))
        return QStringLiteral("livephoto");
    if (item.isVideo())
        return QStringLiteral("video.fill");
    if (item.isImage())
        return QStringLiteral("photo.fill");
    return QStringLiteral("doc.fill");
}

QString serverThumbnailCacheKey(const CorvelShareItem& item)
{
    // Asked for every tile a screen shows: the numbers are written in place and the key is made in
    // one allocation.
    char numbers[48];
    char* end = std::to_chars(numbers, numbers + 22, item.previewRevision.value_or(0)).ptr;
    *end++ = '-';
    end = std::to_chars(end, numbers + sizeof numbers, item.size.value_or(0)).ptr;
    return QLatin1StringView("thumb:") % QString::fromStdString(item.id) % QLatin1Char('-')
         % QLatin1StringView(numbers, end - numbers);
}

QString verifiedThumbnailCacheKey(const CorvelShareItem& item)
{
    return QString::fromStdString(item.id) + QLatin1Char('-') + QString::number(item.size.value_or(0));
}

namespace {
int scaledBound(double side, double factor, int floor)
{
    const double scaled = side * factor;
    // A side is finite and positive; anything else, or an absurd one, keeps the floor or a sane cap.
    if (!std::isfinite(scaled) || scaled < floor)
        return floor;
    return int(std::min(scaled, 16384.0));
}
} // namespace

int serverThumbnailPixelBound(double side)
{
    return scaledBound(side, 2.0, 256);
}

int verifiedThumbnailPixelBound(double side)
{
    return scaledBound(side, 2.5, 512);
}

bool fitsVerifiedThumbnailLimit(const CorvelShareItem& item)
{
    return item.size && *item.size >= 0 && *item.size <= kThumbnailOriginalLimit;
}

ShareThumbnailRoad shareThumbnailRoad(const CorvelShareItem& item)
{
    if (isShareFolder(item))
        return ShareThumbnailRoad::symbol;
    const bool media = isShareMedia(item);
    if (!media && !item.previewURL)
        return ShareThumbnailRoad::symbol;
    return media && fitsVerifiedThumbnailLimit(item) ? ShareThumbnailRoad::serverPreviewThenOriginal
                                                     : ShareThumbnailRoad::serverPreview;
}

// --- making thumbnails ---

ShareThumbnailError::ShareThumbnailError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}

const char* ShareThumbnailError::description(Kind kind)
{
    switch (kind) {
    case Kind::couldNotDecodeThumbnail:
        return "Could not decode the media thumbnail.";
    case Kind::couldNotGenerateVideoFrame:
        return "Could not generate a frame from this video.";
    case Kind::couldNotEncodeThumbnail:
        return "Could not encode the generated thumbnail.";
    case Kind::kestrumVerificationFailed:
        return "The .kestrum archive did not pass verification.";
    }
    return "";
}

QImage decodeServerPreview(const QByteArray& bytes, int pixelBound)
{
    return decodePreviewImageData(bytes, QSize(pixelBound, pixelBound));
}

namespace {

// The archive's verified photo, read into memory.
QByteArray verifiedArchivePhoto(const std::filesystem::path& file, const platform::CancellationToken& cancel)
{
    const KestrumReader reader(file);
    reader.verify(cancel);
    const auto& resources = reader.manifest().resources;
    const auto photo = std::find_if(resources.begin(), resources.end(), [](const KestrumManifestResource& r) {
        return r.role == KestrumResourceRole::photo;
    });
    if (photo == resources.end() || photo->length == 0 || photo->length > std::uint64_t(kThumbnailOriginalLimit))
        throw ShareThumbnailError(ShareThumbnailError::Kind::couldNotDecodeThumbnail);
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly) || !in.seek(qint64(reader.payloadStart() + photo->offset)))
        throw ShareThumbnailError(ShareThumbnailError::Kind::couldNotDecodeThumbnail);
    QByteArray bytes = in.read(qint64(photo->length));
    if (bytes.size() != qsizetype(photo->length))
        throw ShareThumbnailError(ShareThumbnailError::Kind::couldNotDecodeThumbnail);
    return bytes;
}

QImage requireImage(QImage image)
{
    if (image.isNull())
        throw ShareThumbnailError(ShareThumbnailError::Kind::couldNotDecodeThumbnail);
    return image;
}

} // namespace

QImage thumbnailFromVerifiedOriginal(const CorvelShareItem& item, const std::filesystem::path& file, int pixelBound,
                                     const platform::CancellationToken& cancel)
{
    const QSize bounds(pixelBound, pixelBound);
    if (isShareArchive(item))
        return requireImage(decodePreviewImageData(verifiedArchivePhoto(file, cancel), bounds));
    if (item.isVideo()) {
        std::exception_ptr last;
        for (double seconds : {0.25, 0.0, 1.0}) {
            if (cancel.isCancelled())
                throw QuillfernError::operationCancelled();
            try {
                return videoFrameAt(file, seconds, pixelBound);
            } catch (const ShareThumbnailError&) {
                last = std::current_exception();
            }
        }
        std::rethrow_exception(last);
    }
    return requireImage(decodePreviewImage(file, bounds));
}

QImage squareTileImage(const QImage& image, int pixels)
{
    if (image.isNull() || pixels < 1 || pixels > 4096)
        return {};
    // Scaled to fill and cut to the middle square; only the square is computed.
    const QSize scaled = image.size().scaled(pixels, pixels, Qt::KeepAspectRatioByExpanding);
    QImage square = scaledByArea(image, scaled,
                                 QRect((scaled.width() - pixels) / 2, (scaled.height() - pixels) / 2, pixels, pixels));
    // Drawn as it is onto the window: in a format the raster engine copies without converting.
    if (square.format() != QImage::Format_RGB32 && square.format() != QImage::Format_ARGB32_Premultiplied)
        square.convertTo(square.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    return square;
}

int tilePixelSide(double side, double devicePixelRatio)
{
    const double pixels = std::ceil(side * devicePixelRatio - 1e-6);
    if (!std::isfinite(pixels) || pixels < 1)
        return 0;
    return int(std::min(pixels, 16384.0));
}

// --- sources ---

ShareThumbnailSource clientThumbnailSource(CorvelShareClient client, std::filesystem::path downloadDirectory)
{
    ShareThumbnailSource source;
    source.previewImageData = [client](CorvelShareItem item, platform::CancellationToken cancel) {
        return fetchPreview(client, std::move(item), true, std::move(cancel));
    };
    source.verifiedOriginal = [client, downloadDirectory](CorvelShareItem item, platform::CancellationToken cancel) {
        CorvelDownloadOptions options;
        options.downloadDirectory = downloadDirectory;
        options.maxBytes = kThumbnailOriginalLimit;
        return downloadOriginal(client, std::move(item), {}, std::move(cancel), std::move(options));
    };
    return source;
}

// --- the loader ---

namespace {

// Thumbnails are made on a few threads of their own (two to four, as the cores allow): a screen of
// tiles never wakes a thread per core, and long work on Qt's global pool (hashing, archive writing)
// never holds them up. The application waits for them when it ends.
QThreadPool* thumbnailPool()
{
    static QThreadPool* pool = platform::newProcessThreadPool(std::clamp(QThread::idealThreadCount(), 2, 4));
    return pool;
}

// Thumbnails are made at a lower priority than the work that fetches and shows them: when the
// cores are busy, the window and the network threads (and so the next downloads) go first. Qt's
// thread priorities do nothing under Linux's normal scheduling, so each pool thread lowers its own
// nice value once.
void runAtThumbnailPriority()
{
#if defined(Q_OS_LINUX)
    static thread_local const bool lowered = setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 5) == 0;
    Q_UNUSED(lowered);
#endif
}

// Work on the thumbnail pool awaited from the GUI thread: one task on the pool and one queued call
// back that resumes the awaiting coroutine with the result (or the work's exception). A screen of
// tiles makes dozens a second, where a future and its watcher would cost more than the hand-over.
// Await it as a named object, not made in the co_await (GCC 12 destroys a capturing lambda made in
// a co_await's full-expression twice).
template <typename T>
class OnThumbnailPool {
public:
    explicit OnThumbnailPool(std::function<T()> work) : work_(std::move(work)), outcome_(std::make_shared<Outcome>()) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        thumbnailPool()->start([work = std::move(work_), outcome = outcome_, awaiting] {
            runAtThumbnailPriority();
            try {
                outcome->value.emplace(work());
            } catch (...) {
                outcome->error = std::current_exception();
            }
            // The application object outlives the pool's work (it waits for it when it ends).
            QMetaObject::invokeMethod(QCoreApplication::instance(), [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
        });
    }
    T await_resume()
    {
        if (outcome_->error)
            std::rethrow_exception(outcome_->error);
        return std::move(*outcome_->value);
    }

private:
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    std::function<T()> work_;
    std::shared_ptr<Outcome> outcome_;
};

} // namespace

struct ShareThumbnailLoader::Load {
    std::string itemID;
    bool verified = false;
    platform::CancellationSource cancel;
    int tilePixels = 0; // the tile image made with the thumbnail
    double devicePixelRatio = 1;
};

struct ShareThumbnailLoader::Scaling {
    std::string itemID;
    qint64 sourceKey = 0;
    int pixels = 0;
    double devicePixelRatio = 1;
};

namespace {

// The tile image of `image`, marked with the ratio it is drawn at.
QImage tileImageAt(const QImage& image, int pixels, double devicePixelRatio)
{
    QImage tile = squareTileImage(image, pixels);
    if (!tile.isNull())
        tile.setDevicePixelRatio(devicePixelRatio);
    return tile;
}

} // namespace

ShareThumbnailLoader::ShareThumbnailLoader(ShareThumbnailSource source, QObject* parent)
    : QObject(parent), source_(std::move(source))
{
}

ShareThumbnailLoader::~ShareThumbnailLoader()
{
    for (auto& [id, tile] : tiles_)
        if (tile.load)
            tile.load->cancel.cancel();
}

ShareTileContent ShareThumbnailLoader::content(const CorvelShareItem& item, double side, double devicePixelRatio)
{
    const double ratio = std::isfinite(devicePixelRatio) && devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const int pixels = tilePixelSide(side, ratio);
    const ShareThumbnailRoad road = shareThumbnailRoad(item);
    ShareTileContent symbol{ShareTileContent::Kind::symbol, {}, itemKindSymbol(item), {}};
    if (road == ShareThumbnailRoad::symbol)
        return symbol;

    Tile& tile = tiles_[item.id];
    const std::int64_t revision = item.previewRevision.value_or(0);
    const std::int64_t size = item.size.value_or(0);
    if (tile.serverKey.isEmpty() || tile.keyRevision != revision || tile.keySize != size) {
        // A new preview revision or size: the server road starts over; a verified result stays.
        if (tile.load && !tile.load->verified) {
            tile.load->cancel.cancel();
            tile.load.reset();
        }
        tile.serverKey = serverThumbnailCacheKey(item);
        tile.keyRevision = revision;
        tile.keySize = size;
        tile.serverImage = QImage();
        tile.serverFailed = false;
    }
    if (!tile.serverImage.isNull())
        return imageContent(tile, item.id, tile.serverImage, pixels, ratio);
    if (!tile.serverFailed) {
        const QImage cached = thumbnailImageCache().object(tile.serverKey);
        if (!cached.isNull()) {
            tile.serverImage = cached;
            return imageContent(tile, item.id, cached, pixels, ratio);
        }
        if (!tile.load)
            startLoad(tile, item, false, side, pixels, ratio);
        return {};
    }
    if (road != ShareThumbnailRoad::serverPreviewThenOriginal)
        return symbol;
    if (!tile.verifiedImage.isNull())
        return imageContent(tile, item.id, tile.verifiedImage, pixels, ratio);
    if (tile.verifiedFailed)
        return symbol;
    const QImage cached = thumbnailImageCache().object(verifiedThumbnailCacheKey(item));
    if (!cached.isNull()) {
        tile.verifiedImage = cached;
        return imageContent(tile, item.id, cached, pixels, ratio);
    }
    if (!tile.load)
        startLoad(tile, item, true, side, pixels, ratio);
    return {};
}

ShareTileContent ShareThumbnailLoader::imageContent(Tile& tile, const std::string& itemID, const QImage& image,
                                                    int pixels, double ratio)
{
    ShareTileContent content{ShareTileContent::Kind::image, image, {}, {}};
    const TileImage& made = tile.tileImage;
    if (made.sourceKey == image.cacheKey() && made.pixels == pixels && made.devicePixelRatio == ratio) {
        content.tileImage = made.image;
        return content;
    }
    if (pixels > 0 && !tile.scaling) {
        auto scaling = std::make_shared<Scaling>(Scaling{itemID, image.cacheKey(), pixels, ratio});
        tile.scaling = scaling;
        scaleTile(QPointer<ShareThumbnailLoader>(this), std::move(scaling), image);
    }
    return content;
}

QCoro::Task<void> ShareThumbnailLoader::scaleTile(QPointer<ShareThumbnailLoader> self, std::shared_ptr<Scaling> scaling,
                                                  QImage image)
{
    OnThumbnailPool<QImage> make([image = std::move(image), pixels = scaling->pixels, ratio = scaling->devicePixelRatio] {
        return tileImageAt(image, pixels, ratio);
    });
    QImage made = co_await make;
    if (!self)
        co_return;
    const auto found = self->tiles_.find(scaling->itemID);
    if (found == self->tiles_.end() || found->second.scaling != scaling)
        co_return; // the tile left the screen or the listing meanwhile
    Tile& tile = found->second;
    tile.scaling.reset();
    tile.tileImage = {std::move(made), scaling->sourceKey, scaling->pixels, scaling->devicePixelRatio};
    emit self->tileChanged(QString::fromStdString(scaling->itemID));
}

void ShareThumbnailLoader::startLoad(Tile& tile, const CorvelShareItem& item, bool verified, double side, int pixels,
                                     double ratio)
{
    auto load = std::make_shared<Load>();
    load->itemID = item.id;
    load->verified = verified;
    load->tilePixels = pixels;
    load->devicePixelRatio = ratio;
    tile.load = load;
    QPointer<ShareThumbnailLoader> self(this);
    if (verified)
        loadVerified(self, source_, load, item, verifiedThumbnailCacheKey(item), verifiedThumbnailPixelBound(side));
    else
        loadServer(self, source_, load, item, tile.serverKey, serverThumbnailPixelBound(side));
}

ShareThumbnailLoader::Tile* ShareThumbnailLoader::tileOfLoad(const std::shared_ptr<Load>& load)
{
    const auto found = tiles_.find(load->itemID);
    if (found == tiles_.end() || found->second.load != load)
        return nullptr;
    return &found->second;
}

QCoro::Task<void> ShareThumbnailLoader::loadServer(QPointer<ShareThumbnailLoader> self, ShareThumbnailSource source,
                                                   std::shared_ptr<Load> load, CorvelShareItem item, QString key,
                                                   int bound)
{
    const quint64 generation = thumbnailCacheGeneration();
    const platform::CancellationToken cancel = load->cancel.token();
    std::pair<QImage, QImage> images; // the thumbnail and its tile image
    bool failed = false;
    try {
        QCoro::Task<QByteArray> fetch = source.previewImageData(item, cancel);
        QByteArray bytes = co_await std::move(fetch);
        if (!cancel.isCancelled()) {
            OnThumbnailPool<std::pair<QImage, QImage>> decode(
                [bytes = std::move(bytes), bound, pixels = load->tilePixels, ratio = load->devicePixelRatio] {
                    const QImage image = decodeServerPreview(bytes, bound);
                    return std::pair(image, tileImageAt(image, pixels, ratio));
                });
            images = co_await decode;
            failed = images.first.isNull();
        }
    } catch (...) {
        failed = !isCancellation(std::current_exception());
    }
    if (self)
        self->finishLoad(load, cancel, key, generation, images.first, images.second, failed);
}

QCoro::Task<void> ShareThumbnailLoader::loadVerified(QPointer<ShareThumbnailLoader> self, ShareThumbnailSource source,
                                                     std::shared_ptr<Load> load, CorvelShareItem item, QString key,
                                                     int bound)
{
    const quint64 generation = thumbnailCacheGeneration();
    const platform::CancellationToken cancel = load->cancel.token();
    std::pair<QImage, QImage> images; // the thumbnail and its tile image
    bool failed = false;
    try {
        QCoro::Task<std::filesystem::path> fetch = source.verifiedOriginal(item, cancel);
        const std::filesystem::path file = co_await std::move(fetch);
        // The original is ours to remove, whatever happens below.
        auto make = platform::runInBackground(thumbnailPool(), [item, file, bound, cancel, pixels = load->tilePixels,
                                                                ratio = load->devicePixelRatio] {
            runAtThumbnailPriority();
            struct RemoveFile {
                const std::filesystem::path& file;
                ~RemoveFile()
                {
                    std::error_code ignored;
                    std::filesystem::remove(file, ignored);
                }
            } remove{file};
            const QImage image = thumbnailFromVerifiedOriginal(item, file, bound, cancel);
            return std::pair(image, tileImageAt(image, pixels, ratio));
        });
        images = co_await std::move(make);
    } catch (...) {
        failed = !isCancellation(std::current_exception());
    }
    if (self)
        self->finishLoad(load, cancel, key, generation, images.first, images.second, failed);
}

void ShareThumbnailLoader::finishLoad(const std::shared_ptr<Load>& load, const platform::CancellationToken& cancel,
                                      const QString& key, quint64 generation, const QImage& image,
                                      const QImage& tileImage, bool failed)
{
    if (cancel.isCancelled())
        return; // taken off the screen or replaced: nothing changes
    Tile* tile = tileOfLoad(load);
    if (!tile)
        return;
    tile->load.reset();
    QImage& shown = load->verified ? tile->verifiedImage : tile->serverImage;
    if (!image.isNull()) {
        if (thumbnailCacheGeneration() == generation)
            thumbnailImageCache().setObject(key, image);
        shown = image;
        if (!tileImage.isNull()) {
            tile->tileImage = {tileImage, image.cacheKey(), load->tilePixels, load->devicePixelRatio};
            tile->scaling.reset();
        }
    } else if (failed) {
        (load->verified ? tile->verifiedFailed : tile->serverFailed) = true;
    }
    emit tileChanged(QString::fromStdString(load->itemID));
}

void ShareThumbnailLoader::cancel(const std::string& itemID)
{
    const auto found = tiles_.find(itemID);
    if (found == tiles_.end() || !found->second.load)
        return;
    found->second.load->cancel.cancel();
    found->second.load.reset();
}

void ShareThumbnailLoader::retainOnly(const std::set<std::string>& itemIDs)
{
    for (auto it = tiles_.begin(); it != tiles_.end();) {
        Tile& tile = it->second;
        if (itemIDs.count(it->first)) {
            ++it;
            continue;
        }
        if (tile.load) {
            tile.load->cancel.cancel();
            tile.load.reset();
        }
        // Off the screen a tile keeps only what it learnt (its failures); its image stays in the
        // shared cache, whose byte limit bounds the memory of a long scroll. A tile that learnt
        // nothing is dropped, so a long scroll leaves no trail of empty tiles to walk through.
        if (!tile.serverFailed && !tile.verifiedFailed) {
            it = tiles_.erase(it);
            continue;
        }
        tile.serverImage = QImage();
        tile.verifiedImage = QImage();
        tile.tileImage = {};
        tile.scaling.reset();
        ++it;
    }
}

void ShareThumbnailLoader::pruneTo(const std::set<std::string>& itemIDs)
{
    for (auto it = tiles_.begin(); it != tiles_.end();) {
        if (itemIDs.count(it->first)) {
            ++it;
            continue;
        }
        if (it->second.load)
            it->second.load->cancel.cancel();
        it = tiles_.erase(it);
    }
}

int ShareThumbnailLoader::runningLoads() const
{
    return int(std::count_if(tiles_.begin(), tiles_.end(), [](const auto& entry) { return entry.second.load != nullptr; }));
}

bool ShareThumbnailLoader::isLoading(const std::string& itemID) const
{
    const auto found = tiles_.find(itemID);
    return found != tiles_.end() && found->second.load != nullptr;
}

} // namespace quillfern
