// The workspace page's sections against a real view model, photo library and archives: which
// buttons are enabled when, what each box shows after real operations, and the status card.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "quillfern/app/kestrum_home_view.h"
#include "quillfern/livephoto/photo_library_service.h"
#include "quillfern/photos/consent_dialog.h"
#include "quillfern/workspace/localization.h"
#include "workspace_sections.h"

#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace quillfern {
namespace {

using Rows = std::vector<std::pair<QString, QString>>;

// Keeps the rows in display order, so comparing the result with a literal list checks the order of
// the rows as well as which ones are there.
std::vector<QString> titles(const Rows& rows)
{
    std::vector<QString> out;
    for (const auto& row : rows)
        out.push_back(row.first);
    return out;
}

// Returns the value of the first row with this title. A missing row gives "<absent>", which keeps
// it apart from a row whose value is empty; tests compare with that marker to show that a row
// exists or does not.
QString valueOf(const Rows& rows, const QString& title)
{
    for (const auto& row : rows)
        if (row.first == title)
            return row.second;
    return QStringLiteral("<absent>");
}

// Builds a real page over a real view model, with file panels that replay queued answers. A test
// queues the answers, clicks a button, waits for idle() and then reads the rows, labels and
// buttons through `sections`.
class Sections : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Written before the model and the page exist, because the tests compare English titles
        // and messages literally.
        QSettings().setValue("quillfern.language", "english");
        panels = std::make_shared<test::ScriptedPanels>();
        model = std::make_unique<ProbeViewModel>(panels);
        page = std::make_unique<KestrumHomeView>(*model, nullptr);
        page->resize(1000, 3200);
        sections = WorkspaceSections::of(*page);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use
        // `sections` without checking it again.
        ASSERT_NE(sections, nullptr);
    }
    // Sets the status in the shared library and then has the model read it again. Both steps are
    // needed: the buttons follow the model, not the library.
    void setPermission(photos::AuthorizationStatus status)
    {
        PhotoLibraryService::library()->setAuthorization(status);
        model->refreshPermission();
    }
    // Runs the event loop until the model is no longer busy and gives false after 30 seconds. A
    // click that started nothing also counts as idle, so callers go on to check a result or an
    // error, not just this return value.
    bool idle() { return test::waitUntil([&] { return !model->isBusy(); }, 30000); }

    // Hands the stored paired video of the Live Photo that the running round trip has just restored
    // to `damage`, before the round trip exports it again: at the first progress step that finds a
    // new asset in the library. Ends with `hook`.
    void damageRestoredVideo(QObject& hook, std::function<void(const std::filesystem::path&)> damage)
    {
        auto library = PhotoLibraryService::library();
        // The identifiers present before the restore. This snapshot has to be taken before the
        // restore button is clicked, otherwise the restored asset would count as known and its
        // video would stay intact.
        std::set<std::string> known;
        for (const photos::PhotoAsset& asset : library->fetchAssets(photos::MediaType::image, photos::FetchOptions{}))
            known.insert(asset.localIdentifier);
        // `hook` is the connection's context object, so destroying it disconnects the slot. It
        // must live until the round trip has ended. The lambda is mutable because it adds to its
        // own copy of `known`.
        QObject::connect(model.get(), &ProbeViewModel::progressChanged, &hook, [library, known, damage]() mutable {
            for (const photos::PhotoAsset& asset : library->fetchAssets(photos::MediaType::image, photos::FetchOptions{})) {
                // insert() reports false for an identifier already in the set. A new asset
                // therefore passes once, at the first progress step that sees it, and later steps
                // do not damage the same file again.
                if (!known.insert(asset.localIdentifier).second)
                    continue;
                for (const photos::AssetResource& resource : library->resources(asset)) {
                    // The photo resource is left alone, which lets a test expect the photo hash to
                    // pass while the video hash fails.
                    if (resource.type == photos::ResourceType::pairedVideo)
                        damage(library->storedFile(resource));
                }
            }
        });
    }

    // Saves the whole column as `name` in $QUILLFERN_SCREENSHOT_DIR when that is set.
    void saveColumnScreenshot(const QString& name)
    {
        const QString folder = qEnvironmentVariable("QUILLFERN_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        // The page is shown and its events processed first, so that the viewport has its real
        // width. The column is then stretched to its full preferred height, which brings the parts
        // below the visible area into the grab.
        page->resize(1000, 1000);
        page->show();
        QCoreApplication::processEvents();
        QWidget* column = page->scrollArea()->widget();
        column->resize(page->scrollArea()->viewport()->width(), column->sizeHint().height());
        QCoreApplication::processEvents();
        column->grab().save(folder + QLatin1Char('/') + name);
    }

    // Members are destroyed in reverse order: the page goes before the model it refers to, and the
    // application state goes last. Keep this order when adding members.
    test::FreshAppState state;
    test::TempDir dir;
    std::shared_ptr<test::ScriptedPanels> panels;
    std::unique_ptr<ProbeViewModel> model;
    std::unique_ptr<KestrumHomeView> page;
    // Borrowed from the page in SetUp and not owned here; valid while `page` lives.
    WorkspaceSections* sections = nullptr;
};

// One long scenario whose steps build on each other: permission, selection, verified archive, a
// held operation, cancelling, then a failure. Moving a step changes the state that the later ones
// start from.
TEST_F(Sections, EnabledStatesFollowBusyPermissionAndSelection)
{
    WorkspaceSections& s = *sections;
    // Permission: only authorized and limited may probe and pick; asking is always possible.
    const struct {
        photos::AuthorizationStatus status;
        bool mayRead;
    } permissions[] = {
        {photos::AuthorizationStatus::notDetermined, false}, {photos::AuthorizationStatus::denied, false},
        {photos::AuthorizationStatus::restricted, false},    {photos::AuthorizationStatus::limited, true},
        {photos::AuthorizationStatus::authorized, true},
    };
    // The table ends with `authorized`, and that status stays in force for the rest of the test. A
    // new entry belongs before it.
    for (const auto& p : permissions) {
        setPermission(p.status);
        EXPECT_EQ(s.probeButton()->isEnabled(), p.mayRead) << int(p.status);
        EXPECT_EQ(s.chooseLivePhotoButton()->isEnabled(), p.mayRead) << int(p.status);
        EXPECT_TRUE(s.requestAccessButton()->isEnabled());
        EXPECT_NE(valueOf(s.rows(KestrumHomeItem::photos), "Permission"), "<absent>");
    }

    // Selection: nothing picked disables "Export Selected (0)…"; restore waits for a verified archive.
    EXPECT_EQ(s.exportSelectedButton()->text(), QStringLiteral("Export Selected (0)…"));
    EXPECT_FALSE(s.exportSelectedButton()->isEnabled());
    EXPECT_FALSE(s.restoreButton()->isEnabled());
    s.setLivePhotoPicker([](QWidget*, bool multiple) -> std::optional<std::vector<PickedLivePhoto>> {
        EXPECT_TRUE(multiple);
        return std::vector<PickedLivePhoto>{{"A"}, {std::nullopt}, {"C"}};
    });
    s.selectBatchButton()->click();
    // The label counts picked items, not usable identifiers: A, an item without identifier and C
    // give 3, although just two of them can be looked up.
    EXPECT_EQ(s.exportSelectedButton()->text(), QStringLiteral("Export Selected (3)…"));
    // Fatal, because click() on a disabled button does nothing and the error check below would
    // then fail for a misleading reason.
    ASSERT_TRUE(s.exportSelectedButton()->isEnabled());
    // Two identifiers for three picked items: the view model refuses, and the card says why.
    s.exportSelectedButton()->click();
    EXPECT_EQ(s.errorLabel()->text(),
              QStringLiteral("One or more selected Photos items did not expose a local asset identifier."));

    // The answer has to be queued before the click, since the click opens the panel that consumes
    // it.
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{test::writeArchive(dir, "live.kestrum")});
    s.verifyButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(s.restoreButton()->isEnabled()) << model->errorMessage().value_or("").toStdString();

    // Busy: every operation button is disabled, the pickers and "Request Photos Access" stay usable,
    // and the status card offers Cancel.
    bool release = false;
    // `release` stays false throughout the test, so the operation keeps the model busy until the
    // Cancel click further down ends it.
    model->runOperation("Holding…", true, [&](WorkspaceOperationPtr op) { return test::holdOperation(op, &release); });
    for (QPushButton* button : {s.choosePairButton(), s.batchPackButton(), s.exportSelectedButton(),
                                s.exportAllButton(), s.probeButton(), s.chooseLivePhotoButton(), s.verifyButton(),
                                s.restoreButton(), s.importButton(), s.splitOneButton(), s.splitMultipleButton()})
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    EXPECT_TRUE(s.selectBatchButton()->isEnabled());
    EXPECT_TRUE(s.requestAccessButton()->isEnabled());
    EXPECT_TRUE(s.pairPicker()->isEnabled());
    EXPECT_TRUE(s.splitPicker()->isEnabled());
    EXPECT_FALSE(s.cancelButton()->isHidden());
    // The status text starts the line and Cancel ends it, at the card's right edge.
    page->show();
    QWidget* card = page->statusCardContent();
    // Positions mean nothing before the layout has run at the real size. Waiting for a card wider
    // than 800 on a page 1000 wide rules out measuring the geometry from before the page was
    // shown.
    ASSERT_TRUE(test::waitUntil([&] { return s.cancelButton()->isVisible() && card->width() > 800; }));
    QCoreApplication::processEvents();
    // The button's own coordinates are relative to its parent, so its corner is mapped into the
    // card before the edges are compared.
    const QRect cancel(s.cancelButton()->mapTo(card, QPoint(0, 0)), s.cancelButton()->size());
    // QRect::right() is left + width - 1 on both sides of the comparison, so equal values mean
    // that the button ends exactly at the card's edge.
    EXPECT_EQ(cancel.right(), card->rect().right());
    EXPECT_EQ(s.statusLabel()->mapTo(card, QPoint(0, 0)).x(), 0);
    EXPECT_LT(s.statusLabel()->geometry().right(), cancel.left());
    // Progress exactly 0 shows the small spinner.
    EXPECT_TRUE(s.progressBar()->isVisibleTo(page.get()));
    // Qt draws a progress bar whose minimum and maximum are both 0 as a busy indicator without a
    // fraction.
    EXPECT_EQ(s.progressBar()->maximum(), 0);
    model->updateProgress(0.5);
    // The bar counts in thousandths: a progress of 0.5 becomes 500.
    EXPECT_EQ(s.progressBar()->value(), 500);
    s.cancelButton()->click();
    // Read straight after the click, before events are processed again: the text must change at
    // once, not when the operation has actually stopped.
    EXPECT_EQ(s.statusLabel()->text(), QStringLiteral("Cancelling…"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(s.statusLabel()->text(), page->localized(model->statusMessage()));
    EXPECT_TRUE(s.cancelButton()->isHidden());

    // A failure turns the status line red and shows the error text under it.
    model->runOperation("Trying…", false, [](WorkspaceOperationPtr) -> QCoro::Task<void> {
        throw std::runtime_error("The disk is full.");
        // Never reached, but a lambda needs a co_ keyword to be a coroutine. Without it the
        // exception would leave the call itself instead of travelling through the returned task.
        co_return;
    });
    ASSERT_TRUE(idle());
    EXPECT_FALSE(s.progressBar()->isVisibleTo(page.get()));
    EXPECT_FALSE(s.errorLabel()->isHidden());
    EXPECT_EQ(s.errorLabel()->text(), QStringLiteral("The disk is full."));
    EXPECT_EQ(s.statusLabel()->palette().color(QPalette::WindowText), QColor(0xd0, 0x2b, 0x2b));
    // The failure concerned another operation, so the archive verified earlier still counts and
    // can be restored.
    EXPECT_TRUE(s.restoreButton()->isEnabled());
    EXPECT_TRUE(s.verifyButton()->isEnabled());
}

TEST_F(Sections, RequestPhotosAccessAsksThroughTheConsentDialog)
{
    page->show();
    // States the starting point: with a status already decided, the test would not show that the
    // dialog's answer caused the change.
    ASSERT_EQ(model->permission(), PhotoLibraryAuthorizationStatus::notDetermined);
    sections->requestAccessButton()->click();
    photos::ConsentDialog* dialog = nullptr;
    // The dialog appears while the request is still running, so it is polled for among the page's
    // children. `dialog` is set from inside the lambda and used after the wait.
    ASSERT_TRUE(test::waitUntil([&] {
        dialog = page->findChild<photos::ConsentDialog*>();
        return dialog && dialog->isVisible();
    }));
    dialog->allowAllButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(model->permission(), PhotoLibraryAuthorizationStatus::authorized);
    EXPECT_EQ(valueOf(sections->rows(KestrumHomeItem::photos), "Permission"), QStringLiteral("authorized"));
    EXPECT_TRUE(sections->probeButton()->isEnabled());
    EXPECT_TRUE(sections->chooseLivePhotoButton()->isEnabled());
}

TEST_F(Sections, ThePickerListsTheLibrarysLivePhotosAndItsChoiceBecomesTheSelection)
{
    setPermission(photos::AuthorizationStatus::authorized);
    photos::AssetCreationRequest request;
    request.resources = {{photos::ResourceType::photo, test::trainPhoto(), "IMG_0042.JPG", "public.jpeg"},
                         {photos::ResourceType::pairedVideo, test::trainMovie(), "IMG_0042.MOV",
                          "com.apple.quicktime-movie"}};
    const std::string id = PhotoLibraryService::library()->createAsset(request);

    // The dialog is never shown or executed. Its list is filled on construction, and picked()
    // reads the current selection, so the test can drive it directly.
    LivePhotoPickerDialog picker(false, "Choose Live Photo…");
    ASSERT_EQ(picker.list()->count(), 1);
    EXPECT_TRUE(picker.list()->item(0)->text().startsWith("IMG_0042.JPG"));
    picker.list()->item(0)->setSelected(true);
    ASSERT_EQ(picker.picked(), (std::vector<PickedLivePhoto>{{id}}));

    // Passes on what the real dialog picked, so the identifier travels from the library through
    // the dialog and the model to the details rows. `multiple` must be false for this button.
    sections->setLivePhotoPicker([&](QWidget*, bool multiple) -> std::optional<std::vector<PickedLivePhoto>> {
        EXPECT_FALSE(multiple);
        return picker.picked();
    });
    sections->chooseLivePhotoButton()->click();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(model->selectedAsset()) << model->errorMessage().value_or("").toStdString();
    const Rows probe = sections->rows(KestrumHomeItem::livePhotoProbe);
    EXPECT_EQ(titles(probe), (std::vector<QString>{"Filename", "Asset identifier", "Creation date", "Photo resource",
                                                   "Paired video resource"}));
    EXPECT_EQ(valueOf(probe, "Asset identifier").toStdString(), id);
    EXPECT_EQ(valueOf(probe, "Paired video resource"), QStringLiteral("IMG_0042.MOV · com.apple.quicktime-movie"));
    // Picking the same item again changes nothing; no item picked is no change either.
    sections->chooseLivePhotoButton()->click();
    EXPECT_FALSE(model->isBusy());
}

TEST_F(Sections, TheSharingPickerListsPhotosAndVideosInPickOrderUpToItsLimit)
{
    setPermission(photos::AuthorizationStatus::authorized);
    auto library = PhotoLibraryService::library();
    // Stores one asset made of the given resources and returns its identifier. The resources
    // decide the kind: photo with paired video is a Live Photo, photo alone a still, video alone a
    // clip.
    auto create = [&](std::vector<photos::NewResource> resources) {
        photos::AssetCreationRequest request;
        request.resources = std::move(resources);
        return library->createAsset(request);
    };
    const std::string live = create({{photos::ResourceType::photo, test::trainPhoto(), "IMG_0042.JPG", "public.jpeg"},
                                     {photos::ResourceType::pairedVideo, test::trainMovie(), "IMG_0042.MOV",
                                      "com.apple.quicktime-movie"}});
    const std::string still = create({{photos::ResourceType::photo, test::trainPhoto(), "IMG_0043.JPG", "public.jpeg"}});
    const std::string clip = create({{photos::ResourceType::video, test::trainMovie(), "CLIP.MOV", "com.apple.quicktime-movie"}});

    LivePhotoPickerDialog picker(true, "Upload from Photos", nullptr, LivePhotoPickerDialog::Content::photosAndVideos, 2);
    ASSERT_EQ(picker.list()->count(), 3) << "photos, Live Photos and videos";
    std::map<std::string, QListWidgetItem*> rows;
    // Rows are looked up by the identifier kept under Qt::UserRole, so the test does not depend on
    // the order in which the list shows the assets.
    for (int i = 0; i < picker.list()->count(); ++i)
        rows[picker.list()->item(i)->data(Qt::UserRole).toString().toStdString()] = picker.list()->item(i);
    EXPECT_TRUE(rows[clip]->text().startsWith("CLIP.MOV"));
    // Picked last-first: the picks come back in that order, and a third pick over the limit is taken back.
    rows[clip]->setSelected(true);
    rows[live]->setSelected(true);
    // With a limit of 2, clip and live already fill the selection, so the dialog deselects this
    // third row itself and the two earlier picks stay.
    rows[still]->setSelected(true);
    EXPECT_FALSE(rows[still]->isSelected());
    EXPECT_EQ(picker.picked(), (std::vector<PickedLivePhoto>{{clip}, {live}}));
    // Dropping clip frees a place and leaves live first. Selecting still then appends it, which
    // gives live, still.
    rows[clip]->setSelected(false);
    rows[still]->setSelected(true);
    EXPECT_EQ(picker.picked(), (std::vector<PickedLivePhoto>{{live}, {still}}));
}

TEST_F(Sections, FinderPairAndPairingModeSetting)
{
    WorkspaceSections& s = *sections;
    // A stored value that matches no mode must act as metadata matching, and the description text
    // checked next shows that it does.
    QSettings().setValue("quillfern.finderPairingMode", "bogus");
    page->setFinderPairingModeRawValue("bogus");
    EXPECT_EQ(s.finderPairDescription()->descriptionLabel()->text(),
              QStringLiteral("Match the Live Photo content identifiers stored inside the photo and QuickTime movie."));
    // Choosing "Filename only" in the batch box changes the setting and the other box with it.
    QTest::mouseClick(s.batchPairPicker(), Qt::LeftButton, {}, s.batchPairPicker()->segmentRect(1).center());
    EXPECT_EQ(page->finderPairingModeRawValue(), QStringLiteral("filename"));
    EXPECT_EQ(s.pairPicker()->currentTag(), QStringLiteral("filename"));
    EXPECT_EQ(s.finderPairDescription()->descriptionLabel()->text(),
              QStringLiteral("Ignore embedded pairing metadata and require identical base filenames."));
    // Back to the first segment. The pair chosen below must be matched by metadata, as the
    // "Pairing mode" and "Match key" rows expect.
    QTest::mouseClick(s.pairPicker(), Qt::LeftButton, {}, s.pairPicker()->segmentRect(0).center());

    EXPECT_TRUE(s.pairText()->isHidden());
    // One queued entry answers one panel; its two paths stand for selecting the photo and the
    // movie together.
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{test::trainPhoto(), test::trainMovie()});
    s.choosePairButton()->click();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(model->selectedFinderPair()) << model->errorMessage().value_or("").toStdString();
    EXPECT_EQ(s.pairText()->fullText(), QStringLiteral("train.jpg + train.mov"));
    EXPECT_FALSE(s.pairText()->isHidden());
    const Rows probe = s.rows(KestrumHomeItem::livePhotoProbe);
    EXPECT_EQ(titles(probe), (std::vector<QString>{"Filename", "Source", "Pairing mode", "Match key", "Creation date",
                                                   "Photo resource", "Paired video resource"}));
    EXPECT_EQ(valueOf(probe, "Pairing mode"), QStringLiteral("Metadata"));
    // In metadata mode the key is the identifier found in the files, not their shared base name
    // "train".
    EXPECT_EQ(valueOf(probe, "Match key"), QStringLiteral("E905E6C6-C747-4805-942F-9904A0281F02"));
    EXPECT_EQ(valueOf(probe, "Photo resource"), QStringLiteral("train.jpg · public.jpeg"));
    // The preview may arrive after the operation has ended, so idle() alone is not enough here.
    ASSERT_TRUE(test::waitUntil([&] { return !model->selectedAssetPreview().isNull(); }));
}

// File names are outside text: the pair's line and the details rows show them with their
// right-to-left override and tab inert, and the pair is still made from the files themselves.
TEST_F(Sections, FileNamesWithControlCharactersShowAsTheirDisplayForm)
{
    const std::string stem = "IMG\u202Egpj.exe\t1";
    const auto photo = dir / (stem + ".jpg");
    const auto movie = dir / (stem + ".mov");
    std::filesystem::copy_file(test::trainPhoto(), photo);
    std::filesystem::copy_file(test::trainMovie(), movie);
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{photo, movie});
    sections->choosePairButton()->click();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(model->selectedFinderPair()) << model->errorMessage().value_or("").toStdString();
    EXPECT_EQ(model->selectedFinderPair()->photoURL, photo) << "the files keep their names";
    // The override becomes U+FFFD and the tab becomes a plain space; the other characters stay as
    // they are.
    const QString shown = QStringLiteral("IMG\uFFFDgpj.exe 1");
    // What the label draws: the display form, elided in its middle to the label's width.
    const QString pair = shown + ".jpg + " + shown + ".mov";
    const QString drawn = sections->pairText()->text();
    const QLabel& label = *sections->pairText();
    // Repeats the label's own elision, with the same font and a width of at least 40, so the check
    // holds however wide the label happens to be.
    EXPECT_EQ(drawn, label.fontMetrics().elidedText(pair, Qt::ElideMiddle, std::max(label.width(), 40)));
    EXPECT_TRUE(drawn.startsWith(QStringLiteral("IMG\uFFFDgp"))) << drawn.toStdString();
    EXPECT_EQ(valueOf(sections->rows(KestrumHomeItem::livePhotoProbe), "Photo resource"), shown + ".jpg · public.jpeg");
}

// Runs the operations in a chain: the archive written from the pair is the input for the restore,
// the split and the import, and the restore puts into the library the asset that the batch export
// later finds.
TEST_F(Sections, FilledSectionsFromRealOperations)
{
    WorkspaceSections& s = *sections;
    setPermission(photos::AuthorizationStatus::authorized);
    EXPECT_EQ(titles(s.rows(KestrumHomeItem::livePhotoProbe)), std::vector<QString>{});

    // Pair, archive and verify, restore with round trip: every box filled by real operations.
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{test::trainPhoto(), test::trainMovie()});
    s.choosePairButton()->click();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(test::waitUntil([&] { return !model->selectedAssetPreview().isNull(); }));
    const auto archive = dir / "train.kestrum";
    panels->saveAnswers.push_back(archive);
    QPushButton* archiveButton = nullptr;
    // The button is found by its caption inside the details box, so changing that caption or the
    // test's language makes the lookup end in null.
    for (QPushButton* b : page->box(KestrumHomeItem::livePhotoProbe)->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Archive as .kestrum"))
            archiveButton = b;
    ASSERT_NE(archiveButton, nullptr);
    archiveButton->click();
    ASSERT_TRUE(idle());
    const Rows archiveRows = s.rows(KestrumHomeItem::kestrumArchive);
    EXPECT_EQ(titles(archiveRows), (std::vector<QString>{"File", "Integrity", "Photo SHA-256", "Video SHA-256"}));
    // The expected digest is computed from the source file itself, not taken from the archive or
    // the model.
    EXPECT_EQ(valueOf(archiveRows, "Photo SHA-256").toStdString(), test::sha256OfFile(test::trainPhoto()));
    EXPECT_EQ(valueOf(archiveRows, "Integrity"), QStringLiteral("VERIFIED"));

    s.restoreButton()->click();
    ASSERT_TRUE(idle());
    const Rows trip = s.rows(KestrumHomeItem::roundTrip);
    ASSERT_FALSE(trip.empty()) << model->errorMessage().value_or("").toStdString();
    EXPECT_EQ(valueOf(trip, "Photo hash"), QStringLiteral("PASS"));
    EXPECT_EQ(valueOf(trip, "Video hash"), QStringLiteral("PASS"));
    EXPECT_EQ(valueOf(trip, "Original video").toStdString(), test::sha256OfFile(test::trainMovie()));

    // The batch boxes, each filled by its real batch operation.
    const auto broken = dir / "broken.kestrum";
    // The file exists and can be picked but holds no valid archive, so it supplies the one failure
    // in both the split and the import.
    test::writeFile(broken, std::string("QFRNKSTM not really"));
    // Creates an empty folder under the test's directory and returns it in the form of a panel
    // answer.
    auto folder = [&](const std::string& name) {
        std::filesystem::create_directory(dir / name);
        return std::vector<std::filesystem::path>{dir / name};
    };
    // Cancelling the split panel starts nothing.
    s.splitOneButton()->click();
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(model->kestrumSplitSummary());
    page->setKestrumSplitModeRawValue("bogus"); // splits photo and video
    // The split asks twice, first for the archives and then for the destination, and the answers
    // are used up in that order.
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{archive, broken});
    panels->openAnswers.push_back(folder("split"));
    s.splitMultipleButton()->click();
    ASSERT_TRUE(idle());
    // Two archives were picked and one could be read: "1 / 2". Its photo and video are written
    // separately, hence 2 files, and the broken one counts as 1 failed.
    EXPECT_EQ(s.rows(KestrumHomeItem::split),
              (Rows{{"Split result", "1 / 2"},
                    {"Files written", "2"},
                    {"Folder", QString::fromStdString((dir / "split").string())},
                    {"Failed", "1"}}));

    panels->openAnswers.push_back(std::vector<std::filesystem::path>{test::trainPhoto(), test::trainMovie()});
    panels->openAnswers.push_back(folder("packed"));
    s.batchPackButton()->click();
    ASSERT_TRUE(idle());
    // Compared as a whole, so the test also shows that no "Failed" row appears when nothing
    // failed.
    EXPECT_EQ(s.rows(KestrumHomeItem::batchFinderPack),
              (Rows{{"Media files", "2"},
                    {"Matched pairs", "1"},
                    {"Archives created", "1"},
                    {"Folder", QString::fromStdString((dir / "packed").string())}}));

    panels->openAnswers.push_back(folder("exported"));
    s.exportAllButton()->click();
    ASSERT_TRUE(idle());
    // The library's single Live Photo is the one restored by the round trip above. The import
    // below adds another, so running it before this export would change the count.
    EXPECT_EQ(valueOf(s.rows(KestrumHomeItem::batchExport), "Batch result"), QStringLiteral("1 / 1 exported"));
    EXPECT_EQ(valueOf(s.rows(KestrumHomeItem::batchExport), "Failed"), QStringLiteral("<absent>"));

    // Cancelling the restore panel starts nothing; then two archives of which one fails.
    s.importButton()->click();
    EXPECT_FALSE(model->isBusy());
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{archive, broken});
    s.importButton()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(s.rows(KestrumHomeItem::restore), (Rows{{"Import result", "1 / 2"}, {"Failed", "1"}}));

    saveColumnScreenshot("sections-filled.png");
}

// Runs the same restore twice with different damage: the first ends in an error, the second
// completes with a failed check. The page must present the two differently.
TEST_F(Sections, ARoundTripWhoseRestoredBytesDifferShowsWhatFailed)
{
    WorkspaceSections& s = *sections;
    setPermission(photos::AuthorizationStatus::authorized);
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{test::writeArchive(dir, "live.kestrum")});
    s.verifyButton()->click();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(s.restoreButton()->isEnabled()) << model->errorMessage().value_or("").toStdString();

    // The stored video loses its end: the library refuses to hand it out, the round trip fails and
    // keeps its folder, and the card shows the error with that folder.
    {
        // The inner scope ends the connection before the second round trip. If it stayed, the
        // truncation would hit that trip's video too. The wait for idle stays inside so that the
        // hook lasts for the whole operation.
        QObject hook;
        damageRestoredVideo(hook, [](const std::filesystem::path& stored) {
            std::filesystem::resize_file(stored, std::filesystem::file_size(stored) - 1000);
        });
        s.restoreButton()->click();
        ASSERT_TRUE(idle());
    }
    EXPECT_EQ(s.statusLabel()->text(), QStringLiteral("Failed"));
    EXPECT_EQ(s.statusLabel()->palette().color(QPalette::WindowText), QColor(0xd0, 0x2b, 0x2b));
    const QString error = s.errorLabel()->text();
    EXPECT_TRUE(error.contains("The stored original is damaged")) << error.toStdString();
    const qsizetype marker = error.indexOf("\nDIAGNOSTICS_RETAINED: ");
    ASSERT_GE(marker, 0) << error.toStdString();
    // The marker is 23 characters long: the newline, 20 for the name, then the colon and the
    // space. Everything after it is taken as the path, so the folder has to be the last thing in
    // the message.
    EXPECT_TRUE(std::filesystem::is_directory(error.mid(marker + 23).toStdString()));
    EXPECT_TRUE(s.rows(KestrumHomeItem::roundTrip).empty()) << "no result to show";
    saveColumnScreenshot("sections-round-trip-error.png");

    // One byte of the stored video changes: the round trip completes, the photo matches, the
    // video does not, and the kept folder holds what came back.
    std::string storedDigest;
    {
        QObject hook;
        damageRestoredVideo(hook, [&](const std::filesystem::path& stored) {
            const auto middle = std::streamoff(std::filesystem::file_size(stored) / 2);
            std::fstream file(stored, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(middle);
            const char byte = char(file.get());
            // A file stream must be repositioned between reading and writing, and get() has
            // already moved one byte on. Seeking back overwrites the byte just read.
            file.seekp(middle);
            // The complement differs from the original whatever the byte was, and the file keeps
            // its length.
            file.put(char(~byte));
            // Closed before hashing, because the changed byte may still sit in the stream's buffer
            // and the digest would then describe the old content.
            file.close();
            storedDigest = test::sha256OfFile(stored);
        });
        s.restoreButton()->click();
        ASSERT_TRUE(idle());
    }
    const Rows trip = s.rows(KestrumHomeItem::roundTrip);
    EXPECT_EQ(titles(trip), (std::vector<QString>{"Restored as Live Photo", "Photo hash", "Video hash",
                                                  "Restored asset ID", "Original photo", "Restored photo",
                                                  "Original video", "Restored video", "Diagnostics"}));
    EXPECT_EQ(valueOf(trip, "Restored as Live Photo"), QStringLiteral("PASS"));
    EXPECT_EQ(valueOf(trip, "Photo hash"), QStringLiteral("PASS"));
    EXPECT_EQ(valueOf(trip, "Video hash"), QStringLiteral("FAIL"));
    EXPECT_EQ(valueOf(trip, "Original video").toStdString(), test::sha256OfFile(test::trainMov()));
    // The row must show the digest of the bytes that came back, which equals the one taken right
    // after the damage.
    EXPECT_EQ(valueOf(trip, "Restored video").toStdString(), storedDigest);
    EXPECT_NE(storedDigest, test::sha256OfFile(test::trainMov()));
    EXPECT_EQ(valueOf(trip, "Original photo"), valueOf(trip, "Restored photo"));
    EXPECT_TRUE(std::filesystem::is_directory(valueOf(trip, "Diagnostics").toStdString()));
    EXPECT_EQ(s.statusLabel()->text(), QStringLiteral("Restore completed, but one or more round-trip checks failed."));
    // A failed check is a result, not an error: it appears in the status line and the rows, while
    // the error label stays hidden.
    EXPECT_TRUE(s.errorLabel()->isHidden());

    // In the page's other language the verdicts are translated, the digests are not.
    page->setLanguageRawValue("simplifiedChinese");
    const Rows translated = s.rows(KestrumHomeItem::roundTrip);
    EXPECT_EQ(valueOf(translated, page->localized("Video hash")), localizedString("FAIL", QString("simplifiedChinese")));
    EXPECT_EQ(valueOf(translated, page->localized("Restored video")).toStdString(), storedDigest);
    page->setLanguageRawValue("english");
    saveColumnScreenshot("sections-round-trip-failed.png");
}

} // namespace
} // namespace quillfern
