/*
 * Paints share items and shows them in two views, a gallery of square tiles and a list of detail
 * rows. Each view has a delegate that asks the thumbnail loader for a tile's content and draws
 * marks over it from the model's roles. When the loader reports a changed tile, a repainter looks
 * up its row and updates that area; once scrolling, resizing or a reset settles, a visible view
 * tells the loader which ids are still on the screen. That search reads row positions, so any
 * pending layout has to run first.
 */
#include "quillfern/share_ui/share_item_views.h"

#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"

#include <QElapsedTimer>
#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>

#include <cmath>

namespace quillfern {

namespace {

void paintSymbol(QPainter& painter, const QRectF& square, const QString& symbol, double extent, QIcon::Mode mode)
{
    const QIcon icon = shareSymbol(symbol);
    // At least 8 pixels and cut to a whole number, so the icon is asked for at an integral size.
    const int pixels = int(std::max(8.0, extent));
    const QRectF target(square.center().x() - pixels / 2.0, square.center().y() - pixels / 2.0, pixels, pixels);
    icon.paint(&painter, target.toRect(), Qt::AlignCenter, mode);
}

// The progress mark: three quarters of a ring. A screen of tiles still loading shows one on each,
// so it is drawn once per look (radius, colour, pixel ratio) and copied after that.
void paintProgress(QPainter& painter, const QRectF& square, const QPalette& palette)
{
    // A tenth of the tile's width, within limits: a 60 pixel tile gets a radius of 6, a 120 pixel
    // one stops at 8.
    const double radius = std::clamp(square.width() / 10, 4.0, 8.0);
    const QColor color = palette.color(QPalette::PlaceholderText);
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const double extent = 2 * radius + 4; // the ring and its pen
    const QString key = QStringLiteral("quillfern-share-progress-%1-%2-%3").arg(radius).arg(color.rgba()).arg(ratio);
    QPixmap mark;
    if (!QPixmapCache::find(key, &mark)) {
        // The pixmap is sized in device pixels. A radius of 8 gives an extent of 20, so at a ratio
        // of 2 it is 40 pixels wide, and once the ratio is set the drawing below can use logical
        // units.
        mark = QPixmap(QSize(int(std::ceil(extent * ratio)), int(std::ceil(extent * ratio))));
        mark.setDevicePixelRatio(ratio);
        mark.fill(Qt::transparent);
        QPainter ring(&mark);
        ring.setRenderHint(QPainter::Antialiasing);
        QPen pen(color, 2);
        pen.setCapStyle(Qt::RoundCap);
        ring.setPen(pen);
        ring.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree and run anticlockwise from three o'clock. The arc
        // starts at the top and covers 270 degrees, which leaves the upper right quarter open. The
        // inset of 2 leaves room for the pen, which reaches 1 pixel beyond the radius.
        ring.drawArc(QRectF(2, 2, 2 * radius, 2 * radius), 90 * 16, 270 * 16);
        ring.end();
        QPixmapCache::insert(key, mark);
    }
    // Rounded to whole positions so that the cached mark is not smeared between pixels.
    painter.drawPixmap(QPointF(std::round(square.center().x() - extent / 2), std::round(square.center().y() - extent / 2)),
                       mark);
}

// The selection mark: a check in a filled accent circle, or an empty white ring.
void paintSelectionMark(QPainter& painter, const QRectF& box, bool selected, const QColor& accent, const QColor& ring)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 84)); // the shadow
    painter.drawEllipse(box.translated(0, 0).adjusted(-1, -1, 1, 1));
    if (selected) {
        painter.setBrush(accent);
        painter.drawEllipse(box);
        QPen check(Qt::white, std::max(1.5, box.width() / 10));
        check.setCapStyle(Qt::RoundCap);
        check.setJoinStyle(Qt::RoundJoin);
        painter.setPen(check);
        // The points are fractions of the box, so the check scales with it: in a box of 20 it runs
        // from (5.6, 10.4) through (8.8, 13.6) to (14.4, 6.8). drawPath also fills the open shape,
        // but with the accent brush on an accent circle that does not show.
        QPainterPath path;
        path.moveTo(box.left() + box.width() * 0.28, box.top() + box.height() * 0.52);
        path.lineTo(box.left() + box.width() * 0.44, box.top() + box.height() * 0.68);
        path.lineTo(box.left() + box.width() * 0.72, box.top() + box.height() * 0.34);
        painter.drawPath(path);
    } else {
        painter.setBrush(Qt::NoBrush);
        // The ring is inset by 1 pixel, so it stays over the dark disc drawn beneath it and keeps
        // an edge on light pictures.
        painter.setPen(QPen(ring, std::max(1.5, box.width() / 12)));
        painter.drawEllipse(box.adjusted(1, 1, -1, -1));
    }
}

// The kind badge in the bottom-right corner: a white play triangle or Live Photo symbol on a round
// dark backing, so it shows on light pictures as well as dark ones.
void paintBadge(QPainter& painter, const QRectF& square, const QString& badge)
{
    if (badge.isEmpty())
        return;
    const double extent = 14;
    const QRectF box(square.right() - 8 - extent, square.bottom() - 8 - extent, extent, extent);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 115));
    // The radius is 7 + 4 = 11 around a box that sits 8 pixels in, so the backing ends 4 pixels
    // from the tile's edges.
    painter.drawEllipse(box.center(), extent / 2 + 4, extent / 2 + 4);
    if (badge == QLatin1String("play.fill")) {
        // Optically centred: the triangle's weight sits left of its box's middle.
        const QRectF glyph = box.adjusted(2.5, 2, -0.5, -2);
        QPainterPath triangle;
        triangle.moveTo(glyph.left() + 1, glyph.top());
        triangle.lineTo(glyph.right(), glyph.center().y());
        triangle.lineTo(glyph.left() + 1, glyph.bottom());
        triangle.closeSubpath();
        painter.setBrush(Qt::white);
        painter.drawPath(triangle);
        painter.restore();
        return;
    }
    const QIcon icon = shareSymbolFallback(badge);
    // SourceIn keeps the icon's alpha and replaces its colour, which turns a symbol of any colour
    // white. The inner block ends the tinting painter before the pixmap is drawn.
    QPixmap white = icon.pixmap(int(extent), int(extent));
    {
        QPainter tint(&white);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(white.rect(), Qt::white);
    }
    painter.drawPixmap(box.toRect(), white);
    painter.restore();
}

// The favourite mark: a white heart with a soft dark shadow, 8 pixels in from the top-right corner.
void paintFavoriteMark(QPainter& painter, const QRectF& square)
{
    const double extent = 16;
    const QRectF box(square.right() - 8 - extent, square.top() + 8, extent, extent);
    const QIcon icon = shareSymbolFallback(QStringLiteral("heart.fill"));
    QPixmap white = icon.pixmap(int(extent), int(extent));
    // Copies share their pixels until one is painted on, so the two tints below do not affect each
    // other.
    QPixmap shadow = white;
    {
        QPainter tint(&white);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(white.rect(), Qt::white);
        QPainter dark(&shadow);
        dark.setCompositionMode(QPainter::CompositionMode_SourceIn);
        dark.fillRect(shadow.rect(), QColor(0, 0, 0, 84));
    }
    // Four copies, each shifted by one pixel, form a soft outline around the heart. They go down
    // first so that the white heart covers their middle.
    for (const QPointF& offset : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)})
        painter.drawPixmap(box.translated(offset).toRect(), shadow);
    painter.drawPixmap(box.toRect(), white);
}

// Repaints the rows whose thumbnails changed. A change after a quiet spell is drawn at once; while
// changes keep coming (a screen of tiles loading) their rows are gathered and drawn together, at
// most once a frame, rather than each in a repaint of its own.
class TileRepainter final : public QObject {
public:
    static constexpr int kFrameMs = 16;

    TileRepainter(QAbstractItemView* view, ShareItemListModel* model) : QObject(view), view_(view), model_(model)
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { flush(); });
        sinceFlush_.start();
    }

    // With 16 ms or more since the last flush the row is drawn at once. A change 5 ms after it
    // starts the timer for the remaining 11 ms, and changes that arrive meanwhile only join the
    // set.
    void tileChanged(const QString& id)
    {
        pending_.insert(id.toStdString());
        if (timer_.isActive())
            return;
        const qint64 elapsed = sinceFlush_.elapsed();
        if (elapsed >= kFrameMs)
            flush();
        else
            timer_.start(int(kFrameMs - elapsed));
    }

private:
    // Ids are looked up here and not when they are queued, because the rows may have been replaced
    // in between. An id that is no longer listed gives an invalid index and is skipped.
    void flush()
    {
        QRegion dirty;
        for (const std::string& id : pending_) {
            const QModelIndex index = model_->indexOf(id);
            if (index.isValid())
                dirty += view_->visualRect(index);
        }
        pending_.clear();
        sinceFlush_.restart();
        if (!dirty.isEmpty())
            view_->viewport()->update(dirty);
    }

    // The view is also this object's parent, so the repainter goes when the view does. The model
    // is only borrowed.
    QAbstractItemView* view_;
    ShareItemListModel* model_;
    // A set, so a tile that changes several times within a frame is looked up once.
    std::set<std::string> pending_;
    QTimer timer_;
    QElapsedTimer sinceFlush_;
};

// Repaints a row when its thumbnail changes, and stops the loads of rows that left the screen once
// scrolling, resizing or a new listing settles.
template <typename View>
void followThumbnails(View* view, ShareItemListModel* model, ShareThumbnailLoader* loader)
{
    auto* repainter = new TileRepainter(view, model);
    QObject::connect(loader, &ShareThumbnailLoader::tileChanged, repainter, &TileRepainter::tileChanged);
    auto* settle = new QTimer(view);
    settle->setSingleShot(true);
    // An interval of 0 fires when control returns to the event loop. Each start() replaces the one
    // before, so a burst of scroll and range signals ends in a single retainOnly call.
    settle->setInterval(0);
    QObject::connect(settle, &QTimer::timeout, view, [view, loader] {
        // A hidden view keeps quiet, so it cannot drop loads that another view on the same loader
        // still wants.
        if (view->isVisible())
            loader->retainOnly(view->visibleItemIDs());
    });
    QObject::connect(view->verticalScrollBar(), &QScrollBar::valueChanged, settle, qOverload<>(&QTimer::start));
    // The range changes when a resize or a new layout alters the height of the content, even if
    // the scroll position stays where it was.
    QObject::connect(view->verticalScrollBar(), &QScrollBar::rangeChanged, settle, qOverload<>(&QTimer::start));
    QObject::connect(model, &QAbstractItemModel::modelReset, settle, qOverload<>(&QTimer::start));
}

} // namespace

void paintShareTile(QPainter& painter, const QRectF& square, const ShareTileContent& content, const QPalette& palette)
{
    painter.save();
    // Intersects with the clip already set, so the rounded corners that the delegate clips to stay
    // in force.
    painter.setClipRect(square, Qt::IntersectClip);
    painter.fillRect(square, palette.color(QPalette::Base).darker(104));
    switch (content.kind) {
    case ShareTileContent::Kind::image: {
        const QSizeF made = content.tileImage.deviceIndependentSize();
        // Fits when each side is at least the square's and less than 1 pixel more. For a side of
        // 120.5 an image 121 wide passes, while one of 120 or 122 is left to the scaling below.
        if (!content.tileImage.isNull() && made.width() >= square.width() && made.width() < square.width() + 1
            && made.height() >= square.height() && made.height() < square.height() + 1) {
            // Made for this tile: copied as it is, at whole pixels (the clip cuts the part over).
            painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
            painter.drawImage(QPointF(std::floor(square.x()), std::floor(square.y())), content.tileImage);
            break;
        }
        // Scaled to fill, aspect ratio kept, overflow cut.
        const QSizeF size = QSizeF(content.image.size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(square.center().x() - size.width() / 2, square.center().y() - size.height() / 2,
                            size.width(), size.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, content.image);
        break;
    }
    case ShareTileContent::Kind::symbol:
        // Two fifths of the tile up to a limit: a 50 pixel tile gets a symbol of 20, a 120 pixel
        // one stops at 28.
        paintSymbol(painter, square, content.symbol, std::min(28.0, square.width() * 0.4), QIcon::Disabled);
        break;
    case ShareTileContent::Kind::progress:
        paintProgress(painter, square, palette);
        break;
    }
    painter.restore();
}

ShareItemDelegate::ShareItemDelegate(ShareThumbnailLoader* loader, Layout layout, QObject* parent)
    : QStyledItemDelegate(parent), loader_(loader), layout_(layout)
{
}

// A gallery cell is the tile with its spacing, rounded down just as relayoutTiles does. A details
// row is as high as the tile or two lines of text with a gap of 4, whichever is more, plus 12 to
// keep rows apart.
QSize ShareItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    if (layout_ == Layout::gallery) {
        const int cell = int(std::floor(side_ + spacing_));
        return {cell, cell};
    }
    const int textHeight = option.fontMetrics.height() * 2 + 4;
    return {200, std::max(kDetailsTileSide, textHeight) + 12};
}

void ShareItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The region is set only while the gallery's paintEvent runs. Without one, every row that the
    // view asks for is painted.
    if (paintRegion_ && !paintRegion_->intersects(option.rect))
        return; // outside what is being repainted: the screen keeps what it shows there
    // The marks and the item come from ShareItemListModel itself, so with any other model, such as
    // a proxy, nothing is drawn.
    const auto* model = qobject_cast<const ShareItemListModel*>(index.model());
    const CorvelShareItem* item = model ? model->itemAt(index) : nullptr;
    if (!item || !loader_)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (layout_ == Layout::gallery)
        paintGalleryTile(*painter, option, *model, *item, index);
    else
        paintDetailsRow(*painter, option, *model, *item, index);
    painter->restore();
}

// The tile sits in the cell's top left corner, and the rest of the cell is the spacing. The marks,
// the badge and the focus frame come after the picture, outside the rounded clip, so the corners
// do not cut them.
void ShareItemDelegate::paintGalleryTile(QPainter& painter, const QStyleOptionViewItem& option,
                                         const ShareItemListModel& model, const CorvelShareItem& item,
                                         const QModelIndex& index) const
{
    const QRectF square(option.rect.topLeft(), QSizeF(side_, side_));
    if (cornerRadius_ > 0) {
        painter.save();
        QPainterPath rounded;
        rounded.addRoundedRect(square, cornerRadius_, cornerRadius_);
        painter.setClipPath(rounded);
        paintShareTile(painter, square, loader_->content(item, side_, painter.device()->devicePixelRatioF()), option.palette);
        painter.restore();
    } else {
        paintShareTile(painter, square, loader_->content(item, side_, painter.device()->devicePixelRatioF()), option.palette);
    }
    if (index.data(ShareItemListModel::FavoriteRole).toBool())
        paintFavoriteMark(painter, square);
    if (model.isSelecting() && !isShareFolder(item)) {
        const double extent = 22;
        const QRectF box(square.right() - 8 - extent, square.top() + 8, extent, extent);
        paintSelectionMark(painter, box, index.data(ShareItemListModel::SelectedRole).toBool(),
                           option.palette.color(QPalette::Highlight), Qt::white);
    }
    paintBadge(painter, square, index.data(ShareItemListModel::BadgeSymbolRole).toString());
    if (option.state & QStyle::State_HasFocus) {
        painter.setPen(QPen(option.palette.color(QPalette::Highlight), 2));
        // A selection mark may have left the accent brush on the painter, and drawRect would fill
        // the whole tile with it.
        painter.setBrush(Qt::NoBrush);
        // A pen of 2 reaches 1 pixel to either side of its line, so the inset keeps the frame
        // within the tile.
        painter.drawRect(square.adjusted(1, 1, -1, -1));
    }
}

void ShareItemDelegate::paintDetailsRow(QPainter& painter, const QStyleOptionViewItem& option,
                                        const ShareItemListModel& model, const CorvelShareItem& item,
                                        const QModelIndex& index) const
{
    const QRect row = option.rect.adjusted(8, 0, -8, 0);
    if (option.state & QStyle::State_Selected)
        painter.fillRect(option.rect, option.palette.color(QPalette::Highlight).lighter(170));
    const QRectF square(row.left(), row.center().y() - kDetailsTileSide / 2.0, kDetailsTileSide, kDetailsTileSide);
    {
        painter.save();
        QPainterPath rounded;
        rounded.addRoundedRect(square, 8, 8);
        painter.setClipPath(rounded);
        paintShareTile(painter, square,
                       loader_->content(item, kDetailsTileSide, painter.device()->devicePixelRatioF()), option.palette);
        painter.restore();
    }
    // The right limit for the text. While selecting it moves in by the mark's 20 pixels and a gap
    // of 12, so a long name is elided before it reaches the mark. Folders show no mark and keep
    // the full width.
    int right = row.right();
    if (model.isSelecting() && !isShareFolder(item)) {
        const double extent = 20;
        const QRectF box(right - extent, row.center().y() - extent / 2, extent, extent);
        paintSelectionMark(painter, box, index.data(ShareItemListModel::SelectedRole).toBool(),
                           option.palette.color(QPalette::Highlight), option.palette.color(QPalette::PlaceholderText));
        right -= int(extent) + 12;
    }
    const int left = int(square.right()) + 12;
    QFont nameFont = option.font;
    nameFont.setWeight(QFont::Medium);
    const QFont factsFont = shareCaptionFont(option.font);
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics factsMetrics(factsFont);
    // Both lines are centred as one block: heights of 16 and 13 with the gap of 4 make 33, so the
    // name starts 16 pixels above the row's middle.
    const int textHeight = nameMetrics.height() + 4 + factsMetrics.height();
    const int top = row.center().y() - textHeight / 2;
    // Never negative, even when the view is narrower than the tile and the mark together.
    const int width = std::max(0, right - left);
    painter.setFont(nameFont);
    painter.setPen(option.palette.color(QPalette::Text));
    painter.drawText(QRect(left, top, width, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
    painter.setFont(factsFont);
    painter.setPen(option.palette.color(QPalette::PlaceholderText));
    painter.drawText(QRect(left, top + nameMetrics.height() + 4, width, factsMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     factsMetrics.elidedText(index.data(ShareItemListModel::FactsRole).toString(), Qt::ElideRight, width));
}

// Bottom edges never decrease from row to row, also in the gallery where tiles side by side share
// one, so a binary search finds the first visible row. For 50,000 rows that takes about 16
// position lookups. The walk from there stops at the first row below the viewport. In an empty
// model both loops are skipped.
std::set<std::string> visibleShareItemIDs(const QAbstractItemView& view, const ShareItemListModel& model)
{
    std::set<std::string> ids;
    const QRect visible = view.viewport()->rect();
    // Rows are laid out top to bottom in row order: find the first whose bottom is on the screen.
    int low = 0;
    int high = model.rowCount();
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (view.visualRect(model.index(middle)).bottom() < visible.top())
            low = middle + 1;
        else
            high = middle;
    }
    for (int row = low; row < model.rowCount(); ++row) {
        const QRect rect = view.visualRect(model.index(row));
        if (rect.top() > visible.bottom())
            break;
        if (rect.intersects(visible))
            ids.insert(model.itemAt(row)->id);
    }
    return ids;
}

// --- the gallery ---

ShareGalleryView::ShareGalleryView(ShareItemListModel* model, ShareThumbnailLoader* loader, QWidget* parent)
    : ShareGalleryView(model, loader, ShareGalleryGeometry{}, parent)
{
}

ShareGalleryView::ShareGalleryView(ShareItemListModel* model, ShareThumbnailLoader* loader, ShareGalleryGeometry geometry,
                                   QWidget* parent)
    : QListView(parent), model_(model), loader_(loader),
      delegate_(new ShareItemDelegate(loader, ShareItemDelegate::Layout::gallery, this)), geometry_(std::move(geometry))
{
    // Reads geometry_, as the parameter was moved from in the initializer list.
    delegate_->setCellSpacing(geometry_.spacing);
    delegate_->setCornerRadius(geometry_.cornerRadius);
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setUniformItemSizes(true);
    // The grid size set in relayoutTiles already includes the gaps.
    setSpacing(0);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    // An always visible scroll bar keeps the viewport's width steady. If it came and went with the
    // content, it would change the tile size, which in turn changes the content's height.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setMouseTracking(true);
    // The padding above and before the first tiles; each column and row brings its own spacing
    // after it.
    setViewportMargins(int(geometry_.padding), int(geometry_.padding), 0, 0);
    setItemDelegate(delegate_);
    setModel(model);
    followThumbnails(this, model, loader);
    relayoutTiles();
}

// The viewport begins after the left margin, so the padding is added back to give the metrics the
// width that includes it.
double ShareGalleryView::galleryWidth() const
{
    return viewport()->width() + geometry_.padding;
}

void ShareGalleryView::relayoutTiles()
{
    const ShareGalleryMetrics metrics = geometry_.metrics(galleryWidth());
    // One step is about a quarter of a tile: a side of 120 gives 31 pixels.
    verticalScrollBar()->setSingleStep(int(metrics.side / 4) + 1);
    // The grid size is invalid until it is first set, so the first call goes through even if the
    // metrics equal their initial value.
    if (metrics == metrics_ && gridSize().isValid())
        return;
    metrics_ = metrics;
    delegate_->setTileSide(metrics.side);
    const int cell = int(std::floor(metrics.side + geometry_.spacing));
    // The list starts a new row when a cell would reach the viewport's right edge: a row that fits
    // exactly takes cells a pixel narrower (the gap after the last column is never seen).
    const int rowWidth = viewport()->width();
    // With 4 columns of 122 in a row of 488 the cells would fill it exactly, so each becomes 487 /
    // 4 = 121 wide and the row takes 484. A single column cannot wrap too early and keeps its
    // cell.
    const int cellWidth = metrics.columns > 1 && metrics.columns * cell >= rowWidth ? (rowWidth - 1) / metrics.columns : cell;
    setGridSize(QSize(cellWidth, cell));
}

void ShareGalleryView::paintEvent(QPaintEvent* event)
{
    // The list paints every row in the bounding rectangle of what changed; the delegate passes
    // over the rows outside the changed region itself (tiles loaded across the screen at once).
    delegate_->setPaintRegion(&event->region());
    QListView::paintEvent(event);
    delegate_->setPaintRegion(nullptr);
}

void ShareGalleryView::resizeEvent(QResizeEvent* event)
{
    // Runs before the base class, so that its layout already works with the new cell size.
    relayoutTiles();
    QListView::resizeEvent(event);
}

std::set<std::string> ShareGalleryView::visibleItemIDs() const
{
    // Rows not laid out yet have no place: lay them out first.
    const_cast<ShareGalleryView*>(this)->executeDelayedItemsLayout();
    return visibleShareItemIDs(*this, *model_);
}

// --- the details list ---

ShareDetailsView::ShareDetailsView(ShareItemListModel* model, ShareThumbnailLoader* loader, QWidget* parent)
    : QTreeView(parent), model_(model), loader_(loader),
      delegate_(new ShareItemDelegate(loader, ShareItemDelegate::Layout::details, this))
{
    setRootIsDecorated(false);
    setHeaderHidden(true);
    // Lets the tree take one row's height for all of them, so a long list is not measured row by
    // row.
    setUniformRowHeights(true);
    setItemsExpandable(false);
    setFrameShape(QFrame::NoFrame);
    // The view's own selection is off in both views; the marks follow the id set in the model.
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setItemDelegate(delegate_);
    setModel(model);
    followThumbnails(this, model, loader);
}

std::set<std::string> ShareDetailsView::visibleItemIDs() const
{
    // The row search needs final positions here as well. The cast is there because running the
    // layout is not a const operation.
    const_cast<ShareDetailsView*>(this)->executeDelayedItemsLayout();
    return visibleShareItemIDs(*this, *model_);
}

} // namespace quillfern
