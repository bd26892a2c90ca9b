#include "bridge_test_util.h"

#include "quillfern/livephoto/photo_library_service.h"

#include <qcoro/qcorotimer.h>

using namespace quillfern;
using namespace quillfern::bridge_testing;
using Status = PhotoLibraryAuthorizationStatus;

TEST(PhotoLibraryAuthorizationStatus, MapsLibraryValuesAndRawValues)
{
    const std::vector<std::pair<int, Status>> table = {
        {0, Status::notDetermined}, {1, Status::restricted}, {2, Status::denied}, {3, Status::authorized},
        {4, Status::limited},       {5, Status::denied},     {-1, Status::denied}, {99, Status::denied}};
    for (auto [value, status] : table)
        EXPECT_EQ(photoLibraryAuthorizationStatus(value), status) << value;

    for (auto s : {Status::authorized, Status::limited, Status::denied, Status::restricted, Status::notDetermined})
        EXPECT_EQ(photoLibraryAuthorizationStatusFromRawValue(rawValue(s)), s);
    EXPECT_EQ(rawValue(Status::notDetermined), "notDetermined");
    EXPECT_EQ(photoLibraryAuthorizationStatusFromRawValue("Authorized"), std::nullopt);
    EXPECT_EQ(photoLibraryAuthorizationStatusFromRawValue("authorized"), Status::authorized);

    EXPECT_TRUE(canRead(Status::authorized));
    EXPECT_TRUE(canRead(Status::limited));
    EXPECT_FALSE(canRead(Status::denied));
    EXPECT_FALSE(canRead(Status::restricted));
    EXPECT_FALSE(canRead(Status::notDetermined));
}

namespace {
class Answer : public photos::ConsentPrompt {
public:
    explicit Answer(photos::AuthorizationStatus s) : status(s) {}
    QCoro::Task<photos::ConsentAnswer> ask(std::vector<photos::ConsentCandidate>) override
    {
        ++asked;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return photos::ConsentAnswer{status, {}};
    }
    photos::AuthorizationStatus status;
    int asked = 0;
};
} // namespace

TEST_F(BridgeFixture, RequestingAccessAsksOnceThenAnswersFromTheGrant)
{
    library->setAuthorization(photos::AuthorizationStatus::notDetermined);
    EXPECT_EQ(PhotoLibraryService::authorizationStatus(), Status::notDetermined);
    auto prompt = std::make_shared<Answer>(photos::AuthorizationStatus::limited);
    photos::PhotoLibrary::setConsentPrompt(prompt);
    EXPECT_EQ(run(PhotoLibraryService::requestPhotoAuthorization()), Status::limited);
    EXPECT_EQ(run(PhotoLibraryService::requestPhotoAuthorization()), Status::limited);
    EXPECT_EQ(prompt->asked, 1);
    EXPECT_EQ(PhotoLibraryService::authorizationStatus(), Status::limited);
}

TEST_F(BridgeFixture, EveryLookupNeedsReadAccess)
{
    auto live = importLivePhoto();
    for (auto status : {photos::AuthorizationStatus::denied, photos::AuthorizationStatus::restricted,
                        photos::AuthorizationStatus::notDetermined}) {
        library->setAuthorization(status);
        EXPECT_EQ(errorText([] { PhotoLibraryService::ensurePhotoAuthorization(); }), kDenied);
        EXPECT_EQ(errorText([&] { PhotoLibraryService::fetchAsset(live); }), kDenied);
        EXPECT_EQ(errorText([] { PhotoLibraryService::latestLivePhoto(); }), kDenied);
        EXPECT_EQ(errorText([] { PhotoLibraryService::livePhotoIdentifiers(); }), kDenied);
    }
}

TEST_F(BridgeFixture, FetchAssetFindsAnyVisibleAssetAndNothingElse)
{
    auto still = importStill(at(10));
    auto live = importLivePhoto(at(20));
    EXPECT_EQ(PhotoLibraryService::fetchAsset(still).localIdentifier, still) << "a still photo is returned as it is";
    const std::string notFound = "NO_LIVE_PHOTO_FOUND: No accessible Live Photo was found.";
    EXPECT_EQ(errorText([] { PhotoLibraryService::fetchAsset("F00D0000-0000-4000-8000-000000000000"); }), notFound);
    EXPECT_EQ(errorText([] { PhotoLibraryService::fetchAsset("x'); DROP TABLE assets;--"); }), notFound);

    // Limited access: only the chosen asset (and the application's own) can be fetched.
    library->setAuthorization(photos::AuthorizationStatus::limited, {still});
    EXPECT_EQ(PhotoLibraryService::fetchAsset(still).localIdentifier, still);
    EXPECT_EQ(errorText([&] { PhotoLibraryService::fetchAsset(live); }), notFound);
    EXPECT_EQ(errorText([] { PhotoLibraryService::livePhotoIdentifiers(); }), notFound);
}

TEST_F(BridgeFixture, TheNewestLivePhotoIsLookedForAmongTheFiftyNewestImages)
{
    const std::string notFound = "NO_LIVE_PHOTO_FOUND: No accessible Live Photo was found.";
    EXPECT_EQ(errorText([] { PhotoLibraryService::latestLivePhoto(); }), notFound);

    auto older = importLivePhoto(at(1000));
    auto newer = importLivePhoto(at(2000));
    importStill(at(1500));
    EXPECT_EQ(PhotoLibraryService::latestLivePhoto().localIdentifier, newer);

    // 50 newer still photos push both Live Photos out of the window.
    for (int i = 0; i < 50; ++i)
        importStill(at(3000 + i));
    EXPECT_EQ(errorText([] { PhotoLibraryService::latestLivePhoto(); }), notFound);
    EXPECT_EQ(PhotoLibraryService::livePhotoIdentifiers(), (std::vector<std::string>{older, newer}));
}

TEST_F(BridgeFixture, LivePhotoIdentifiersAreOldestFirst)
{
    auto b = importLivePhoto(at(300));
    auto a = importLivePhoto(at(100));
    importStill(at(200));
    auto c = importLivePhoto(at(500));
    EXPECT_EQ(PhotoLibraryService::livePhotoIdentifiers(), (std::vector<std::string>{a, b, c}));
}

TEST(PhotoLibraryServiceUnavailable, ALibraryThatCannotOpenReadsAsDeniedAndFailsClearly)
{
    photos::PhotoLibrary::setShared(nullptr);
    auto location = photos::PhotoLibrary::defaultLocation();
    fs::create_directories(location.parent_path());
    test::writeFile(location, std::string("not a folder"));
    EXPECT_EQ(PhotoLibraryService::authorizationStatus(), Status::denied);
    EXPECT_EQ(run(PhotoLibraryService::requestPhotoAuthorization()), Status::denied);
    auto text = errorText([] { PhotoLibraryService::ensurePhotoAuthorization(); });
    EXPECT_EQ(text.rfind("IO_FAILURE: Could not create the photo library folder ", 0), 0u) << text;
    fs::remove(location);
}
