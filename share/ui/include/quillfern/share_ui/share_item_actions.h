#pragma once
// What the user can do with the items of an open album: the context menu of an item (built anew,
// from the current state, each time it opens), selection mode's rules, the seven-day download link
// put on the clipboard, and opening a downloaded verified original.
#include "quillfern/share/share_models.h"

#include <QLocale>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMenu;

namespace quillfern {

class ShareViewModel;

// --- the context menu ---

struct ShareMenuEntry {
    enum class Kind {
        openVerifiedOriginal,
        setAlbumCover,
        addToOtherAlbum,
        createDownloadLink,
        separator,
        deleteItem,
        // the library grid's
        addToFavorites,
        removeFromFavorites,
        addToPersonalAlbum,
        addToSharedAlbum,
    };
    Kind kind;
    // For addToOtherAlbum and addToSharedAlbum: the writable albums other than the item's (or the
    // open one), in the listing's order.
    std::vector<CorvelShareSpace> targets;
    // For addToPersonalAlbum: the personal albums, in the bootstrap's order.
    std::vector<CorvelPersonalAlbum> albums = {};
    bool operator==(const ShareMenuEntry&) const = default;
};

// The entries of an item's menu: none for a folder; "Open Verified Original"; then, only in an
// album whose role is exactly "owner" or "editor": "Set as Album Cover" (albums of kind gallery,
// album or photos, for photos, videos and archives), "Add to Other Album" (when another writable
// album exists), "Create 7-day Download Link", a divider and "Delete".
std::vector<ShareMenuEntry> shareItemMenuEntries(const CorvelShareItem& item, const std::optional<CorvelShareSpace>& openAlbum,
                                                 const std::vector<CorvelShareSpace>& spaces,
                                                 const std::optional<std::string>& selectedSpaceID);

// The entries of an item's menu in the library grid: "Open Verified Original"; "Remove from
// Favorites" or "Add to Favorites"; "Add to Personal Album" (always, also when empty); "Add to Shared
// Album" with the owner or editor spaces other than the item's own (only when there is one); a
// divider; "Create 7-day Download Link"; a divider; "Delete". The item's kind is not looked at.
std::vector<ShareMenuEntry> shareLibraryMenuEntries(const CorvelShareItem& item, bool isFavorite,
                                                    const std::vector<CorvelPersonalAlbum>& personalAlbums,
                                                    const std::vector<CorvelShareSpace>& spaces);

struct ShareItemMenuHandlers {
    std::function<void(const CorvelShareItem&)> openVerifiedOriginal;
    std::function<void(const CorvelShareItem&)> setAlbumCover;
    // Also the library's "Add to Shared Album".
    std::function<void(const CorvelShareItem&, const CorvelShareSpace& target)> addToAlbum;
    std::function<void(const CorvelShareItem&)> createDownloadLink;
    std::function<void(const CorvelShareItem&)> deleteItem; // at once, without asking
    std::function<void(const CorvelShareItem&)> toggleFavorite;
    std::function<void(const CorvelShareItem&, const CorvelPersonalAlbum& album)> addToPersonalAlbum;
};

// Fills `menu` with the entries (texts looked up for `locale`, album names as they are).
void populateShareItemMenu(QMenu& menu, const CorvelShareItem& item, const std::vector<ShareMenuEntry>& entries,
                           const ShareItemMenuHandlers& handlers, const QLocale& locale = QLocale());

// --- selection ---

// Folders are never selected; a file's id is added or removed.
std::set<std::string> toggledSelection(std::set<std::string> selected, const CorvelShareItem& item);
// Whether every file counts as selected: as many selected ids as files, and at least one.
bool allFilesSelected(const std::set<std::string>& selected, const std::vector<CorvelShareItem>& fileItems);
// "Clear All" empties the selection; "Select All" selects every file.
std::set<std::string> toggledSelectAll(const std::set<std::string>& selected, const std::vector<CorvelShareItem>& fileItems);
// The selection kept to the files of the current listing: a changed listing never leaves ids the
// window would count or delete but no longer shows.
std::set<std::string> prunedSelection(const std::set<std::string>& selected, const std::vector<CorvelShareItem>& items);

// --- download links ---

// Creates a seven-day link for the item (no label, 604800 seconds) and puts its address, as plain
// text, on the clipboard. On failure the clipboard is left alone and `failed` receives the error
// (the window shows its description with the status "Failed").
using ShareLinkCreator = std::function<QCoro::Task<QUrl>(CorvelShareItem item, QString label, qint64 expiresIn)>;
QCoro::Task<void> createDownloadLinkAndCopy(ShareLinkCreator create, CorvelShareItem item,
                                            std::function<void(std::exception_ptr)> failed);
inline constexpr qint64 kShareDownloadLinkSeconds = 604800;

// --- opening a downloaded original ---

enum class ShareOpenRoute {
    archiveViewer,      // the item's display name ends with ".kestrum": the application's own viewer
    defaultApplication, // sniffed content is one of a short list of formats known to keep to
                        // themselves (JPEG, PNG, GIF, WebP, HEIF/AVIF, QuickTime/MP4/3GPP, WebM,
                        // PDF, plain text), the file's name gives the same type (the desktop
                        // chooses the program by it), and a file made of boxes, whatever its brand
                        // or name, names no media elsewhere (no reference movie, no data reference
                        // outside itself: movieReferences())
    folder,             // anything else: its folder opens instead, and the status line says why
};
struct ShareOpenDecision {
    ShareOpenRoute route;
    QString mimeType; // what the content was sniffed as
};
// Decides by the item's name (archives) and the file's content; a content whose type is not the
// type of the file's name never goes to the desktop's opener.
ShareOpenDecision shareOpenDecision(const CorvelShareItem& item, const std::filesystem::path& file);

// The section's one seam to the desktop: tests put their own functions in.
struct ShareFileOpener {
    std::function<void(const QUrl&)> openUrl;                                  // empty: openWithDesktop
    std::function<QCoro::Task<void>(std::filesystem::path)> openArchive;       // the archive viewer
};

// Opens a downloaded original as decided above, after taking every execute bit off the file.
// Returns the status line to show when its folder was opened instead (empty otherwise); an archive
// the viewer cannot open is reported through `archiveFailed`. When the desktop has no program for
// the file (or cannot show its folder), `openFailed` receives a text that says so and names the
// folder that holds the file, later, once the desktop's opener has ended.
QString openDownloadedOriginal(const std::filesystem::path& file, const CorvelShareItem& item, const ShareFileOpener& opener,
                               std::function<void(QString description)> archiveFailed = {}, const QLocale& locale = QLocale(),
                               std::function<void(QString description)> openFailed = {});

// An `openFailed` for openDownloadedOriginal that writes the description into the view model's
// error text only while the view model is still in the session it was in when the writer was made
// (its epoch has not moved). The desktop answers when its opener ends, which may be long after a
// sign-out or a switch of account: then the text is nobody's and is dropped.
std::function<void(QString description)> sessionErrorWriter(const std::shared_ptr<ShareViewModel>& viewModel);

// A click on an item (a tile of a grid, a cluster of the map): downloads the item's verified original
// through the view model's runner ("Downloading original…", progress shown) and hands the verified
// file to `open` (normally openDownloadedOriginal above). Nothing happens for a folder or while
// another operation runs (false then).
bool openVerifiedOriginal(const std::shared_ptr<ShareViewModel>& viewModel, const CorvelShareItem& item,
                          std::function<void(const std::filesystem::path& file)> open);

} // namespace quillfern
