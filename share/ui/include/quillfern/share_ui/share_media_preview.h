#pragma once
// Thumbnails of Corvel Share items, wherever the sharing section shows items (album covers, the
// album grid and list, the library browser).
//
// A tile shows the item's thumbnail when one can be had, else the symbol of its kind. The thumbnail
// comes first from the service's JPEG preview; only when that fails, and only for photos, videos
// and archives of a known size of at most 32 MiB, from the item's verified original, made here.
// Every thumbnail goes into the one process-wide thumbnailImageCache() under the keys below, stored
// only while thumbnailCacheGeneration() is what it was when its load began.
//
// Decoding and making run on the thread pool and receive and return plain values (bytes, a file
// location, a pixel bound; a QImage). The loader and its tiles' state belong to the GUI thread.
#include "quillfern/platform/cancellation.h"
#include "quillfern/share/client.h"
#include "quillfern/share/share_models.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace quillfern {

class ShareViewModel;

// --- item tests and names ---

bool isShareFolder(const CorvelShareItem& item);  // kind is exactly "folder"
bool isShareArchive(const CorvelShareItem& item); // display name ends with ".kestrum" in any case
bool isShareMedia(const CorvelShareItem& item);   // archive, video or image
// "folder.fill", "livephoto", "video.fill", "photo.fill" or "doc.fill".
QString itemKindSymbol(const CorvelShareItem& item);

// "thumb:" + id + "-" + preview revision (0 when absent) + "-" + size (0 when absent).
QString serverThumbnailCacheKey(const CorvelShareItem& item);
// id + "-" + size (0 when absent).
QString verifiedThumbnailCacheKey(const CorvelShareItem& item);
// Pixel bounds of the two roads for a tile side: max(256, ⌊2·side⌋) and max(512, ⌊2.5·side⌋).
int serverThumbnailPixelBound(double side);
int verifiedThumbnailPixelBound(double side);

// The roads a tile of the item takes.
enum class ShareThumbnailRoad {
    symbol,                    // a folder, or a non-media item without a preview: nothing is loaded
    serverPreview,             // the preview; its failure shows the symbol
    serverPreviewThenOriginal, // the preview; its failure makes a thumbnail of the verified original
};
ShareThumbnailRoad shareThumbnailRoad(const CorvelShareItem& item);
// Whether a verified original may be fetched for a thumbnail: a size from 0 to 32 MiB. An absent or
// negative size never passes.
bool fitsVerifiedThumbnailLimit(const CorvelShareItem& item);

// --- making thumbnails (any thread) ---

class ShareThumbnailError : public std::runtime_error {
public:
    enum class Kind { couldNotDecodeThumbnail, couldNotGenerateVideoFrame, couldNotEncodeThumbnail, kestrumVerificationFailed };
    explicit ShareThumbnailError(Kind kind);
    Kind kind() const { return kind_; }
    static const char* description(Kind kind);

private:
    Kind kind_;
};

// The preview bytes decoded upright, the longer side at most `pixelBound`; null when the bytes are
// not an image.
QImage decodeServerPreview(const QByteArray& bytes, int pixelBound);
// The thumbnail of a verified original, the longer side at most `pixelBound`: an archive's photo
// (the archive opened strictly and every resource verified, the photo's bytes read into memory, at
// most 32 MiB, nothing staged), a video's frame at 0.25 s, else 0 s, else 1 s, or the image itself.
// Throws ShareThumbnailError, the archive's QuillfernError (cancellation included) or
// std::filesystem::filesystem_error.
QImage thumbnailFromVerifiedOriginal(const CorvelShareItem& item, const std::filesystem::path& file, int pixelBound,
                                     const platform::CancellationToken& cancel = {});
// A frame of the video near `seconds`, upright, scaled to fit pixelBound²; throws
// ShareThumbnailError(couldNotGenerateVideoFrame) when none decodes, and for anything that is not
// a QuickTime/MP4 or Matroska/WebM file (playlists included: what they name is never opened).
QImage videoFrameAt(const std::filesystem::path& file, double seconds, int pixelBound);
// `image` scaled to fill a square of `pixels` (aspect ratio kept) and cut to it: what a tile draws
// without scaling. Null for a null image or a side outside 1..4096.
QImage squareTileImage(const QImage& image, int pixels);
// The device pixels of a tile's side: ⌈side · devicePixelRatio⌉, 0 for a side that is not positive.
int tilePixelSide(double side, double devicePixelRatio);

// --- where thumbnails come from ---

// The two calls a tile needs, normally the share view model's pass-throughs. `verifiedOriginal`
// must refuse an original longer than 32 MiB (announced or arriving); the caller owns and removes
// the file it returns. Both fail with the service's errors or the cancellation error.
struct ShareThumbnailSource {
    std::function<QCoro::Task<QByteArray>(CorvelShareItem, platform::CancellationToken)> previewImageData;
    std::function<QCoro::Task<std::filesystem::path>(CorvelShareItem, platform::CancellationToken)> verifiedOriginal;
};
// A source over a client (tests, benchmarks and the windows until a view model is at hand);
// originals go to `downloadDirectory` (empty: the downloads' default folder).
ShareThumbnailSource clientThumbnailSource(CorvelShareClient client, std::filesystem::path downloadDirectory = {});
// The windows' source: the share view model's pass-throughs (originals limited to 32 MiB). A call
// made after the view model has gone fails with the cancellation error.
ShareThumbnailSource viewModelThumbnailSource(std::weak_ptr<ShareViewModel> shareViewModel);

// --- per-view tile state ---

// What a tile shows at the moment.
struct ShareTileContent {
    enum class Kind { image, symbol, progress };
    Kind kind = Kind::progress;
    QImage image;   // for Kind::image: the thumbnail as decoded
    QString symbol; // for Kind::symbol: itemKindSymbol(item)
    // For Kind::image once it is made: squareTileImage of `image` for the tile's device pixels, its
    // device pixel ratio set, to be drawn as it is. Null until then (draw `image` scaled).
    QImage tileImage;
};

// The thumbnail state of the tiles of one view, per row keyed by item id. content() answers what a
// tile shows and starts its load when one is due; loads of tiles that leave the screen are
// cancelled (retainOnly/cancel) with no failure remembered, so they start again when the tile comes
// back. A verified-original thumbnail loads or fails once per item for the life of this state.
// Besides the decoded thumbnail, each tile on the screen keeps it scaled to its own size, made off
// the GUI thread with the decoding (or, for a thumbnail from the cache or a new tile size, on its
// own), so painting a screen of tiles never scales an image.
class ShareThumbnailLoader final : public QObject {
    Q_OBJECT

public:
    explicit ShareThumbnailLoader(ShareThumbnailSource source, QObject* parent = nullptr);
    ~ShareThumbnailLoader() override; // cancels every load

    // `side` in device-independent pixels; the tile image is made for side · devicePixelRatio.
    ShareTileContent content(const CorvelShareItem& item, double side, double devicePixelRatio = 1);
    void cancel(const std::string& itemID);
    // Cancels the loads of every item not in `itemIDs` and lets go of their images (the cache keeps
    // them within its limit).
    void retainOnly(const std::set<std::string>& itemIDs);
    // Forgets the state of items not in `itemIDs` (the listing changed), cancelling their loads.
    void pruneTo(const std::set<std::string>& itemIDs);
    int runningLoads() const;
    bool isLoading(const std::string& itemID) const;

signals:
    // A tile's content changed (a load ended); the view repaints that row.
    void tileChanged(const QString& itemID);

private:
    struct Load;
    struct Scaling;
    // A tile image and what it was made for.
    struct TileImage {
        QImage image;
        qint64 sourceKey = 0; // QImage::cacheKey of the thumbnail it was made from
        int pixels = 0;
        double devicePixelRatio = 1;
    };
    struct Tile {
        QString serverKey;
        // What serverKey was made of besides the id (the key is made again only when they change).
        std::int64_t keyRevision = 0;
        std::int64_t keySize = 0;
        QImage serverImage;
        bool serverFailed = false;
        QImage verifiedImage;
        bool verifiedFailed = false;
        std::shared_ptr<Load> load; // the running load, if any
        TileImage tileImage;
        std::shared_ptr<Scaling> scaling; // the running scaling, if any
    };

    static QCoro::Task<void> loadServer(QPointer<ShareThumbnailLoader> self, ShareThumbnailSource source,
                                        std::shared_ptr<Load> load, CorvelShareItem item, QString key, int bound);
    static QCoro::Task<void> loadVerified(QPointer<ShareThumbnailLoader> self, ShareThumbnailSource source,
                                          std::shared_ptr<Load> load, CorvelShareItem item, QString key, int bound);
    static QCoro::Task<void> scaleTile(QPointer<ShareThumbnailLoader> self, std::shared_ptr<Scaling> scaling, QImage image);
    Tile* tileOfLoad(const std::shared_ptr<Load>& load);
    // Writes a load's outcome into its tile (and the cache while the generation is unchanged).
    void finishLoad(const std::shared_ptr<Load>& load, const platform::CancellationToken& cancel, const QString& key,
                    quint64 generation, const QImage& image, const QImage& tileImage, bool failed);
    void startLoad(Tile& tile, const CorvelShareItem& item, bool verified, double side, int pixels, double ratio);
    // The content showing `image`, with its tile image when one of the right size is at hand; else
    // it starts making one.
    ShareTileContent imageContent(Tile& tile, const std::string& itemID, const QImage& image, int pixels, double ratio);

    ShareThumbnailSource source_;
    std::map<std::string, Tile> tiles_;
};

} // namespace quillfern
