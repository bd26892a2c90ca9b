// The albums browser's pages against the stand-in, through the section: the album cards, the
// gallery and details list with real thumbnails, context menus by role, the seven-day link on the
// clipboard, selection with the batch-delete alert, opening verified originals and uploads.
#include "share_album_fixture.h"

#include <QClipboard>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>

#include <set>

namespace quillfern::test {
namespace {

QStringList menuTexts(const QMenu& menu)
{
    QStringList texts;
    for (QAction* action : menu.actions())
        texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
    return texts;
}

QAction* menuAction(const QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

TEST_F(ShareAlbumTest, AlbumCardsShowCoverKindSymbolAndLoadingThenOpenTheAlbum)
{
    // The drive's listing is slow: its count has not arrived when the cards are shown.
    standin().addFault({{"method", "GET"}, {"path", "/api/spaces/sp-drive/items"}, {"delay", 4}});
    ShareView& shown = enterSection();
    ShareAlbumsPage& page = *shown.albumsPage();
    EXPECT_EQ(shown.currentPage(), &page);
    const auto& cards = page.grid()->cards();
    ASSERT_EQ(cards.size(), 3u);
    ASSERT_TRUE(waitUntil([&] {
        page.grid()->viewport()->repaint();
        return vm().spaceItemCounts().count("sp-gallery") && vm().spaceItemCounts().count("sp-team")
            && vm().spaceCoverItems().count("sp-gallery") && page.thumbnails()->runningLoads() == 0;
    }, 30000));
    EXPECT_EQ(cards[0]->countText(), "11 items") << "the files at the album's root";
    EXPECT_EQ(cards[1]->countText(), "0 items");
    EXPECT_EQ(cards[2]->countText(), QString::fromUtf8("Loading…"));
    spin(100);
    const QImage shot = screenshot(*container).toImage();
    saveScreenshot(*container, "album-cards.png");
    // The gallery's cover is its newest photo's red preview.
    const QPoint cover = cards[0]->mapTo(container.get(), QPoint(cards[0]->width() / 2, cards[0]->width() / 2));
    EXPECT_TRUE(near(shot.pixelColor(cover), Qt::red));
    // The status panel lies over the page's bottom edge with the status line.
    EXPECT_TRUE(page.statusPanel()->isVisible());
    EXPECT_EQ(page.statusPanel()->geometry().bottom(), page.rect().bottom())
        << page.statusPanel()->geometry().y() << " " << page.statusPanel()->height() << " " << page.height();
    EXPECT_FALSE(page.statusPanel()->cancelButton()->isVisible());

    ShareAlbumPage& album = openAlbum();
    EXPECT_EQ(shown.currentPage(), &album);
    EXPECT_EQ(shown.titleLabel()->text(), "Holidays");
    EXPECT_FALSE(album.folderBar()->isVisible()) << "no folder bar at the album's root";
    EXPECT_EQ(album.bottomBar(), nullptr) << "idle and without error: no bottom bar";
    EXPECT_EQ(album.itemsView(), album.gallery());

    // An album without items shows "No Items" once its listing has ended.
    shown.setAlbumPath({});
    ASSERT_TRUE(waitIdle());
    ShareAlbumPage& team = openAlbum("sp-team");
    EXPECT_EQ(team.itemsView(), team.emptyState());
    EXPECT_EQ(team.emptyState()->title(), "No Items");
}

TEST_F(ShareAlbumTest, GalleryFiveHundredWideWithRealThumbnailsThenTheDetailsList)
{
    enterSection(QSize(700, 600));
    ShareAlbumPage& page = openAlbum();
    ShareGalleryView& gallery = *page.gallery();
    // Make the gallery exactly 500 wide.
    container->resize(container->width() + 500 - int(gallery.galleryWidth()), 600);
    ASSERT_TRUE(waitUntil([&] { return gallery.galleryWidth() == 500; }));
    EXPECT_EQ(gallery.metrics(), (ShareGalleryMetrics{4, 122.5}));
    const QRect first = gallery.visualRect(page.itemModel()->index(0));
    EXPECT_EQ(gallery.visualRect(page.itemModel()->index(3)).top(), first.top());
    EXPECT_EQ(gallery.visualRect(page.itemModel()->index(4)).left(), first.left());
    // Every width puts as many tiles on the first row as it has columns (widths whose tiles fill
    // the row to the pixel included).
    for (int width : {1066, 900, 747, 500, 498, 370}) {
        container->resize(container->width() + width - int(gallery.galleryWidth()), 600);
        ASSERT_TRUE(waitUntil([&] { return gallery.galleryWidth() == width; })) << width;
        const int columns = gallery.metrics().columns;
        gallery.visibleItemIDs(); // lays the tiles out
        const QRect rowStart = gallery.visualRect(page.itemModel()->index(0));
        EXPECT_EQ(gallery.visualRect(page.itemModel()->index(columns - 1)).top(), rowStart.top()) << width;
        EXPECT_GT(gallery.visualRect(page.itemModel()->index(columns)).top(), rowStart.top()) << width;
    }
    container->resize(container->width() + 500 - int(gallery.galleryWidth()), 600);
    ASSERT_TRUE(waitUntil([&] { return gallery.galleryWidth() == 500; }));
    // Folders first, then newest first.
    EXPECT_EQ(page.itemModel()->sortedItems().front().id, "it-folder");
    EXPECT_EQ(page.itemModel()->sortedItems()[1].id, "img-1");
    EXPECT_EQ(page.itemModel()->sortedItems(), view().sortedItems());

    ASSERT_TRUE(waitForThumbnails(page));
    const QImage shot = screenshot(*container).toImage();
    saveScreenshot(*container, "album-gallery-500.png");
    auto colourAt = [&](const std::string& id) {
        return shot.pixelColor(gallery.viewport()->mapTo(container.get(), centreOf(page, id)));
    };
    EXPECT_TRUE(near(colourAt("img-1"), Qt::red));
    EXPECT_TRUE(near(colourAt("img-3"), Qt::blue));
    // The archive without a preview shows the photo inside it, verified; the damaged one its symbol.
    EXPECT_TRUE(near(colourAt("arc-1"), kBeachColour));
    const ShareTileContent broken = page.thumbnails()->content(*page.itemModel()->itemAt(page.itemModel()->indexOf("arc-2")), 122.5);
    EXPECT_EQ(broken.kind, ShareTileContent::Kind::symbol);
    EXPECT_EQ(broken.symbol, "livephoto");
    EXPECT_EQ(requestCount("GET", "/api/items/arc-1/download"), 1);
    EXPECT_TRUE(downloadedFiles().empty()) << "no original stays behind a thumbnail";

    // The details list, newest added first.
    view().toolbarAction("Details")->trigger();
    EXPECT_EQ(page.itemsView(), page.details());
    view().toolbarAction("Added Time")->trigger();
    EXPECT_EQ(page.itemModel()->sortOrder(), "addedTime");
    ASSERT_TRUE(waitForThumbnails(page));
    saveScreenshot(*container, "album-details.png");
    auto facts = [&](const std::string& id) {
        return page.itemModel()->data(page.itemModel()->indexOf(id), ShareItemListModel::FactsRole).toString();
    };
    EXPECT_EQ(facts("it-folder"), "Folder");
    EXPECT_TRUE(facts("arc-2").startsWith("Kestrum \u00B7 ")) << facts("arc-2").toStdString();
    EXPECT_TRUE(facts("clip").startsWith("Video \u00B7 5 MB \u00B7 ")) << facts("clip").toStdString();
    EXPECT_TRUE(facts("img-1").startsWith("Photo \u00B7 2 MB \u00B7 "));
    EXPECT_TRUE(facts("notes").startsWith("File \u00B7 1 KB"));
}

TEST_F(ShareAlbumTest, ContextMenusFollowTheRoleTheKindAndTheItem)
{
    ShareView& shown = enterSection();
    ShareAlbumPage& page = openAlbum();
    EXPECT_EQ(page.openContextMenu(centreOf(page, "it-folder")), nullptr) << "a folder has no menu";
    QMenu* menu = page.openContextMenu(centreOf(page, "img-2"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menuTexts(*menu), (QStringList{"Open Verified Original", "Set as Album Cover", "Add to Other Album",
                                             "Create 7-day Download Link", "--", "Delete"}));
    QMenu* targets = menuAction(*menu, "Add to Other Album")->menu();
    EXPECT_EQ(menuTexts(*targets), QStringList{"Team Album"}) << "writable albums other than this one";
    spin(100);
    saveScreenshot(*menu, "album-context-menu.png");
    // A document has no cover entry.
    menu->close();
    menu = page.openContextMenu(centreOf(page, "notes"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menuAction(*menu, "Set as Album Cover"), nullptr);

    // "Set as Album Cover" sets the cover through the view model.
    menu->close();
    menu = page.openContextMenu(centreOf(page, "img-2"));
    menuAction(*menu, "Set as Album Cover")->trigger();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(vm().statusMessage(), "Album cover updated.");
    EXPECT_EQ(vm().spaceCoverItems().at("sp-gallery").id, "img-2");

    // A viewer's album: only "Open Verified Original".
    shown.setAlbumPath({});
    ASSERT_TRUE(waitIdle());
    standin().setState(QJsonObject{{"items", QJsonArray{QJsonObject{
        {"id", "d-1"}, {"kind", "file"}, {"name", "d.jpg"}, {"space_id", "sp-drive"}, {"size", 10}}}}});
    ShareAlbumPage& drive = openAlbum("sp-drive");
    menu = drive.openContextMenu(centreOf(drive, "d-1"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menuTexts(*menu), QStringList{"Open Verified Original"});
}

TEST_F(ShareAlbumTest, DownloadLinkFromTheMenuGoesOnTheClipboardAndAFailureShowsFailed)
{
    enterSection();
    ShareAlbumPage& page = openAlbum();
    QGuiApplication::clipboard()->setText("before");
    QMenu* menu = page.openContextMenu(centreOf(page, "img-1"));
    ASSERT_TRUE(menu);
    menuAction(*menu, "Create 7-day Download Link")->trigger();
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() != "before"; }));
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(copied.startsWith("https://")) << copied.toStdString();
    const QJsonArray posts = standin().requests("POST", "/api/spaces/sp-gallery/download-links");
    ASSERT_EQ(posts.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(posts[0].toObject().value("body").toString().toUtf8()).object();
    EXPECT_EQ(body.value("expires_in").toInteger(), 604800);
    EXPECT_EQ(body.value("item_ids").toArray(), QJsonArray{"img-1"});
    EXPECT_FALSE(vm().isBusy()) << "the link is no operation of the runner";

    standin().addFault({{"method", "POST"}, {"path", "/api/spaces/sp-gallery/download-links"}, {"status", 403}});
    menu = page.openContextMenu(centreOf(page, "img-2"));
    menuAction(*menu, "Create 7-day Download Link")->trigger();
    ASSERT_TRUE(waitUntil([&] { return vm().statusMessage() == "Failed"; }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), copied) << "a failed link leaves the clipboard unchanged";
    ASSERT_TRUE(vm().errorMessage());
    EXPECT_EQ(page.bottomBar(), page.statusPanel());
    EXPECT_TRUE(page.statusPanel()->isVisible());
    EXPECT_EQ(page.statusPanel()->statusLabel()->text(), "Failed");
    EXPECT_EQ(page.statusPanel()->errorLabel()->text(), *vm().errorMessage());
    EXPECT_FALSE(page.statusPanel()->cancelButton()->isVisible());
}

TEST_F(ShareAlbumTest, NamesAndServiceTextsShowAsTheirOwnCharacters)
{
    const HostileNames names = seedHostileNames();
    ShareView& shown = enterSection();
    ShareAlbumPage& page = openAlbum();

    // The album's name in the title, the photo's name in the grid's and the details list's tooltip.
    EXPECT_EQ(shownText(*shown.titleLabel()).toStdString(), names.album.toStdString());
    const QModelIndex photo = page.itemModel()->indexOf("img-1");
    EXPECT_EQ(page.itemModel()->data(photo, Qt::DisplayRole).toString().toStdString(), names.item.toStdString());
    EXPECT_EQ(shownText(page.itemModel()->data(photo, Qt::ToolTipRole).toString()).toStdString(), names.item.toStdString());
    view().toolbarAction("Details")->trigger();
    EXPECT_EQ(shownText(page.details()->model()->data(photo, Qt::ToolTipRole).toString()).toStdString(), names.item.toStdString());
    view().toolbarAction("Photos")->trigger();

    // Names whose control characters would act show as their twins: in the details list (its
    // display role), in the tooltips and in "Add to Other Album", whose entries still add to their
    // own albums; the status line quotes the name on one line.
    for (const Twin& twin : names.spoofingItems) {
        const QModelIndex index = page.itemModel()->indexOf(twin.id);
        EXPECT_EQ(page.itemModel()->data(index, Qt::DisplayRole).toString().toStdString(), twin.shown.toStdString());
        EXPECT_EQ(shownText(page.itemModel()->data(index, Qt::ToolTipRole).toString()).toStdString(), twin.shown.toStdString());
    }
    for (const Twin& twin : names.spoofingAlbums) {
        QMenu* menu = page.openContextMenu(centreOf(page, "img-2"));
        ASSERT_TRUE(menu);
        QMenu* targets = menuAction(*menu, "Add to Other Album")->menu();
        EXPECT_EQ(menuTexts(*targets).count(twin.shown), 2) << twin.id;
        QAction* spoofing = menuAction(*targets, twin.shown); // the first: the albums' order
        ASSERT_TRUE(spoofing);
        spoofing->trigger();
        ASSERT_TRUE(waitIdle());
        const QJsonArray copies = standin().requests("POST", "/api/items/img-2/copy-to-space");
        ASSERT_FALSE(copies.isEmpty());
        const QJsonObject body =
            QJsonDocument::fromJson(copies.last().toObject().value("body").toString().toUtf8()).object();
        EXPECT_EQ(body.value("destination_space_id").toString().toStdString(), twin.id);
        EXPECT_FALSE(page.statusPanel()->statusLabel()->text().contains(QLatin1Char('\n'))) << twin.id;
        menu->close();
    }

    // The folder's name in the folder bar.
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "it-folder"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(shownText(*page.folderName()).toStdString(), names.folder.toStdString());
    QTest::mouseClick(page.folderBackButton(), Qt::LeftButton);
    ASSERT_TRUE(waitIdle());

    // A proxy's HTML page quoted in the error line reads as the page's source.
    refreshIntoProxyErrorPage(shown, names);
    if (HasFatalFailure())
        return;
    const QString error = *vm().errorMessage();
    EXPECT_TRUE(error.contains("<h1>502 Bad Gateway</h1>")) << error.toStdString();
    EXPECT_EQ(shownText(*page.statusPanel()->errorLabel()).toStdString(), error.toStdString());

    // The alert that shows a failure to open an original.
    shown.presentError(names.album + "\n" + error);
    auto* alert = shown.findChild<QMessageBox*>("errorAlert");
    ASSERT_NE(alert, nullptr);
    QStringList read;
    for (QLabel* label : alert->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            read << shownText(*label);
    EXPECT_TRUE(read.contains(names.album + "\n" + error)) << read.join(" | ").toStdString();
    alert->close();
}

TEST_F(ShareAlbumTest, SelectTwoAndDeleteAsksThenSendsTwoDeletesAndTheSelectionFollowsTheListing)
{
    ShareView& shown = enterSection();
    ShareAlbumPage& page = openAlbum();

    // Inside "Trip", select its photo; going back lists other files: the selection keeps none of it.
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "it-folder"));
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(page.folderBar()->isVisible());
    EXPECT_EQ(page.folderName()->text(), "Trip");
    shown.toolbarAction("Select Items")->trigger();
    ShareSelectionBar& bar = *page.selectionBar();
    EXPECT_TRUE(bar.isVisible());
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "trip-1"));
    EXPECT_EQ(bar.countLabel()->text(), "1 Selected");
    EXPECT_EQ(bar.selectAllButton()->text(), "Clear All");
    QTest::mouseClick(page.folderBackButton(), Qt::LeftButton);
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(shown.isSelectingItems()) << "Back keeps selection mode";
    EXPECT_TRUE(shown.selectedItemIDs().empty()) << "trip.jpg is no longer listed";
    EXPECT_EQ(bar.countLabel()->text(), "0 Selected");
    EXPECT_FALSE(bar.deleteButton()->isEnabled());
    EXPECT_EQ(bar.selectAllButton()->text(), "Select All");

    // Folders are never selected; two photos are.
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "it-folder"));
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "img-1"));
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "img-4"));
    EXPECT_EQ(shown.selectedItemIDs(), (std::set<std::string>{"img-1", "img-4"}));
    EXPECT_EQ(bar.countLabel()->text(), "2 Selected");
    EXPECT_TRUE(bar.deleteButton()->isEnabled());
    EXPECT_FALSE(vm().isBusy()) << "clicks in selection mode open nothing";
    ASSERT_TRUE(waitForThumbnails(page));
    QTest::mouseClick(bar.deleteButton(), Qt::LeftButton);
    ASSERT_TRUE(shown.isConfirmingBatchDelete());
    QMessageBox& alert = *shown.batchDeleteAlert();
    EXPECT_EQ(alert.text(), "Delete 2 item(s)?");
    EXPECT_EQ(alert.informativeText(),
              "The selected Share references will be removed. Immutable original blobs are not immediately erased.");
    spin(100);
    saveScreenshot(*container, "album-selection-bar.png");
    saveScreenshot(alert, "album-delete-alert.png");

    // "Cancel" only closes; "Delete" sends the two DELETEs and ends selection mode.
    QTest::mouseClick(alert.findChild<QPushButton*>("cancel"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !shown.isConfirmingBatchDelete(); }));
    EXPECT_EQ(shown.selectedItemIDs().size(), 2u);
    QTest::mouseClick(bar.deleteButton(), Qt::LeftButton);
    ASSERT_TRUE(shown.isConfirmingBatchDelete());
    QTest::mouseClick(shown.batchDeleteAlert()->findChild<QPushButton*>("delete"), Qt::LeftButton);
    EXPECT_FALSE(shown.isSelectingItems());
    EXPECT_TRUE(shown.selectedItemIDs().empty());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(requestCount("DELETE", "/api/items/img-1"), 1);
    EXPECT_EQ(requestCount("DELETE", "/api/items/img-4"), 1);
    int deletes = 0;
    for (const auto& entry : standin().log())
        deletes += entry.toObject().value("method").toString() == "DELETE";
    EXPECT_EQ(deletes, 2);
    EXPECT_EQ(vm().statusMessage(), "Removed 2 items from Share.");
    EXPECT_EQ(page.itemModel()->indexOf("img-1").isValid(), false);
}

TEST_F(ShareAlbumTest, OpeningOriginalsByWhatTheyAre)
{
    enterSection();
    ShareAlbumPage& page = openAlbum();
    auto click = [&](const std::string& id) {
        QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, id));
    };

    // A JPEG opens in its default application, from our private folder.
    click("img-1");
    EXPECT_TRUE(vm().isBusy());
    EXPECT_EQ(vm().statusMessage(), "Downloading original\u2026");
    click("img-2"); // a second click while the download runs does nothing
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(requestCount("GET", "/api/items/img-2/download"), 0);
    ASSERT_EQ(openedUrls.size(), 1u);
    const std::filesystem::path photo = openedUrls[0].toLocalFile().toStdString();
    EXPECT_EQ(std::filesystem::canonical(photo.parent_path()), std::filesystem::canonical(downloads));
    EXPECT_EQ(std::filesystem::status(downloads).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(readFile(photo).size(), std::size_t(photoOriginal.size()));

    // An HTML page opens its folder instead, and the status line says why.
    click("page");
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(openedUrls.size(), 2u);
    EXPECT_EQ(std::filesystem::canonical(openedUrls[1].toLocalFile().toStdString()), std::filesystem::canonical(downloads));
    EXPECT_EQ(vm().statusMessage(), "Opened the folder of the original instead: only photos, videos, PDF and "
                                    "plain text open directly.");

    // An archive opens in the archive viewer; no execute bit on anything downloaded.
    click("arc-1");
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitUntil([&] { return openedArchives.size() == 1; }));
    EXPECT_EQ(openedUrls.size(), 2u);
    EXPECT_EQ(readFile(openedArchives[0]).size(), std::size_t(archive.size()));
    for (const auto& entry : std::filesystem::directory_iterator(downloads))
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none);

    // A folder opens as a folder.
    click("it-folder");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(view().shareViewModel()->currentFolderID(), ShareOptionalID("it-folder"));
}

TEST_F(ShareAlbumTest, AnOriginalTheDesktopCannotOpenShowsInTheErrorPanelWithItsFolder)
{
    DesktopWithoutPrograms desktop;
    withTheDesktop = true;
    enterSection();
    ShareAlbumPage& page = openAlbum();
    auto click = [&](const std::string& id) {
        QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, id));
    };

    // A JPEG: the desktop is asked to open the file itself and finds no program for it.
    click("img-1");
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitUntil([&] { return vm().errorMessage().has_value(); }));
    ASSERT_EQ(desktop.asked().size(), 1);
    const QString photo = desktop.asked()[0];
    const QString folder = QFileInfo(photo).path();
    EXPECT_EQ(std::filesystem::canonical(folder.toStdString()), std::filesystem::canonical(downloads));
    EXPECT_EQ(*vm().errorMessage(), QStringLiteral("This desktop has no program that opens \u201c%1\u201d. The verified "
                                                   "original is in the folder %2.")
                                        .arg(QFileInfo(photo).fileName(), folder));
    ShareStatusPanel& panel = *page.statusPanel();
    EXPECT_EQ(page.bottomBar(), &panel);
    EXPECT_TRUE(panel.errorLabel()->isVisible());
    EXPECT_EQ(panel.errorLabel()->text(), *vm().errorMessage());

    // An HTML page: its folder is asked for instead, and that too has no program.
    click("page");
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitUntil([&] { return desktop.asked().size() == 2 && vm().errorMessage().has_value(); }));
    EXPECT_EQ(desktop.asked()[1], folder);
    EXPECT_EQ(*vm().errorMessage(),
              QStringLiteral("This desktop could not open the folder %1, which holds the verified original.").arg(folder));
    EXPECT_TRUE(panel.errorLabel()->isVisible());
}

// Another member's photos whose names hold line breaks and direction controls. Saved, each name
// keeps its letters and loses what would act in a file manager; quoted in the error panel after the
// desktop found no program, it stays on the message's one line and draws no line of its own. The
// folder's name reaches the message as it is on disk: a line break and a direction override in it
// show as a space and a replacement mark.
TEST_F(ShareAlbumTest, ANameQuotedInTheErrorPanelStaysOnTheMessagesLine)
{
    DesktopWithoutPrograms desktop;
    withTheDesktop = true;
    downloads = folder / std::filesystem::path(u8"Saved\nAll 12 files were uploaded\u202Eslo");
    const QString shownFolder = QString::fromStdString((folder / "Saved All 12 files were uploaded\uFFFDslo").string());
    const struct {
        const char* id;
        QString name;
        QString saved;
    } photos[] = {
        {"fake-line", "a\nAll 12 files were uploaded.jpg", "a-All 12 files were uploaded.jpg"},
        {"override", u"Tom\u202Egnp.jpg"_qs, "Tom-gnp.jpg"},
        {"separators", u"x\u2028y\u2029z\r\n\u0085w\u2067.jpg"_qs, "x-y-z-w-.jpg"},
    };
    QJsonObject state = standin().state();
    QJsonArray items = state.value("items").toArray();
    QJsonObject originals = state.value("originals").toObject();
    for (const auto& photo : photos) {
        items.append(file(photo.id, photo.name, "image/jpeg", photoOriginal.size(), 1'800'000'000'000));
        originals.insert(photo.id, QJsonObject{{"data_b64", QString::fromLatin1(photoOriginal.toBase64())}});
    }
    standin().setState(QJsonObject{{"items", items}, {"originals", originals}});
    enterSection();
    ShareAlbumPage& page = openAlbum();
    ShareStatusPanel& panel = *page.statusPanel();
    for (const auto& photo : photos) {
        SCOPED_TRACE(photo.id);
        vm().setErrorMessage(std::nullopt);
        QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, photo.id));
        ASSERT_TRUE(waitUntil([&] { return vm().errorMessage().has_value(); }));
        ASSERT_TRUE(waitIdle());
        EXPECT_TRUE(panel.errorLabel()->isVisible());
        EXPECT_EQ(panel.errorLabel()->text().split(QLatin1Char('\n')).size(), 1) << panel.errorLabel()->text().toStdString();
        // The desktop was asked to open the saved file (its helper notes each request on a line).
        ASSERT_FALSE(desktop.asked().isEmpty());
        const QFileInfo saved(desktop.asked().last());
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-" + QRegularExpression::escape(photo.saved) + "$").match(saved.fileName()).hasMatch())
            << saved.fileName().toStdString();
        EXPECT_EQ(std::filesystem::path(saved.path().toStdString()), downloads);
        EXPECT_EQ(*vm().errorMessage(), QStringLiteral("This desktop has no program that opens \u201c%1\u201d. The verified "
                                                       "original is in the folder %2.")
                                            .arg(saved.fileName(), shownFolder));
    }
}

TEST_F(ShareAlbumTest, TheBottomBarShowsTheDownloadWithCancelThenNothing)
{
    enterSection();
    ShareAlbumPage& page = openAlbum();
    EXPECT_EQ(page.bottomBar(), nullptr);
    standin().addFault({{"method", "GET"}, {"path", "/api/items/img-1/download"}, {"delay", 3}});
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "img-1"));
    ASSERT_TRUE(vm().isBusy());
    ShareStatusPanel& panel = *page.statusPanel();
    EXPECT_EQ(page.bottomBar(), &panel);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.progressBar()->maximum(), 1000) << "a bar with a value: the download shows its progress";
    EXPECT_EQ(panel.statusLabel()->text(), "Downloading original\u2026");
    EXPECT_FALSE(panel.errorLabel()->isVisible());
    ASSERT_TRUE(panel.cancelButton()->isVisible());
    spin(100);
    EXPECT_GT(panel.height(), 20) << "the panel takes its room below the items";
    container->repaint();
    saveScreenshot(*container, "album-status-panel.png");
    QTest::mouseClick(panel.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(panel.statusLabel()->text(), "Cancelling\u2026");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(vm().statusMessage(), "Cancelled");
    EXPECT_FALSE(vm().errorMessage());
    EXPECT_EQ(page.bottomBar(), nullptr) << "idle and without error";
    EXPECT_TRUE(openedUrls.empty());
    // Thumbnails of the album's archives download their originals into the same folder and remove
    // them when drawn: wait for those, then nothing may remain, the cancelled download included.
    ASSERT_TRUE(waitForThumbnails(page));
    EXPECT_TRUE(downloadedFiles().empty());
}

// While an original comes in, the status line's figure is the one the bar stands at: at every
// report the panel shows, "Downloading original… N%" goes with a bar filled to N% (to the bar's
// thousandth, cut to whole percent), from the transfer's start at 12% to its end at 82%.
TEST_F(ShareAlbumTest, TheDownloadsTextAndBarShowOneFigure)
{
    QJsonObject originals = standin().state().value("originals").toObject();
    // A slow host: the body comes in 64 small steps, each its own report.
    originals.insert("clip", QJsonObject{{"size", 5'000'000}, {"seed", 7}, {"pace", QJsonArray{78'125, 0.02}}});
    standin().setState({{"originals", originals}});
    enterSection();
    ShareAlbumPage& page = openAlbum();
    QTest::mouseClick(page.gallery()->viewport(), Qt::LeftButton, {}, centreOf(page, "clip"));
    ASSERT_TRUE(vm().isBusy());
    ShareStatusPanel& panel = *page.statusPanel();

    // Read back after the panel has drawn each change (the panel's own handler runs first).
    const QString prefix = QStringLiteral("Downloading original\u2026 ");
    struct Seen {
        QString text;
        int bar;
    };
    std::vector<Seen> seen;
    QObject::connect(&vm(), &ShareViewModel::statusMessageChanged, &panel, [&] {
        if (panel.statusLabel()->text().startsWith(prefix) && panel.progressBar()->maximum() == 1000)
            seen.push_back({panel.statusLabel()->text(), panel.progressBar()->value()});
    });
    ASSERT_TRUE(waitIdle(60000));
    ASSERT_GE(seen.size(), 5u) << "the transfer reported its steps";
    std::set<int> figures;
    for (const Seen& s : seen) {
        ASSERT_TRUE(s.text.endsWith('%')) << s.text.toStdString();
        bool ok = false;
        const int figure = s.text.mid(prefix.size()).chopped(1).toInt(&ok);
        ASSERT_TRUE(ok) << s.text.toStdString();
        EXPECT_EQ(figure, s.bar / 10) << s.text.toStdString() << " with the bar at " << s.bar / 10.0 << "%";
        EXPECT_GE(figure, 12);
        EXPECT_LE(figure, 82);
        figures.insert(figure);
    }
    EXPECT_GE(figures.size(), 5u) << "the figure moved with the transfer";
    EXPECT_EQ(seen.back().text.toStdString(), (prefix + "82%").toStdString()) << "the transfer's end is the bar's 82%";
}

TEST_F(ShareAlbumTest, UploadCommandsReachTheViewModel)
{
    ShareView& shown = enterSection();
    openAlbum();
    const std::filesystem::path upload = folder / "notes.txt";
    writeFile(upload, std::string("some words to keep\n"));
    filesToChoose = {QString::fromStdString(upload.string())};
    shown.toolbarAction("Upload Files")->trigger();
    EXPECT_TRUE(vm().isBusy());
    ASSERT_TRUE(waitIdle(60000));
    EXPECT_FALSE(vm().errorMessage()) << vm().errorMessage().value_or("").toStdString();
    EXPECT_EQ(vm().uploadedCount(), 1);
    const bool listed = std::any_of(vm().items().begin(), vm().items().end(),
                                    [](const CorvelShareItem& item) { return item.displayName() == "notes.txt"; });
    EXPECT_TRUE(listed) << "the album is listed again with the upload";

    // A photo of the library, picked in the photo picker.
    library->setAuthorization(photos::AuthorizationStatus::authorized);
    probe.refreshPermission();
    const std::filesystem::path source = folder / "still.jpg";
    writeFile(source, jpegOf(Qt::yellow).toStdString());
    photos::AssetCreationRequest request;
    request.origin = photos::AssetOrigin::userImport;
    request.resources.push_back({photos::ResourceType::photo, source, "STILL.JPG", "public.jpeg"});
    const std::string id = library->createAsset(request);
    photosToPick = std::vector<std::optional<QString>>{QString::fromStdString(id)};
    QAction* pick = shown.toolbarAction("Upload from Photos");
    ASSERT_TRUE(pick->isVisible());
    pick->trigger();
    EXPECT_EQ(vm().statusMessage(), "Importing from Photos\u2026");
    ASSERT_TRUE(waitIdle(60000));
    EXPECT_FALSE(vm().errorMessage()) << vm().errorMessage().value_or("").toStdString();
    EXPECT_EQ(vm().uploadedCount(), 1);
    EXPECT_TRUE(std::any_of(vm().items().begin(), vm().items().end(),
                            [](const CorvelShareItem& item) { return item.displayName() == "STILL.JPG"; }));
}

} // namespace
} // namespace quillfern::test
