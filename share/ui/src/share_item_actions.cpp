#include "quillfern/share_ui/share_item_actions.h"

#include "quillfern/livephoto/metadata_source.h"
#include "quillfern/livephoto/movie_references.h"
#include "quillfern/platform/plain_text.h"
#include "quillfern/share/share_view_model.h"

#include "quillfern/share_ui/share_media_preview.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/share_ui/system_browser.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeDatabase>
#include <QPointer>

#include <algorithm>

namespace quillfern {

namespace {

bool writable(const CorvelShareSpace& space)
{
    return space.role == "owner" || space.role == "editor";
}

bool canHaveCover(const CorvelShareSpace& space)
{
    const QString kind = QString::fromStdString(space.kind).toLower();
    return kind == QLatin1String("gallery") || kind == QLatin1String("album") || kind == QLatin1String("photos");
}

// Runs on after the download's operation has ended; any failure is shown through `failed`, with the
// text the section shows for errors (nothing thrown may escape a task nobody awaits).
QCoro::Task<void> openArchiveInViewer(std::function<QCoro::Task<void>(std::filesystem::path)> open,
                                      std::filesystem::path path, std::function<void(QString)> failed)
{
    std::exception_ptr error;
    try {
        QCoro::Task<void> opening = open(std::move(path));
        co_await std::move(opening);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && failed)
        failed(shareErrorDescription(error));
}

} // namespace

std::vector<ShareMenuEntry> shareItemMenuEntries(const CorvelShareItem& item, const std::optional<CorvelShareSpace>& openAlbum,
                                                 const std::vector<CorvelShareSpace>& spaces,
                                                 const std::optional<std::string>& selectedSpaceID)
{
    using Kind = ShareMenuEntry::Kind;
    if (isShareFolder(item))
        return {};
    std::vector<ShareMenuEntry> entries{{Kind::openVerifiedOriginal, {}}};
    if (!openAlbum || !writable(*openAlbum))
        return entries;
    if (canHaveCover(*openAlbum) && isShareMedia(item))
        entries.push_back({Kind::setAlbumCover, {}});
    std::vector<CorvelShareSpace> targets;
    std::copy_if(spaces.begin(), spaces.end(), std::back_inserter(targets), [&](const CorvelShareSpace& space) {
        return writable(space) && (!selectedSpaceID || space.id != *selectedSpaceID);
    });
    if (!targets.empty())
        entries.push_back({Kind::addToOtherAlbum, std::move(targets)});
    entries.push_back({Kind::createDownloadLink, {}});
    entries.push_back({Kind::separator, {}});
    entries.push_back({Kind::deleteItem, {}});
    return entries;
}

std::vector<ShareMenuEntry> shareLibraryMenuEntries(const CorvelShareItem& item, bool isFavorite,
                                                    const std::vector<CorvelPersonalAlbum>& personalAlbums,
                                                    const std::vector<CorvelShareSpace>& spaces)
{
    using Kind = ShareMenuEntry::Kind;
    std::vector<ShareMenuEntry> entries{{Kind::openVerifiedOriginal, {}},
                                        {isFavorite ? Kind::removeFromFavorites : Kind::addToFavorites, {}},
                                        {Kind::addToPersonalAlbum, {}, personalAlbums}};
    std::vector<CorvelShareSpace> targets;
    std::copy_if(spaces.begin(), spaces.end(), std::back_inserter(targets), [&](const CorvelShareSpace& space) {
        return writable(space) && (!item.spaceID || space.id != *item.spaceID);
    });
    if (!targets.empty())
        entries.push_back({Kind::addToSharedAlbum, std::move(targets)});
    entries.push_back({Kind::separator, {}});
    entries.push_back({Kind::createDownloadLink, {}});
    entries.push_back({Kind::separator, {}});
    entries.push_back({Kind::deleteItem, {}});
    return entries;
}

void populateShareItemMenu(QMenu& menu, const CorvelShareItem& item, const std::vector<ShareMenuEntry>& entries,
                           const ShareItemMenuHandlers& handlers, const QLocale& locale)
{
    using Kind = ShareMenuEntry::Kind;
    auto add = [&](QMenu& into, const char* key, const std::function<void(const CorvelShareItem&)>& handler) {
        QAction* action = into.addAction(shareText(key, locale));
        QObject::connect(action, &QAction::triggered, &menu, [handler, item] {
            if (handler)
                handler(item);
        });
        return action;
    };
    for (const ShareMenuEntry& entry : entries) {
        switch (entry.kind) {
        case Kind::openVerifiedOriginal:
            add(menu, "Open Verified Original", handlers.openVerifiedOriginal);
            break;
        case Kind::setAlbumCover:
            add(menu, "Set as Album Cover", handlers.setAlbumCover);
            break;
        case Kind::addToOtherAlbum:
        case Kind::addToSharedAlbum: {
            QMenu* submenu = menu.addMenu(
                shareText(entry.kind == Kind::addToOtherAlbum ? "Add to Other Album" : "Add to Shared Album", locale));
            for (const CorvelShareSpace& target : entry.targets) {
                QAction* action = submenu->addAction(platform::plainMenuText(QString::fromStdString(target.name)));
                QObject::connect(action, &QAction::triggered, &menu, [handler = handlers.addToAlbum, item, target] {
                    if (handler)
                        handler(item, target);
                });
            }
            break;
        }
        case Kind::addToFavorites:
            add(menu, "Add to Favorites", handlers.toggleFavorite);
            break;
        case Kind::removeFromFavorites:
            add(menu, "Remove from Favorites", handlers.toggleFavorite);
            break;
        case Kind::addToPersonalAlbum: {
            QMenu* submenu = menu.addMenu(shareText("Add to Personal Album", locale));
            for (const CorvelPersonalAlbum& album : entry.albums) {
                QAction* action = submenu->addAction(platform::plainMenuText(QString::fromStdString(album.name)));
                QObject::connect(action, &QAction::triggered, &menu, [handler = handlers.addToPersonalAlbum, item, album] {
                    if (handler)
                        handler(item, album);
                });
            }
            break;
        }
        case Kind::createDownloadLink:
            add(menu, "Create 7-day Download Link", handlers.createDownloadLink);
            break;
        case Kind::separator:
            menu.addSeparator();
            break;
        case Kind::deleteItem:
            add(menu, "Delete", handlers.deleteItem)->setProperty("destructive", true);
            break;
        }
    }
}

// --- selection ---

std::set<std::string> toggledSelection(std::set<std::string> selected, const CorvelShareItem& item)
{
    if (isShareFolder(item))
        return selected;
    if (!selected.erase(item.id))
        selected.insert(item.id);
    return selected;
}

bool allFilesSelected(const std::set<std::string>& selected, const std::vector<CorvelShareItem>& fileItems)
{
    return !fileItems.empty() && selected.size() == fileItems.size();
}

std::set<std::string> toggledSelectAll(const std::set<std::string>& selected, const std::vector<CorvelShareItem>& fileItems)
{
    if (allFilesSelected(selected, fileItems))
        return {};
    std::set<std::string> all;
    for (const CorvelShareItem& item : fileItems)
        all.insert(item.id);
    return all;
}

std::set<std::string> prunedSelection(const std::set<std::string>& selected, const std::vector<CorvelShareItem>& items)
{
    std::set<std::string> kept;
    for (const CorvelShareItem& item : items)
        if (!isShareFolder(item) && selected.count(item.id))
            kept.insert(item.id);
    return kept;
}

// --- download links ---

QCoro::Task<void> createDownloadLinkAndCopy(ShareLinkCreator create, CorvelShareItem item,
                                            std::function<void(std::exception_ptr)> failed)
{
    std::exception_ptr error;
    QUrl url;
    try {
        QCoro::Task<QUrl> call = create(std::move(item), QString(), kShareDownloadLinkSeconds);
        url = co_await std::move(call);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (failed)
            failed(error);
        co_return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(url.toString(QUrl::FullyEncoded));
}

// --- opening ---

namespace {
// The formats that open in their default program: what the service serves as pictures and videos,
// and its documents, each known to keep to itself. Exact types, known by the content: a playlist or
// stream manifest counts as audio or video, HTML, SVG and scripts as text or images, and each makes
// the program that opens it fetch or run what it holds. `boxes`: made of boxes (ISO base media),
// whose data references, and a movie's references, can name other files and addresses.
struct OpenableFormat {
    const char* type;
    bool boxes;
};
constexpr OpenableFormat kOpenableFormats[] = {
    {"image/jpeg", false},      {"image/png", false},       {"image/gif", false},   {"image/webp", false},
    {"image/heif", true},       {"image/avif", true},       {"video/quicktime", true}, {"video/mp4", true},
    {"video/3gpp", true},       {"video/3gpp2", true},      {"video/webm", false},  {"application/pdf", false},
    {"text/plain", false},
};

const OpenableFormat* openableFormat(const QMimeType& type)
{
    for (const OpenableFormat& format : kOpenableFormats)
        if (type.name() == QLatin1String(format.type))
            return &format;
    return nullptr;
}

// A file whose first box is the signature of a box format ("ftyp" of ISO base media, "jP  " of
// JPEG 2000) or a movie's own box, whatever type its name or the rest of its content suggest.
bool startsWithBoxes(const std::filesystem::path& file)
{
    std::error_code ec;
    MetadataFileSource source(file, ec);
    char header[8];
    if (!source.open() || source.size() < 8 || !source.read(0, header, 8))
        return false;
    const std::string_view kind(header + 4, 4);
    return kind == "ftyp" || kind == "jP  " || kind == "moov";
}
} // namespace

ShareOpenDecision shareOpenDecision(const CorvelShareItem& item, const std::filesystem::path& file)
{
    if (isShareArchive(item))
        return {ShareOpenRoute::archiveViewer, QStringLiteral("application/x-kestrum")};
    const QMimeDatabase types;
    const QString path = QString::fromStdString(file.string());
    const QMimeType sniffed = types.mimeTypeForFile(path, QMimeDatabase::MatchContent);
    // The desktop picks the program by the file's name, which the service gave: the content only
    // opens directly when the name says the same kind of file, or a page named like a text or a
    // picture would reach a browser.
    const QMimeType named = types.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    const bool sameKind = named == sniffed || sniffed.inherits(named.name()) || named.inherits(sniffed.name());
    const OpenableFormat* content = openableFormat(sniffed);
    const OpenableFormat* name = openableFormat(named);
    bool open = sameKind && content && name;
    // Every file made of boxes, whatever its brand or name, has to keep its media to itself.
    if (open && (content->boxes || name->boxes || startsWithBoxes(file)))
        open = !movieReachesOutsideItself(file);
    return {open ? ShareOpenRoute::defaultApplication : ShareOpenRoute::folder, sniffed.name()};
}

QString openDownloadedOriginal(const std::filesystem::path& file, const CorvelShareItem& item, const ShareFileOpener& opener,
                               std::function<void(QString)> archiveFailed, const QLocale& locale,
                               std::function<void(QString)> openFailed)
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::remove,
                    ignored);
    const QString folder = QString::fromStdString(file.parent_path().string());
    // `failure` is the text for the case the desktop cannot open `url`; it names the folder, the
    // way to the file that is left. Names go into it in their display form: a line break in one
    // would otherwise draw a line of its own in the error panel.
    auto openUrl = [&](const QUrl& url, const QString& failure) {
        if (opener.openUrl) {
            opener.openUrl(url);
            return;
        }
        openWithDesktop(url, [openFailed, failure] {
            if (openFailed)
                openFailed(failure);
        });
    };
    const ShareOpenDecision decision = shareOpenDecision(item, file);
    switch (decision.route) {
    case ShareOpenRoute::archiveViewer:
        if (opener.openArchive) {
            openArchiveInViewer(opener.openArchive, file, std::move(archiveFailed));
        }
        return {};
    case ShareOpenRoute::defaultApplication:
        openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())),
                shareText("This desktop has no program that opens \u201c%1\u201d. The verified original is in the folder %2.",
                          locale)
                    .arg(platform::displayLine(QString::fromStdString(file.filename().string())),
                         platform::displayLine(folder)));
        return {};
    case ShareOpenRoute::folder:
        openUrl(QUrl::fromLocalFile(folder),
                shareText("This desktop could not open the folder %1, which holds the verified original.", locale)
                    .arg(platform::displayLine(folder)));
        return shareText("Opened the folder of the original instead: only photos, videos, PDF and plain text open "
                         "directly.",
                         locale);
    }
    return {};
}

std::function<void(QString)> sessionErrorWriter(const std::shared_ptr<ShareViewModel>& viewModel)
{
    std::weak_ptr<ShareViewModel> weak = viewModel;
    const std::uint64_t epoch = viewModel->sessionEpoch();
    return [weak, epoch](const QString& description) {
        if (std::shared_ptr<ShareViewModel> vm = weak.lock(); vm && vm->sessionEpoch() == epoch)
            vm->setErrorMessage(description);
    };
}

bool openVerifiedOriginal(const std::shared_ptr<ShareViewModel>& viewModel, const CorvelShareItem& item,
                          std::function<void(const std::filesystem::path&)> open)
{
    if (isShareFolder(item))
        return false;
    std::weak_ptr<ShareViewModel> weak = viewModel;
    return viewModel->runOperation(QStringLiteral("Downloading original\u2026"), true,
                                   [weak, item, open = std::move(open)](ShareOperationPtr operation) {
                                       // The runner holds the view model while the body runs.
                                       return weak.lock()->downloadVerifiedOriginal(std::move(operation), item, open);
                                   });
}

} // namespace quillfern
