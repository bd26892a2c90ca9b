/*
 * Draws the sharing section's album overview and the page of one open album, with the status and
 * selection bars at their bottom edge. The widgets keep no listing state of their own: a change
 * signal from the view model or from ShareView makes them read the current values again and hand
 * them to their children. The view model is held weakly, so each refresh locks it first and does
 * nothing once it is gone. Clicks go the other way, to ShareView or the view model, and their
 * results return as signals. Each constructor ends by running its refresh methods, which need
 * every child widget to exist by then.
 */
#include "quillfern/share_ui/share_album_page.h"

#include "quillfern/platform/plain_text.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_item_actions.h"
#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/share_ui/share_unavailable_view.h"
#include "quillfern/share_ui/share_view.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace quillfern {

namespace {

const QColor kErrorRed(0xd7, 0x26, 0x1e);


void useSecondaryColour(QWidget* widget)
{
    // A palette role rather than a fixed colour, so the text follows the theme when the palette
    // changes.
    widget->setForegroundRole(QPalette::PlaceholderText);
}

// The bars' background: the window colour, slightly see-through, with a hairline on top.
void paintBarBackground(QWidget& bar)
{
    QPainter painter(&bar);
    QColor fill = bar.palette().color(QPalette::Window);
    // 240 of 255 is about 94 percent opaque, so whatever lies under the bar shows through faintly.
    fill.setAlpha(240);
    painter.fillRect(bar.rect(), fill);
    painter.setPen(bar.palette().color(QPalette::Mid));
    painter.drawLine(bar.rect().topLeft(), bar.rect().topRight());
}

} // namespace

// --- the status panel -------------------------------------------------------------------------

ShareStatusPanel::ShareStatusPanel(std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view, QWidget* parent)
    : QWidget(parent), vm_(shareViewModel)
{
    setObjectName(QStringLiteral("statusPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(5);
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("progress"));
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(8);
    layout->addWidget(progress_);

    auto* row = new QHBoxLayout;
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    platform::makePlainTextLabel(*status_);
    status_->setFont(shareCaptionFont(font()));
    useSecondaryColour(status_);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName(QStringLiteral("cancelOperation"));
    cancel_->setFont(shareCaptionFont(font()));
    row->addWidget(status_);
    row->addStretch(1);
    row->addWidget(cancel_);
    layout->addLayout(row);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("error"));
    platform::makePlainTextLabel(*error_); // may quote a reply's body
    error_->setFont(shareCaptionFont(font()));
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    error_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, kErrorRed);
    error_->setPalette(red);
    layout->addWidget(error_);

    // The button only asks for the cancel; the panel changes when the view model then reports its
    // new state.
    connect(cancel_, &QPushButton::clicked, view, &ShareView::cancelOperation);
    ShareViewModel* vm = shareViewModel.get();
    // Any of the four signals leads to a full re-read in update(), so the order in which they
    // arrive does not matter. The signals need the same pointer type to share one list.
    for (auto signal : {&ShareViewModel::statusMessageChanged, &ShareViewModel::errorMessageChanged,
                        &ShareViewModel::progressChanged, &ShareViewModel::isBusyChanged})
        connect(vm, signal, this, &ShareStatusPanel::update);
    cancel_->setText(shareText("Cancel", locale()));
    update();
}

// Hides QWidget::update(), so calling it on a panel re-reads the view model instead of just
// scheduling a repaint.
void ShareStatusPanel::update()
{
    std::shared_ptr<ShareViewModel> vm = vm_.lock();
    if (!vm)
        return;
    const bool busy = vm->isBusy();
    progress_->setVisible(busy);
    if (vm->progress()) {
        progress_->setRange(0, 1000);
        // The bar counts in thousandths: a progress of 0.425 becomes 425, and a value outside 0 to
        // 1 is clamped to the nearer end.
        progress_->setValue(qRound(std::clamp(*vm->progress(), 0.0, 1.0) * 1000));
        // Lifts the 120 pixel cap that the other branch may have set earlier, or the bar would
        // stay short once real progress arrives.
        progress_->setMaximumWidth(QWIDGETSIZE_MAX);
    } else {
        // A range of 0 to 0 is how QProgressBar is told to show a busy animation without a value.
        progress_->setRange(0, 0); // the small indeterminate indicator
        progress_->setMaximumWidth(120);
    }
    platform::setPlainLine(*status_, vm->statusMessage()); // one line; it may quote a name
    cancel_->setVisible(busy);
    platform::setPlainText(*error_, vm->errorMessage().value_or(QString()));
    // A hidden label takes no room in the layout, so the panel shrinks back when the error is
    // cleared.
    error_->setVisible(vm->errorMessage().has_value());
    // Both notices come last, when the new texts already count in the height. updateGeometry()
    // serves a parent with a layout, as on the album page; contentChanged() serves the albums
    // page, which places the panel by hand.
    updateGeometry();
    emit contentChanged();
}

// The height the panel needs at this width. An error text wraps, so a narrower panel can need more
// lines; without one the layout has no width-dependent height and its size hint is used.
int ShareStatusPanel::heightAt(int width) const
{
    const int height = layout()->totalHeightForWidth(width); // -1 without a wrapped error text
    return height >= 0 ? height : layout()->totalSizeHint().height();
}

void ShareStatusPanel::paintEvent(QPaintEvent*)
{
    paintBarBackground(*this);
}

void ShareStatusPanel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Only the button's caption is translated here. The status and error texts come from the view
    // model and stay as they are until it changes them.
    if (event->type() == QEvent::LocaleChange)
        cancel_->setText(shareText("Cancel", locale()));
}

// --- the selection bar ------------------------------------------------------------------------

ShareSelectionBar::ShareSelectionBar(std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view, QWidget* parent)
    : QWidget(parent), vm_(shareViewModel), view_(view)
{
    setObjectName(QStringLiteral("selectionBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(16);
    selectAll_ = new QPushButton(this);
    selectAll_->setObjectName(QStringLiteral("selectAll"));
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("selectedCount"));
    QFont semibold = count_->font();
    semibold.setWeight(QFont::DemiBold);
    count_->setFont(semibold);
    delete_ = new QPushButton(this);
    delete_->setObjectName(QStringLiteral("deleteSelected"));
    QPalette red = delete_->palette();
    red.setColor(QPalette::ButtonText, kErrorRed);
    delete_->setPalette(red);
    layout->addWidget(selectAll_);
    // Equal stretches on both sides of the count share the spare width between them, which keeps
    // it apart from both buttons.
    layout->addStretch(1);
    layout->addWidget(count_);
    layout->addStretch(1);
    layout->addWidget(delete_);
    connect(selectAll_, &QPushButton::clicked, view, &ShareView::toggleSelectAll);
    // Nothing is deleted here: the click only raises the confirmation flag in ShareView.
    connect(delete_, &QPushButton::clicked, view, [view] { view->setConfirmingBatchDelete(true); });
    // Only the busy state is watched directly. Changes of the selection or the items reach the bar
    // through ShareAlbumPage, which calls update() itself.
    connect(shareViewModel.get(), &ShareViewModel::isBusyChanged, this, &ShareSelectionBar::update);
    update();
}

void ShareSelectionBar::update()
{
    std::shared_ptr<ShareViewModel> vm = vm_.lock();
    if (!vm)
        return;
    const std::set<std::string>& selected = view_->selectedItemIDs();
    // allFilesSelected() compares counts: 3 ids selected out of 3 files gives "Clear All", 2 of 3
    // gives "Select All". With no files it is false, so an empty folder shows "Select All"
    // although both counts are 0.
    selectAll_->setText(shareText(allFilesSelected(selected, view_->fileItems()) ? "Clear All" : "Select All", locale()));
    // The placeholder is replaced after the lookup, so a translation can put the number anywhere
    // in its text; 3 ids give "3 Selected" in English.
    count_->setText(shareText("%lld Selected", locale()).replace(QLatin1String("%lld"), QString::number(selected.size())));
    delete_->setText(shareText("Delete", locale()));
    // A running operation blocks the button too, so a second batch delete cannot be requested from
    // here meanwhile.
    delete_->setEnabled(!selected.empty() && !vm->isBusy());
}

void ShareSelectionBar::paintEvent(QPaintEvent*)
{
    paintBarBackground(*this);
}

void ShareSelectionBar::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LocaleChange)
        update();
}

// --- the albums page --------------------------------------------------------------------------

ShareAlbumsPage::ShareAlbumsPage(std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view, QWidget* parent)
    : QWidget(parent), vm_(shareViewModel)
{
    setObjectName(QStringLiteral("albumsPage"));
    loader_ = new ShareThumbnailLoader(viewModelThumbnailSource(shareViewModel), this);
    grid_ = new ShareAlbumsGrid(loader_, this);
    grid_->setObjectName(QStringLiteral("albumsGrid"));
    panel_ = new ShareStatusPanel(shareViewModel, view, this);
    // The page has no layout, and the panel lies over the lower part of the grid, so it has to
    // stay on top of it.
    panel_->raise();
    // The panel already emitted this signal in its own constructor, before anyone listened. Its
    // first placement therefore comes from resizeEvent().
    connect(panel_, &ShareStatusPanel::contentChanged, this, &ShareAlbumsPage::placePanel);
    connect(grid_, &ShareAlbumsGrid::albumPressed, view, &ShareView::openAlbum);
    ShareViewModel* vm = shareViewModel.get();
    for (auto signal : {&ShareViewModel::spacesChanged, &ShareViewModel::spaceItemCountsChanged,
                        &ShareViewModel::spaceCoverItemsChanged, &ShareViewModel::isBusyChanged})
        connect(vm, signal, this, &ShareAlbumsPage::update);
    update();
}

void ShareAlbumsPage::update()
{
    std::shared_ptr<ShareViewModel> vm = vm_.lock();
    if (!vm)
        return;
    // The busy flag goes along with the albums, which is why isBusyChanged is among the signals
    // that lead here.
    grid_->setAlbums(vm->spaces(), vm->spaceItemCounts(), vm->spaceCoverItems(), vm->isBusy());
}

void ShareAlbumsPage::placePanel()
{
    // The local height hides the method of the same name, hence this->height() below. On a page
    // 500 high, a panel that needs 60 starts at y = 440.
    const int height = panel_->heightAt(width());
    panel_->setGeometry(0, this->height() - height, width(), height);
}

void ShareAlbumsPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The grid gets the whole page, including the part under the panel. The panel is placed again
    // because a new width can wrap its error text differently.
    grid_->setGeometry(rect());
    placePanel();
}

// --- the album page ---------------------------------------------------------------------------

ShareAlbumPage::ShareAlbumPage(std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view, QWidget* parent)
    : QWidget(parent), vm_(shareViewModel), view_(view)
{
    setObjectName(QStringLiteral("albumPage"));
    loader_ = new ShareThumbnailLoader(viewModelThumbnailSource(shareViewModel), this);
    // One model feeds both the gallery and the details list, so the items, sort order and
    // selection carry over when the layout is switched.
    model_ = new ShareItemListModel(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The folder bar, only inside a folder.
    folderBar_ = new QWidget(this);
    folderBar_->setObjectName(QStringLiteral("folderBar"));
    auto* bar = new QHBoxLayout(folderBar_);
    bar->setContentsMargins(16, 9, 16, 9);
    bar->setSpacing(8);
    folderBack_ = new QPushButton(shareSymbol(QStringLiteral("chevron.left")), QString(), folderBar_);
    folderBack_->setObjectName(QStringLiteral("folderBack"));
    folderBack_->setFlat(true);
    folderName_ = new QLabel(folderBar_);
    folderName_->setObjectName(QStringLiteral("folderName"));
    platform::makePlainTextLabel(*folderName_);
    useSecondaryColour(folderName_);
    bar->addWidget(folderBack_);
    bar->addWidget(folderName_);
    bar->addStretch(1);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    folderDivider_ = divider;
    layout->addWidget(folderBar_);
    layout->addWidget(folderDivider_);
    // Only the view model is asked to go up; the bar itself changes in folderChanged() when the
    // folder stack reports the step.
    connect(folderBack_, &QPushButton::clicked, this, [this] {
        if (std::shared_ptr<ShareViewModel> vm = vm_.lock())
            vm->openParent();
    });

    // The items: "No Items", the gallery or the details list.
    items_ = new QStackedWidget(this);
    empty_ = new ShareUnavailableView(QStringLiteral("photo.on.rectangle.angled"), QStringLiteral("No Items"), {}, items_);
    empty_->setObjectName(QStringLiteral("noItems"));
    gallery_ = new ShareGalleryView(model_, loader_, items_);
    gallery_->setObjectName(QStringLiteral("gallery"));
    details_ = new ShareDetailsView(model_, loader_, items_);
    details_->setObjectName(QStringLiteral("details"));
    items_->addWidget(empty_);
    items_->addWidget(gallery_);
    items_->addWidget(details_);
    layout->addWidget(items_, 1);
    // Both lists are wired the same way, as either one can be the visible one. The casts give the
    // two pointers the common type the list needs.
    for (QAbstractItemView* list : {static_cast<QAbstractItemView*>(gallery_), static_cast<QAbstractItemView*>(details_)}) {
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(list, &QAbstractItemView::clicked, this, &ShareAlbumPage::itemClicked);
        connect(list, &QWidget::customContextMenuRequested, this, [this, list](const QPoint& position) {
            // The request's position is in the list's viewport.
            if (list == itemsView())
                openContextMenu(position);
        });
    }

    // The bottom bar.
    selectionBar_ = new ShareSelectionBar(shareViewModel, view, this);
    panel_ = new ShareStatusPanel(shareViewModel, view, this);
    layout->addWidget(selectionBar_);
    layout->addWidget(panel_);

    ShareViewModel* vm = shareViewModel.get();
    connect(vm, &ShareViewModel::itemsChanged, this, &ShareAlbumPage::itemsChanged);
    connect(vm, &ShareViewModel::folderStackChanged, this, &ShareAlbumPage::folderChanged);
    // The busy state decides both whether "No Items" may appear and whether the status panel is
    // shown, so both choices are made again.
    connect(vm, &ShareViewModel::isBusyChanged, this, [this] {
        updateItemsView();
        updateBottomBar();
    });
    connect(vm, &ShareViewModel::errorMessageChanged, this, &ShareAlbumPage::updateBottomBar);
    connect(view, &ShareView::selectionChanged, this, &ShareAlbumPage::selectionChanged);
    connect(view, &ShareView::displaySettingsChanged, this, &ShareAlbumPage::settingsChanged);

    folderBack_->setText(shareText("Back", locale()));
    // The signals above do not fire for state that existed before they were connected, so each
    // handler runs once by hand. The settings come first to give the model its sort order before
    // the first items arrive.
    settingsChanged();
    itemsChanged();
    folderChanged();
    selectionChanged();
}

void ShareAlbumPage::itemsChanged()
{
    std::shared_ptr<ShareViewModel> vm = vm_.lock();
    if (!vm)
        return;
    // The model has to hold the new items before updateItemsView(), which decides by its row
    // count.
    model_->setItems(vm->items());
    std::set<std::string> ids;
    for (const CorvelShareItem& item : vm->items())
        ids.insert(item.id);
    // The thumbnail loader is told which ids the new listing contains, folders included.
    loader_->pruneTo(ids);
    updateItemsView();
    // The number of files may have changed while the selection did not, and that alone can switch
    // "Clear All" to "Select All".
    selectionBar_->update();
}

void ShareAlbumPage::folderChanged()
{
    std::shared_ptr<ShareViewModel> vm = vm_.lock();
    if (!vm)
        return;
    // The last entry of the stack is the folder now open: with A and then B opened, the bar shows
    // B. An empty stack means the album's top level, where back() must not be called.
    const bool inFolder = !vm->folderStack().empty();
    folderBar_->setVisible(inFolder);
    folderDivider_->setVisible(inFolder);
    platform::setPlainLine(*folderName_, inFolder ? QString::fromStdString(vm->folderStack().back().name)
                                                  : shareText("Folder", locale()));
}

void ShareAlbumPage::selectionChanged()
{
    model_->setSelection(view_->isSelectingItems(), view_->selectedItemIDs());
    selectionBar_->update();
    // Entering or leaving selection mode also changes which bar belongs at the bottom.
    updateBottomBar();
}

void ShareAlbumPage::settingsChanged()
{
    model_->setSortOrder(view_->sortOrderRaw());
    updateItemsView();
}

void ShareAlbumPage::updateItemsView()
{
    std::shared_ptr<ShareViewModel> vm = vm_.lock();
    if (!vm)
        return;
    QWidget* shown = nullptr;
    // While the view model is busy, an empty listing shows an empty list instead of "No Items", so
    // the message does not flash up before the first items arrive.
    if (model_->rowCount() == 0 && !vm->isBusy())
        shown = empty_;
    else if (view_->galleryLayoutRaw() == QLatin1String("details"))
        shown = details_;
    else
        shown = gallery_;
    items_->setCurrentWidget(shown);
}

void ShareAlbumPage::updateBottomBar()
{
    std::shared_ptr<ShareViewModel> vm = vm_.lock();
    if (!vm)
        return;
    QWidget* shown = nullptr;
    // Selecting wins over the status panel. An error reported meanwhile stays in the view model,
    // and the panel shows it after selection ends if it is still set.
    if (view_->isSelectingItems())
        shown = selectionBar_;
    else if (vm->isBusy() || vm->errorMessage())
        shown = panel_;
    selectionBar_->setVisible(shown == selectionBar_);
    panel_->setVisible(shown == panel_);
}

QWidget* ShareAlbumPage::bottomBar() const
{
    // isHidden() looks at the bar's own setting, whereas isVisible() is also false while a parent
    // is not on screen. The answer is therefore right even before the page is shown.
    if (!selectionBar_->isHidden())
        return selectionBar_;
    if (!panel_->isHidden())
        return panel_;
    return nullptr;
}

void ShareAlbumPage::itemClicked(const QModelIndex& index)
{
    // A click that belongs to no item gives null and is ignored. What a tap means, for a folder or
    // while selecting, is left to ShareView.
    if (const CorvelShareItem* item = model_->itemAt(index)) {
        const CorvelShareItem tapped = *item; // the tap may change the listing
        view_->handleItemTap(tapped);
    }
}

// Returns the open menu, or null when there is no list, no item under the position, or nothing to
// offer for the item.
QMenu* ShareAlbumPage::openContextMenu(const QPoint& position)
{
    auto* list = qobject_cast<QAbstractItemView*>(itemsView());
    if (!list)
        return nullptr;
    const CorvelShareItem* item = model_->itemAt(list->indexAt(position));
    if (!item)
        return nullptr;
    auto* menu = new QMenu(this);
    // The menu deletes itself when it closes, so the returned pointer is good only until then.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    view_->populateItemContextMenu(*menu, *item);
    if (menu->isEmpty()) { // a folder has no menu
        delete menu;
        return nullptr;
    }
    // A menu left from an earlier request is removed before its pointer is overwritten; deleting
    // null does nothing.
    delete menu_.data();
    menu_ = menu;
    // popup() returns at once, unlike exec(), so the caller gets the menu while it is open. The
    // position is relative to the viewport and must be mapped from there, not from the list with
    // its frame.
    menu->popup(list->viewport()->mapToGlobal(position));
    return menu;
}

} // namespace quillfern
