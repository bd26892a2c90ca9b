// The library browser's sidebar of destinations and its content header.
#include "quillfern/share_ui/share_library_views.h"

#include "share_eliding_label.h"

#include "quillfern/livephoto/photo_library_service.h"
#include "quillfern/platform/plain_text.h"
#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace quillfern {

namespace {

// Folds the case once, so albumSpaces and driveSpaces can compare against lower-case words:
// "Drive" and "DRIVE" both match "drive".
QString lowerKind(const CorvelShareSpace& space)
{
    return QString::fromStdString(space.kind).toLower();
}

// Packs a destination as a list of two, the kind's number and then the id, so that it fits into
// one data role of a tree row. destinationOf reads the parts by position, so the two functions
// have to change together.
QVariant destinationValue(const LibraryDestination& destination)
{
    return QVariantList{int(destination.kind), QString::fromStdString(destination.id)};
}

// QList::value gives a default for a missing part, so an empty variant becomes the kind numbered 0
// with an empty id instead of an access out of range. That result looks like a real destination,
// which is why callers check RowKindRole before they come here.
LibraryDestination destinationOf(const QVariant& value)
{
    const QVariantList parts = value.toList();
    return {LibraryDestination::Kind(parts.value(0).toInt()), parts.value(1).toString().toStdString()};
}

// Whether an icon is drawn in one colour (shades of grey or of one hue, as symbols are) rather than
// in colours of its own.
bool isOneColour(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y) {
        // The cast reads each pixel as 32 bits in ARGB order, premultiplied as qUnpremultiply
        // expects. The caller must convert the image to that format first, as initStyleOption
        // does.
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Faint pixels at the edges say little about colour: at alpha 10 the stored channels
            // run from 0 to 10, so a rounding step of 1 grows to about 25 once the alpha is
            // divided out.
            if (qAlpha(line[x]) < 32)
                continue;
            const QRgb pixel = qUnpremultiply(line[x]);
            const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
            // The test is the gap between the strongest and the weakest channel of a single pixel.
            // (120, 128, 140) has a gap of 20 and passes; (220, 40, 40) has 180, and one such
            // pixel settles the answer for the whole icon.
            if (std::max({r, g, b}) - std::min({r, g, b}) > 48)
                return false;
        }
    }
    // Also the answer for an image with no pixels or only faint ones. Recolouring does no harm
    // there, as it leaves the transparency as it was.
    return true;
}

// Draws the sidebar's rows as the style does, except the icon of the selected row: the style washes
// it with the highlight colour, which leaves a grey symbol faint on the highlight. A one-colour
// symbol is drawn in the highlighted text's colour instead, an icon of several colours as it shows
// on the other rows.
class SidebarRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Only the option's icon is swapped; the drawing itself stays with the style, so text,
    // highlight and focus frame look as they do in other lists.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // Rows that are not selected keep the icon the base class put in, and section titles have
        // no icon to change.
        if (!(option->state & QStyle::State_Selected) || option->icon.isNull())
            return;
        // Disabled is tested before Active, so the symbol takes its colour from the palette group
        // that suits a disabled row, a row in the active window, or one in an inactive window.
        const QPalette::ColorGroup group = !(option->state & QStyle::State_Enabled) ? QPalette::Disabled
                                           : (option->state & QStyle::State_Active) ? QPalette::Active
                                                                                     : QPalette::Inactive;
        // The pixmap is requested for the screen's scale: an icon of 16 by 16 at a ratio of 2 may
        // hold 32 by 32 pixels. Without a widget to ask, the ratio is 1.
        const qreal ratio = option->widget ? option->widget->devicePixelRatioF() : 1.0;
        const QPixmap normal = option->icon.pixmap(option->decorationSize, ratio, QIcon::Normal);
        QImage image = normal.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (isOneColour(image)) {
            QPainter painter(&image);
            // SourceIn keeps the alpha already in the image and replaces just the colour, so
            // filling the full rectangle recolours the symbol's shape and leaves its surroundings
            // transparent.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(QRect(QPoint(0, 0), image.size()), option->palette.color(group, QPalette::HighlightedText));
        }
        QPixmap shown = QPixmap::fromImage(image);
        // The ratio has to match that of the pixmap the image came from, or 32 pixels made for a
        // ratio of 2 would be drawn 32 units wide instead of 16.
        shown.setDevicePixelRatio(normal.devicePixelRatio());
        QIcon icon;
        icon.addPixmap(shown, QIcon::Normal);
        // A QIcon without a pixmap for Selected has the style derive one from Normal, which would
        // bring the highlight wash back. Storing the finished pixmap under both modes prevents
        // that.
        icon.addPixmap(shown, QIcon::Selected);
        option->icon = icon;
    }
};

// A header button with a symbol and a text that opens its menu at once; `rebuild` fills the menu
// from the state each time it opens.
QToolButton* addMenuButton(QWidget* header, QLayout* layout, const QString& name, const QString& symbol,
                           QMenu*& menu, std::function<void()> rebuild)
{
    auto* button = new QToolButton(header);
    button->setObjectName(name);
    button->setIcon(shareSymbol(symbol));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setPopupMode(QToolButton::InstantPopup);
    // `menu` is the caller's own pointer, set here so that its rebuild function can reach the menu
    // later. The button owns the menu and deletes it.
    menu = new QMenu(button);
    button->setMenu(menu);
    // aboutToShow comes before the menu is laid out, so the entries added by `rebuild` are part of
    // that same opening. With the header as context, the connection ends when the header is
    // destroyed.
    QObject::connect(menu, &QMenu::aboutToShow, header, std::move(rebuild));
    layout->addWidget(button);
    return button;
}

// The content header's row. The leading widgets (the back button, the titles) start at the left;
// the controls follow packed to the right, each centred on its line. When the row is too narrow,
// the controls that do not fit wrap onto lines of their own below, still packed to the right, and
// the titles take no more than the width there is (a long title is elided). Nothing is cut at
// widths down to the widest single control.
class HeaderRowLayout final : public QLayout {
public:
    explicit HeaderRowLayout(QWidget* parent) : QLayout(parent) {}
    ~HeaderRowLayout() override
    {
        // QLayout leaves the items to its subclass, so they are deleted here. Deleting a
        // QWidgetItem does not delete its widget, which belongs to the parent widget. The loop
        // ends when takeAt finds nothing at index 0.
        while (QLayoutItem* item = takeAt(0))
            delete item;
    }

    void addLeading(QWidget* widget)
    {
        // A layout item alone does not give the widget a parent. QLayout::addWidget makes this
        // call itself, but this method bypasses it in order to mark the entry as leading.
        addChildWidget(widget);
        items_.push_back({new QWidgetItem(widget), true});
        invalidate();
    }
    // QLayout::addWidget wraps a widget in an item and ends up here, so whatever is added the
    // ordinary way counts as a control. The layout owns the item from now on.
    void addItem(QLayoutItem* item) override { items_.push_back({item, false}); }
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override
    {
        // Qt walks a layout by asking for rising indexes until it gets null, so an index past the
        // end is a normal question and not an error.
        return index >= 0 && index < count() ? items_[std::size_t(index)].item : nullptr;
    }
    // The item passes to the caller, who has to delete it. Later items move down by one, which is
    // why the destructor keeps taking index 0.
    QLayoutItem* takeAt(int index) override
    {
        if (index < 0 || index >= count())
            return nullptr;
        QLayoutItem* item = items_[std::size_t(index)].item;
        items_.erase(items_.begin() + index);
        return item;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // Runs the same code that places the items, without moving them, so the height asked for and
    // the height used cannot drift apart.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    // The preferred width is the one at which everything stands on one line. Three shown items of
    // 100 with a spacing of 12 and side margins of 18 give 300 + 24 + 36 = 360. Hidden widgets
    // report themselves empty and take neither width nor spacing.
    QSize sizeHint() const override
    {
        int width = 0;
        int shown = 0;
        for (const Entry& entry : items_) {
            if (entry.item->isEmpty())
                continue;
            width += entry.item->sizeHint().width();
            ++shown;
        }
        const QMargins margins = contentsMargins();
        // The max covers a header with nothing shown, where `shown - 1` would otherwise take one
        // spacing off the margins.
        width += std::max(0, shown - 1) * spacing() + margins.left() + margins.right();
        return {width, heightForWidth(width)};
    }
    QSize minimumSize() const override
    {
        // The widest control, or the leading widgets at their smallest.
        int widest = 0;
        // Leading widgets share one line, so their smallest widths add up; controls can each have
        // a line of their own, so the widest of them is enough.
        int leading = 0;
        for (const Entry& entry : items_) {
            if (entry.item->isEmpty())
                continue;
            if (entry.leading)
                leading += entry.item->minimumSize().width() + (leading > 0 ? spacing() : 0);
            else
                widest = std::max(widest, entry.item->minimumSize().width());
        }
        const QMargins margins = contentsMargins();
        const int width = std::max(widest, leading) + margins.left() + margins.right();
        // The height belongs to that smallest width, where the controls are wrapped the most, so
        // the header has room for its lines when it is squeezed that far.
        return {width, heightForWidth(width)};
    }
    void setGeometry(const QRect& rect) override
    {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

private:
    struct Entry {
        QLayoutItem* item;
        bool leading;
    };
    static constexpr int kLineSpacing = 8;

    // Lays the items out in `rect` (when `apply`) and returns the height it takes.
    int arrange(const QRect& rect, bool apply) const
    {
        // Only the left, top and width of this area are used below, which lets heightForWidth pass
        // a rectangle of height 0.
        const QRect area = rect.marginsRemoved(contentsMargins());
        const int width = std::max(0, area.width());
        struct Placed {
            QLayoutItem* item;
            int width;
            bool leading;
        };
        // Starts with one empty line, as the leading widgets are put into `lines[0]` without
        // checking that it exists.
        std::vector<std::vector<Placed>> lines(1);
        // The leading widgets first, the titles taking what the others leave.
        int leadingWidth = 0;
        std::vector<const Entry*> leading;
        for (const Entry& entry : items_)
            if (entry.leading && !entry.item->isEmpty())
                leading.push_back(&entry);
        for (std::size_t i = 0; i < leading.size(); ++i) {
            QLayoutItem* item = leading[i]->item;
            int itemWidth = item->sizeHint().width();
            // Only the last shown leading widget gives way. In a width of 400 with a back button
            // of 80 and a spacing of 12, a title that would like 500 gets min(500, 400 - 92) =
            // 308, though never less than its own minimum. The titles must therefore be the last
            // leading widget added.
            if (i + 1 == leading.size())
                itemWidth = std::max(item->minimumSize().width(), std::min(itemWidth, width - leadingWidth));
            lines[0].push_back({item, itemWidth, true});
            // The spacing after the last leading widget is counted too, as the gap before the
            // first control. If the titles fill the line, this sum exceeds the width and the first
            // control wraps.
            leadingWidth += itemWidth + spacing();
        }
        // Then the controls, on the first line while they fit, else on lines below.
        int used = leadingWidth;
        for (const Entry& entry : items_) {
            if (entry.leading || entry.item->isEmpty())
                continue;
            // A control wider than the row is cut back to the row's width, but not below its own
            // minimum.
            const int itemWidth = std::min(entry.item->sizeHint().width(), std::max(width, entry.item->minimumSize().width()));
            // With a width of 500 and 212 used, a control of 150 fits (362) and brings `used` to
            // 374. One of 130 would reach 504, so it opens a new line, and a third control of 100
            // joins it there, since earlier lines are not tried again. The test for `used > 0`
            // keeps an oversized control from leaving an empty line before it.
            if (used > 0 && used + itemWidth > width) {
                lines.emplace_back();
                used = 0;
            }
            lines.back().push_back({entry.item, itemWidth, false});
            used += itemWidth + spacing();
        }
        int y = area.top();
        bool first = true;
        for (const std::vector<Placed>& line : lines) {
            // The first line stays empty when no item is shown; the height is then just the
            // margins.
            if (line.empty())
                continue;
            int height = 0;
            for (const Placed& placed : line)
                height = std::max(height, placed.item->sizeHint().height());
            // The gap between lines is a constant of its own; spacing() applies between neighbours
            // on one line.
            if (!first)
                y += kLineSpacing;
            first = false;
            if (apply) {
                // The leading widgets from the left, the controls packed to the right.
                int left = area.left();
                int right = area.left() + width;
                // Controls come after the leading widgets in a line, so walking backwards meets
                // them first and stops at the titles. With a right edge of 400, a spacing of 12
                // and widths of 100 and 60, the last control starts at 340 and the one before it
                // at 228, so they keep the order in which they were added.
                for (auto it = line.rbegin(); it != line.rend() && !it->leading; ++it) {
                    right -= it->width;
                    place(it->item, QRect(right, y, it->width, height));
                    right -= spacing();
                }
                for (auto it = line.begin(); it != line.end() && it->leading; ++it) {
                    place(it->item, QRect(left, y, it->width, height));
                    left += it->width + spacing();
                }
            }
            y += height;
        }
        const QMargins margins = contentsMargins();
        // `y` started below the top margin, so the difference covers the lines alone and both
        // margins are added back for the full height.
        return y - area.top() + margins.top() + margins.bottom();
    }

    // An item within its cell: its own height (at most the cell's), centred vertically.
    static void place(QLayoutItem* item, const QRect& cell)
    {
        const int height = std::min(cell.height(), std::max(item->minimumSize().height(), item->sizeHint().height()));
        item->setGeometry(QRect(cell.left(), cell.top() + (cell.height() - height) / 2, cell.width(), height));
    }

    std::vector<Entry> items_;
};

QStringList entryTexts(const QMenu& menu)
{
    QStringList texts;
    for (QAction* action : menu.actions())
        texts.append(action->text());
    return texts;
}

} // namespace

// --- the sidebar ---

std::vector<CorvelShareSpace> ShareLibrarySidebar::albumSpaces(const std::vector<CorvelShareSpace>& spaces)
{
    // Three kinds count as albums. A space whose kind is neither one of these nor "drive" is in
    // neither list and so gets no row in the sidebar. The order of the spaces is kept.
    std::vector<CorvelShareSpace> found;
    for (const CorvelShareSpace& space : spaces) {
        const QString kind = lowerKind(space);
        if (kind == QLatin1String("gallery") || kind == QLatin1String("album") || kind == QLatin1String("photos"))
            found.push_back(space);
    }
    return found;
}

std::vector<CorvelShareSpace> ShareLibrarySidebar::driveSpaces(const std::vector<CorvelShareSpace>& spaces)
{
    std::vector<CorvelShareSpace> found;
    for (const CorvelShareSpace& space : spaces)
        if (lowerKind(space) == QLatin1String("drive"))
            found.push_back(space);
    return found;
}

// The widgets are made first, then the signals are connected, and rebuild() and updateStatus() run
// last to show the state that is already there. The browser is kept by reference and has to
// outlive the sidebar's use of it.
ShareLibrarySidebar::ShareLibrarySidebar(ShareLibraryRootView& browser, QWidget* parent) : QWidget(parent), browser_(browser)
{
    setObjectName(QStringLiteral("librarySidebar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("librarySidebarList"));
    list_->setColumnCount(2);
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setIndentation(8);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setIconSize(QSize(16, 16));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The selected row is one highlight from edge to edge, its count and focus frame included.
    list_->setAllColumnsShowFocus(true);
    // A view does not take ownership of its delegate, so the list is made its parent to have it
    // deleted along with the list.
    list_->setItemDelegate(new SidebarRowDelegate(list_));
    // A tree's header stretches its last column by default, which would give the spare width to
    // the counts; the titles in column 0 are to have it.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    QPalette sidebarPalette = list_->palette();
    sidebarPalette.setColor(QPalette::Base, sidebarPalette.color(QPalette::Window));
    list_->setPalette(sidebarPalette);
    layout->addWidget(list_, 1);

    statusBlock_ = new QWidget(this);
    statusBlock_->setObjectName(QStringLiteral("librarySidebarStatus"));
    auto* statusLayout = new QVBoxLayout(statusBlock_);
    statusLayout->setContentsMargins(10, 10, 10, 10);
    statusLayout->setSpacing(6);
    // The divider is a child of the sidebar and not of the status block, so hiding the block does
    // not hide it; updateStatus() does so separately.
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    progress_ = new QProgressBar(statusBlock_);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(8);
    status_ = new QLabel(statusBlock_);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setForegroundRole(QPalette::PlaceholderText);
    error_ = new QLabel(statusBlock_);
    error_->setObjectName(QStringLiteral("error"));
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #d7261e;"));
    for (QLabel* label : {status_, error_}) {
        platform::makePlainTextLabel(*label);
        QFont font = label->font();
        // A font of 10 points becomes 8.5 for the status and 8 for the error. The floor of 7 keeps
        // small fonts readable, and also catches fonts set in pixels, whose point size Qt reports
        // as -1.
        font.setPointSizeF(std::max(7.0, font.pointSizeF() * (label == status_ ? 0.85 : 0.8)));
        label->setFont(font);
    }
    statusLayout->addWidget(progress_);
    statusLayout->addWidget(status_);
    statusLayout->addWidget(error_);
    layout->addWidget(divider);
    layout->addWidget(statusBlock_);
    divider->setObjectName(QStringLiteral("librarySidebarDivider"));

    // Rows for spaces and for a new album cannot be selected, so a click is what they react to.
    // The selection signal below covers moving through destinations by keyboard. A click on a
    // destination not yet selected reaches setDestination by both ways.
    connect(list_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* row) { rowClicked(row); });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
        // Clearing the tree and restoring the selection emit this signal too. Without the flag,
        // such changes made by the sidebar itself would be handled as the user's choice.
        if (rebuilding_)
            return;
        const QList<QTreeWidgetItem*> selected = list_->selectedItems();
        // An empty selection is ignored: the shown destination stays selected.
        if (selected.isEmpty() || selected.front()->data(0, RowKindRole).toInt() != int(RowKind::destination)) {
            updateSelection();
            return;
        }
        browser_.setDestination(destinationOf(selected.front()->data(0, RowValueRole)));
    });

    ShareViewModel* vm = browser_.shareViewModel().get();
    // New spaces or counts rebuild the whole tree, while a change of destination, connected below,
    // merely moves the selection.
    for (auto signal : {&ShareViewModel::spacesChanged, &ShareViewModel::spaceItemCountsChanged})
        connect(vm, signal, this, &ShareLibrarySidebar::rebuild);
    for (auto signal : {&ShareViewModel::isBusyChanged, &ShareViewModel::progressChanged, &ShareViewModel::statusMessageChanged,
                        &ShareViewModel::errorMessageChanged})
        connect(vm, signal, this, &ShareLibrarySidebar::updateStatus);
    connect(&browser_, &ShareLibraryRootView::bootstrapChanged, this, &ShareLibrarySidebar::rebuild);
    connect(&browser_, &ShareLibraryRootView::destinationChanged, this, &ShareLibrarySidebar::updateSelection);
    rebuild();
    updateStatus();
}

// Titles are translated when the rows are made, so a new language needs new rows.
void ShareLibrarySidebar::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LocaleChange)
        rebuild();
}

// Throws the tree away and makes it again from the browser's and the view model's current state.
// Pointers to rows obtained earlier, such as from row(), are dangling afterwards.
void ShareLibrarySidebar::rebuild()
{
    rebuilding_ = true;
    list_->clear();
    const QLocale locale = this->locale();
    auto section = [&](const char* title) {
        auto* item = new QTreeWidgetItem(list_, {shareText(title, locale)});
        item->setData(0, RowKindRole, int(RowKind::section));
        // Keeps the title as it was before translation, while column 0 holds the translated one.
        item->setData(0, RowValueRole, QString::fromUtf8(title));
        // Enabled so that it is drawn normally, but without ItemIsSelectable, so a section title
        // cannot become the selection.
        item->setFlags(Qt::ItemIsEnabled);
        QFont font = item->font(0);
        font.setWeight(QFont::DemiBold);
        font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.85));
        item->setFont(0, font);
        item->setForeground(0, palette().color(QPalette::PlaceholderText));
        item->setExpanded(true);
        return item;
    };
    auto row = [&](QTreeWidgetItem* parent, const QString& title, const char* symbol, RowKind kind, const QVariant& value) {
        auto* item = new QTreeWidgetItem(parent, {platform::displayLine(title)}); // album names among them
        item->setIcon(0, shareSymbol(QString::fromLatin1(symbol)));
        item->setData(0, RowKindRole, int(kind));
        item->setData(0, RowValueRole, value);
        // The selection stands for the shown destination, so rows that merely start something must
        // not be able to take it. They are handled in rowClicked.
        item->setFlags(kind == RowKind::destination ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemIsEnabled);
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setForeground(1, palette().color(QPalette::PlaceholderText));
        return item;
    };
    auto fixed = [&](QTreeWidgetItem* parent, const char* title, const char* symbol, const LibraryDestination& destination) {
        return row(parent, shareText(title, locale), symbol, RowKind::destination, destinationValue(destination));
    };

    QTreeWidgetItem* library = section("Library");
    fixed(library, "Photos", "photo.on.rectangle.angled", LibraryDestination::photos());
    fixed(library, "Recent Uploads", "clock.arrow.circlepath", LibraryDestination::recent());
    fixed(library, "Favorites", "heart.fill", LibraryDestination::favorites());

    QTreeWidgetItem* personal = section("Personal Albums");
    // Until there is a bootstrap the section shows just the "New Album" row, so an album can be
    // created from here even then.
    if (const std::optional<CorvelLibraryBootstrap>& bootstrap = browser_.bootstrap())
        for (const CorvelPersonalAlbum& album : bootstrap->personalAlbums) {
            QTreeWidgetItem* item = row(personal, QString::fromStdString(album.name), "person.crop.rectangle.stack",
                                        RowKind::destination,
                                        destinationValue(LibraryDestination::personalAlbum(album.id)));
            item->setText(1, QString::number(album.itemCount));
        }
    row(personal, shareText("New Album", locale), "plus", RowKind::newAlbum, {});

    const ShareSpaceList& spaces = browser_.shareViewModel()->spaces();
    const ShareCountMap& counts = browser_.shareViewModel()->spaceItemCounts();
    auto spaceRows = [&](const char* title, const std::vector<CorvelShareSpace>& listed, const char* symbol) {
        // A list without spaces gets no section title, unlike "Personal Albums", which has at
        // least the row for a new one.
        if (listed.empty())
            return;
        QTreeWidgetItem* parent = section(title);
        for (const CorvelShareSpace& space : listed) {
            QTreeWidgetItem* item =
                row(parent, QString::fromStdString(space.name), symbol, RowKind::space, QString::fromStdString(space.id));
            // A space whose count is not known shows a blank and not a 0, which would claim that
            // it is empty.
            if (const auto found = counts.find(space.id); found != counts.end())
                item->setText(1, QString::number(found->second));
        }
    };
    spaceRows("Albums", albumSpaces(spaces), "photo.on.rectangle.angled");
    spaceRows("Drives", driveSpaces(spaces), "externaldrive.fill");

    QTreeWidgetItem* explore = section("Explore");
    fixed(explore, "People", "person.2", LibraryDestination::people());
    fixed(explore, "Map", "map", LibraryDestination::map());
    fixed(explore, "Download Links", "link", LibraryDestination::links());
    // Root decoration is off, so there is no arrow to open a closed section with; the sections are
    // opened here, after their rows exist.
    list_->expandAll();
    rebuilding_ = false;
    // Clearing the list dropped the selection, so it is found again from the browser's
    // destination.
    updateSelection();
}

// Takes the selection from the browser's destination and never the other way round, so it can be
// called to undo a click that should not have changed it. A destination without a row here, such
// as a single person, leaves nothing selected.
void ShareLibrarySidebar::updateSelection()
{
    // The old value is put back at the end instead of false, so a call made while the flag is
    // already raised does not lower it too early.
    const bool wasRebuilding = rebuilding_;
    rebuilding_ = true;
    QTreeWidgetItem* match = nullptr;
    for (QTreeWidgetItemIterator it(list_); *it; ++it)
        if ((*it)->data(0, RowKindRole).toInt() == int(RowKind::destination)
            && destinationOf((*it)->data(0, RowValueRole)) == browser_.destination()) {
            match = *it;
            break;
        }
    list_->clearSelection();
    if (match) {
        match->setSelected(true);
        // Moves the current row, from which the arrow keys continue, without touching the
        // selection set just above.
        list_->setCurrentItem(match, 0, QItemSelectionModel::NoUpdate);
    }
    rebuilding_ = wasRebuilding;
}

// The block is visible while work is running or an error stands; a status message on its own does
// not bring it up.
void ShareLibrarySidebar::updateStatus()
{
    const ShareViewModel& vm = *browser_.shareViewModel();
    const bool shown = vm.isBusy() || vm.errorMessage().has_value();
    statusBlock_->setVisible(shown);
    // The divider is not kept in a member but looked up by the object name the constructor gives
    // it, so the two strings have to stay equal.
    findChild<QFrame*>(QStringLiteral("librarySidebarDivider"))->setVisible(shown);
    progress_->setVisible(vm.isBusy());
    // A progress of 0.425 becomes 425 of 1000, fine enough for the bar to move smoothly. Without a
    // value, the range from 0 to 0 makes QProgressBar show its moving busy indicator.
    if (vm.progress()) {
        progress_->setRange(0, 1000);
        progress_->setValue(qRound(*vm.progress() * 1000));
    } else {
        progress_->setRange(0, 0);
    }
    platform::setPlainLine(*status_, vm.statusMessage());
    error_->setVisible(vm.errorMessage().has_value());
    platform::setPlainText(*error_, vm.errorMessage().value_or(QString()));
}

// Destinations are handed to the browser. The other kinds of row end in updateSelection(), so the
// highlight stays on the destination that is shown.
void ShareLibrarySidebar::rowClicked(QTreeWidgetItem* row)
{
    if (!row)
        return;
    switch (RowKind(row->data(0, RowKindRole).toInt())) {
    case RowKind::newAlbum:
        browser_.setCreatingAlbum(true);
        updateSelection();
        break;
    case RowKind::space: {
        // The row carries just the id, and the space is looked up in the present list, so the
        // callback gets its current data. If the id is no longer there, nothing opens.
        const std::string id = row->data(0, RowValueRole).toString().toStdString();
        for (const CorvelShareSpace& space : browser_.shareViewModel()->spaces())
            if (space.id == id) {
                // An empty std::function throws when called, so the callback is tested first.
                if (browser_.onOpenSpace_)
                    browser_.onOpenSpace_(space);
                break;
            }
        updateSelection();
        break;
    }
    case RowKind::destination:
        browser_.setDestination(destinationOf(row->data(0, RowValueRole)));
        break;
    case RowKind::section:
        updateSelection();
        break;
    }
}

// Does from code what a click does. A destination is selected first, as the view would do on a
// click; other kinds cannot be selected and go straight to rowClicked, which also ignores null.
void ShareLibrarySidebar::activate(QTreeWidgetItem* row)
{
    if (row && row->data(0, RowKindRole).toInt() == int(RowKind::destination)) {
        row->setSelected(true);
        list_->setCurrentItem(row);
    }
    rowClicked(row);
}

QStringList ShareLibrarySidebar::sectionTitles() const
{
    QStringList titles;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        titles.append(list_->topLevelItem(i)->text(0));
    return titles;
}

// Compares the text on show, so the title has to be given in the sidebar's current language. An
// unknown section gives an empty list.
QStringList ShareLibrarySidebar::rowTitles(const QString& sectionTitle) const
{
    QStringList titles;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* section = list_->topLevelItem(i);
        if (section->text(0) != sectionTitle)
            continue;
        for (int j = 0; j < section->childCount(); ++j)
            titles.append(section->child(j)->text(0));
    }
    return titles;
}

// Returns the first match, or null. Two albums may share a name, and then the upper one is found.
// The tree owns the row, and the pointer lasts until the next rebuild().
QTreeWidgetItem* ShareLibrarySidebar::row(const QString& sectionTitle, const QString& rowTitle) const
{
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* section = list_->topLevelItem(i);
        if (section->text(0) != sectionTitle)
            continue;
        for (int j = 0; j < section->childCount(); ++j)
            if (section->child(j)->text(0) == rowTitle)
                return section->child(j);
    }
    return nullptr;
}

// --- the content header ---

ShareLibraryContentHeader::ShareLibraryContentHeader(ShareLibraryRootView& browser, QWidget* parent)
    : QWidget(parent), browser_(browser)
{
    setObjectName(QStringLiteral("libraryHeader"));
    // The order of the calls below is the order on the row: addLeading for the left side,
    // addWidget for the controls on the right.
    auto* layout = new HeaderRowLayout(this);
    layout->setContentsMargins(18, 12, 18, 12);
    layout->setSpacing(12);

    back_ = new QToolButton(this);
    back_->setObjectName(QStringLiteral("backToPeople"));
    back_->setAutoRaise(true);
    back_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back_->setIcon(shareSymbol(QStringLiteral("chevron.left")));
    connect(back_, &QToolButton::clicked, this, [this] { browser_.setDestination(LibraryDestination::people()); });
    layout->addLeading(back_);

    // Title and subtitle share one widget, added as the last leading one, so the layout shortens
    // both together when room is scarce.
    auto* titles = new QWidget(this);
    auto* titleLayout = new QVBoxLayout(titles);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(2);
    title_ = new ElidingLabel(titles);
    title_->setObjectName(QStringLiteral("libraryTitle"));
    platform::makePlainTextLabel(*title_); // album and person names
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    subtitle_ = new ElidingLabel(titles);
    subtitle_->setObjectName(QStringLiteral("librarySubtitle"));
    platform::makePlainTextLabel(*subtitle_);
    QFont captionFont = subtitle_->font();
    captionFont.setPointSizeF(std::max(7.0, captionFont.pointSizeF() * 0.85));
    subtitle_->setFont(captionFont);
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    titleLayout->addWidget(title_);
    titleLayout->addWidget(subtitle_);
    layout->addLeading(titles);

    // The sort picker: two segments, its title hidden.
    sortPicker_ = new QWidget(this);
    sortPicker_->setObjectName(QStringLiteral("sortPicker"));
    sortPicker_->setFixedWidth(150);
    auto* sortLayout = new QHBoxLayout(sortPicker_);
    sortLayout->setContentsMargins(0, 0, 0, 0);
    sortLayout->setSpacing(0);
    sortButtons_ = new QButtonGroup(this);
    sortButtons_->setExclusive(true);
    for (const CorvelLibrarySort value : {CorvelLibrarySort::capture, CorvelLibrarySort::saved}) {
        auto* segment = new QToolButton(sortPicker_);
        segment->setObjectName(QString::fromLatin1(rawValue(value)));
        segment->setCheckable(true);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The enum's number serves as the button's id, so the click handler can cast it back, and
        // retranslate() and update() can find the button by its value.
        sortButtons_->addButton(segment, int(value));
        sortLayout->addWidget(segment);
    }
    connect(sortButtons_, &QButtonGroup::idClicked, this, [this](int id) {
        if (!updating_)
            browser_.setSort(CorvelLibrarySort(id));
    });
    layout->addWidget(sortPicker_);

    // The media filter picker with its title.
    filterBlock_ = new QWidget(this);
    auto* filterLayout = new QHBoxLayout(filterBlock_);
    filterLayout->setContentsMargins(0, 0, 0, 0);
    filterLayout->setSpacing(6);
    filterTitle_ = new QLabel(filterBlock_);
    filter_ = new QComboBox(filterBlock_);
    filter_->setObjectName(QStringLiteral("filterPicker"));
    filter_->setFixedWidth(130);
    // The entries start without text; retranslate() fills them in by position.
    for (const CorvelLibraryMediaFilter value : {CorvelLibraryMediaFilter::all, CorvelLibraryMediaFilter::still,
                                                 CorvelLibraryMediaFilter::kestrum, CorvelLibraryMediaFilter::video})
        filter_->addItem(QString(), int(value));
    // Connected after the entries exist, because the first one added becomes current and would
    // emit this signal. update() emits it as well through setCurrentIndex, which `updating_`
    // filters out. An index of -1 means no entry is current.
    connect(filter_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!updating_ && index >= 0)
            browser_.setFilter(CorvelLibraryMediaFilter(filter_->itemData(index).toInt()));
    });
    filterLayout->addWidget(filterTitle_);
    filterLayout->addWidget(filter_);
    layout->addWidget(filterBlock_);

    upload_ = addMenuButton(this, layout, QStringLiteral("uploadMenu"), QStringLiteral("square.and.arrow.up"), uploadMenu_,
                            [this] { rebuildUploadMenu(); });
    people_ = addMenuButton(this, layout, QStringLiteral("peopleMenu"), QStringLiteral("person.2"), peopleMenu_,
                            [this] { rebuildPeopleMenu(); });

    refresh_ = new QToolButton(this);
    refresh_->setObjectName(QStringLiteral("refresh"));
    refresh_->setIcon(shareSymbol(QStringLiteral("arrow.clockwise")));
    connect(refresh_, &QToolButton::clicked, &browser_, &ShareLibraryRootView::refresh);
    layout->addWidget(refresh_);

    // Whatever changes, the same method reads the whole state again. It has the name of
    // QWidget::update() and hides it: here it sets the controls instead of asking for a repaint.
    for (auto signal : {&ShareLibraryRootView::destinationChanged, &ShareLibraryRootView::bootstrapChanged,
                        &ShareLibraryRootView::itemsChanged, &ShareLibraryRootView::peopleChanged,
                        &ShareLibraryRootView::linksChanged, &ShareLibraryRootView::clustersChanged,
                        &ShareLibraryRootView::sortChanged, &ShareLibraryRootView::filterChanged,
                        &ShareLibraryRootView::loadingChanged})
        connect(&browser_, signal, this, &ShareLibraryContentHeader::update);
    connect(browser_.shareViewModel().get(), &ShareViewModel::isBusyChanged, this, &ShareLibraryContentHeader::update);
    connect(&browser_.kestrumViewModel(), &ProbeViewModel::permissionChanged, this, &ShareLibraryContentHeader::update);
    // Needs the buttons, the filter and its entries to exist, so it comes after they are all made.
    retranslate();
    update();
}

// Sets the fixed labels. The title and subtitle are not among them; they come from the browser in
// update().
void ShareLibraryContentHeader::retranslate()
{
    const QLocale locale = this->locale();
    back_->setText(shareText("People", locale));
    sortPicker_->setAccessibleName(shareText("Sort", locale));
    sortButtons_->button(int(CorvelLibrarySort::capture))->setText(shareText("Capture", locale));
    sortButtons_->button(int(CorvelLibrarySort::saved))->setText(shareText("Saved", locale));
    filterTitle_->setText(shareText("Filter", locale));
    // Matched to the filter's entries by index, so the order must be that of the values added in
    // the constructor, and a new value needs a label here.
    const char* const filterLabels[] = {"All", "Photos", "Kestrum", "Video"};
    for (int i = 0; i < filter_->count(); ++i)
        filter_->setItemText(i, shareText(filterLabels[i], locale));
    upload_->setText(shareText("Upload", locale));
    people_->setText(shareText("People", locale));
    refresh_->setText(shareText("Refresh", locale));
    refresh_->setToolTip(shareText("Refresh", locale));
}

void ShareLibraryContentHeader::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LocaleChange)
        retranslate();
}

void ShareLibraryContentHeader::update()
{
    // Raised while the controls are set from the browser's state, so that their signals do not
    // send the same values back as if the user had chosen them.
    updating_ = true;
    const LibraryDestination::Kind kind = browser_.destination().kind;
    const bool busy = browser_.shareViewModel()->isBusy();
    back_->setVisible(kind == LibraryDestination::Kind::person);
    platform::setPlainLine(*title_, browser_.destinationTitle());
    const std::optional<QString> subtitle = browser_.destinationSubtitle();
    subtitle_->setVisible(subtitle.has_value());
    platform::setPlainLine(*subtitle_, subtitle.value_or(QString()));
    const bool photos = kind == LibraryDestination::Kind::photos;
    sortPicker_->setVisible(photos);
    filterBlock_->setVisible(photos);
    // The button group is exclusive, so checking one segment releases the other.
    sortButtons_->button(int(browser_.sort()))->setChecked(true);
    // The picker works by position, so findData turns the filter's value into the index of its
    // entry.
    filter_->setCurrentIndex(filter_->findData(int(browser_.filter())));
    upload_->setVisible(browser_.canShowUploadMenu());
    // During work the button stays in its place but is disabled, so the row does not rearrange
    // itself each time something starts or ends.
    upload_->setEnabled(!busy);
    people_->setVisible(kind == LibraryDestination::Kind::people);
    refresh_->setEnabled(!browser_.loading() && !busy);
    updating_ = false;
}

// clear() also deletes the actions the menu owns, and their connections with them, so repeated
// openings do not pile up entries. The permission is read each time, so the photo entry follows a
// change made since the last opening; uploading from files does not depend on it.
void ShareLibraryContentHeader::rebuildUploadMenu()
{
    uploadMenu_->clear();
    const QLocale locale = this->locale();
    if (canRead(browser_.kestrumViewModel().permission())) {
        QAction* photos = uploadMenu_->addAction(shareSymbol(QStringLiteral("photo.badge.plus")), shareText("From Photos", locale));
        connect(photos, &QAction::triggered, &browser_, &ShareLibraryRootView::uploadFromPhotos);
    } else {
        QAction* allow = uploadMenu_->addAction(shareText("Allow Photos Access", locale));
        connect(allow, &QAction::triggered, this, [this] { browser_.kestrumViewModel().startPhotoAccessRequest(); });
    }
    QAction* files = uploadMenu_->addAction(shareSymbol(QStringLiteral("doc.badge.plus")), shareText("From Files\u2026", locale));
    connect(files, &QAction::triggered, &browser_, &ShareLibraryRootView::uploadFromFiles);
}

void ShareLibraryContentHeader::rebuildPeopleMenu()
{
    peopleMenu_->clear();
    const QLocale locale = this->locale();
    const std::optional<CorvelLibraryPeopleResponse>& people = browser_.people();
    // As long as there is no answer about people, it is not known whether the feature is off, so
    // enabling is not offered and just the reindex entry appears.
    if (people && !people->enabled) {
        QAction* enable = peopleMenu_->addAction(shareText("Enable People", locale));
        connect(enable, &QAction::triggered, &browser_, &ShareLibraryRootView::enablePeople);
    }
    QAction* reindex = peopleMenu_->addAction(shareText("Reindex People", locale));
    connect(reindex, &QAction::triggered, &browser_, &ShareLibraryRootView::requestPeopleReindex);
}

// The menu is empty until it first opens, so it is filled here before its texts are read.
// peopleEntries() does the same for the other menu.
QStringList ShareLibraryContentHeader::uploadEntries()
{
    rebuildUploadMenu();
    return entryTexts(*uploadMenu_);
}

QStringList ShareLibraryContentHeader::peopleEntries()
{
    rebuildPeopleMenu();
    return entryTexts(*peopleMenu_);
}

} // namespace quillfern
