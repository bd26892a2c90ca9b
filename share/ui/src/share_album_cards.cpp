/*
 * Shows the albums as a scrolling grid of clickable square cards. setAlbums is the entry point: it
 * rebuilds the cards only when the list of spaces differs, then hands each card its count, cover
 * and enabled state and lays the grid out. The cards share one thumbnail loader, which they ask
 * for the cover while painting and whose change signal makes them paint again. A click on a card
 * leaves the grid as albumPressed.
 */
#include "quillfern/share_ui/share_album_cards.h"

#include "quillfern/platform/plain_text.h"
#include "quillfern/share_ui/share_item_views.h"
#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/share_ui/share_unavailable_view.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include <algorithm>

namespace quillfern {

namespace {
constexpr int kPadding = 24;
constexpr int kColumnSpacing = 18;
constexpr int kRowSpacing = 24;
constexpr int kMinColumn = 180;
constexpr int kMaxColumn = 260;
constexpr int kLabelSpacing = 8;

} // namespace

QString albumKindSymbol(const CorvelShareSpace& space)
{
    const QString kind = QString::fromStdString(space.kind).toLower();
    if (kind == QLatin1String("gallery") || kind == QLatin1String("album"))
        return QStringLiteral("photo.on.rectangle.angled");
    if (kind == QLatin1String("drive"))
        return QStringLiteral("externaldrive.fill");
    return QStringLiteral("rectangle.stack.fill");
}

QString albumKindTitle(const std::string& kind)
{
    QString title = QString::fromStdString(kind).toLower();
    // Only whitespace starts a new word: "MY album" becomes "My Album", while "team-drive" becomes
    // "Team-drive".
    bool wordStart = true;
    for (QChar& c : title) {
        if (c.isSpace()) {
            wordStart = true;
            continue;
        }
        if (wordStart)
            c = c.toUpper();
        wordStart = false;
    }
    return title;
}

QString albumCountText(const std::optional<std::int64_t>& count, const QLocale& locale)
{
    // No count means it is not known yet; a count of 0 is a real answer and reads "0 items".
    if (!count)
        return shareText("Loading…", locale);
    // The text is looked up with its placeholder still in it, because that is the key; the number
    // goes in afterwards, without digit grouping.
    return shareText(*count == 1 ? "%lld item" : "%lld items", locale).replace(QLatin1String("%lld"), QString::number(*count));
}

ShareAlbumColumns shareAdaptiveColumns(int width, int padding, int spacing, int minimum, int maximum)
{
    const int available = std::max(0, width - 2 * padding);
    // n columns need n * minimum + (n - 1) * spacing, so one extra spacing on both sides turns the
    // fit into a plain division. For a width of 800, 752 is available and (752 + 18) / 198 gives 3
    // columns.
    const int columns = std::max(1, (available + spacing) / (minimum + spacing));
    // With 752 available and 3 columns this is (752 - 36) / 3 = 238. A single column with 377
    // available is held at the maximum of 260, and the lower bound of 1 keeps the width positive
    // when nothing is available.
    const int columnWidth = std::clamp((available - spacing * (columns - 1)) / columns, 1, maximum);
    return {columns, columnWidth};
}

ShareAlbumColumns shareAlbumColumns(int width)
{
    return shareAdaptiveColumns(width, kPadding, kColumnSpacing, kMinColumn, kMaxColumn);
}

// --- a card ---

ShareAlbumCard::ShareAlbumCard(CorvelShareSpace space, ShareThumbnailLoader* loader, QWidget* parent)
    : QAbstractButton(parent), space_(std::move(space)), loader_(loader)
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QString::fromStdString(space_.name));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The signal reaches every card, so the id check limits the repaint to cards showing that
    // cover.
    connect(loader_, &ShareThumbnailLoader::tileChanged, this, [this](const QString& id) {
        if (cover_ && cover_->id == id.toStdString())
            update();
    });
}

void ShareAlbumCard::setCard(std::optional<std::int64_t> count, std::optional<CorvelShareItem> cover)
{
    count_ = count;
    cover_ = std::move(cover);
    update();
}

QString ShareAlbumCard::countText() const
{
    return albumCountText(count_, locale());
}

int ShareAlbumCard::heightForWidth(int width) const
{
    // Must add up to the same square, gaps and two text lines that paintEvent draws, or the
    // caption is cut off.
    return width + kLabelSpacing + QFontMetrics(shareHeadlineFont(font())).height() + kLabelSpacing
         + QFontMetrics(shareCaptionFont(font())).height();
}

QSize ShareAlbumCard::sizeHint() const
{
    return {kMinColumn, heightForWidth(kMinColumn)};
}

void ShareAlbumCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::max(1, width());
    const QRectF square(0, 0, side, side);
    {
        // The clip rounds the corners of both the cover and the hover tint; restore() lifts it
        // again, since the texts lie below the square and would otherwise vanish.
        painter.save();
        QPainterPath rounded;
        rounded.addRoundedRect(square, 14, 14);
        painter.setClipPath(rounded);
        if (cover_) {
            paintShareTile(painter, square, loader_->content(*cover_, side, devicePixelRatioF()), palette());
        } else {
            painter.fillRect(square, palette().color(QPalette::Base).darker(104));
            const QIcon icon = shareSymbol(albumKindSymbol(space_));
            icon.paint(&painter, QRectF(square.center() - QPointF(18, 18), QSizeF(36, 36)).toRect(), Qt::AlignCenter,
                       QIcon::Disabled);
        }
        if (underMouse() && isEnabled())
            painter.fillRect(square, QColor(0, 0, 0, 18));
        painter.restore();
    }
    const QFont headline = shareHeadlineFont(font());
    const QFont caption = shareCaptionFont(font());
    const QFontMetrics headlineMetrics(headline);
    const QFontMetrics captionMetrics(caption);
    int top = int(side) + kLabelSpacing;
    painter.setFont(headline);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    const QString name = platform::displayLine(QString::fromStdString(space_.name));
    painter.drawText(QRect(0, top, width(), headlineMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     headlineMetrics.elidedText(name, Qt::ElideRight, width()));
    top += headlineMetrics.height() + kLabelSpacing;
    painter.setFont(caption);
    painter.setPen(palette().color(QPalette::PlaceholderText));
    const QString facts = countText() + QStringLiteral(" \u00B7 ") + platform::displayLine(albumKindTitle(space_.kind));
    painter.drawText(QRect(0, top, width(), captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     captionMetrics.elidedText(facts, Qt::ElideRight, width()));
}

// --- the grid ---

ShareAlbumsGrid::ShareAlbumsGrid(ShareThumbnailLoader* loader, QWidget* parent)
    : QScrollArea(parent), loader_(loader), canvas_(new QWidget),
      empty_(new ShareUnavailableView(QStringLiteral("rectangle.stack.badge.photo"), QStringLiteral("No Albums"),
                                      QStringLiteral("Create a Gallery or Drive on Corvel Share, then refresh here."), this))
{
    setFrameShape(QFrame::NoFrame);
    // layoutCards sizes the canvas itself, so the scroll area must not stretch it.
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidget(canvas_);
    empty_->hide();
}

void ShareAlbumsGrid::changeEvent(QEvent* event)
{
    // The cards compose their count text while painting, so a repaint is enough to switch
    // language.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::LanguageChange)
        for (ShareAlbumCard* card : cards_)
            card->update();
    QScrollArea::changeEvent(event);
}

void ShareAlbumsGrid::setAlbums(const std::vector<CorvelShareSpace>& spaces, const std::map<std::string, std::int64_t>& counts,
                                const std::map<std::string, CorvelShareItem>& covers, bool busy)
{
    // The order counts too. The size test comes first because std::equal would read past cards_ if
    // there were more spaces than cards.
    const bool sameAlbums = spaces.size() == cards_.size()
                         && std::equal(spaces.begin(), spaces.end(), cards_.begin(),
                                       [](const CorvelShareSpace& s, const ShareAlbumCard* c) { return c->space() == s; });
    if (!sameAlbums) {
        // Deferred deletion keeps a card alive until control returns to the event loop, even if
        // this runs from within its own click.
        for (ShareAlbumCard* card : cards_)
            card->deleteLater();
        cards_.clear();
        for (const CorvelShareSpace& space : spaces) {
            auto* card = new ShareAlbumCard(space, loader_, canvas_);
            connect(card, &QAbstractButton::clicked, this, [this, card] { emit albumPressed(card->space()); });
            // A child added to a parent that is already visible stays hidden until it is shown.
            card->show();
            cards_.push_back(card);
        }
    }
    for (ShareAlbumCard* card : cards_) {
        const std::string& id = card->space().id;
        const auto count = counts.find(id);
        const auto cover = covers.find(id);
        // An album missing from the maps gets no count or cover, so it reads as loading and shows
        // its kind's symbol.
        card->setCard(count == counts.end() ? std::nullopt : std::optional<std::int64_t>(count->second),
                      cover == covers.end() ? std::nullopt : std::optional<CorvelShareItem>(cover->second));
        card->setEnabled(!busy);
    }
    empty_->setVisible(spaces.empty());
    canvas_->setVisible(!spaces.empty());
    layoutCards();
}

void ShareAlbumsGrid::layoutCards()
{
    const int width = viewport()->width();
    empty_->setGeometry(viewport()->geometry());
    const ShareAlbumColumns columns = shareAlbumColumns(width);
    int y = kPadding;
    int rowHeight = 0;
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        const int column = int(i % std::size_t(columns.columns));
        // A new row starts below the tallest card of the previous one; with 3 columns, card 3 is
        // the first to wrap.
        if (column == 0 && i > 0) {
            y += rowHeight + kRowSpacing;
            rowHeight = 0;
        }
        const int height = cards_[i]->heightForWidth(columns.width);
        cards_[i]->setGeometry(kPadding + column * (columns.width + kColumnSpacing), y, columns.width, height);
        rowHeight = std::max(rowHeight, height);
    }
    // The last row's height is added here because the loop only adds a row when the next one
    // starts.
    canvas_->resize(width, y + rowHeight + kPadding);
}

void ShareAlbumsGrid::resizeEvent(QResizeEvent* event)
{
    // If the canvas's new height brings up the vertical scroll bar, the narrower viewport leads
    // here again and the columns are recomputed.
    QScrollArea::resizeEvent(event);
    layoutCards();
}

} // namespace quillfern
