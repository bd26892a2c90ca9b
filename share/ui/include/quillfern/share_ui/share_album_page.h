#pragma once
// The two pages of the albums browser and the bars they show:
//   - the albums page: the album cards, with the status panel laid over its bottom edge at all times;
//   - the album page: the folder bar while a folder is open, the items (gallery or details list, or
//     "No Items"), and the bottom bar: the selection bar in selection mode, else the status panel
//     while an operation runs or an error is shown, else nothing.
// The pages read the view model and the browser's state (ShareView) and call the browser's
// commands; they keep no state of their own besides their thumbnail loaders (one per page).
#include "quillfern/share/share_models.h"
#include "quillfern/share_ui/share_album_cards.h"
#include "quillfern/share_ui/share_item_model.h"
#include "quillfern/share_ui/share_item_views.h"
#include "quillfern/share_ui/share_media_preview.h"
#include "quillfern/share_ui/share_unavailable_view.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <memory>



namespace quillfern {

class ShareView;
class ShareViewModel;

// Progress, the status line and "Cancel" while an operation runs; the last error in red below.
class ShareStatusPanel final : public QWidget {
    Q_OBJECT
public:
    ShareStatusPanel(std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view, QWidget* parent = nullptr);
    QLabel* statusLabel() const { return status_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* cancelButton() const { return cancel_; }
    // Indeterminate (range 0..0) while the operation shows no progress.
    QProgressBar* progressBar() const { return progress_; }
    // Its height at `width` (the error text wraps).
    int heightAt(int width) const;

signals:
    void contentChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void update();
    std::weak_ptr<ShareViewModel> vm_;
    QProgressBar* progress_;
    QLabel* status_;
    QPushButton* cancel_;
    QLabel* error_;
};

// "Select All" or "Clear All", the count of selected items, "Delete" (which asks first).
class ShareSelectionBar final : public QWidget {
    Q_OBJECT
public:
    ShareSelectionBar(std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view, QWidget* parent = nullptr);
    QPushButton* selectAllButton() const { return selectAll_; }
    QLabel* countLabel() const { return count_; }
    QPushButton* deleteButton() const { return delete_; }
    void update();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::weak_ptr<ShareViewModel> vm_;
    ShareView* view_;
    QPushButton* selectAll_;
    QLabel* count_;
    QPushButton* delete_;
};

class ShareAlbumsPage final : public QWidget {
    Q_OBJECT
public:
    ShareAlbumsPage(std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view, QWidget* parent = nullptr);
    ShareAlbumsGrid* grid() const { return grid_; }
    ShareStatusPanel* statusPanel() const { return panel_; }
    ShareThumbnailLoader* thumbnails() const { return loader_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void update();
    void placePanel();
    std::weak_ptr<ShareViewModel> vm_;
    ShareThumbnailLoader* loader_;
    ShareAlbumsGrid* grid_;
    ShareStatusPanel* panel_;
};

class ShareAlbumPage final : public QWidget {
    Q_OBJECT
public:
    ShareAlbumPage(std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view, QWidget* parent = nullptr);

    QWidget* folderBar() const { return folderBar_; }
    QPushButton* folderBackButton() const { return folderBack_; }
    QLabel* folderName() const { return folderName_; }
    // "No Items", the gallery or the details list: whichever shows now.
    QWidget* itemsView() const { return items_->currentWidget(); }
    ShareUnavailableView* emptyState() const { return empty_; }
    ShareGalleryView* gallery() const { return gallery_; }
    ShareDetailsView* details() const { return details_; }
    ShareItemListModel* itemModel() const { return model_; }
    ShareThumbnailLoader* thumbnails() const { return loader_; }
    // What the bottom bar shows: the selection bar, the status panel, or nothing (null).
    QWidget* bottomBar() const;
    ShareSelectionBar* selectionBar() const { return selectionBar_; }
    ShareStatusPanel* statusPanel() const { return panel_; }
    // The context menu last opened on an item (null once it has closed).
    QMenu* contextMenu() const { return menu_; }
    // Opens the context menu of the item at `position` of the shown list's viewport, as a right
    // click there does; a folder (or no item) opens nothing. Returns the menu.
    QMenu* openContextMenu(const QPoint& position);

private:
    void itemsChanged();
    void folderChanged();
    void selectionChanged();
    void settingsChanged();
    void updateItemsView();
    void updateBottomBar();
    void itemClicked(const QModelIndex& index);

    std::weak_ptr<ShareViewModel> vm_;
    ShareView* view_;
    ShareThumbnailLoader* loader_;
    ShareItemListModel* model_;
    QWidget* folderBar_;
    QWidget* folderDivider_;
    QPushButton* folderBack_;
    QLabel* folderName_;
    QStackedWidget* items_;
    ShareUnavailableView* empty_;
    ShareGalleryView* gallery_;
    ShareDetailsView* details_;
    ShareSelectionBar* selectionBar_;
    ShareStatusPanel* panel_;
    QPointer<QMenu> menu_;
};

} // namespace quillfern
