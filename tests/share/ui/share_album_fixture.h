#pragma once
// The sharing section signed in to the stand-in with an album of real pictures: photos with JPEG
// previews, a video, a Live Photo archive and a damaged one without previews, documents, and a
// folder "Trip". The section's seams record what it opens and hand it the files and photos to
// upload; verified originals go to a private folder of the test.
#include "saved_session.h"
#include "share_media_fixtures.h"
#include "share_ui_test_support.h"
#include "standin.h"
#include "test_support.h"

#include "quillfern/photos/photo_library.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share/transfer/preview.h"
#include "quillfern/share_ui/share_album_page.h"
#include "quillfern/share_ui/share_view.h"
#include "quillfern/share_ui/thumbnail_cache.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QAction>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillfern::test {

// Colours of the photos' previews, newest photo first.
inline const QColor kAlbumColours[] = {Qt::red, Qt::darkGreen, Qt::blue, Qt::darkYellow, Qt::darkCyan, Qt::magenta};
// The Live Photo archive's picture: sunny sand, a light tile.
inline const QColor kBeachColour(250, 220, 110);

class ShareAlbumTest : public ::testing::Test {
protected:
    static CorvelStandin& standin() { return CorvelStandin::shared(); }

    void SetUp() override
    {
        library = photos::PhotoLibrary::open(folder / "library");
        photos::PhotoLibrary::setShared(library);
        standin().reset();
        QSettings().setValue("corvel.share.origin", standin().webOrigin().toString());
        QSettings().setValue("corvel.share.mediaOrigin", standin().mediaOrigin().toString());
        QSettings().setValue(kShareGalleryLayoutSetting, "photos");
        QSettings().setValue(kShareSortOrderSetting, "captureTime");
        CorvelPreviewUnavailableMemo::shared().clear();
        thumbnailImageCache().removeAllObjects();
        std::filesystem::create_directories(downloads);
        ::chmod(downloads.c_str(), 0700);
        seedAlbum();
    }
    void TearDown() override
    {
        container.reset();
        photos::PhotoLibrary::setShared(nullptr);
    }

    static QJsonObject file(const QString& id, const QString& name, const QString& mime, qint64 size, qint64 captured,
                            bool preview = true)
    {
        QJsonObject item{{"id", id}, {"kind", "file"}, {"name", name}, {"mime", mime}, {"size", size},
                         {"space_id", "sp-gallery"}, {"capture_time", captured}};
        if (preview)
            item.insert("preview_url", "/api/items/" + id + "/preview");
        return item;
    }

    void seedAlbum()
    {
        archive = archiveBytes(kBeachColour);
        QByteArray broken = archive;
        broken[broken.size() - 5000] = char(broken[broken.size() - 5000] ^ 0x55); // inside the photo's bytes
        photoOriginal = jpegOf(Qt::red, QSize(320, 240));
        const QByteArray page = "<!DOCTYPE html><html><body><script>alert(1)</script></body></html>";

        QJsonArray items;
        QJsonObject previews;
        const qint64 day = 86'400'000;
        const qint64 newest = 1'700'000'000'000;
        items.append(QJsonObject{{"id", "it-folder"}, {"kind", "folder"}, {"name", "Trip"}, {"space_id", "sp-gallery"}});
        for (int i = 0; i < 6; ++i) {
            const QString id = QStringLiteral("img-%1").arg(i + 1);
            items.append(file(id, QStringLiteral("IMG_%1.JPG").arg(i + 1), "image/jpeg", 2'000'000 + i, newest - i * day));
            previews.insert(id, QJsonObject{{"body_b64", QString::fromLatin1(jpegOf(kAlbumColours[i]).toBase64())}});
        }
        items.append(file("clip", "clip.mov", "video/quicktime", 5'000'000, newest - 7 * day));
        previews.insert("clip", QJsonObject{{"body_b64", QString::fromLatin1(jpegOf(Qt::gray).toBase64())}});
        items.append(file("arc-1", "Beach.kestrum", "application/octet-stream", archive.size(), newest - 8 * day));
        previews.insert("arc-1", QJsonObject{{"status", 404}});
        items.append(file("arc-2", "Broken.KESTRUM", "application/octet-stream", broken.size(), newest - 9 * day));
        previews.insert("arc-2", QJsonObject{{"status", 404}});
        items.append(file("page", "page.html", "text/html", page.size(), newest - 10 * day, false));
        items.append(file("notes", "notes.pdf", "application/pdf", 1234, newest - 11 * day, false));
        QJsonObject inFolder = file("trip-1", "trip.jpg", "image/jpeg", 3000, newest);
        inFolder.insert("parent_id", "it-folder");
        items.append(inFolder);

        const QJsonObject originals{
            {"img-1", QJsonObject{{"data_b64", QString::fromLatin1(photoOriginal.toBase64())}}},
            {"arc-1", QJsonObject{{"data_b64", QString::fromLatin1(archive.toBase64())}}},
            {"arc-2", QJsonObject{{"data_b64", QString::fromLatin1(broken.toBase64())}}},
            {"page", QJsonObject{{"data_b64", QString::fromLatin1(page.toBase64())}}},
        };
        const QJsonArray spaces{
            QJsonObject{{"id", "sp-gallery"}, {"name", "Holidays"}, {"role", "owner"}, {"kind", "gallery"}},
            QJsonObject{{"id", "sp-team"}, {"name", "Team Album"}, {"role", "editor"}, {"kind", "album"}},
            QJsonObject{{"id", "sp-drive"}, {"name", "Drive"}, {"role", "viewer"}, {"type", "drive"}},
        };
        standin().setState(QJsonObject{{"spaces", spaces},
                                       {"items", items},
                                       {"previews", previews},
                                       {"originals", originals},
                                       {"covers", QJsonObject{{"sp-gallery", "img-1"}}}});
    }

    // Names someone else could give on the service: the album "Holidays" becomes a big red banner
    // with a picture read from disk, the folder "Trip" is bold, and a photo's name carries an image
    // tag. Drawn as HTML they would show other words and a picture; the section shows them as they
    // are. A 502 whose body is a proxy's HTML page is the error text.
    //
    // Names whose control characters would act: a right-to-left override that makes "Tom" U+202E
    // "gpj.exe" read "Tomexe.jpg", a line break that draws a second line, a tab that opens a menu's
    // shortcut column. Each comes with a twin named as the section must show it, so that on screen
    // the two are drawn alike.
    struct Twin {
        std::string id, twinID;
        QString name, shown;
    };
    struct HostileNames {
        QString album, folder, item;
        QByteArray errorPage;
        std::vector<Twin> spoofingItems;  // first in the album's list
        std::vector<Twin> spoofingAlbums; // writable: listed in "Add to Other Album"
    };
    HostileNames seedHostileNames()
    {
        const auto picture = folder / "banner.png";
        QImage red(64, 64, QImage::Format_RGB32);
        red.fill(Qt::red);
        red.save(QString::fromStdString(picture.string()));
        HostileNames names;
        names.album = QStringLiteral("<h1 style=\"color:red;font-size:40px\">SESSION EXPIRED</h1><img src=\"file://")
                    + QString::fromStdString(picture.string()) + QStringLiteral("\">");
        names.folder = QStringLiteral("<b>Trip</b> &amp; more");
        names.item = QStringLiteral("<img src=x onerror=alert(1)>.jpg");
        names.errorPage = "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1>"
                          "</center><hr><center>nginx</center></body></html>";
        const QString placeholder(QChar::ReplacementCharacter);
        names.spoofingItems = {{"spoof", "spoof-twin", u"Tom\u202Egpj.exe"_qs, "Tom" + placeholder + "gpj.exe"},
                               {"lines", "lines-twin", "photo.jpg\nfake.exe", "photo.jpg fake.exe"}};
        names.spoofingAlbums = {{"sp-tab", "sp-tab-twin", "Team\tCtrl+Q", "Team Ctrl+Q"},
                                {"sp-lines", "sp-lines-twin", "Line one\nLine two", "Line one Line two"},
                                {"sp-spoof", "sp-spoof-twin", u"Tom\u202Egpj.exe"_qs, "Tom" + placeholder + "gpj.exe"}};
        QJsonObject state = standin().state();
        QJsonArray spaces = state.value("spaces").toArray();
        for (const Twin& twin : names.spoofingAlbums)
            for (const auto& [id, name] : {std::pair(twin.id, twin.name), std::pair(twin.twinID, twin.shown)})
                spaces.append(QJsonObject{{"id", QString::fromStdString(id)}, {"name", name}, {"role", "editor"}, {"kind", "album"}});
        for (qsizetype i = 0; i < spaces.size(); ++i) {
            QJsonObject space = spaces.at(i).toObject();
            if (space.value("id") == "sp-gallery") {
                space.insert("name", names.album);
                spaces.replace(i, space);
            }
        }
        QJsonArray items = state.value("items").toArray();
        for (qsizetype i = 0; i < items.size(); ++i) {
            QJsonObject item = items.at(i).toObject();
            if (item.value("id") == "it-folder")
                item.insert("name", names.folder);
            else if (item.value("id") == "img-1")
                item.insert("name", names.item);
            items.replace(i, item);
        }
        // Alike but for their names, newer than every photo.
        for (const Twin& twin : names.spoofingItems)
            for (const auto& [id, name] : {std::pair(twin.id, twin.name), std::pair(twin.twinID, twin.shown)})
                items.append(file(QString::fromStdString(id), name, "application/pdf", 4321, 1'800'000'000'000, false));
        standin().setState(QJsonObject{{"spaces", spaces}, {"items", items}});
        return names;
    }

    // The album's listing answers from now on with a 502 whose body is the proxy's HTML page; the
    // album is listed again and the section waits for the error.
    void refreshIntoProxyErrorPage(ShareView& shown, const HostileNames& names)
    {
        standin().addFault({{"method", "GET"}, {"path", "/api/spaces/sp-gallery/items"}, {"status", 502}, {"times", -1},
                            {"body", QString::fromLatin1(names.errorPage)}, {"headers", QJsonObject{{"Content-Type", "text/html"}}}});
        shown.toolbarAction("Refresh Album")->trigger();
        ASSERT_TRUE(waitUntil([&] { return vm().errorMessage().has_value() && !vm().isBusy(); }, 60000));
    }

    // The section signed in with a saved session, shown at `size`, on the albums page.
    ShareView& enterSection(QSize size = QSize(1080, 760))
    {
        const CorvelStandin::Session session = standin().createSession();
        saveSessionCookie(standin().webOrigin(), session.cookie);
        ShareViewActions actions;
        actions.makeViewModel = [this] {
            ShareViewModelOptions options;
            options.downloadDirectory = downloads;
            return ShareViewModel::create(options);
        };
        actions.chooseFiles = [this](QWidget*) { return filesToChoose; };
        actions.pickPhotos = [this](QWidget*) { return photosToPick; };
        if (!withTheDesktop)
            actions.opener.openUrl = [this](const QUrl& url) { openedUrls.push_back(url); };
        actions.opener.openArchive = [this](std::filesystem::path path) -> QCoro::Task<void> {
            openedArchives.push_back(path);
            return []() -> QCoro::Task<void> { co_return; }();
        };
        container = std::make_unique<ShareContainerView>(probe, std::move(actions));
        container->resize(size);
        container->show();
        ShareView& shown = *container->shareView();
        EXPECT_TRUE(waitUntil([&] { return vm().isConnected() && !vm().isBusy(); }, 30000));
        shown.setRootSection(ShareRootSection::albums);
        return shown;
    }

    // The album "Holidays" (or another) opened from its card.
    ShareAlbumPage& openAlbum(const std::string& spaceID = "sp-gallery")
    {
        ShareView& shown = view();
        for (ShareAlbumCard* card : shown.albumsPage()->grid()->cards())
            if (card->space().id == spaceID)
                card->click();
        EXPECT_EQ(shown.albumPath(), QStringList{QString::fromStdString(spaceID)});
        EXPECT_TRUE(waitIdle());
        return *shown.albumPage();
    }

    ShareView& view() { return *container->shareView(); }
    ShareViewModel& vm() { return *container->shareView()->shareViewModel(); }
    bool waitIdle(int ms = 30000)
    {
        return waitUntil([&] { return !vm().isBusy(); }, ms);
    }
    // Waits until the list on the album page has painted every thumbnail it shows.
    bool waitForThumbnails(ShareAlbumPage& page)
    {
        return waitUntil([&] {
            if (auto* list = qobject_cast<QAbstractItemView*>(page.itemsView()))
                list->viewport()->repaint();
            return page.thumbnails()->runningLoads() == 0;
        }, 30000);
    }

    int requestCount(const char* method, const QString& path)
    {
        return standin().requests(method, path).size();
    }
    std::vector<std::string> downloadedFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // The centre of an item's tile or row, in the shown list's viewport.
    QPoint centreOf(ShareAlbumPage& page, const std::string& itemID)
    {
        auto* list = qobject_cast<QAbstractItemView*>(page.itemsView());
        return list->visualRect(page.itemModel()->indexOf(itemID)).center();
    }

    TempDir folder;
    std::filesystem::path downloads = folder / "downloads";
    std::shared_ptr<photos::PhotoLibrary> library;
    ProbeViewModel probe;
    std::unique_ptr<ShareContainerView> container;
    QByteArray archive;
    QByteArray photoOriginal;
    QStringList filesToChoose;
    std::optional<std::vector<std::optional<QString>>> photosToPick;
    std::vector<QUrl> openedUrls;
    std::vector<std::filesystem::path> openedArchives;
    // Originals open through the desktop's own opener instead of into openedUrls.
    bool withTheDesktop = false;
};

} // namespace quillfern::test
