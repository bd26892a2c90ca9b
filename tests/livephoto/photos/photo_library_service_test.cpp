/*
 * Checks how the library service turns the library's access state into its own status, asks for
 * consent, and looks up assets under that access. Consent tests install a scripted prompt that
 * counts its calls, and some then break the library's index through a separate SQLite connection
 * to force read or write errors. Lookup tests import still and Live Photos with chosen dates and
 * compare identifiers or exact error texts. The last test replaces the library folder with a plain
 * file, so that opening it fails.
 */
#include "bridge_test_util.h"

#include "quillfern/livephoto/photo_library_service.h"

#include <qcoro/qcorotimer.h>

#include <QTimer>
#include <sqlite3.h>

using namespace quillfern;
using namespace quillfern::bridge_testing;
using Status = PhotoLibraryAuthorizationStatus;

TEST(PhotoLibraryAuthorizationStatus, MapsLibraryValuesAndRawValues)
{
    // Values 0 to 4 each have a status of their own. The others tried here, 5, -1 and 99, become
    // denied, so an unknown value does not open the library.
    const std::vector<std::pair<int, Status>> table = {
        {0, Status::notDetermined}, {1, Status::restricted}, {2, Status::denied}, {3, Status::authorized},
        {4, Status::limited},       {5, Status::denied},     {-1, Status::denied}, {99, Status::denied}};
    for (auto [value, status] : table)
        EXPECT_EQ(photoLibraryAuthorizationStatus(value), status) << value;

    for (auto s : {Status::authorized, Status::limited, Status::denied, Status::restricted, Status::notDetermined})
        EXPECT_EQ(photoLibraryAuthorizationStatusFromRawValue(rawValue(s)), s);
    EXPECT_EQ(rawValue(Status::notDetermined), "notDetermined");
    // Raw values are matched with case: the capitalised form gives nothing, while the lower-case
    // one on the next line is found.
    EXPECT_EQ(photoLibraryAuthorizationStatusFromRawValue("Authorized"), std::nullopt);
    EXPECT_EQ(photoLibraryAuthorizationStatusFromRawValue("authorized"), Status::authorized);

    EXPECT_TRUE(canRead(Status::authorized));
    // Limited access counts as readable. Which assets it reveals is decided at lookup, as the
    // fetch test below shows.
    EXPECT_TRUE(canRead(Status::limited));
    EXPECT_FALSE(canRead(Status::denied));
    EXPECT_FALSE(canRead(Status::restricted));
    EXPECT_FALSE(canRead(Status::notDetermined));
}

namespace {
// A consent prompt that gives a fixed status with no chosen assets and counts how often it was
// shown, so a test can tell a stored grant from a new question.
class Answer : public photos::ConsentPrompt {
public:
    explicit Answer(photos::AuthorizationStatus s) : status(s) {}
    QCoro::Task<photos::ConsentAnswer> ask(std::vector<photos::ConsentCandidate>) override
    {
        ++asked;
        // The short sleep suspends the coroutine, so the answer arrives through the event loop and
        // the request has to cope with waiting for it.
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return photos::ConsentAnswer{status, {}};
    }
    photos::AuthorizationStatus status;
    int asked = 0;
};
} // namespace

TEST_F(BridgeFixture, RequestingAccessAsksOnceThenAnswersFromTheGrant)
{
    // The grant has to be undetermined first, since a status that is already decided would be
    // answered without showing the prompt.
    library->setAuthorization(photos::AuthorizationStatus::notDetermined);
    EXPECT_EQ(PhotoLibraryService::authorizationStatus(), Status::notDetermined);
    auto prompt = std::make_shared<Answer>(photos::AuthorizationStatus::limited);
    photos::PhotoLibrary::setConsentPrompt(prompt);
    EXPECT_EQ(run(PhotoLibraryService::requestPhotoAuthorization()), Status::limited);
    EXPECT_EQ(run(PhotoLibraryService::requestPhotoAuthorization()), Status::limited);
    // Both requests returned limited but the prompt ran once, so the second answer came from the
    // grant stored by the first.
    EXPECT_EQ(prompt->asked, 1);
    EXPECT_EQ(PhotoLibraryService::authorizationStatus(), Status::limited);
}

namespace {

// Runs SQL on the library's index through a connection of its own (to make the library's next
// statement fail).
void alterIndex(const photos::PhotoLibrary& library, const char* sql)
{
    sqlite3* db = nullptr;
    // A failed ASSERT_EQ returns from this helper only, not from the test that called it, and it
    // compiles only because the helper returns void.
    ASSERT_EQ(sqlite3_open((library.folder() / "index.sqlite").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // SQLite allocates the error text, so it must be released with SQLite's own function, which
    // also accepts the null left by a successful statement.
    sqlite3_free(error);
    sqlite3_close(db);
}

// The request's status, or nothing when it has not finished within a few seconds.
std::optional<Status> requestWithin(std::chrono::milliseconds limit)
{
    // Left alive on purpose when the request never ends: its coroutine still points at them.
    auto* loop = new QEventLoop;
    auto* done = new bool(false);
    auto* error = new std::exception_ptr;
    auto* result = new std::optional<Status>;
    auto driver = platform::detail::driveToEnd<Status>(PhotoLibraryService::requestPhotoAuthorization(), loop, done,
                                                       error, result);
    // The request can finish before it ever suspends. Then the flag is already set, and the loop
    // is not entered, because nothing would be left to end it before the time limit.
    if (!*done) {
        // The loop is the timer's context object, so deleting the loop after an early finish also
        // drops the pending timer.
        QTimer::singleShot(limit, loop, &QEventLoop::quit);
        loop->exec();
    }
    // An empty result equals no status, so a request that hangs makes the caller's comparison fail
    // instead of blocking the whole test run.
    if (!*done)
        return std::nullopt;
    EXPECT_FALSE(*error) << "the request threw";
    // The status is copied out first, because the next line frees the object that holds it.
    std::optional<Status> status = *result;
    delete loop, delete done, delete error, delete result;
    return status;
}

} // namespace

// A grant that cannot be read or stored reads as denied; the request never throws, and the next
// request shows the prompt again instead of waiting for the failed one.
TEST_F(BridgeFixture, RequestingAccessNeverThrowsNorSticks)
{
    library->setAuthorization(photos::AuthorizationStatus::notDetermined);
    auto prompt = std::make_shared<Answer>(photos::AuthorizationStatus::authorized);
    photos::PhotoLibrary::setConsentPrompt(prompt);

    // The trigger aborts inserts into the grant table but leaves reading alone. The prompt is
    // therefore still shown once, and only storing its answer fails.
    alterIndex(*library, "CREATE TRIGGER refuse BEFORE INSERT ON access_grant BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_EQ(requestWithin(std::chrono::seconds(5)), Status::denied) << "storing the answer failed";
    EXPECT_EQ(prompt->asked, 1);

    alterIndex(*library, "DROP TRIGGER refuse");
    EXPECT_EQ(requestWithin(std::chrono::seconds(5)), Status::authorized) << "the prompt is free again";
    EXPECT_EQ(prompt->asked, 2);

    // With the table renamed, the grant cannot even be read. The request ends as denied before it
    // reaches the prompt, so the count stays at 2.
    alterIndex(*library, "ALTER TABLE access_grant RENAME TO gone");
    EXPECT_EQ(requestWithin(std::chrono::seconds(5)), Status::denied) << "reading the grant failed";
    EXPECT_EQ(prompt->asked, 2);
}

TEST_F(BridgeFixture, EveryLookupNeedsReadAccess)
{
    // The asset is imported before access is taken away, so fetchAsset is refused for an
    // identifier that really exists.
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
    // An identifier of the usual form that matches nothing and a piece of SQL give the same error,
    // so the text is treated as a value to look for.
    EXPECT_EQ(errorText([] { PhotoLibraryService::fetchAsset("F00D0000-0000-4000-8000-000000000000"); }), notFound);
    EXPECT_EQ(errorText([] { PhotoLibraryService::fetchAsset("x'); DROP TABLE assets;--"); }), notFound);

    // Limited access: only the chosen asset (and the application's own) can be fetched.
    library->setAuthorization(photos::AuthorizationStatus::limited, {still});
    EXPECT_EQ(PhotoLibraryService::fetchAsset(still).localIdentifier, still);
    // The Live Photo still exists but was not chosen, and it is reported exactly like a missing
    // one. As no other Live Photo is visible, listing identifiers also fails instead of returning
    // an empty list.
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
    // By date the images are a Live Photo at 1000, a still at 1500 and a Live Photo at 2000, so
    // the last one has to be returned.
    EXPECT_EQ(PhotoLibraryService::latestLivePhoto().localIdentifier, newer);

    // 50 newer still photos push both Live Photos out of the window.
    for (int i = 0; i < 50; ++i)
        importStill(at(3000 + i));
    // The stills lie at 3000 to 3049, which makes the Live Photo at 2000 the 51st newest image,
    // just past the window. The identifier list below has no such window and still finds both.
    EXPECT_EQ(errorText([] { PhotoLibraryService::latestLivePhoto(); }), notFound);
    EXPECT_EQ(PhotoLibraryService::livePhotoIdentifiers(), (std::vector<std::string>{older, newer}));
}

TEST_F(BridgeFixture, LivePhotoIdentifiersAreOldestFirst)
{
    auto b = importLivePhoto(at(300));
    auto a = importLivePhoto(at(100));
    importStill(at(200));
    auto c = importLivePhoto(at(500));
    // The imports were made in the order 300, 100, 200, 500. The list follows the dates, not that
    // order, and leaves out the still at 200.
    EXPECT_EQ(PhotoLibraryService::livePhotoIdentifiers(), (std::vector<std::string>{a, b, c}));
}

TEST(PhotoLibraryServiceUnavailable, ALibraryThatCannotOpenReadsAsDeniedAndFailsClearly)
{
    // Without a shared library the service falls back to the default location, which the next
    // lines make unusable.
    photos::PhotoLibrary::setShared(nullptr);
    auto location = photos::PhotoLibrary::defaultLocation();
    fs::create_directories(location.parent_path());
    // A plain file now stands where the library folder belongs, so the folder cannot be created.
    test::writeFile(location, std::string("not a folder"));
    EXPECT_EQ(PhotoLibraryService::authorizationStatus(), Status::denied);
    EXPECT_EQ(run(PhotoLibraryService::requestPhotoAuthorization()), Status::denied);
    // Status and request hide the failure as denied, while this call throws and names the real
    // cause.
    auto text = errorText([] { PhotoLibraryService::ensurePhotoAuthorization(); });
    EXPECT_EQ(text.rfind("IO_FAILURE: Could not create the photo library folder ", 0), 0u) << text;
    // The file is removed again so that it does not block later use of the default location.
    fs::remove(location);
}
