#pragma once
// ShareLibraryRootView: the library browser of the sharing section, shown by ShareView while the
// section stands on the library. Two columns in a QSplitter: the sidebar of destinations and the
// content column (header, divider, then the destination's content: the item grid, People, the map
// or the download links, with a loading mark over it and the notice and error lines below it).
//
// The browser holds its own state (every field below, with the start values of a new browser);
// the share view model supplies the session, the favourites set and the calls to the service.
//
// Loading: reloadDestination() loads the current destination into the one field its content page
// shows (items for the grid, people, clusters for the map, links). Reloads may overlap (start,
// destination changes, actions); each one captures the destination it was started for, a
// sequence number of its page's field and the view model's session epoch, and writes the field and
// `error` only while that destination is still shown, no newer reload of the field has started and
// the session is the one it began in.
//
// A session belongs to one person: when it ends (the sign-out, a lost session) or another begins,
// every field goes back to its start value (stateReset()), and nothing that was under way for the
// session before writes into the browser afterwards.
// `loading` is true while a reload of the shown destination runs (a reload left behind by a quick
// switch never keeps the indicator up, and never ends it for the reload that replaced it).
//
// Content pages (the one place where the People, Map and Download Links pages come in): the
// column's QStackedWidget holds one page per LibraryContentKind. The grid page is built here;
// the other three are built by makeLibraryPeoplePage, makeLibraryMapPage and makeLibraryLinksPage,
// each in a source file of its own (share_library_people_page.cpp, share_library_map_page.cpp,
// share_library_links_page.cpp), called once from the constructor with the browser. A page reads
// and writes the browser's state through the accessors below and follows its change signals. The
// map page also installs its cluster loader with setMapLoader(): reloadDestination() awaits it for
// the Map destination (loading and error handled here, the clusters written by the loader through
// setClusters()); the map's region, its pending load and whether it was fitted are the map model's,
// which lives as long as the browser. setContentPage() replaces a page later.
#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_item_actions.h"
#include "quillfern/share_ui/share_item_model.h"
#include "quillfern/share_ui/share_library_hooks.h"
#include "quillfern/share_ui/share_media_preview.h"
#include "quillfern/share_ui/share_view.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QSplitter;
class QStackedWidget;
class QToolButton;
class QTreeWidget;

namespace quillfern {

class ProbeViewModel;
class ShareGalleryView;
class ShareThumbnailLoader;
class ShareLibraryContentHeader;
class ShareLibrarySidebar;

// What the content column shows.
struct LibraryDestination {
    enum class Kind { photos, recent, favorites, personalAlbum, people, person, map, links };
    Kind kind = Kind::photos;
    std::string id; // the personal album's or the person's identifier; empty for the other kinds

    static LibraryDestination photos() { return {Kind::photos, {}}; }
    static LibraryDestination recent() { return {Kind::recent, {}}; }
    static LibraryDestination favorites() { return {Kind::favorites, {}}; }
    static LibraryDestination personalAlbum(std::string albumID) { return {Kind::personalAlbum, std::move(albumID)}; }
    static LibraryDestination people() { return {Kind::people, {}}; }
    static LibraryDestination person(std::string personID) { return {Kind::person, std::move(personID)}; }
    static LibraryDestination map() { return {Kind::map, {}}; }
    static LibraryDestination links() { return {Kind::links, {}}; }

    bool carriesID() const { return kind == Kind::personalAlbum || kind == Kind::person; }
    // Same kind and, for personal albums and persons, the same identifier.
    bool operator==(const LibraryDestination& other) const
    {
        return kind == other.kind && (!carriesID() || id == other.id);
    }
    // The kind's position, then the identifier for the two kinds that carry one.
    std::size_t hash() const;
};

// The four content pages of the column (a destination's reload fills the field its page shows).
enum class LibraryContentKind { grid, people, map, links };
inline constexpr std::size_t kLibraryContentKinds = 4;
LibraryContentKind libraryContentKind(const LibraryDestination& destination);

// Columns and tile side of the library grid for the width W it is given: usable w = max(W − 8, 1);
// columns ⌊(w + 3) / 131⌋, 1 when under 2; side (w − 3·(columns − 1)) / columns within 1...220.
ShareGalleryMetrics libraryGridMetrics(double width);
inline constexpr double kLibraryGridSpacing = 3;
inline constexpr double kLibraryGridPadding = 4;
// The detail column's least width: with the sidebar at its least (190) the browser fits what the
// main window gives it at its minimum size.
inline constexpr int kLibraryDetailMinimumWidth = 420;

class ShareLibraryRootView;
// The content pages built outside this file (see the top of this header).
QWidget* makeLibraryPeoplePage(ShareLibraryRootView& browser);
// The browser's error, notice and reload, lent to a content page (kept only while the browser is).
ShareLibraryHooks libraryHooks(ShareLibraryRootView& browser);
QWidget* makeLibraryMapPage(ShareLibraryRootView& browser);
QWidget* makeLibraryLinksPage(ShareLibraryRootView& browser);

class ShareLibraryRootView : public QWidget {
    Q_OBJECT
public:
    using OpenSpace = std::function<void(const CorvelShareSpace&)>;
    // The Photos picker's result: one local identifier per picked item (none when Photos gave none).
    using PickedPhotos = std::vector<std::optional<QString>>;
    // Loads the clusters of the Map destination (throws what the client throws).
    using MapLoader = std::function<QCoro::Task<void>()>;

    // `actions` gives the Photos picker and the file chooser; `onOpenSpace` opens a shared album or
    // drive over the library (ShareView::openAlbum).
    ShareLibraryRootView(std::shared_ptr<ShareViewModel> shareViewModel, ProbeViewModel& kestrumViewModel,
                         OpenSpace onOpenSpace, ShareViewActions actions = {}, QWidget* parent = nullptr);
    ~ShareLibraryRootView() override;

    const std::shared_ptr<ShareViewModel>& shareViewModel() const { return vm_; }
    ProbeViewModel& kestrumViewModel() const { return kestrum_; }
    // How downloaded originals open: the actions' opener at first (empty members: the desktop's
    // default and no archive viewer).
    void setFileOpener(ShareFileOpener opener) { opener_ = std::move(opener); }

    // --- state ---
    const std::optional<CorvelLibraryBootstrap>& bootstrap() const { return bootstrap_; }
    const LibraryDestination& destination() const { return destination_; }
    // Starts a reload of the new destination (nothing when it is equal to the shown one).
    void setDestination(LibraryDestination destination);
    // The items of the grid: the listing is held once, by the grid's model, in the server's order.
    const ShareItemList& items() const { return model_->sortedItems(); }
    const std::optional<CorvelLibraryPeopleResponse>& people() const { return people_; }
    const std::vector<CorvelShareDownloadLink>& links() const { return links_; }
    const std::vector<CorvelLibraryMapCluster>& clusters() const { return clusters_; }
    void setClusters(std::vector<CorvelLibraryMapCluster> clusters);
    CorvelLibrarySort sort() const { return sort_; }
    // On Photos: saves the value on the server (when connected) and reloads.
    void setSort(CorvelLibrarySort sort);
    CorvelLibraryMediaFilter filter() const { return filter_; }
    void setFilter(CorvelLibraryMediaFilter filter);
    bool loading() const;
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> text);
    void clearError() { setError(std::nullopt); }
    // Shows the user-visible description of a failure in `error`.
    void setError(const std::exception_ptr& failure);
    const std::optional<QString>& notice() const { return notice_; }
    void setNotice(std::optional<QString> text);
    bool isCreatingAlbum() const { return isCreatingAlbum_; }
    void setCreatingAlbum(bool creating);
    const QString& newAlbumName() const { return newAlbumName_; }
    void setNewAlbumName(QString name);
    const std::optional<CorvelLibraryPerson>& editingPerson() const { return editingPerson_; }
    // Opens (a person) or closes (none) the "Name Person" sheet.
    void setEditingPerson(std::optional<CorvelLibraryPerson> person);
    const QString& editingPersonName() const { return editingPersonName_; }
    void setEditingPersonName(QString name);
    bool isChoosingFiles() const { return isChoosingFiles_; }
    const PickedPhotos& pickedPhotos() const { return pickedPhotos_; }
    // The Photos picker's result: starts the import (empty: nothing).
    void setPickedPhotos(PickedPhotos picked);
    const std::optional<CorvelLibraryUploadTarget>& pendingUploadTarget() const { return pendingUploadTarget_; }

    // --- loading ---
    // Loads the bootstrap and applies its stored order and filter while both are at their defaults.
    QCoro::Task<void> loadBootstrap();
    // Loads the shown destination (nothing while not connected).
    QCoro::Task<void> reloadDestination();
    void setMapLoader(MapLoader loader) { mapLoader_ = std::move(loader); }

    // --- uploads and sheets ---
    // The default upload target of the shown destination (Photos: the default personal album, else
    // the first; a personal album: itself; elsewhere none).
    std::optional<CorvelLibraryUploadTarget> uploadTarget() const;
    // "From Photos": the picker, then the import of what was picked.
    void uploadFromPhotos();
    // "From Files…": the chooser for the current target; the target lasts while the chooser is open.
    void uploadFromFiles();
    // The chooser's result (an empty list: cancelled; `failure`: the chooser failed).
    void uploadChosenFiles(const QStringList& paths, std::optional<QString> failure = std::nullopt);
    void createAlbum();
    void renamePerson();

    // --- header ---
    QString destinationTitle() const;
    std::optional<QString> destinationSubtitle() const;
    bool canShowUploadMenu() const;
    void enablePeople();
    void requestPeopleReindex();
    void refresh();

    // --- item actions ---
    void openVerifiedOriginal(const CorvelShareItem& item);
    void toggleFavorite(const CorvelShareItem& item);
    void addToPersonalAlbum(const CorvelShareItem& item, const CorvelPersonalAlbum& album);
    void createDownloadLink(const CorvelShareItem& item);
    void deleteItem(const CorvelShareItem& item);
    // The context menu of a tile, built from the current state.
    void populateItemMenu(QMenu& menu, const CorvelShareItem& item);

    // --- what shows ---
    QSplitter* splitter() const { return splitter_; }
    ShareLibrarySidebar* sidebar() const { return sidebar_; }
    ShareLibraryContentHeader* contentHeader() const { return header_; }
    QStackedWidget* contentStack() const { return content_; }
    QWidget* contentPage(LibraryContentKind kind) const { return pages_[std::size_t(kind)]; }
    // Puts `page` in place of the page of `kind` (the old page is deleted).
    void setContentPage(LibraryContentKind kind, QWidget* page);
    ShareGalleryView* itemGrid() const { return grid_; }
    ShareItemListModel* itemModel() const { return model_; }
    // The grid's thumbnail state, and the road every page of the browser takes to thumbnails (each
    // page keeps a loader of its own on it; all share the one image cache).
    ShareThumbnailLoader* thumbnailLoader() const { return loader_; }
    const ShareThumbnailSource& thumbnailSource() const { return source_; }
    // The empty state over the grid ("No Items"), its title, symbol and description.
    QWidget* emptyState() const { return empty_; }
    QLabel* noticeLabel() const { return noticeLabel_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QWidget* loadingMark() const { return loadingMark_; }
    // The sheets while they are shown (null otherwise).
    QDialog* newAlbumSheet() const { return albumSheet_; }
    QDialog* namePersonSheet() const { return personSheet_; }

signals:
    void bootstrapChanged();
    void destinationChanged();
    void itemsChanged();
    void peopleChanged();
    void linksChanged();
    void clustersChanged();
    void sortChanged();
    void filterChanged();
    void loadingChanged();
    void errorChanged();
    void noticeChanged();
    void editingPersonChanged();
    // Every field went back to its start value: the session ended, or another one began (which
    // may be another account's). The pages drop what they keep of the state before.
    void stateReset();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Reload {
        std::uint64_t serial;
        LibraryDestination destination;
    };
    static QCoro::Task<void> startTask(QPointer<ShareLibraryRootView> self);
    static QCoro::Task<void> bootstrapTask(QPointer<ShareLibraryRootView> self);
    void setItems(ShareItemList items);
    static QCoro::Task<void> reloadTask(QPointer<ShareLibraryRootView> self);
    static QCoro::Task<void> savePreferenceAndReload(QPointer<ShareLibraryRootView> self,
                                                     std::optional<CorvelLibrarySort> sort,
                                                     std::optional<CorvelLibraryMediaFilter> filter);
    void reloadAfterUploadFinished(bool uploaded);
    void applyBootstrap(const CorvelLibraryBootstrap& bootstrap);
    void sortOrFilterChanged(std::optional<CorvelLibrarySort> sort, std::optional<CorvelLibraryMediaFilter> filter);
    void importPickedPhotos(const PickedPhotos& picked);
    std::optional<CorvelLibraryUploadTarget> chosenUploadTarget() const;
    void reloadEnded(std::uint64_t serial);
    // Back to the start values when the session's epoch rises; loads and actions still under way
    // write nothing of their answers (each one captured the epoch it began in).
    void resetState();
    void setLoadingFlag();
    void showDestination();
    void updateGrid();
    void updateOverlays();
    void showAlbumSheet(bool shown);
    void showPersonSheet(bool shown);
    void showItemMenu(const QPoint& position);
    QString text(const char* key) const;
    friend class ShareLibrarySidebar;
    friend class ShareLibraryContentHeader;

    std::shared_ptr<ShareViewModel> vm_;
    ProbeViewModel& kestrum_;
    OpenSpace onOpenSpace_;
    ShareViewActions actions_;
    ShareFileOpener opener_;
    MapLoader mapLoader_;
    ShareThumbnailSource source_;

    // The state, in the order of its description.
    std::optional<CorvelLibraryBootstrap> bootstrap_;
    LibraryDestination destination_;
    std::optional<CorvelLibraryPeopleResponse> people_;
    std::vector<CorvelShareDownloadLink> links_;
    std::vector<CorvelLibraryMapCluster> clusters_;
    CorvelLibrarySort sort_ = CorvelLibrarySort::capture;
    CorvelLibraryMediaFilter filter_ = CorvelLibraryMediaFilter::all;
    std::optional<QString> error_;
    std::optional<QString> notice_;
    bool isCreatingAlbum_ = false;
    QString newAlbumName_;
    std::optional<CorvelLibraryPerson> editingPerson_;
    QString editingPersonName_;
    bool isChoosingFiles_ = false;
    PickedPhotos pickedPhotos_;
    std::optional<CorvelLibraryUploadTarget> pendingUploadTarget_;

    // Loading bookkeeping: the running reloads, the newest sequence number per content page's field,
    // the newest bootstrap load.
    std::vector<Reload> running_;
    std::uint64_t nextSerial_ = 0;
    std::array<std::uint64_t, kLibraryContentKinds> fieldSerial_{};
    std::uint64_t bootstrapSerial_ = 0;
    bool loadingShown_ = false;
    bool started_ = false;

    QSplitter* splitter_ = nullptr;
    ShareLibrarySidebar* sidebar_ = nullptr;
    ShareLibraryContentHeader* header_ = nullptr;
    QStackedWidget* content_ = nullptr;
    std::array<QWidget*, kLibraryContentKinds> pages_{};
    QWidget* gridPage_ = nullptr;
    QStackedWidget* gridStack_ = nullptr;
    ShareGalleryView* grid_ = nullptr;
    ShareItemListModel* model_ = nullptr;
    ShareThumbnailLoader* loader_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptySymbol_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QWidget* loadingMark_ = nullptr;
    QPointer<QDialog> albumSheet_;
    QPointer<QDialog> personSheet_;
};

} // namespace quillfern

template <>
struct std::hash<quillfern::LibraryDestination> {
    std::size_t operator()(const quillfern::LibraryDestination& destination) const noexcept { return destination.hash(); }
};
