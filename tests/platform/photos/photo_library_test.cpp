/*
 * Drives the photo library against real folders and a real SQLite index, from opening and access
 * grants through fetching, creating and writing out to repair on open. Most tests use a fixture
 * that opens a fresh library in a temporary folder, grant access directly, import small assets and
 * then compare the API's answers with the rows and files on disk. The consent prompt and the
 * shared library are state of the class, so tests that set them must clear them again. A folder
 * admits one open library at a time, so each test that reopens or edits one by hand first lets go
 * of its pointer.
 */
#include "photos_test_util.h"

#include "quillfern/platform/background.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

namespace fs = std::filesystem;
using namespace quillfern::photos;
using namespace quillfern::photos::testing;
using quillfern::platform::CancellationSource;
using quillfern::platform::waitForTask;
using quillfern::test::TempDir;
using Code = PhotoLibraryError::Code;

namespace {

// Turns the error a call throws into its code, so that a test can compare it with EXPECT_EQ.
// Exceptions of another type are not caught and fail the test by themselves.
template <typename F>
Code errorCodeOf(F&& f)
{
    try {
        f();
    } catch (const PhotoLibraryError& e) {
        return e.code();
    }
    ADD_FAILURE() << "no PhotoLibraryError";
    // The value just satisfies the return type. The failure is already recorded, so a caller that
    // expects ioFailure does not pass by accident.
    return Code::ioFailure;
}

// Answers the consent prompt after a short delay and counts how often it was asked.
class ScriptedPrompt : public ConsentPrompt {
public:
    explicit ScriptedPrompt(ConsentAnswer answer) : answer_(std::move(answer)) {}
    QCoro::Task<ConsentAnswer> ask(std::vector<ConsentCandidate> candidates) override
    {
        // Counted before the coroutine suspends, so a request that wrongly asks again during the
        // delay shows up in the count.
        ++asked;
        seen = std::move(candidates);
        // The suspension keeps the first request open for 30 ms, which gives a second request time
        // to arrive while no answer exists yet.
        co_await QCoro::sleepFor(std::chrono::milliseconds(30));
        // Returning a member copies it, so the same prompt object can answer more than once.
        co_return answer_;
    }
    int asked = 0;
    // Holds the candidates of the latest call, for tests that check what the user would be
    // offered.
    std::vector<ConsentCandidate> seen;

private:
    ConsentAnswer answer_;
};

// Members are initialised in the order of declaration, so dir must stay first: the other paths
// build on it. Destruction runs in reverse, which closes the library before its temporary folder
// goes.
struct LibraryFixture : ::testing::Test {
    TempDir dir;
    fs::path folder = dir / "Photo Library";
    std::shared_ptr<PhotoLibrary> library = PhotoLibrary::open(folder);
    fs::path sources = dir / "sources";

    void SetUp() override { fs::create_directories(sources); }
    // The prompt belongs to the class and would otherwise carry over into the next test, even
    // though each test gets its own fixture object.
    void TearDown() override { PhotoLibrary::setConsentPrompt(nullptr); }
    void reopen()
    {
        // The old library must be gone before the new one opens. With a plain assignment, open()
        // would run while the old one still holds the folder and fail with inUse.
        library.reset();
        library = PhotoLibrary::open(folder);
    }
    // Keeps the order of the assets, so comparing the result with a vector checks sorting as well
    // as membership.
    std::vector<std::string> ids(const std::vector<PhotoAsset>& assets)
    {
        std::vector<std::string> out;
        for (const auto& a : assets)
            out.push_back(a.localIdentifier);
        return out;
    }
};

} // namespace

// --- opening ------------------------------------------------------------------------------------

TEST_F(LibraryFixture, NewIndexUsesWalAndRecordsItsSchemaVersion)
{
    // A second, read-only connection looks at the index beside the open library, so the values
    // come from the database itself and not from the library's API.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((folder / "index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto pragma = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        sqlite3_step(s);
        // The text belongs to the statement and is freed by finalize, so it is copied into a
        // string first.
        std::string v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        return v;
    };
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA user_version"), "2");
    sqlite3_close(db);
    // The mask keeps just the read, write and execute bits, so a set-group-ID bit taken from the
    // parent folder does not disturb the comparison with 0700.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LibraryFixture, RefusesASecondOpenerAndANewerSchema)
{
    // The fixture's own library is still open here and is the first opener.
    EXPECT_EQ(errorCodeOf([&] { PhotoLibrary::open(folder); }), Code::inUse);

    // Released so that the next refusal comes from the schema version and not from the folder
    // being in use.
    library.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "index.sqlite").c_str(), &db), SQLITE_OK);
    // A new index records version 2, so 7 stands for one written by a later schema.
    sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(errorCodeOf([&] { PhotoLibrary::open(folder); }), Code::unsupportedSchema);
}

TEST_F(LibraryFixture, ANonDatabaseIndexIsReportedAsCorrupted)
{
    library.reset();
    // The write-ahead log and its shared-memory file belong to the old index and must not be
    // applied to the file that replaces it. Removing a file that does not exist is no error for
    // fs::remove.
    fs::remove(folder / "index.sqlite-wal");
    fs::remove(folder / "index.sqlite-shm");
    // The content has to be non-empty: SQLite takes a zero-length file for a new, empty database,
    // while 4096 bytes of x have no valid header.
    quillfern::test::writeFile(folder / "index.sqlite", std::string(4096, 'x'));
    EXPECT_EQ(errorCodeOf([&] { PhotoLibrary::open(folder); }), Code::corrupted);
}

TEST(PhotoLibraryShared, DefaultLocationNamesTheApplicationOnce)
{
    // Built from the generic data folder plus the application name. Qt's AppDataLocation already
    // ends in the application name, so appending it there would give the name twice.
    const fs::path expected = fs::path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString())
                              / QCoreApplication::applicationName().toStdString() / "Photo Library";
    EXPECT_EQ(PhotoLibrary::defaultLocation(), expected);
    auto library = PhotoLibrary::shared();
    EXPECT_EQ(library->folder(), expected);
    EXPECT_EQ(PhotoLibrary::shared(), library);
    // Both owners have to let go, the class here and the local pointer next, before the folder is
    // deleted beneath them.
    PhotoLibrary::setShared(nullptr);
    library.reset();
    fs::remove_all(expected);
}

TEST(PhotoLibraryShared, ALibraryOfAnEarlierVersionMovesOnceAndReadsAsBefore)
{
    // How earlier versions kept it: in the application-data folder, index version 1, every file named
    // by its resource's position.
    const fs::path earlier = fs::path(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString())
                             / "Photo Library";
    const std::string id = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
    fs::create_directories(earlier / "originals" / id);
    fs::create_directories(earlier / "incoming");
    fs::permissions(earlier, fs::perms::owner_all, fs::perm_options::replace);
    // The sizes 1500 and 4000 must equal the byte_length values inserted below, or the library
    // would have reason to count the asset as damaged.
    makeSource(earlier / "originals" / id, "0", 1500, 3);
    makeSource(earlier / "originals" / id, "1", 4000, 4);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((earlier / "index.sqlite").c_str(), &db), SQLITE_OK);
    // The raw string is closed and reopened around id, so the row and the folder under originals
    // carry the same identifier.
    const std::string script = R"sql(
CREATE TABLE assets(id INTEGER PRIMARY KEY, identifier TEXT NOT NULL UNIQUE, media_type INTEGER NOT NULL,
  media_subtypes INTEGER NOT NULL, creation_date INTEGER, latitude REAL, longitude REAL, origin INTEGER NOT NULL);
CREATE INDEX assets_by_creation_date ON assets(creation_date);
CREATE TABLE resources(asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE, ordinal INTEGER NOT NULL,
  type INTEGER NOT NULL, original_filename TEXT NOT NULL, uniform_type_identifier TEXT NOT NULL,
  byte_length INTEGER NOT NULL, PRIMARY KEY(asset_id, ordinal));
CREATE TABLE access_grant(id INTEGER PRIMARY KEY CHECK(id = 1), status INTEGER NOT NULL);
CREATE TABLE limited_selection(identifier TEXT PRIMARY KEY);
INSERT INTO assets VALUES(1, ')sql" + id + R"sql(', 1, 8, 1600000000000, NULL, NULL, 0);
INSERT INTO resources VALUES(1, 0, 1, 'IMG_7.HEIC', 'public.heic', 1500);
INSERT INTO resources VALUES(1, 1, 9, 'IMG_7.MOV', 'com.apple.quicktime-movie', 4000);
INSERT INTO access_grant VALUES(1, 3);
PRAGMA user_version = 1;
)sql";
    ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    // The first call to shared() has to find the earlier folder and move it, so everything above
    // must be on disk and the database closed by now.
    auto library = PhotoLibrary::shared();
    const fs::path folder = PhotoLibrary::defaultLocation();
    EXPECT_EQ(library->folder(), folder);
    EXPECT_NE(folder, earlier);
    EXPECT_FALSE(fs::exists(earlier)) << "moved, not copied";
    // Neither count should be above zero: files named 0 and 1 must be recognised as belonging to
    // the old rows, not swept away as orphans.
    EXPECT_EQ(library->openReport().removedOrphanFiles + library->openReport().damagedAssets, 0);
    EXPECT_EQ(inconsistency(folder), "");

    TempDir out;
    int written = 0;
    // Captures library by reference, so the same lambda works after the pointer is replaced by the
    // reopened library further down.
    auto readBack = [&](const std::string& identifier, const std::vector<std::string>& expectedNames) {
        const auto asset = library->fetchAssets({identifier}).at(0);
        EXPECT_TRUE(asset.isLivePhoto());
        const auto res = library->resources(asset);
        ASSERT_EQ(res.size(), expectedNames.size());
        for (std::size_t i = 0; i < res.size(); ++i) {
            EXPECT_EQ(library->storedFile(res[i]), folder / "originals" / identifier / expectedNames[i]);
            // The counter gives each copy a new name, since writing to an existing destination is
            // refused.
            const fs::path copy = out / std::to_string(++written);
            library->writeResourceData(res[i], copy, {});
            EXPECT_EQ(quillfern::test::sha256OfFile(copy), quillfern::test::sha256OfFile(library->storedFile(res[i])));
        }
        EXPECT_EQ(res[0].originalFilename + res[1].originalFilename,
                  identifier == id ? "IMG_7.HEICIMG_7.MOV" : "IMG_8.HEICIMG_8.MOV");
    };
    // The moved files keep their old names; moving does not rename them to IMG_7.
    readBack(id, {"0", "1"});
    // A new asset next to the old one gets its original names.
    TempDir sources;
    // Importing works without a grant being set here because the stored grant came along with the
    // index.
    const std::string added = importLivePhoto(*library, sources.path(), "IMG_8", at(5));
    readBack(added, {"IMG_8.HEIC", "IMG_8.MOV"});

    // Opened again from its new place, both read as before.
    PhotoLibrary::setShared(nullptr);
    // Together with setShared(nullptr) this drops the last reference, without which the open below
    // would fail with inUse.
    library.reset();
    library = PhotoLibrary::open(folder);
    EXPECT_EQ(library->openReport().removedOrphanFiles + library->openReport().damagedAssets, 0);
    readBack(id, {"0", "1"});
    readBack(added, {"IMG_8.HEIC", "IMG_8.MOV"});
    library.reset();
    fs::remove_all(folder);
}

// --- access grant ---------------------------------------------------------------------------------

TEST_F(LibraryFixture, WithoutAPromptNothingIsDecided)
{
    // A new library starts undecided. With no prompt to ask, the request returns that same state
    // and grants nothing.
    EXPECT_EQ(library->authorizationStatus(), AuthorizationStatus::notDetermined);
    EXPECT_EQ(waitForTask(PhotoLibrary::requestAuthorization(library)), AuthorizationStatus::notDetermined);
    EXPECT_TRUE(library->fetchAssets(MediaType::image, {}).empty());
}

TEST_F(LibraryFixture, ThePromptIsShownOnceAndItsAnswerIsKept)
{
    auto prompt = std::make_shared<ScriptedPrompt>(ConsentAnswer{AuthorizationStatus::authorized, {}});
    PhotoLibrary::setConsentPrompt(prompt);
    // Two requests at the same time share one prompt.
    auto first = PhotoLibrary::requestAuthorization(library);
    // Started before the first is awaited, while the prompt is still in its 30 ms delay. Awaiting
    // the first one earlier would test the stored answer and not the shared prompt.
    auto second = PhotoLibrary::requestAuthorization(library);
    EXPECT_EQ(waitForTask(std::move(first)), AuthorizationStatus::authorized);
    EXPECT_EQ(waitForTask(std::move(second)), AuthorizationStatus::authorized);
    // This request comes after the decision, so it must be answered from the stored grant.
    EXPECT_EQ(waitForTask(PhotoLibrary::requestAuthorization(library)), AuthorizationStatus::authorized);
    EXPECT_EQ(prompt->asked, 1);

    // A fresh library object has nothing in memory, so the status checked next must come from
    // disk.
    reopen();
    EXPECT_EQ(library->authorizationStatus(), AuthorizationStatus::authorized);
}

TEST_F(LibraryFixture, ADenialIsStoredAndNotAskedAgain)
{
    auto prompt = std::make_shared<ScriptedPrompt>(ConsentAnswer{AuthorizationStatus::denied, {}});
    PhotoLibrary::setConsentPrompt(prompt);
    EXPECT_EQ(waitForTask(PhotoLibrary::requestAuthorization(library)), AuthorizationStatus::denied);
    // A denial is a decision like any other: the second request returns it without asking, which
    // the count of 1 confirms.
    EXPECT_EQ(waitForTask(PhotoLibrary::requestAuthorization(library)), AuthorizationStatus::denied);
    EXPECT_EQ(prompt->asked, 1);
}

TEST_F(LibraryFixture, LimitedAccessShowsTheChosenAssetsAndTheApplicationsOwn)
{
    // Granted directly because creating assets needs access; the prompt comes into play later.
    library->setAuthorization(AuthorizationStatus::authorized);
    auto chosen = importLivePhoto(*library, sources, "IMG_0001", at(100), 1);
    auto hidden = importLivePhoto(*library, sources, "IMG_0002", at(200), 2);

    auto prompt = std::make_shared<ScriptedPrompt>(ConsentAnswer{AuthorizationStatus::limited, {chosen}});
    PhotoLibrary::setConsentPrompt(prompt);
    // Back to undecided, as a request made under a settled grant would return it without asking.
    library->setAuthorization(AuthorizationStatus::notDetermined);
    EXPECT_EQ(waitForTask(PhotoLibrary::requestAuthorization(library)), AuthorizationStatus::limited);
    // The prompt must receive both assets although a fetch in the undecided state returns none, so
    // candidates cannot come from an ordinary fetch.
    ASSERT_EQ(prompt->seen.size(), 2u);
    EXPECT_EQ(prompt->seen[0].displayName, "IMG_0002.HEIC"); // newest first

    AssetCreationRequest own;
    own.creationDate = at(300);
    own.resources = {{ResourceType::photo, makeSource(sources, "own.jpg", 10), "own.jpg", "public.jpeg"}};
    auto created = library->createAsset(own);

    // The asset dated 200 is left out, while 100 was chosen in the prompt and 300 was created by
    // the application under limited access.
    EXPECT_EQ(ids(library->fetchAssets(MediaType::image, {})), (std::vector<std::string>{chosen, created}));
    EXPECT_TRUE(library->fetchAssets({hidden}).empty());
    // Built by hand from a known identifier, to show that resources() applies the limit itself and
    // does not rely on the caller having fetched the asset.
    PhotoAsset hiddenAsset{hidden, MediaType::image, kMediaSubtypeLivePhoto, {}, {}};
    EXPECT_TRUE(library->resources(hiddenAsset).empty());
}

TEST_F(LibraryFixture, DeniedOrRestrictedAccessSeesNothingAndCannotCreate)
{
    library->setAuthorization(AuthorizationStatus::authorized);
    auto id = importStill(*library, sources, "IMG_0003", at(5));
    // Taken while access is still granted, so the loop can try to use a resource obtained earlier
    // after the grant is gone.
    auto resource = library->resources(library->fetchAssets({id}).at(0)).at(0);
    for (auto status : {AuthorizationStatus::denied, AuthorizationStatus::restricted, AuthorizationStatus::notDetermined}) {
        library->setAuthorization(status);
        EXPECT_TRUE(library->fetchAssets({id}).empty());
        EXPECT_TRUE(library->fetchAssets(MediaType::image, {}).empty());
        // Reading answers notFound, as if the asset did not exist, while creating answers
        // notAuthorized. Callers have to expect both codes.
        EXPECT_EQ(errorCodeOf([&] { library->writeResourceData(resource, dir / "out", {}); }), Code::notFound);
        EXPECT_EQ(errorCodeOf([&] { importStill(*library, sources, "x", at(1)); }), Code::notAuthorized);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// --- fetches ----------------------------------------------------------------------------------------

TEST_F(LibraryFixture, FetchesFilterSortAndLimit)
{
    library->setAuthorization(AuthorizationStatus::authorized);
    auto liveOld = importLivePhoto(*library, sources, "A", at(100), 1);
    auto still = importStill(*library, sources, "B", at(300));
    auto liveNew = importLivePhoto(*library, sources, "C", at(200), 2);
    auto undated = importLivePhoto(*library, sources, "D", std::nullopt, 3);

    // Dates are 100, 300, 200 and the time of creation. The undated asset is therefore newest, 300
    // follows, and the limit of 2 cuts off the rest.
    FetchOptions newest;
    newest.sort = SortOrder::creationDateDescending;
    newest.fetchLimit = 2;
    EXPECT_EQ(ids(library->fetchAssets(MediaType::image, newest)), (std::vector<std::string>{undated, still}))
        << "an asset made without a date gets the time of creation";

    FetchOptions live;
    // The required subtype drops the still image dated 300, leaving 100, 200 and the undated asset
    // in ascending order.
    live.requiredSubtypes = kMediaSubtypeLivePhoto;
    live.sort = SortOrder::creationDateAscending;
    EXPECT_EQ(ids(library->fetchAssets(MediaType::image, live)), (std::vector<std::string>{liveOld, liveNew, undated}));
    // A Live Photo contains a video file but is an image asset, so asking for videos finds
    // nothing.
    EXPECT_TRUE(library->fetchAssets(MediaType::video, live).empty());

    // Unknown identifiers are skipped without an error, so the result can be shorter than the
    // request. The last one would break a query that pasted identifiers into its SQL text.
    auto byId = library->fetchAssets({liveNew, "no-such-id", still, "x'); DROP TABLE assets;--"});
    ASSERT_EQ(ids(byId), (std::vector<std::string>{liveNew, still}));
    EXPECT_TRUE(byId[0].isLivePhoto());
    EXPECT_FALSE(byId[1].isLivePhoto());
    EXPECT_EQ(byId[0].creationDate, at(200));
    // All four assets are still there, so the identifier with SQL in it was treated as data.
    EXPECT_EQ(library->fetchAssets(MediaType::image, {}).size(), 4u);
}

TEST_F(LibraryFixture, ResourcesComeInCreationOrderWithTheirNamesAndTypes)
{
    library->setAuthorization(AuthorizationStatus::authorized);
    AssetCreationRequest r;
    r.origin = AssetOrigin::userImport;
    r.location = Coordinate{47.3769, 8.5417};
    // Each resource has its own size, so the later check for 30 bytes at position 2 would notice
    // lengths attached to the wrong resource.
    r.resources = {{ResourceType::photo, makeSource(sources, "p", 10), "IMG_7.HEIC", "public.heic"},
                   {ResourceType::pairedVideo, makeSource(sources, "v", 20), "IMG_7.MOV", "com.apple.quicktime-movie"},
                   {ResourceType::fullSizePhoto, makeSource(sources, "f", 30), "FullSizeRender.heic", "public.heic"},
                   {ResourceType::adjustmentData, makeSource(sources, "a", 5), "Adjustments.plist", "com.apple.property-list"}};
    auto asset = library->fetchAssets({library->createAsset(r)}).at(0);
    EXPECT_EQ(asset.location, (Coordinate{47.3769, 8.5417}));
    EXPECT_TRUE(asset.isLivePhoto()) << "edited renditions do not change the one photo + one paired video rule";
    auto res = library->resources(asset);
    ASSERT_EQ(res.size(), 4u);
    EXPECT_EQ(res[0].type, ResourceType::photo);
    EXPECT_EQ(res[1].originalFilename, "IMG_7.MOV");
    EXPECT_EQ(res[1].uniformTypeIdentifier, "com.apple.quicktime-movie");
    EXPECT_EQ(res[2].byteLength, 30u);
    EXPECT_EQ(res[3].type, ResourceType::adjustmentData);
}

// --- creation ---------------------------------------------------------------------------------------

TEST_F(LibraryFixture, CreationCopiesTheFilesAndDecidesTheLivePhotoSubtype)
{
    library->setAuthorization(AuthorizationStatus::authorized);
    // Neither size is a whole number of MiB, so a copy that works in blocks must also handle a
    // short last one.
    auto photo = makeSource(sources, "photo.payload", 5 * 1024 * 1024 + 3, 11);
    auto video = makeSource(sources, "video.payload", 9 * 1024 * 1024 + 1, 12);
    std::vector<double> progress;
    AssetCreationRequest r;
    r.creationDate = at(1'700'000'000);
    r.location = Coordinate{-33.8688, 151.2093};
    r.resources = {{ResourceType::photo, photo, "IMG_1.HEIC", "public.heic"},
                   {ResourceType::pairedVideo, video, "IMG_1.MOV", "com.apple.quicktime-movie"}};
    r.progress = [&](double f) { progress.push_back(f); };
    auto id = library->createAsset(r);

    ASSERT_TRUE(fs::exists(photo) && fs::exists(video)) << "sources are copied, not moved";
    auto asset = library->fetchAssets({id}).at(0);
    EXPECT_TRUE(asset.isLivePhoto());
    EXPECT_EQ(asset.mediaType, MediaType::image);
    EXPECT_EQ(asset.creationDate, at(1'700'000'000));
    auto res = library->resources(asset);
    ASSERT_EQ(res.size(), 2u);
    // Stored under their original names, as a file manager shows them.
    EXPECT_EQ(library->storedFile(res[0]), folder / "originals" / id / "IMG_1.HEIC");
    EXPECT_EQ(library->storedFile(res[1]), folder / "originals" / id / "IMG_1.MOV");
    EXPECT_EQ(quillfern::test::sha256OfFile(folder / "originals" / id / "IMG_1.HEIC"), quillfern::test::sha256OfFile(photo));
    EXPECT_EQ(quillfern::test::sha256OfFile(folder / "originals" / id / "IMG_1.MOV"), quillfern::test::sha256OfFile(video));
    // Checked first because back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    // Equal neighbours pass, so progress may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_EQ(inconsistency(folder), "");
}

TEST_F(LibraryFixture, HostileNamesAreStoredAsDataAndNeverLeaveTheAssetFolder)
{
    library->setAuthorization(AuthorizationStatus::authorized);
    // Taken before any asset exists, so that entries the loop adds can be told apart at the end.
    auto before = storedFiles(dir.path());
    // Original names, and the names the files get in the asset's folder.
    const struct {
        // A name that holds a slash or NUL, is empty, "." or "..", or has 256 bytes cannot be a
        // file name, so the resource's position is used: 0 or 1. A name of 255 bytes still fits.
        // In the last case the photo is really called 1, so the video, whose fallback is also 1,
        // becomes 1-2.
        std::string photo, video, photoFile, videoFile;
    } cases[] = {
        {"x'); DROP TABLE assets;--", "x'); DROP TABLE assets;--.MOV", "x'); DROP TABLE assets;--",
         "x'); DROP TABLE assets;--.MOV"},
        {"../../evil", "../../evil.MOV", "0", "1"},
        {"/etc/passwd", "/etc/passwd.MOV", "0", "1"},
        {"a\"b\\c", "a\"b\\c.MOV", "a\"b\\c", "a\"b\\c.MOV"},
        {std::string("nul\0byte", 8), std::string("nul\0byte.MOV", 12), "0", "1"},
        {"名前.HEIC", "名前.MOV", "名前.HEIC", "名前.MOV"},
        {"", "..", "0", "1"},
        {".", ".MOV", "0", ".MOV"},
        {std::string(256, 'a'), std::string(255, 'b'), "0", std::string(255, 'b')},
        {"IMG_1.HEIC", "IMG_1.HEIC", "IMG_1.HEIC", "1"}, // a name taken by another resource of the asset
        {"1", "x/y", "1", "1-2"},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.photoFile);
        const std::string& name = c.photo;
        names.push_back(name);
        AssetCreationRequest r;
        // The same text serves as type identifier too, so both text columns have to take it
        // unchanged.
        r.resources = {{ResourceType::photo, makeSource(sources, "p", 10), name, name},
                       {ResourceType::pairedVideo, makeSource(sources, "v", 20), c.video, "'; --"}};
        const std::string id = library->createAsset(r);
        auto asset = library->fetchAssets({id}).at(0);
        auto res = library->resources(asset);
        ASSERT_EQ(res.size(), 2u);
        EXPECT_EQ(res[0].originalFilename, name);
        EXPECT_EQ(res[0].uniformTypeIdentifier, name);
        EXPECT_EQ(res[1].originalFilename, c.video);
        EXPECT_EQ(library->storedFile(res[0]), folder / "originals" / id / c.photoFile);
        EXPECT_EQ(library->storedFile(res[1]), folder / "originals" / id / c.videoFile);
        // The video has 20 bytes and the photo 10, so the size shows that the name leads to the
        // right file.
        EXPECT_EQ(fs::file_size(folder / "originals" / id / c.videoFile), 20u);
        library->writeResourceData(res[1], dir / "written", {});
        EXPECT_EQ(fs::file_size(dir / "written"), 20u);
        // The next round writes to the same path, which would be refused if the file still
        // existed.
        fs::remove(dir / "written");
    }
    EXPECT_EQ(library->fetchAssets(MediaType::image, {}).size(), names.size());
    EXPECT_EQ(indexRows(folder).size(), names.size());
    EXPECT_EQ(inconsistency(folder), "");
    // Nothing appeared next to the library folder.
    for (const auto& f : storedFiles(dir.path())) {
        // rfind with position 0 tests for a prefix. New entries may lie in the library or in
        // sources; a file written through ../../ would appear elsewhere and fail.
        if (!before.count(f)) {
            EXPECT_TRUE(f.rfind("Photo Library/", 0) == 0 || f.rfind("sources/", 0) == 0) << f;
        }
    }
}

TEST_F(LibraryFixture, AFailedOrCancelledCreationLeavesNeitherRowsNorFiles)
{
    library->setAuthorization(AuthorizationStatus::authorized);
    auto photo = makeSource(sources, "photo", 9 * 1024 * 1024, 3);
    // Each case starts from a valid request and spoils one thing in setup, so the expected code
    // can be traced to that change.
    struct Case {
        const char* what;
        std::function<void(AssetCreationRequest&, CancellationSource&)> setup;
        Code code;
    };
    const std::vector<Case> cases = {
        {"missing video", [&](AssetCreationRequest& r, CancellationSource&) { r.resources[1].sourceFile = sources / "gone"; }, Code::invalidRequest},
        {"video is a folder", [&](AssetCreationRequest& r, CancellationSource&) { r.resources[1].sourceFile = sources; }, Code::invalidRequest},
        {"two photos", [&](AssetCreationRequest& r, CancellationSource&) { r.resources[1].type = ResourceType::photo; }, Code::invalidRequest},
        {"non-finite location", [&](AssetCreationRequest& r, CancellationSource&) { r.location = Coordinate{NAN, 1}; }, Code::invalidRequest},
        {"cancelled during the copy", [&](AssetCreationRequest& r, CancellationSource& c) {
             // Cancels from inside the copy, once more than a tenth is done, so some bytes are
             // already on disk and have to be cleaned up. The reference to the source stays valid
             // because it lives in the loop body until the creation has ended.
             r.progress = [&c](double f) { if (f > 0.1) c.cancel(); };
         }, Code::cancelled},
        {"video unreadable", [&](AssetCreationRequest& r, CancellationSource&) {
             auto p = makeSource(sources, "locked", 10);
             // The file exists and is a regular file, unlike the first two cases, so the failure
             // comes from reading it and the code is ioFailure, not invalidRequest.
             fs::permissions(p, fs::perms::none);
             r.resources[1].sourceFile = p;
         }, Code::ioFailure},
    };
    for (const auto& c : cases) {
        if (c.code == Code::ioFailure && ::geteuid() == 0)
            continue; // root reads files without permission bits
        AssetCreationRequest r;
        r.resources = {{ResourceType::photo, photo, "p.heic", "public.heic"},
                       {ResourceType::pairedVideo, makeSource(sources, "video", 5 * 1024 * 1024), "v.mov", "com.apple.quicktime-movie"}};
        // A new source for each case: a cancelled one carried over would end the next creation
        // with the wrong code.
        CancellationSource cancel;
        c.setup(r, cancel);
        EXPECT_EQ(errorCodeOf([&] { library->createAsset(r, cancel.token()); }), c.code) << c.what;
        EXPECT_TRUE(indexRows(folder).empty()) << c.what;
        // Just the two empty working folders may remain. All cases share one library, so a
        // leftover would also make the cases after it fail.
        EXPECT_EQ(storedFiles(folder), (std::set<std::string>{"originals/", "incoming/"})) << c.what;
    }
}

// --- writing resources out --------------------------------------------------------------------------

TEST_F(LibraryFixture, WritingAResourceGivesTheStoredBytesWithProgress)
{
    library->setAuthorization(AuthorizationStatus::authorized);
    auto video = makeSource(sources, "video", 9 * 1024 * 1024 + 17, 5);
    AssetCreationRequest r;
    // The photo is empty on purpose and is used below for the zero-length write.
    r.resources = {{ResourceType::photo, makeSource(sources, "photo", 0), "p.heic", "public.heic"},
                   {ResourceType::pairedVideo, video, "v.mov", "com.apple.quicktime-movie"}};
    auto asset = library->fetchAssets({library->createAsset(r)}).at(0);
    auto res = library->resources(asset);

    std::vector<double> progress;
    ResourceWriteOptions options;
    options.progress = [&](double f) { progress.push_back(f); };
    library->writeResourceData(res[1], dir / "video.out", options);
    EXPECT_EQ(quillfern::test::sha256OfFile(dir / "video.out"), quillfern::test::sha256OfFile(video));
    // One report per piece written: pieces of 4 MiB, for example, split 9 MiB and 17 bytes into
    // two full ones and a rest. A different piece size in the library can change this number.
    EXPECT_EQ(progress.size(), 3u);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);

    // The callback in options keeps appending to the same vector, so the first run's values have
    // to go.
    progress.clear();
    library->writeResourceData(res[0], dir / "empty.out", options);
    EXPECT_EQ(fs::file_size(dir / "empty.out"), 0u);
    // With no bytes to copy there is no fraction to compute, yet the caller still gets a single
    // 1.0 to mark the end.
    EXPECT_EQ(progress, std::vector<double>{1.0});
}

TEST_F(LibraryFixture, WritingRefusesAnExistingDestinationAndRemovesPartialFiles)
{
    library->setAuthorization(AuthorizationStatus::authorized);
    auto id = importLivePhoto(*library, sources, "IMG_9", at(1));
    auto res = library->resources(library->fetchAssets({id}).at(0));

    quillfern::test::writeFile(dir / "existing", std::string("keep me"));
    EXPECT_EQ(errorCodeOf([&] { library->writeResourceData(res[0], dir / "existing", {}); }), Code::destinationExists);
    EXPECT_EQ(quillfern::test::readFile(dir / "existing").size(), 7u);
    // The link points to the existing file, so following it would overwrite that file. The link
    // itself has to count as an existing destination.
    fs::create_symlink(dir / "existing", dir / "link");
    EXPECT_EQ(errorCodeOf([&] { library->writeResourceData(res[0], dir / "link", {}); }), Code::destinationExists);

    CancellationSource cancel;
    // Cancelled before the call, so the write must look at the token even for a small file and
    // leave no destination behind.
    cancel.cancel();
    ResourceWriteOptions cancelled;
    cancelled.cancel = cancel.token();
    EXPECT_EQ(errorCodeOf([&] { library->writeResourceData(res[0], dir / "cancelled", cancelled); }), Code::cancelled);
    EXPECT_FALSE(fs::exists(dir / "cancelled"));

    // A stored original that lost bytes is reported, and nothing is left behind.
    fs::resize_file(library->storedFile(res[1]), 10);
    // The stored file is now shorter than the length the index records. The read itself succeeds,
    // so this has to be found by comparing lengths and is reported as corrupted, not ioFailure.
    EXPECT_EQ(errorCodeOf([&] { library->writeResourceData(res[1], dir / "short", {}); }), Code::corrupted);
    EXPECT_FALSE(fs::exists(dir / "short"));
}

// --- repair on open ---------------------------------------------------------------------------------

TEST_F(LibraryFixture, OpeningRemovesDebrisAndSetsAsideAssetsWithMissingFiles)
{
    library->setAuthorization(AuthorizationStatus::authorized);
    auto good = importLivePhoto(*library, sources, "good", at(1), 1);
    auto broken = importLivePhoto(*library, sources, "broken", at(2), 2);
    // Repair runs while a library opens, so this one is closed before its files are changed.
    library.reset();

    // Imitates a creation that stopped before its files were moved to originals; it counts as one
    // unfinished creation however many files it holds.
    fs::create_directories(folder / "incoming" / "half");
    quillfern::test::writeFile(folder / "incoming" / "half" / "0", std::string("partial"));
    // A folder in originals without a row in the index. Its file is the first of the two orphans.
    fs::create_directories(folder / "originals" / "0D1E2F30-0000-4000-8000-000000000000");
    quillfern::test::writeFile(folder / "originals" / "0D1E2F30-0000-4000-8000-000000000000" / "0", std::string("x"));
    // The second orphan lies inside a healthy asset's folder. It must be removed without touching
    // that asset's own files.
    quillfern::test::writeFile(folder / "originals" / good / "7", std::string("stray"));
    // The row still lists this file, so the asset cannot be complete and is the one counted as
    // damaged.
    fs::remove(folder / "originals" / broken / "broken.MOV");

    library = PhotoLibrary::open(folder);
    EXPECT_EQ(library->openReport().removedUnfinishedCreations, 1);
    EXPECT_EQ(library->openReport().removedOrphanFiles, 2);
    EXPECT_EQ(library->openReport().damagedAssets, 1);
    // The broken asset no longer appears in fetches, though its photo file was intact.
    EXPECT_EQ(ids(library->fetchAssets(MediaType::image, {})), std::vector<std::string>{good});
    EXPECT_TRUE(fs::exists(folder / "damaged" / broken / "broken.HEIC")) << "remaining bytes are kept aside";
    EXPECT_EQ(inconsistency(folder), "");
}
