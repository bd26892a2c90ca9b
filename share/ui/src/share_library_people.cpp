/*
 * Shows the library's people as a grid of clickable cards, or a message page when there is nothing
 * to show. The view is handed the People answer together with the loading flag, derives from them
 * which page to show, and rebuilds the cards only when the list itself has changed. It places the
 * cards itself, and does so again after each resize of the scroll area's viewport. Opening and
 * renaming a person leave as signals for the owner to act on, while pinning runs here as a
 * coroutine that calls the model and then asks the hooks for a reload.
 */
#include "quillfern/share_ui/share_library_people.h"

#include "quillfern/platform/plain_text.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_album_cards.h"
#include "quillfern/share_ui/share_item_views.h"
#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/share_ui/share_unavailable_view.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace quillfern {

namespace {
constexpr int kPadding = 18;
constexpr int kColumnSpacing = 14;
constexpr int kRowSpacing = 18;
constexpr int kMinColumn = 150;
constexpr int kMaxColumn = 220;
// Used by both sizeHint() and paintEvent(). The two must add up the same gaps, or the last text
// line no longer fits the card.
constexpr int kStackSpacing = 8;
constexpr double kCornerRadius = 12;
constexpr int kSymbolSide = 48;

} // namespace

QString personDisplayName(const CorvelLibraryPerson& person, const QLocale& locale)
{
    if (person.name && !person.name->empty())
        return QString::fromStdString(*person.name);
    return shareText("Unnamed Person", locale);
}

QString personFaceCountText(std::int64_t count, const QLocale& locale)
{
    // Only exactly 1 takes the singular, so 0 gives "0 faces". The number goes in after the
    // translation, which lets a translated text place it anywhere.
    return shareText(count == 1 ? "%lld face" : "%lld faces", locale).replace(QLatin1String("%lld"), QString::number(count));
}

SharePeopleState sharePeopleState(const std::optional<CorvelLibraryPeopleResponse>& people, bool loading)
{
    // The order decides: disabled wins even while a reload runs. With no people yet, loading gives
    // the grid page without cards rather than a "No People" that the answer may soon contradict.
    if (people && !people->enabled)
        return SharePeopleState::disabled;
    if ((!people || people->people.empty()) && !loading)
        return SharePeopleState::empty;
    return SharePeopleState::grid;
}

void populatePersonMenu(QMenu& menu, const CorvelLibraryPerson& person, std::function<void()> rename,
                        std::function<void()> togglePin, const QLocale& locale)
{
    // The menu is the connection's context, so the handlers go with it. Either callback may be
    // empty, and calling an empty std::function would throw.
    QObject::connect(menu.addAction(shareText("Rename…", locale)), &QAction::triggered, &menu, [rename] {
        if (rename)
            rename();
    });
    QObject::connect(menu.addAction(shareText(isPersonPinned(person) ? "Unpin" : "Pin", locale)), &QAction::triggered,
                     &menu, [togglePin] {
                         if (togglePin)
                             togglePin();
                     });
}

// --- a card ---

SharePersonCard::SharePersonCard(CorvelLibraryPerson person, ShareThumbnailLoader* loader, QWidget* parent)
    : QAbstractButton(parent), person_(std::move(person)), loader_(loader)
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(nameText());
    // Every card hears of each changed tile, so a card repaints only when the id is its own
    // cover's. Without a loader the card paints the placeholder symbol.
    if (loader_)
        connect(loader_, &ShareThumbnailLoader::tileChanged, this, [this](const QString& id) {
            if (person_.coverItem && person_.coverItem->id == id.toStdString())
                update();
        });
}

QSize SharePersonCard::sizeHint() const
{
    // Mirrors the vertical steps of paintEvent(): cover, gap, name line, gap, count line.
    // layoutCards() takes only the height from here; the width comes from the column.
    return {kCoverSide, kCoverSide + kStackSpacing + QFontMetrics(shareHeadlineFont(font())).height() + kStackSpacing
                            + QFontMetrics(shareCaptionFont(font())).height()};
}

void SharePersonCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont headline = shareHeadlineFont(font());
    const QFont caption = shareCaptionFont(font());
    const QFontMetrics headlineMetrics(headline);
    const QFontMetrics captionMetrics(caption);
    const QString name = nameText();
    const QString faces = faceCountText();
    // The stack is as wide as its widest part (the cover at least), at most the card, and centred;
    // its parts are aligned to its leading edge.
    const int stack = std::min(width(), std::max({kCoverSide, headlineMetrics.horizontalAdvance(name),
                                                  captionMetrics.horizontalAdvance(faces)}));
    // In a card 200 wide, a stack of 150 gives left = 25. When a text is wider than the card, the
    // stack takes the card's width, left is 0 and that text is elided.
    const int left = (width() - stack) / 2;
    const QRectF cover(left, 0, kCoverSide, kCoverSide);
    {
        painter.save();
        QPainterPath rounded;
        rounded.addRoundedRect(cover, kCornerRadius, kCornerRadius);
        // The clip covers the picture, the placeholder and the hover tint, so all three get the
        // rounded corners. restore() must lift it before the texts, which lie below the cover and
        // would be clipped away.
        painter.setClipPath(rounded);
        if (person_.coverItem && loader_) {
            paintShareTile(painter, cover, loader_->content(*person_.coverItem, kCoverSide, devicePixelRatioF()), palette());
        } else {
            painter.fillRect(cover, palette().color(QPalette::Base).darker(104));
            shareSymbol(QStringLiteral("person.crop.square"))
                .paint(&painter,
                       QRectF(cover.center() - QPointF(kSymbolSide / 2.0, kSymbolSide / 2.0), QSizeF(kSymbolSide, kSymbolSide))
                           .toRect(),
                       Qt::AlignCenter, QIcon::Disabled);
        }
        if (underMouse())
            painter.fillRect(cover, QColor(0, 0, 0, 18));
        painter.restore();
    }
    int top = kCoverSide + kStackSpacing;
    painter.setFont(headline);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRect(left, top, stack, headlineMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     headlineMetrics.elidedText(platform::displayLine(name), Qt::ElideRight, stack));
    top += headlineMetrics.height() + kStackSpacing;
    painter.setFont(caption);
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(QRect(left, top, stack, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     captionMetrics.elidedText(faces, Qt::ElideRight, stack));
}

// --- the view ---

SharePeopleView::SharePeopleView(std::shared_ptr<ShareViewModel> shareViewModel, ShareThumbnailLoader* loader,
                                 ShareLibraryHooks hooks, QWidget* parent)
    : QStackedWidget(parent), model_(std::move(shareViewModel)), loader_(loader), hooks_(std::move(hooks)),
      unavailable_(new ShareUnavailableView(QStringLiteral("person.2"), QStringLiteral("No People"))),
      scroll_(new QScrollArea), canvas_(new QWidget)
{
    scroll_->setFrameShape(QFrame::NoFrame);
    // The canvas keeps the size layoutCards() gives it; a resizable widget would be sized by the
    // scroll area instead.
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidget(canvas_);
    scroll_->viewport()->installEventFilter(this);
    addWidget(unavailable_);
    addWidget(scroll_);
    setPeople(std::nullopt, false);
}

void SharePeopleView::setPeople(const std::optional<CorvelLibraryPeopleResponse>& people, bool loading)
{
    // The page is chosen before the comparison below, since the state can change while the list
    // stays the same, for instance when loading ends with no people.
    state_ = sharePeopleState(people, loading);
    if (state_ == SharePeopleState::disabled)
        unavailable_->setContent(QStringLiteral("person.2.slash"), QStringLiteral("People is disabled"),
                                 QStringLiteral("Enable People indexing in Corvel Share preferences first."));
    else if (state_ == SharePeopleState::empty)
        unavailable_->setContent(QStringLiteral("person.2"), QStringLiteral("No People"));
    setCurrentWidget(state_ == SharePeopleState::grid ? static_cast<QWidget*>(scroll_) : unavailable_);

    const std::vector<CorvelLibraryPerson> persons = people ? people->people : std::vector<CorvelLibraryPerson>{};
    if (persons == shown_)
        return;
    shown_ = persons;
    // deleteLater(), because this may run under a card's own click, and deleting the card there
    // would return into a destroyed object.
    for (SharePersonCard* card : cards_)
        card->deleteLater();
    cards_.clear();
    for (const CorvelLibraryPerson& person : shown_) {
        auto* card = new SharePersonCard(person, loader_, canvas_);
        const QString id = QString::fromStdString(person.id);
        connect(card, &QAbstractButton::clicked, this, [this, id] { emit personOpened(id); });
        card->installEventFilter(this);
        // A child added to a parent that is already visible stays hidden until it is shown.
        card->show();
        cards_.push_back(card);
    }
    layoutCards();
}

void SharePeopleView::layoutCards()
{
    const ShareAlbumColumns columns =
        shareAdaptiveColumns(scroll_->viewport()->width(), kPadding, kColumnSpacing, kMinColumn, kMaxColumn);
    // The grid's rows are centred: a row narrower than the viewport leaves equal margins.
    const int rowWidth = columns.columns * columns.width + (columns.columns - 1) * kColumnSpacing;
    // Four columns of 180 make a row of 4 * 180 + 3 * 14 = 762, so a viewport 800 wide gives left
    // = (800 - 762) / 2 = 19. The margin does not go below the padding.
    const int left = std::max(kPadding, (scroll_->viewport()->width() - rowWidth) / 2);
    int y = kPadding;
    int rowHeight = 0;
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        const int column = int(i % std::size_t(columns.columns));
        // With four columns, index 4 is the first card of the second row. The step down uses the
        // tallest card of the row just finished, and taking it only here leaves the last row's
        // height for the canvas size below.
        if (column == 0 && i > 0) {
            y += rowHeight + kRowSpacing;
            rowHeight = 0;
        }
        const int height = cards_[i]->sizeHint().height();
        cards_[i]->setGeometry(left + column * (columns.width + kColumnSpacing), y, columns.width, height);
        rowHeight = std::max(rowHeight, height);
    }
    canvas_->resize(scroll_->viewport()->width(), y + rowHeight + kPadding);
}

bool SharePeopleView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
        layoutCards();
    } else if (event->type() == QEvent::ContextMenu) {
        if (auto* card = qobject_cast<SharePersonCard*>(watched)) {
            // popup(), not exec(): a nested event loop would run other coroutines under this call.
            auto* menu = new QMenu(this);
            menu->setObjectName(QStringLiteral("personMenu"));
            menu->setAttribute(Qt::WA_DeleteOnClose);
            fillPersonMenu(*menu, card->person());
            menu->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
    }
    return QStackedWidget::eventFilter(watched, event);
}

void SharePeopleView::fillPersonMenu(QMenu& menu, const CorvelLibraryPerson& person)
{
    // The menu's actions come later, when the view may be gone; the weak pointer then makes them
    // do nothing. The person is copied because setPeople() may replace the card it came from while
    // the menu is open.
    QPointer<SharePeopleView> self(this);
    populatePersonMenu(
        menu, person,
        [self, person] {
            if (self)
                emit self->renameRequested(person);
        },
        [self, person] {
            if (self)
                self->togglePin(person);
        },
        locale());
}

void SharePeopleView::togglePin(const CorvelLibraryPerson& person)
{
    // The returned task is dropped and the coroutine goes on by itself. It takes its arguments by
    // value, so its frame holds its own copies, and a share in the model, while it is suspended.
    runTogglePin(this, model_, hooks_, person);
}

QCoro::Task<void> SharePeopleView::runTogglePin(QPointer<SharePeopleView> self, std::shared_ptr<ShareViewModel> model,
                                                ShareLibraryHooks hooks, CorvelLibraryPerson person)
{
    // co_await is not allowed inside a catch handler, so the failure is only stored there and
    // dealt with afterwards.
    std::exception_ptr failure;
    try {
        co_await model->updatePerson(person.id, std::nullopt, !isPersonPinned(person));
    } catch (...) {
        failure = std::current_exception();
    }
    // self.data() is null once the view has been destroyed. A true result ends the action here,
    // without the reload.
    if (hooks.endsAction(self.data(), failure))
        co_return;
    if (hooks.reloadDestination)
        co_await hooks.reloadDestination();
}

} // namespace quillfern
