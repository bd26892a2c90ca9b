/*
 * Tests the folder of JSON files, one per upload, that lets an upload be resumed later. Records
 * are saved under their state id, looked up by source or content key within an account, and
 * dropped once they have been idle too long; look-ups do this clean-up on their way. The tests
 * compare the results with the folder's real contents, its names and its permissions, and also
 * write files past the store to imitate damage and other processes. Time comes from a fixed clock,
 * so ages are exact to the millisecond.
 */
#include "quillfern/share/upload_state.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The store's present moment in milliseconds; the tests give record ages as differences from it.
constexpr std::int64_t kNow = 1800000000000;

// A complete record that the store accepts. Two of them with different ids share source key,
// content key and account, so tests that need to tell them apart in a look-up change those fields
// or the time. The creation time follows the update time.
CorvelUploadState record(std::string id, std::int64_t updatedAtMs = kNow)
{
    CorvelUploadState s;
    s.stateId = std::move(id);
    s.sourceKey = "src";
    s.contentKey = "content";
    s.uploadKey = std::string(32, 'k');
    s.spaceId = "sp-1";
    s.sourceKind = CorvelUploadSourceKind::securityScoped;
    s.sourceLocator = "/home/a/b.jpg";
    s.name = "b.jpg";
    s.size = 10;
    s.mime = "image/jpeg";
    s.wholeSha256 = std::string(64, 'a');
    s.accountId = "acct-1";
    s.createdAtMs = updatedAtMs;
    s.updatedAtMs = updatedAtMs;
    return s;
}

// A state id of 32 equal characters; valid only if the character is a digit or a lower-case letter
// from a to f.
std::string id(char c) { return std::string(32, c); }

// Sorted, because a directory is listed in no particular order. A folder that does not exist makes
// the iterator throw, so a comparison with an empty list also requires the folder to be there.
std::vector<std::string> entries(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Permission bits only, and of a link itself rather than its target. If the call fails, the zeroed
// structure gives mode 0, which matches none of the expected modes.
mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// The members are initialised in the order they stand in: `dir` needs `tmp`, and the store needs
// `dir`. The clock reads `now` at each call, not once at construction.
class UploadStateStoreTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path dir = tmp.path() / "upload-state";
    std::int64_t now = kNow;
    CorvelUploadStateStore store{dir, [this] { return now; }};
};

TEST_F(UploadStateStoreTest, SaveReplacesWholeFilePrivatelyAndLeavesNoTemporary)
{
    CorvelUploadState s = record(id('1'));
    store.save(s);
    s.confirmedBytes = 4;
    s.uploadId = "up-1";
    // The second save has the same id and must replace the first file, with no temporary left
    // beside it.
    store.save(s);
    EXPECT_EQ(entries(dir), std::vector<std::string>{id('1') + ".json"});
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / (id('1') + ".json")), 0600u);
    EXPECT_EQ(store.load(id('1')), s);
}

TEST_F(UploadStateStoreTest, ExistingOpenFolderIsMadePrivate)
{
    fs::path other = tmp.path() / "shared";
    fs::create_directories(other);
    // Readable by others beforehand; after a save the store must have narrowed it to its owner.
    fs::permissions(other, fs::perms(0755));
    CorvelUploadStateStore second(other);
    second.save(record(id('2')));
    EXPECT_EQ(modeOf(other), 0700u);
}

TEST_F(UploadStateStoreTest, FileIsCompactSortedJsonWithoutNulls)
{
    CorvelUploadState s = record(id('3'));
    s.parentId = "folder";
    store.save(s);
    const auto bytes = test::readFile(dir / (id('3') + ".json"));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    // An unset optional field is left out altogether, not written as null.
    EXPECT_EQ(text.find("uploadId"), std::string::npos);
    // Two pairs of neighbours stand in for the sorting of all keys by name.
    EXPECT_LT(text.find("\"accountId\""), text.find("\"chunkSize\""));
    EXPECT_LT(text.find("\"phase\""), text.find("\"sourceKey\""));
    EXPECT_NE(text.find("\"phase\":\"creating\""), std::string::npos);
    EXPECT_NE(text.find("\"sourceKind\":\"securityScoped\""), std::string::npos);
    EXPECT_EQ(decodeUploadState(text), s);
}

// A record is dropped when its idle time is greater than the limit, not equal to it: "a" is
// exactly at the open limit and stays, "b" is one millisecond past it and goes. Committed records
// have a longer limit, so "c" stays at the same age as "b", while "d" is past its own limit.
TEST_F(UploadStateStoreTest, IdleLimitsAreStrict)
{
    CorvelUploadState atLimit = record(id('a'), kNow - CorvelUploadStateStore::kOpenTTLMs);
    atLimit.phase = CorvelUploadPhase::uploading;
    CorvelUploadState past = record(id('b'), kNow - CorvelUploadStateStore::kOpenTTLMs - 1);
    past.phase = CorvelUploadPhase::uploading;
    CorvelUploadState committed = record(id('c'), kNow - CorvelUploadStateStore::kOpenTTLMs - 1);
    committed.phase = CorvelUploadPhase::committed;
    CorvelUploadState oldCommitted = record(id('d'), kNow - CorvelUploadStateStore::kCommittedTTLMs - 1);
    oldCommitted.phase = CorvelUploadPhase::committed;
    // The smallest 64-bit time: now minus this value does not fit in 64 bits. A wrapped, negative
    // age would look fresh and keep the record for good.
    CorvelUploadState absurd = record(id('e'), std::numeric_limits<std::int64_t>::min());
    for (const auto& s : {atLimit, past, committed, oldCommitted, absurd})
        store.save(s);
    store.prune();
    EXPECT_EQ(entries(dir), (std::vector<std::string>{id('a') + ".json", id('c') + ".json"}));
}

TEST_F(UploadStateStoreTest, FindReturnsLatestOfTheSameAccountOnly)
{
    CorvelUploadState older = record(id('1'), kNow - 10);
    CorvelUploadState newer = record(id('2'), kNow - 5);
    CorvelUploadState otherAccount = record(id('3'), kNow);
    otherAccount.accountId = "acct-2";
    CorvelUploadState otherKey = record(id('4'), kNow);
    otherKey.sourceKey = "else";
    otherKey.contentKey = "else";
    for (const auto& s : {older, newer, otherAccount, otherKey})
        store.save(s);
    // Of the two matches, the one updated at kNow - 5 beats the one at kNow - 10. The record of
    // acct-2 is newer still, but must not show up for acct-1.
    EXPECT_EQ(store.find("src", "acct-1")->stateId, id('2'));
    EXPECT_EQ(store.find("src", "acct-2")->stateId, id('3'));
    // An empty account matches no record; it does not mean any account.
    EXPECT_FALSE(store.find("src", "").has_value());
    EXPECT_FALSE(store.find("nothing", "acct-1").has_value());
    EXPECT_EQ(store.findByContentKey("content", "acct-1")->stateId, id('2'));
}

TEST_F(UploadStateStoreTest, OneLookUpBySourceOrContentAnswersAsTheTwoLookUpsInARow)
{
    // One pass: the source key's latest match, else the content key's; expired records are pruned
    // on the way and found by neither.
    CorvelUploadState bySource = record(id('1'), kNow - 10);
    bySource.contentKey = "other content";
    CorvelUploadState byContent = record(id('2'), kNow); // newer, but found only by its content
    byContent.sourceKey = "other source";
    CorvelUploadState expired = record(id('3'), kNow - CorvelUploadStateStore::kOpenTTLMs - 1);
    expired.sourceKey = "old source";
    expired.contentKey = "old content";
    CorvelUploadState otherAccount = record(id('4'), kNow);
    otherAccount.accountId = "acct-2";
    otherAccount.sourceKey = "shared source";
    for (const auto& s : {bySource, byContent, expired, otherAccount})
        store.save(s);

    struct Case {
        const char* sourceKey;
        const char* contentKey;
        const char* account;
        std::optional<std::string> found;
    };
    // The first row shows the precedence: the source match wins although the content match is
    // newer. "shared source" belongs to acct-2, so acct-1 falls through to the content key and
    // gets record 2, while acct-2 gets record 4.
    for (const Case& c : {Case{"src", "content", "acct-1", id('1')}, Case{"nothing", "content", "acct-1", id('2')},
                          Case{"src", "nothing", "acct-1", id('1')}, Case{"old source", "old content", "acct-1", std::nullopt},
                          Case{"shared source", "content", "acct-1", id('2')}, Case{"shared source", "content", "acct-2", id('4')},
                          Case{"src", "content", "", std::nullopt}}) {
        SCOPED_TRACE(std::string(c.sourceKey) + " / " + c.contentKey + " / " + c.account);
        const std::optional<CorvelUploadState> found = store.findBySourceOrContentKey(c.sourceKey, c.contentKey, c.account);
        EXPECT_EQ(found ? std::optional(found->stateId) : std::nullopt, c.found);
        // The two separate look-ups serve as the reference: the combined one must give the same
        // whole record, not just the same id.
        std::optional<CorvelUploadState> twoInARow = store.find(c.sourceKey, c.account);
        if (!twoInARow)
            twoInARow = store.findByContentKey(c.contentKey, c.account);
        EXPECT_EQ(found, twoInARow);
    }
    // Looking up was enough to delete the expired file; prune() was not called.
    EXPECT_FALSE(fs::exists(dir / (id('3') + ".json")));
}

TEST_F(UploadStateStoreTest, UnreadableRecordsAndLeftoversAreDeletedOnlyUnderStateIdNames)
{
    store.save(record(id('1')));
    // Three good records, each spoiled in one member: the version, the digest and the size. Their
    // ids are valid file names, so they are the store's to delete.
    nlohmann::json v2 = nlohmann::json::parse(encodeUploadState(record(id('2'))));
    v2["version"] = 2;
    nlohmann::json noDigest = nlohmann::json::parse(encodeUploadState(record(id('3'))));
    noDigest["wholeSha256"] = "";
    nlohmann::json fractional = nlohmann::json::parse(encodeUploadState(record(id('4'))));
    fractional["size"] = 1.5;
    test::writeFile(dir / (id('2') + ".json"), v2.dump());
    test::writeFile(dir / (id('3') + ".json"), noDigest.dump());
    test::writeFile(dir / (id('4') + ".json"), fractional.dump());
    // 16 characters also make a valid state id, so this file is deleted, while the same text in
    // notes.json below is left alone.
    test::writeFile(dir / (std::string(16, 'f') + ".json"), "{not json");
    test::writeFile(dir / "notes.json", "{not json");
    test::writeFile(dir / "pending-download-link.json", R"({"fingerprint":"x","clientKey":"y"})");
    // A temporary file that begins with a state id is taken for the remains of an interrupted
    // save; one with another beginning is not.
    test::writeFile(dir / (id('5') + ".0A1B-C.tmp"), "half");
    test::writeFile(dir / "other.1234.tmp", "keep");
    // A record whose id disagrees with its file name is neither returned nor expired.
    test::writeFile(dir / "misnamed.json", encodeUploadState(record(id('6'), 0)));

    // This look-up does the cleaning that the next check sees.
    EXPECT_EQ(store.find("src", "acct-1")->stateId, id('1'));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{id('1') + ".json", "misnamed.json", "notes.json", "other.1234.tmp",
                                                      "pending-download-link.json"}));
    // Even removing everything is confined to files named by a state id; the folder may hold files
    // of others.
    store.removeAll();
    EXPECT_EQ(entries(dir),
              (std::vector<std::string>{"misnamed.json", "notes.json", "other.1234.tmp", "pending-download-link.json"}));
}

// Look-ups keep decoded records between calls; what another process (here a second store on the
// same folder) or a hand edit changes must still show at the next look-up.
TEST_F(UploadStateStoreTest, LookUpsSeeChangesMadeOutsideThisStore)
{
    CorvelUploadState moved = record(id('1'), kNow - 10);
    CorvelUploadState removed = record(id('2'), kNow - 5);
    removed.sourceKey = "gone";
    CorvelUploadState damaged = record(id('3'), kNow - 1);
    damaged.sourceKey = "edited";
    for (const auto& s : {moved, removed, damaged})
        store.save(s);
    // These look-ups make the store decode and keep the three records, so that the later ones
    // would return old data if changes went unnoticed.
    ASSERT_EQ(store.find("src", "acct-1")->stateId, id('1'));
    ASSERT_EQ(store.find("gone", "acct-1")->stateId, id('2'));
    ASSERT_EQ(store.find("edited", "acct-1")->stateId, id('3'));

    CorvelUploadStateStore other{dir, [this] { return now; }};
    moved.sourceKey = "elsewhere";
    moved.uploadId = "up-9";
    other.save(moved);
    other.remove(id('2'));
    // Rewritten in place, same name: damaged records are removed at the next look-up.
    test::writeFile(dir / (id('3') + ".json"), "{\"version\":1}");

    EXPECT_FALSE(store.find("src", "acct-1").has_value());
    // Compares the whole record, so the upload id written by the other store must have arrived
    // too.
    EXPECT_EQ(store.find("elsewhere", "acct-1"), moved);
    EXPECT_FALSE(store.find("gone", "acct-1").has_value());
    EXPECT_FALSE(store.find("edited", "acct-1").has_value());
    EXPECT_EQ(entries(dir), std::vector<std::string>{id('1') + ".json"});
}

// A record saved to be flushed later is at once what look-ups find, private and whole; the later flush
// needs the record under its own name; a cleared store takes neither kind of save.
TEST_F(UploadStateStoreTest, RecordSavedForALaterFlushIsFoundAtOnceAndFlushedByName)
{
    // Taken before the clear further down. A save that passes an epoch succeeds only while the
    // store has not been cleared since.
    const std::uint64_t epoch = store.epoch();
    CorvelUploadState s = record(id('4'));
    ASSERT_TRUE(store.saveUnflushedUnlessCleared(s, epoch));
    EXPECT_EQ(store.find("src", "acct-1"), s);
    EXPECT_EQ(entries(dir), std::vector<std::string>{id('4') + ".json"});
    EXPECT_EQ(modeOf(dir / (id('4') + ".json")), 0600u);
    // The result is an error code, so false means that the flush succeeded.
    EXPECT_FALSE(store.flushSaved(id('4')));

    EXPECT_EQ(store.flushSaved(id('5')), std::errc::no_such_file_or_directory);
    // Refused as a name, before any file is looked for: the path does lead to no valid state id.
    EXPECT_EQ(store.flushSaved("../" + id('4')), std::errc::invalid_argument);

    store.removeAll();
    // The old epoch is now out of date, so an upload still running from before the clear cannot
    // bring its record back.
    EXPECT_FALSE(store.saveUnflushedUnlessCleared(record(id('6')), epoch));
    EXPECT_FALSE(store.saveUnlessCleared(record(id('6')), epoch));
    EXPECT_TRUE(entries(dir).empty());
}

TEST_F(UploadStateStoreTest, StateIdNamesAFileOnlyWhenValid)
{
    CorvelUploadState s = record("../../escape0000000000000000000000");
    EXPECT_ANY_THROW(store.save(s));
    // This path would lead back into the store's own folder. remove() takes it without throwing,
    // unlike save().
    store.remove("../upload-state/" + id('1'));
    EXPECT_FALSE(store.load("..").has_value());
    EXPECT_TRUE(entries(dir).empty());
    // Besides the empty one: upper case, 15 digits, 17 digits, and 16 characters with a "g" that
    // is no hexadecimal digit. Lengths of 16 and 32 are accepted below.
    for (const char* bad : {"", "ABCDEF0123456789", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg"})
        EXPECT_FALSE(isValidStateId(bad)) << bad;
    EXPECT_TRUE(isValidStateId("0123456789abcdef"));
    EXPECT_TRUE(isValidStateId(id('9')));
}

TEST(UploadKeys, HashedKeyJoinsWithNul)
{
    // The expected value is the hash of a file holding the three bytes a, NUL, b. The length is
    // given because a string built from the literal alone would end at the NUL. The folder is
    // static so that the file still exists when it is hashed, after the lambda has returned.
    EXPECT_EQ(hashedKey({"a", "b"}), test::sha256OfFile([] {
                  static TempDir t;
                  test::writeFile(t.path() / "x", std::string("a\0b", 3));
                  return t.path() / "x";
              }()));
    // The separator keeps the parts apart; plain joining would give both lists the same key.
    EXPECT_NE(hashedKey({"a", "b"}), hashedKey({"ab"}));
    EXPECT_EQ(hashedKey({"ab"}).size(), 64u);
}

// For status 409 the error code decides: an upload that is not open is gone, a key conflict is
// not. A 404 is enough without a code, and with neither status nor code nothing is known to be
// gone.
TEST(UploadKeys, UploadGoneTable)
{
    EXPECT_TRUE(isUploadGone(410, std::string("upload_not_found")));
    EXPECT_TRUE(isUploadGone(409, std::string("upload_not_open")));
    EXPECT_FALSE(isUploadGone(409, std::string("upload_key_conflict")));
    EXPECT_TRUE(isUploadGone(404, std::nullopt));
    EXPECT_FALSE(isUploadGone(std::nullopt, std::nullopt));
}

} // namespace
} // namespace quillfern
