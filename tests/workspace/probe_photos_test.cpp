/*
 * Drives a ProbeViewModel against a photo library kept in a temporary directory and checks what it
 * reports after selecting, archiving and restoring Live Photos. The fixture installs that library
 * as the shared one before the model exists, and vm() builds the model on first use. A typical
 * test sets the authorization, adds assets, queues the answers for the file panels, starts an
 * operation, then waits with settle() before reading the results. Previews arrive apart from the
 * operation, so they are waited for separately. The two tests at the end need neither library nor
 * fixture.
 */
#include "quillfern/workspace/probe_view_model.h"

#include "quillfern/archive/error.h"
#include "quillfern/photos/photo_library.h"
#include "test_support.h"
#include "workspace_test_util.h"

#include <gtest/gtest.h>

using namespace quillfern;
using namespace quillfern::test;
namespace fs = std::filesystem;

namespace {

// Answers a consent request at once with the status given at construction and ignores the
// candidates, so an access request can run without anyone at the screen.
class FixedConsent : public photos::ConsentPrompt {
public:
    explicit FixedConsent(photos::AuthorizationStatus status) : status_(status) {}
    QCoro::Task<photos::ConsentAnswer> ask(std::vector<photos::ConsentCandidate>) override
    {
        co_return photos::ConsentAnswer{status_, {}};
    }

private:
    photos::AuthorizationStatus status_;
};

// A private photo library for this test process, installed as the shared one.
class PhotosWorkspace : public ::testing::Test {
protected:
    // The library has to be shared before the first vm() call, because that call constructs the
    // model, which takes its permission from the library.
    void SetUp() override
    {
        library = photos::PhotoLibrary::open(dir / "library");
        photos::PhotoLibrary::setShared(library);
    }
    void TearDown() override
    {
        // The model goes first, while the shared library is still installed, since its destructor
        // may have to wait for a running operation. Clearing the two static slots afterwards keeps
        // this test's library and prompt from reaching the next test in the same process.
        model.reset();
        photos::PhotoLibrary::setShared(nullptr);
        photos::PhotoLibrary::setConsentPrompt(nullptr);
    }

    // Creates one asset from the still and movie fixtures and returns its local identifier, which
    // is what loadPickedLivePhoto() expects. Both resources share the base name "train", and the
    // suggested archive name follows from it.
    std::string addTrainLivePhoto()
    {
        photos::AssetCreationRequest request;
        request.resources = {
            {photos::ResourceType::photo, trainPhoto(), "train.jpg", "public.jpeg"},
            {photos::ResourceType::pairedVideo, trainMovie(), "train.mov", "com.apple.quicktime-movie"},
        };
        return library->createAsset(request);
    }
    // Building the model late lets a test set the authorization first. After model.reset() the
    // next call makes a fresh model that reads the permission again; signal connections made on
    // the old one are gone with it.
    ProbeViewModel& vm()
    {
        if (!model)
            model = std::make_unique<ProbeViewModel>(panels);
        return *model;
    }
    // Returns false when the timeout passes, so callers wrap it in ASSERT_TRUE. It tells that the
    // operation has ended, not that a preview has been loaded.
    bool settle(int timeoutMs = 20000) { return waitUntil([&] { return !vm().isBusy(); }, timeoutMs); }

    // Members are destroyed in reverse order, so the directory declared first outlives the library
    // opened inside it.
    TempDir dir;
    std::shared_ptr<photos::PhotoLibrary> library;
    std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
    std::unique_ptr<ProbeViewModel> model;
};

} // namespace

TEST_F(PhotosWorkspace, PickedLivePhotoIsArchivedAndRestoredBitExact)
{
    library->setAuthorization(photos::AuthorizationStatus::authorized);
    const std::string id = addTrainLivePhoto();
    EXPECT_EQ(vm().permission(), PhotoLibraryAuthorizationStatus::authorized);

    vm().loadPickedLivePhoto(QString::fromStdString(id));
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Live Photo resource pair is supported.");
    ASSERT_TRUE(vm().selectedAsset());
    EXPECT_EQ(vm().selectedAsset()->id, id);
    EXPECT_FALSE(vm().selectedFinderPair());
    EXPECT_TRUE(vm().previewRequestID());
    // The selection is finished before its image is there: isBusy() is already false here while
    // the preview may still be null.
    ASSERT_TRUE(waitUntil([&] { return !vm().selectedAssetPreview().isNull(); }));
    EXPECT_LE(vm().selectedAssetPreview().width(), 900);

    std::vector<QString> stages;
    // The detail text is optional, and a change to "no text" is skipped. Without that check,
    // dereferencing an unset value would be undefined; with it, stages.back() is the last text
    // shown. Connecting after the selection has settled leaves its messages out of the list.
    QObject::connect(&vm(), &ProbeViewModel::progressDetailChanged, [&] {
        if (vm().progressDetail())
            stages.push_back(*vm().progressDetail());
    });
    // The answer must be queued before the archive call asks for a destination. It has no
    // extension on purpose: the panel answer "photos-train" ends up as "photos-train.kestrum"
    // below.
    panels->saveAnswers.push_back(dir / "photos-train");
    vm().archiveSelectedLivePhoto();
    ASSERT_TRUE(settle());
    ASSERT_EQ(vm().statusMessage(), "Archive created and verified.") << vm().errorMessage().value_or("").toStdString();
    EXPECT_EQ(panels->saveRequests.back().nameFieldValue, "train.kestrum");
    const fs::path archive = dir / "photos-train.kestrum";
    EXPECT_EQ(vm().selectedArchiveURL(), archive);
    ASSERT_TRUE(vm().verificationReport());
    // Index 0 is the photo and index 1 the paired video. The digests are compared with the fixture
    // files themselves, so a change made while importing into the library would show up too.
    EXPECT_EQ(vm().verificationReport()->resources.at(0).sha256, sha256sum(trainPhoto()));
    EXPECT_EQ(vm().verificationReport()->resources.at(1).sha256, sha256sum(trainMovie()));
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "Reading original photo and paired video from Photos…");
    EXPECT_EQ(stages.back(), "Finishing integrity verification…");

    vm().restoreSelectedArchive();
    // Read before settle(), so this checks that the starting status is set within the call itself.
    EXPECT_EQ(vm().statusMessage(), "Verifying and restoring to Photos…");
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Local round-trip passed. The restored asset is a bit-exact Live Photo.")
        << vm().errorMessage().value_or("").toStdString();
    ASSERT_TRUE(vm().roundTripResult());
    EXPECT_EQ(vm().roundTripResult()->originalPhotoSHA256, sha256sum(trainPhoto()));
    EXPECT_EQ(vm().roundTripResult()->restoredVideoSHA256, sha256sum(trainMovie()));
    EXPECT_FALSE(vm().roundTripResult()->diagnosticsDirectory);
    EXPECT_FALSE(vm().errorMessage());
    EXPECT_FALSE(vm().progress());
}

TEST_F(PhotosWorkspace, FailedRestoreKeepsThePreviousResultAndNamesTheDiagnostics)
{
    library->setAuthorization(photos::AuthorizationStatus::authorized);
    const std::string id = addTrainLivePhoto();
    vm().loadPickedLivePhoto(QString::fromStdString(id));
    ASSERT_TRUE(settle());
    panels->saveAnswers.push_back(dir / "a.kestrum");
    vm().archiveSelectedLivePhoto();
    ASSERT_TRUE(settle());
    vm().restoreSelectedArchive();
    ASSERT_TRUE(settle());
    // Kept as a copy, because the second restore below must leave the model's result equal to it.
    const auto firstResult = vm().roundTripResult();
    ASSERT_TRUE(firstResult);

    // Damage the archive behind the workspace's back: the round trip fails during extraction.
    auto bytes = readFile(dir / "a.kestrum");
    // Flipping the top bit of the last byte is certain to change it and keeps the file length the
    // same, so the failure is one of content and surfaces as a hash mismatch.
    bytes.back() ^= 0x80;
    writeFile(dir / "a.kestrum", bytes);
    vm().restoreSelectedArchive();
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Failed");
    const std::string error = vm().errorMessage().value_or("").toStdString();
    // rfind() with position 0 can match only at the start, which makes this a prefix test. The
    // diagnostics note follows on a line of its own, hence the "\n" in the next search.
    EXPECT_EQ(error.rfind("RESOURCE_HASH_MISMATCH: ", 0), 0u) << error;
    EXPECT_NE(error.find("\nDIAGNOSTICS_RETAINED: "), std::string::npos) << error;
    EXPECT_EQ(vm().roundTripResult(), firstResult);
}

TEST_F(PhotosWorkspace, PickerWithoutIdentifierFailsAtOnce)
{
    // Covers both ways an identifier can be absent: an unset optional, and an optional holding a
    // null string. Neither starts an operation, so the failure is readable straight after the call
    // without settle().
    for (const std::optional<QString>& identifier : {std::optional<QString>(), std::optional<QString>(QString())}) {
        vm().loadPickedLivePhoto(identifier);
        EXPECT_FALSE(vm().isBusy());
        EXPECT_EQ(vm().statusMessage(), "Failed");
        EXPECT_EQ(vm().errorMessage(), "PHOTOS_PICKER_IDENTIFIER_MISSING: Photos did not return a local identifier.");
    }
}

TEST_F(PhotosWorkspace, SelectionErrorsLeaveThePreviousSelection)
{
    library->setAuthorization(photos::AuthorizationStatus::authorized);
    const std::string id = addTrainLivePhoto();
    vm().loadPickedLivePhoto(QString::fromStdString(id));
    ASSERT_TRUE(settle());
    const auto selected = vm().selectedAsset();

    // A still photo is no Live Photo.
    photos::AssetCreationRequest still;
    still.resources = {{photos::ResourceType::photo, trainPhoto(), "still.jpg", "public.jpeg"}};
    const std::string stillID = library->createAsset(still);

    struct Case {
        std::string identifier;
        const char* error;
    };
    const std::vector<Case> cases{
        {"NO-SUCH-ASSET", "NO_LIVE_PHOTO_FOUND: No accessible Live Photo was found."},
        {stillID, "UNSUPPORTED_ASSET_RESOURCE_GRAPH: The asset does not contain exactly one photo and one paired video "
                  "resource."},
    };
    // Both cases run on the same model, so the second starts from the failed state of the first
    // and the original selection has to survive two failures in a row.
    for (const auto& c : cases) {
        vm().loadPickedLivePhoto(QString::fromStdString(c.identifier));
        ASSERT_TRUE(settle());
        EXPECT_EQ(vm().statusMessage(), "Failed");
        EXPECT_EQ(vm().errorMessage(), c.error);
        EXPECT_EQ(vm().selectedAsset(), selected);
    }

    // A later successful selection clears the error text.
    vm().startRecentLivePhotoProbe();
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm().statusMessage(), "Live Photo resource pair is supported.");
    EXPECT_FALSE(vm().errorMessage());
}

TEST_F(PhotosWorkspace, AccessRequestFollowsTheAnswer)
{
    struct Case {
        photos::AuthorizationStatus answer;
        PhotoLibraryAuthorizationStatus permission;
        const char* status;
    };
    const std::vector<Case> cases{
        {photos::AuthorizationStatus::limited, PhotoLibraryAuthorizationStatus::limited, "Photos access granted."},
        {photos::AuthorizationStatus::denied, PhotoLibraryAuthorizationStatus::denied, "Failed"},
    };
    // The denied case has to stay last: the error text and the cached permission checked after the
    // loop are the ones it leaves behind.
    for (const auto& c : cases) {
        library->setAuthorization(photos::AuthorizationStatus::notDetermined);
        // The model is dropped after the authorization is reset, so that the next vm() starts from
        // notDetermined instead of the previous answer.
        model.reset();
        EXPECT_EQ(vm().permission(), PhotoLibraryAuthorizationStatus::notDetermined);
        photos::PhotoLibrary::setConsentPrompt(std::make_shared<FixedConsent>(c.answer));
        ASSERT_TRUE(vm().startPhotoAccessRequest());
        ASSERT_TRUE(settle());
        EXPECT_EQ(vm().permission(), c.permission);
        EXPECT_EQ(vm().statusMessage(), c.status);
    }
    EXPECT_EQ(vm().errorMessage(), "PHOTOS_AUTHORIZATION_DENIED: Quillfern does not have read/write access to Photos.");

    // Changing the library directly does not touch the model, which keeps its earlier "denied"
    // until refreshPermission() reads the status again.
    library->setAuthorization(photos::AuthorizationStatus::authorized);
    EXPECT_EQ(vm().permission(), PhotoLibraryAuthorizationStatus::denied);
    vm().refreshPermission();
    EXPECT_EQ(vm().permission(), PhotoLibraryAuthorizationStatus::authorized);
}

TEST_F(PhotosWorkspace, FinderSelectionReplacesAPhotosSelectionAndItsPreview)
{
    library->setAuthorization(photos::AuthorizationStatus::authorized);
    const std::string id = addTrainLivePhoto();
    vm().loadPickedLivePhoto(QString::fromStdString(id));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(vm().previewRequestID());

    // A Finder pair chosen while the library preview may still be loading: the library image never
    // replaces the Finder preview.
    const fs::path photo = dir / "other.jpg";
    const fs::path video = dir / "other.mov";
    // Pairing by filename needs the two files to share a base name; "other.jpg" and "other.mov"
    // give the identifier "finder:filename:other".
    fs::copy_file(trainPhoto(), photo);
    fs::copy_file(trainMovie(), video);
    panels->openAnswers.push_back(std::vector<fs::path>{photo, video});
    vm().chooseFinderPair(FinderPairingMode::filename);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(vm().selectedFinderPair());
    EXPECT_FALSE(vm().previewRequestID());
    EXPECT_EQ(vm().selectedAsset()->id, "finder:filename:other");
    const QImage finderPreview = vm().selectedAssetPreview();
    // The condition is never true, so this simply lets 300 ms pass in which a late library image
    // could arrive. The false result is expected and ignored.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(vm().selectedAssetPreview(), finderPreview);
}

TEST_F(PhotosWorkspace, OnlyThePreviewOfTheCurrentSelectionIsShown)
{
    library->setAuthorization(photos::AuthorizationStatus::authorized);
    const std::string first = addTrainLivePhoto();
    photos::AssetCreationRequest heic;
    heic.resources = {
        {photos::ResourceType::photo, realFixture("heic/IMG_2927.HEIC"), "IMG_2927.HEIC", "public.heic"},
        {photos::ResourceType::pairedVideo, trainMovie(), "IMG_2927.MOV", "com.apple.quicktime-movie"},
    };
    const std::string second = library->createAsset(heic);

    std::vector<QSize> shown;
    // Records the size of each image shown. Changes to a null image are skipped, so clearing the
    // preview between selections does not count as showing one.
    QObject::connect(&vm(), &ProbeViewModel::selectedAssetPreviewChanged, [&] {
        if (!vm().selectedAssetPreview().isNull())
            shown.push_back(vm().selectedAssetPreview().size());
    });
    vm().loadPickedLivePhoto(QString::fromStdString(first));
    ASSERT_TRUE(settle());
    const auto firstRequest = vm().previewRequestID();
    // The first preview is not waited for, so the second selection may overtake it. The differing
    // request identifiers show that a new request was made.
    vm().loadPickedLivePhoto(QString::fromStdString(second));
    ASSERT_TRUE(settle());
    EXPECT_NE(vm().previewRequestID(), firstRequest);
    // The HEIC photo is decoded (upright, at most 900 points) and is the only preview shown.
    ASSERT_TRUE(waitUntil([&] { return !vm().selectedAssetPreview().isNull(); }, 60000));
    waitUntil([] { return false; }, 300);
    ASSERT_EQ(shown.size(), 1u);
    const QSize size = vm().selectedAssetPreview().size();
    // Comparing the longer side makes the check independent of orientation: 900 by 675 and 675 by
    // 900 would both pass.
    EXPECT_EQ(std::max(size.width(), size.height()), 900);
}

TEST(ProbeRoundTrip, VerdictNeedsALivePhotoAndEqualDigests)
{
    // In the base value the two photo digests match and so do the two video digests. Each later
    // case changes one field of a fresh copy, so a failed verdict can be traced to that field
    // alone.
    LocalRoundTripResult base{"id", true, "p", "p", "v", "v", std::nullopt};
    EXPECT_TRUE(ProbeViewModel::roundTripPassed(base));
    auto differentVideo = base;
    differentVideo.restoredVideoSHA256 = "w";
    EXPECT_FALSE(ProbeViewModel::roundTripPassed(differentVideo));
    auto differentPhoto = base;
    differentPhoto.restoredPhotoSHA256 = "P"; // case-sensitive
    EXPECT_FALSE(ProbeViewModel::roundTripPassed(differentPhoto));
    auto notLive = base;
    notLive.restoredAsLivePhoto = false;
    EXPECT_FALSE(ProbeViewModel::roundTripPassed(notLive));
}

// A model built without panels or a selected archive treats the call as a no-op: no operation
// starts, and the status stays at its initial text instead of turning into a failure.
TEST(ProbeRoundTrip, RestoreWithoutArchiveDoesNothing)
{
    ProbeViewModel model;
    model.restoreSelectedArchive();
    EXPECT_FALSE(model.isBusy());
    EXPECT_EQ(model.statusMessage(), "Ready");
}
