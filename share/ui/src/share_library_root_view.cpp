// The library browser: its columns, its state's setters, the item grid with its empty state, the
// overlays of the content column and the sheets.
#include "quillfern/share_ui/share_library_root_view.h"

#include "quillfern/platform/plain_text.h"
#include "quillfern/share/request_core.h"
#include "quillfern/share/share_error.h"
#include "quillfern/share_ui/share_item_views.h"
#include "quillfern/share_ui/share_library_views.h"
#include "quillfern/share_ui/share_media_preview.h"
#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quillfern {

// --- destinations and arithmetic ---

std::size_t LibraryDestination::hash() const
{
    // A kind that carries no id hashes by its kind alone, whatever its id field holds. Otherwise
    // the kind is mixed in with the id, so that the same id under a person and under an album
    // tends to hash apart.
    const std::size_t position = std::size_t(kind);
    if (!carriesID())
        return std::hash<std::size_t>()(position);
    return std::hash<std::size_t>()(position) ^ (std::hash<std::string>()(id) + 0x9e3779b97f4a7c15ULL + (position << 6));
}

LibraryContentKind libraryContentKind(const LibraryDestination& destination)
{
    switch (destination.kind) {
    case LibraryDestination::Kind::people:
        return LibraryContentKind::people;
    case LibraryDestination::Kind::map:
        return LibraryContentKind::map;
    case LibraryDestination::Kind::links:
        return LibraryContentKind::links;
    // Photos, favorites, recent uploads, albums and a single person's items all share the one item
    // grid; only the list of people has a page of its own.
    default:
        return LibraryContentKind::grid;
    }
}

ShareGalleryMetrics libraryGridMetrics(double width)
{
    const double usable = std::max(width - 2 * kLibraryGridPadding, 1.0);
    // Adding one spacing accounts for the last column, which has no gap after it. If usable plus
    // spacing is 700, then 700 / 131 = 5.3 gives five columns; anything below 262 gives one.
    int columns = int(std::floor((usable + kLibraryGridSpacing) / 131));
    if (columns < 2)
        columns = 1;
    // The width left after the gaps is shared out evenly: with 700 as above, each side is 140 less
    // one spacing. The upper limit of 220 can only take effect with a single column, as two
    // columns already stay below 393 / 2. The lower limit keeps the side positive in a very narrow
    // view.
    const double side = std::clamp((usable - kLibraryGridSpacing * (columns - 1)) / columns, 1.0, 220.0);
    return {columns, side};
}

// --- construction ---

namespace {

QLabel* captionLabel(const QString& name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    platform::makePlainTextLabel(*label); // notices and errors quote names and replies
    QFont font = label->font();
    // A 12 point font becomes 10.2, while 8 points would give 6.8 and is held at 7. The floor also
    // catches a font sized in pixels, for which pointSizeF() is -1.
    font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.85));
    label->setFont(font);
    return label;
}

} // namespace

// The order of construction matters. The item model comes before the header that reads it, the
// thumbnail source before the pages that ask the browser for it, and the signal connections after
// all the widgets their slots touch. The closing calls then bring the display in line with the
// start state, for which no signal has been sent.
ShareLibraryRootView::ShareLibraryRootView(std::shared_ptr<ShareViewModel> shareViewModel, ProbeViewModel& kestrumViewModel,
                                           OpenSpace onOpenSpace, ShareViewActions actions, QWidget* parent)
    : QWidget(parent), vm_(std::move(shareViewModel)), kestrum_(kestrumViewModel), onOpenSpace_(std::move(onOpenSpace)),
      actions_(std::move(actions)), opener_(actions_.opener)
{
    setObjectName(QStringLiteral("libraryPage"));
    // The grid's model holds the items (the header reads them from the start).
    model_ = new ShareItemListModel(this);
    model_->setKeepsListingOrder(true);
    // The columns' minimum widths hold inside the browser; the pages next to it in the section's
    // stack (the album page) are not held to them.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName(QStringLiteral("librarySplitter"));
    // Dragging the handle stops at the minimum widths instead of folding a column away.
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_);

    sidebar_ = new ShareLibrarySidebar(*this, splitter_);
    sidebar_->setMinimumWidth(190);
    sidebar_->setMaximumWidth(250);

    auto* column = new QWidget(splitter_);
    column->setObjectName(QStringLiteral("libraryDetail"));
    // Small enough that the sidebar and this column fit in what the main window gives the browser at
    // its smallest (860 wide, its own sidebar at its widest); the header wraps its controls and the
    // grid takes the columns that width holds.
    column->setMinimumWidth(kLibraryDetailMinimumWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    header_ = new ShareLibraryContentHeader(*this, column);
    columnLayout->addWidget(header_);
    auto* divider = new QFrame(column);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    columnLayout->addWidget(divider);

    // The content with its overlays in one cell: the loading mark in the middle, the notice at the
    // bottom-trailing corner, the error at the bottom-leading corner.
    auto* area = new QWidget(column);
    auto* grid = new QGridLayout(area);
    grid->setContentsMargins(0, 0, 0, 0);
    content_ = new QStackedWidget(area);
    content_->setObjectName(QStringLiteral("libraryContent"));
    grid->addWidget(content_, 0, 0);

    loadingMark_ = new QFrame(area);
    loadingMark_->setObjectName(QStringLiteral("libraryLoading"));
    {
        auto* markLayout = new QVBoxLayout(loadingMark_);
        markLayout->setContentsMargins(18, 18, 18, 18);
        auto* busy = new QProgressBar(loadingMark_);
        // An empty range makes the bar an endless busy indicator, as there is no progress to
        // measure.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedWidth(80);
        markLayout->addWidget(busy);
        loadingMark_->setStyleSheet(QStringLiteral("#libraryLoading { background: palette(window); border-radius: 12px; "
                                                   "border: 1px solid palette(mid); }"));
    }
    // The mark shares cell 0,0 with the content. An alignment keeps it at its own size; without
    // one it would be stretched over the whole page.
    grid->addWidget(loadingMark_, 0, 0, Qt::AlignCenter);

    noticeLabel_ = captionLabel(QStringLiteral("libraryNotice"), area);
    noticeLabel_->setContentsMargins(12, 8, 12, 8);
    noticeLabel_->setStyleSheet(QStringLiteral("#libraryNotice { background: palette(window); border-radius: 14px; "
                                               "border: 1px solid palette(mid); }"));
    // The frame's margins hold the notice off the corner. updateOverlays() shows and hides the
    // frame through the label's parentWidget(), so the label must stay its direct child; the error
    // below is built the same way.
    auto* noticeFrame = new QWidget(area);
    auto* noticeLayout = new QVBoxLayout(noticeFrame);
    noticeLayout->setContentsMargins(14, 14, 14, 14);
    noticeLayout->addWidget(noticeLabel_);
    grid->addWidget(noticeFrame, 0, 0, Qt::AlignBottom | Qt::AlignRight);

    errorLabel_ = captionLabel(QStringLiteral("libraryError"), area);
    errorLabel_->setContentsMargins(10, 10, 10, 10);
    errorLabel_->setWordWrap(true);
    errorLabel_->setMaximumWidth(520);
    errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLabel_->setStyleSheet(QStringLiteral("#libraryError { color: #d7261e; background: palette(window); "
                                              "border-radius: 8px; border: 1px solid palette(mid); }"));
    auto* errorFrame = new QWidget(area);
    auto* errorLayout = new QVBoxLayout(errorFrame);
    errorLayout->setContentsMargins(14, 14, 14, 14);
    errorLayout->addWidget(errorLabel_);
    grid->addWidget(errorFrame, 0, 0, Qt::AlignBottom | Qt::AlignLeft);
    columnLayout->addWidget(area, 1);

    splitter_->addWidget(sidebar_);
    splitter_->addWidget(column);
    // Extra width goes to the detail column; the sidebar keeps its size when the window grows.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({215, 800});

    // The item grid: the one tile delegate, model and thumbnail road of the section.
    gridPage_ = new QWidget;
    gridPage_->setObjectName(QStringLiteral("libraryGridPage"));
    auto* gridLayout = new QVBoxLayout(gridPage_);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridStack_ = new QStackedWidget(gridPage_);
    gridLayout->addWidget(gridStack_);
    // Must be set before the pages are made below: the People page builds a thumbnail loader of
    // its own from this source.
    source_ = viewModelThumbnailSource(vm_);
    loader_ = new ShareThumbnailLoader(source_, this);
    ShareGalleryGeometry geometry;
    geometry.metrics = libraryGridMetrics;
    geometry.spacing = kLibraryGridSpacing;
    geometry.padding = kLibraryGridPadding;
    geometry.cornerRadius = 6;
    grid_ = new ShareGalleryView(model_, loader_, std::move(geometry), gridStack_);
    grid_->setObjectName(QStringLiteral("libraryGrid"));
    // With this policy a right click arrives as customContextMenuRequested instead of a context
    // menu event for the view.
    grid_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grid_, &QWidget::customContextMenuRequested, this, &ShareLibraryRootView::showItemMenu);
    connect(grid_, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (const CorvelShareItem* item = model_->itemAt(index))
            openVerifiedOriginal(*item);
    });
    gridStack_->addWidget(grid_);

    empty_ = new QWidget(gridStack_);
    empty_->setObjectName(QStringLiteral("libraryEmpty"));
    {
        auto* emptyLayout = new QVBoxLayout(empty_);
        emptyLayout->addStretch(1);
        emptySymbol_ = new QLabel(empty_);
        emptySymbol_->setAlignment(Qt::AlignCenter);
        emptyTitle_ = new QLabel(empty_);
        emptyTitle_->setObjectName(QStringLiteral("emptyTitle"));
        emptyTitle_->setAlignment(Qt::AlignCenter);
        QFont titleFont = emptyTitle_->font();
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
        titleFont.setWeight(QFont::DemiBold);
        emptyTitle_->setFont(titleFont);
        emptyText_ = new QLabel(empty_);
        emptyText_->setObjectName(QStringLiteral("emptyText"));
        emptyText_->setAlignment(Qt::AlignCenter);
        emptyText_->setWordWrap(true);
        emptyText_->setForegroundRole(QPalette::PlaceholderText);
        for (QLabel* label : {emptySymbol_, emptyTitle_, emptyText_})
            emptyLayout->addWidget(label);
        emptyLayout->addStretch(1);
    }
    gridStack_->addWidget(empty_);

    // The slots are indexed by content kind, and showDestination() and setContentPage() look pages
    // up the same way. Each kind needs its page here before the loop below adds them all to the
    // stack.
    pages_[std::size_t(LibraryContentKind::grid)] = gridPage_;
    pages_[std::size_t(LibraryContentKind::people)] = makeLibraryPeoplePage(*this);
    pages_[std::size_t(LibraryContentKind::map)] = makeLibraryMapPage(*this);
    pages_[std::size_t(LibraryContentKind::links)] = makeLibraryLinksPage(*this);
    for (QWidget* page : pages_)
        content_->addWidget(page);

    connect(this, &ShareLibraryRootView::destinationChanged, this, &ShareLibraryRootView::showDestination);
    connect(this, &ShareLibraryRootView::itemsChanged, this, &ShareLibraryRootView::updateGrid);
    connect(this, &ShareLibraryRootView::loadingChanged, this, &ShareLibraryRootView::updateGrid);
    connect(this, &ShareLibraryRootView::loadingChanged, this, &ShareLibraryRootView::updateOverlays);
    connect(this, &ShareLibraryRootView::errorChanged, this, &ShareLibraryRootView::updateOverlays);
    connect(this, &ShareLibraryRootView::noticeChanged, this, &ShareLibraryRootView::updateOverlays);
    // The model keeps its own set of favorites for the tiles, so each change has to be passed on;
    // the call after the connections supplies the first set.
    connect(vm_.get(), &ShareViewModel::favoriteItemIDsChanged, this, [this] { model_->setFavorites(vm_->favoriteItemIDs()); });
    connect(vm_.get(), &ShareViewModel::sessionChanged, this, &ShareLibraryRootView::resetState);
    model_->setFavorites(vm_->favoriteItemIDs());
    showDestination();
    updateOverlays();
}

ShareLibraryRootView::~ShareLibraryRootView()
{
    // The sheets are windows of their own: they go with the browser.
    delete albumSheet_.data();
    // Deleting through an empty pointer does nothing. Doing it here, and not leaving it to the
    // parent's cleanup of its children, removes the sheets while the members their callbacks use
    // still exist.
    delete personSheet_.data();
}

QString ShareLibraryRootView::text(const char* key) const
{
    return shareText(key, locale());
}

void ShareLibraryRootView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LocaleChange)
        updateGrid(); // "No Items"
}

void ShareLibraryRootView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, as when a minimized window is restored, and
    // needs no reload.
    if (event->spontaneous())
        return;
    // Each time the browser comes on screen: the bootstrap, then the shown destination.
    startTask(QPointer<ShareLibraryRootView>(this));
}

void ShareLibraryRootView::setContentPage(LibraryContentKind kind, QWidget* page)
{
    // Takes over the page and deletes the one it replaces, so the argument must be neither null
    // nor the page already in place. Position and visibility are read first, because removing the
    // current page makes the stack switch to another one. The slot is a reference, so assigning it
    // updates the table that showDestination() reads.
    QWidget*& slot = pages_[std::size_t(kind)];
    const int position = content_->indexOf(slot);
    const bool shown = content_->currentWidget() == slot;
    content_->removeWidget(slot);
    delete slot;
    slot = page;
    content_->insertWidget(position, page);
    if (shown)
        content_->setCurrentWidget(page);
}

// --- state ---

void ShareLibraryRootView::setItems(ShareItemList items)
{
    model_->setItems(std::move(items));
    emit itemsChanged();
}

void ShareLibraryRootView::setClusters(std::vector<CorvelLibraryMapCluster> clusters)
{
    clusters_ = std::move(clusters);
    emit clustersChanged();
}

void ShareLibraryRootView::setError(std::optional<QString> text)
{
    // An unchanged text sends no signal, so setting the same error twice updates the overlay once.
    if (text == error_)
        return;
    error_ = std::move(text);
    emit errorChanged();
}

void ShareLibraryRootView::setError(const std::exception_ptr& failure)
{
    // A call dropped because its session ended (or the user's cancel) is no failure to show.
    if (isCancellation(failure))
        return;
    // The explicit optional picks the text overload, which does the comparison and the signal.
    setError(std::optional<QString>(shareErrorDescription(failure)));
}

void ShareLibraryRootView::setNotice(std::optional<QString> text)
{
    if (text == notice_)
        return;
    notice_ = std::move(text);
    emit noticeChanged();
}

void ShareLibraryRootView::setCreatingAlbum(bool creating)
{
    if (creating == isCreatingAlbum_)
        return;
    // The flag is set before the sheet opens or closes, so a nested call with the same value
    // returns at the check above.
    isCreatingAlbum_ = creating;
    showAlbumSheet(creating);
}

void ShareLibraryRootView::setNewAlbumName(QString name)
{
    // Only the start value of the sheet's field: it is copied when the sheet opens, and setting it
    // later does not change an open field. Typing writes back to the same member.
    newAlbumName_ = std::move(name);
}

void ShareLibraryRootView::setEditingPerson(std::optional<CorvelLibraryPerson> person)
{
    // The sheet follows only whether a person is set. Going from none to one opens it and back
    // closes it, while replacing one person by another sends the signal but leaves the open sheet
    // as it is.
    const bool wasShown = editingPerson_.has_value();
    editingPerson_ = std::move(person);
    emit editingPersonChanged();
    if (wasShown != editingPerson_.has_value())
        showPersonSheet(editingPerson_.has_value());
}

void ShareLibraryRootView::setEditingPersonName(QString name)
{
    editingPersonName_ = std::move(name);
}

void ShareLibraryRootView::resetState()
{
    // What runs for the session before is forgotten: its reloads no longer hold the loading mark,
    // and no answer of theirs is the newest of its field (each also checks the session's epoch).
    running_.clear();
    ++bootstrapSerial_;
    for (std::uint64_t& serial : fieldSerial_)
        serial = ++nextSerial_;
    // Goes through the setter so that an open sheet closes too. The names are cleared after that,
    // once no sheet is left that edits them.
    setCreatingAlbum(false);
    newAlbumName_.clear();
    setEditingPerson(std::nullopt);
    editingPersonName_.clear();
    pickedPhotos_.clear();
    pendingUploadTarget_.reset();
    // Compared before the assignment below. The destination changes early, because setItems()
    // triggers updateGrid(), which reads it, but its signal waits until the other fields are
    // reset, so listeners do not meet the old session's data.
    const bool moved = !(destination_ == LibraryDestination::photos());
    destination_ = LibraryDestination::photos();
    if (bootstrap_) {
        bootstrap_.reset();
        emit bootstrapChanged();
    }
    setItems({});
    people_.reset();
    emit peopleChanged();
    links_.clear();
    emit linksChanged();
    setClusters({});
    // The start values, without saving them as the account's choices.
    if (sort_ != CorvelLibrarySort::capture) {
        sort_ = CorvelLibrarySort::capture;
        emit sortChanged();
    }
    if (filter_ != CorvelLibraryMediaFilter::all) {
        filter_ = CorvelLibraryMediaFilter::all;
        emit filterChanged();
    }
    setError(std::nullopt);
    setNotice(std::nullopt);
    if (moved)
        emit destinationChanged();
    setLoadingFlag();
    // A browser that is already visible gets no new show event, so the load has to be started from
    // here; a hidden one is loaded by showEvent() later.
    emit stateReset();
    // A browser on screen for the new session loads it as when it is shown.
    if (vm_->isConnected() && isVisible())
        startTask(QPointer<ShareLibraryRootView>(this));
}

// --- what shows ---

void ShareLibraryRootView::showDestination()
{
    // The grid is refreshed as well, since its empty message depends on the destination even when
    // the page stays the same.
    content_->setCurrentWidget(pages_[std::size_t(libraryContentKind(destination_))]);
    updateGrid();
}

void ShareLibraryRootView::updateGrid()
{
    // Skipping the other kinds loses nothing: showDestination() calls this again when a grid
    // destination comes back.
    if (libraryContentKind(destination_) != LibraryContentKind::grid)
        return;
    // While loading, the grid stays up even without items, so "No Items" does not appear before
    // the answer is in.
    if (!items().empty() || loading()) {
        gridStack_->setCurrentWidget(grid_);
        return;
    }
    struct Empty {
        const char* symbol;
        const char* description;
    };
    using Kind = LibraryDestination::Kind;
    // The first matching kind wins; photos and any kind not named here fall through to the upload
    // hint.
    const Empty empty = destination_.kind == Kind::personalAlbum
                            ? Empty{"person.crop.rectangle.stack",
                                    "Add media to this Personal Album from a context menu or upload directly here."}
                        : destination_.kind == Kind::person
                            ? Empty{"person.crop.square", "No accessible media is currently associated with this person."}
                        : destination_.kind == Kind::favorites
                            ? Empty{"heart", "Favorite photos and videos will appear here."}
                        : destination_.kind == Kind::recent
                            ? Empty{"clock", "Recently uploaded media will appear here."}
                            : Empty{"photo.on.rectangle.angled",
                                    "Upload original photos, videos, or .kestrum media to Corvel Share."};
    emptySymbol_->setPixmap(shareSymbol(QString::fromLatin1(empty.symbol)).pixmap(48, 48));
    // Keeps the symbol's name readable on the label, as the pixmap alone does not tell which one
    // it is.
    emptySymbol_->setProperty("symbol", QString::fromLatin1(empty.symbol));
    emptyTitle_->setText(text("No Items"));
    emptyText_->setText(QString::fromUtf8(empty.description)); // shown as it is
    gridStack_->setCurrentWidget(empty_);
}

void ShareLibraryRootView::updateOverlays()
{
    loadingMark_->setVisible(loading());
    // The frame is hidden, not just the label: an empty frame left visible would still lie over
    // the content and catch clicks in that corner.
    noticeLabel_->parentWidget()->setVisible(notice_.has_value());
    platform::setPlainLine(*noticeLabel_, notice_.value_or(QString())); // one line; it may quote a name
    errorLabel_->parentWidget()->setVisible(error_.has_value());
    platform::setPlainText(*errorLabel_, error_.value_or(QString()));
    // All of them share the content's cell, so they are lifted above it on each update. The error
    // is raised last and ends up on top where overlays meet.
    for (QWidget* overlay : {loadingMark_, noticeLabel_->parentWidget(), errorLabel_->parentWidget()})
        overlay->raise();
}

void ShareLibraryRootView::showItemMenu(const QPoint& position)
{
    // The position is in the viewport's coordinates, as indexAt() expects. Over empty space the
    // index is invalid, no item is found and no menu opens.
    const CorvelShareItem* item = model_->itemAt(grid_->indexAt(position));
    if (!item)
        return;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    populateItemMenu(*menu, *item);
    // Mapped from the viewport, not from the view, to match the position's coordinates. popup()
    // returns at once, so the menu deletes itself on closing.
    menu->popup(grid_->viewport()->mapToGlobal(position));
}

// --- sheets ---

namespace {

// What a one-field sheet shows: its title, the field's text and placeholder, and its accept button.
struct OneFieldSheet {
    // The callers fill the fields by position, so their order here must match those lists. The
    // const char* fields are object names for finding the widgets; the QString fields are the
    // texts on screen.
    const char* objectName;
    QString title;
    QString value;
    const char* fieldName;
    QString placeholder;
    QString acceptText;
    const char* acceptName;
    QString cancelText;
};

// A window-modal sheet with a bold title, one text field and its accept button beside Cancel. The
// field's text goes to `edited` as it changes; `finished` gets whether the sheet was accepted.
QDialog* openOneFieldSheet(QWidget* parent, const OneFieldSheet& shown, std::function<void(const QString&)> edited,
                           std::function<void(QDialog*, bool)> finished)
{
    auto* sheet = new QDialog(parent);
    sheet->setObjectName(QString::fromLatin1(shown.objectName));
    sheet->setWindowTitle(shown.title);
    sheet->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(sheet);
    auto* title = new QLabel(sheet);
    platform::setPlainText(*title, shown.title);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    layout->addWidget(title);
    auto* field = new QLineEdit(shown.value, sheet);
    field->setObjectName(QString::fromLatin1(shown.fieldName));
    field->setPlaceholderText(shown.placeholder);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(sheet);
    QPushButton* accept = buttons->addButton(shown.acceptText, QDialogButtonBox::AcceptRole);
    accept->setObjectName(QString::fromLatin1(shown.acceptName));
    // Return in the text field then accepts the sheet.
    accept->setDefault(true);
    buttons->addButton(shown.cancelText, QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("cancel"));
    layout->addWidget(buttons);
    // Connected after the field got its start value, so `edited` hears only later changes. The
    // parent is the context, which ends the connection when the parent goes.
    QObject::connect(field, &QLineEdit::textChanged, parent, std::move(edited));
    QObject::connect(buttons, &QDialogButtonBox::accepted, sheet, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    // finished comes for accept and reject alike, Escape included, and the result is reduced to
    // yes or no. The sheet's pointer is passed along so that the callback can tell whether this is
    // still the sheet its owner holds.
    QObject::connect(sheet, &QDialog::finished, parent, [sheet, finished = std::move(finished)](int result) {
        finished(sheet, result == QDialog::Accepted);
    });
    // open() does not block, so the caller has stored the returned pointer before the user can
    // finish the sheet. The sheet is not deleted on closing; closeSheet() sees to that.
    sheet->open();
    return sheet;
}

// Closes the sheet `current` holds, if any, and forgets it.
void closeSheet(QPointer<QDialog>& current)
{
    if (QDialog* sheet = current) {
        // Forgotten before it is hidden, so a finished signal sent from here on no longer matches
        // the owner's pointer and is ignored. deleteLater() is needed because this can run inside
        // the sheet's own finished signal.
        current = nullptr;
        sheet->hide();
        sheet->deleteLater();
    }
}

} // namespace

void ShareLibraryRootView::showAlbumSheet(bool shown)
{
    if (!shown) {
        closeSheet(albumSheet_);
        return;
    }
    // On Create the sheet finishes, the callback starts createAlbum() and then clears the flag
    // through setCreatingAlbum(false), which comes back to this method with false and disposes of
    // the sheet. When the flag is cleared from elsewhere, as in resetState(), only that last part
    // runs.
    albumSheet_ = openOneFieldSheet(
        this,
        {"newPersonalAlbumSheet", text("New Personal Album"), newAlbumName_, "albumName", text("Album name"),
         text("Create"), "create", text("Cancel")},
        [this](const QString& name) { newAlbumName_ = name; },
        [this](QDialog* sheet, bool accepted) {
            // A sheet that was already closed from code must not create an album or clear the flag
            // for a newer one.
            if (albumSheet_ != sheet)
                return;
            // createAlbum() is called while the typed name is still in its member. Cancel clears
            // the name, so the next sheet does not open with the abandoned text.
            if (accepted)
                createAlbum();
            else
                newAlbumName_.clear();
            setCreatingAlbum(false);
        });
}

void ShareLibraryRootView::showPersonSheet(bool shown)
{
    if (!shown) {
        closeSheet(personSheet_);
        return;
    }
    personSheet_ = openOneFieldSheet(
        this,
        {"namePersonSheet", text("Name Person"), editingPersonName_, "personName", text("Name"), text("Save"), "save",
         text("Cancel")},
        [this](const QString& name) { editingPersonName_ = name; },
        [this](QDialog* sheet, bool accepted) {
            if (personSheet_ != sheet)
                return;
            // Runs while the person being edited is still set; clearing it afterwards closes the
            // sheet. A cancelled name is not cleared here, but the People page sets the name anew
            // before each rename.
            if (accepted)
                renamePerson();
            setEditingPerson(std::nullopt);
        });
}

} // namespace quillfern
