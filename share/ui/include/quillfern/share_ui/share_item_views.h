#pragma once
// The one tile delegate of Corvel Share items and the two views that use it: the gallery (square
// tiles in columns computed by shareGalleryMetrics) and the details list (a small tile, the name
// and a line of facts). Both draw thumbnails through a ShareThumbnailLoader, start loads only for
// rows they paint, and cancel the loads of rows that left the screen once scrolling settles.
#include "quillfern/share_ui/share_item_model.h"
#include "quillfern/share_ui/share_media_preview.h"

#include <QListView>
#include <QPointer>
#include <QRegion>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <functional>
#include <set>
#include <string>

namespace quillfern {

// Draws a tile of `side` for `content` into `rect`'s top-left square: the control background, then
// the thumbnail scaled to fill (cut to the square), the kind symbol, or a small progress mark.
void paintShareTile(QPainter& painter, const QRectF& square, const ShareTileContent& content, const QPalette& palette);

class ShareItemDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    enum class Layout { gallery, details };
    static constexpr int kDetailsTileSide = 58;

    ShareItemDelegate(ShareThumbnailLoader* loader, Layout layout, QObject* parent = nullptr);

    void setTileSide(double side) { side_ = side; }
    double tileSide() const { return side_; }
    // Gallery cells: the gap after each tile, and the tiles' corner radius (0: square corners).
    void setCellSpacing(double spacing) { spacing_ = spacing; }
    void setCornerRadius(double radius) { cornerRadius_ = radius; }
    Layout layout() const { return layout_; }
    // While a view repaints `region` (in its viewport's coordinates; null: everything), rows
    // outside it are not drawn.
    void setPaintRegion(const QRegion* region) { paintRegion_ = region; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    void paintGalleryTile(QPainter& painter, const QStyleOptionViewItem& option, const ShareItemListModel& model,
                          const CorvelShareItem& item, const QModelIndex& index) const;
    void paintDetailsRow(QPainter& painter, const QStyleOptionViewItem& option, const ShareItemListModel& model,
                         const CorvelShareItem& item, const QModelIndex& index) const;

    QPointer<ShareThumbnailLoader> loader_;
    Layout layout_;
    double side_ = kDetailsTileSide;
    double spacing_ = kShareGallerySpacing;
    double cornerRadius_ = 0;
    const QRegion* paintRegion_ = nullptr;
};

// The item ids of the rows of `view` that intersect its viewport.
std::set<std::string> visibleShareItemIDs(const QAbstractItemView& view, const ShareItemListModel& model);

// The arithmetic and spacing of a gallery: the album gallery's by default (2 pixels after each
// column and row and 2 before the first), or another grid's (the library's).
struct ShareGalleryGeometry {
    std::function<ShareGalleryMetrics(double width)> metrics = shareGalleryMetrics;
    double spacing = kShareGallerySpacing; // after each column and each row
    double padding = kShareGallerySpacing; // before the first column and the first row
    double cornerRadius = 0;               // of each tile
};

// The gallery: the width it is given decides columns and side (the vertical scrollbar is always
// there, so it never changes that width). Tiles are side by side pixels with the geometry's
// spacing after each column and between rows, and its padding before them.
class ShareGalleryView final : public QListView {
    Q_OBJECT

public:
    ShareGalleryView(ShareItemListModel* model, ShareThumbnailLoader* loader, QWidget* parent = nullptr);
    ShareGalleryView(ShareItemListModel* model, ShareThumbnailLoader* loader, ShareGalleryGeometry geometry,
                     QWidget* parent = nullptr);

    // The width the gallery is given (its viewport and the padding), and what it computed from it.
    double galleryWidth() const;
    ShareGalleryMetrics metrics() const { return metrics_; }
    ShareItemDelegate* itemDelegate() const { return delegate_; }
    ShareItemListModel* itemModel() const { return model_; }

    std::set<std::string> visibleItemIDs() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayoutTiles();

    ShareItemListModel* model_;
    ShareThumbnailLoader* loader_;
    ShareItemDelegate* delegate_;
    ShareGalleryGeometry geometry_;
    ShareGalleryMetrics metrics_;
};

// The details list: one row per item.
class ShareDetailsView final : public QTreeView {
    Q_OBJECT

public:
    ShareDetailsView(ShareItemListModel* model, ShareThumbnailLoader* loader, QWidget* parent = nullptr);
    ShareItemListModel* itemModel() const { return model_; }
    std::set<std::string> visibleItemIDs() const;

private:
    ShareItemListModel* model_;
    ShareThumbnailLoader* loader_;
    ShareItemDelegate* delegate_;
};

} // namespace quillfern
