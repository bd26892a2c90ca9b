/*
 * Runs splitArchive on archives built in a temporary folder and checks which files appear in the
 * destination, under which names and with which bytes. The fixture keeps the photo and video bytes
 * and packs them whenever archive() is called, so a test that wants other bytes replaces them
 * before that call. Failure tests compare the destination folder with its expected state, and
 * several also count what is left in the split staging folder under the caches directory. The two
 * tests that need a second file system mount a tmpfs and are skipped where that is not permitted.
 */
#include "archive_bytes.h"
#include "quillfern/archive/error.h"
#include "quillfern/archive/playback_extractor.h"
#include "quillfern/archive/reader.h"
#include "quillfern/archive/splitter.h"
#include "quillfern/archive/staging.h"
#include "quillfern/archive/writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <sys/mount.h>
#include <thread>

namespace fs = std::filesystem;
using namespace quillfern;
using namespace quillfern::test;

namespace {

// Every entry of a folder with its bytes (sub-folders as empty entries).
std::map<std::string, std::vector<std::uint8_t>> snapshot(const fs::path& folder)
{
    // The map sorts by name, so two snapshots can be compared directly whatever order the
    // directory was read in. The walk does not descend: a sub-folder shows up by name, but a
    // change inside it goes unnoticed.
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out[entry.path().filename().string()] = entry.is_regular_file() ? readFile(entry.path()) : std::vector<std::uint8_t>{};
    return out;
}

std::vector<std::string> names(const std::vector<fs::path>& paths)
{
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(p.filename().string());
    return out;
}

// Split staging folders left behind (there must be none after any split).
std::size_t leftoverSplitStaging()
{
    // A staging root that was never created counts as zero, since iterating a missing directory
    // would throw.
    const fs::path root = quillfernCachesDirectory() / "split";
    if (!fs::exists(root))
        return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
}

// Runs the callable and returns a copy of the error it throws, so that a test can check kind and
// text afterwards. If nothing is thrown, the test is marked as failed and a placeholder error lets
// the remaining checks run. An exception of another type passes through to the test.
template <typename F> QuillfernError quillfernErrorOf(F&& f)
{
    try {
        f();
    } catch (const QuillfernError& e) {
        return e;
    }
    ADD_FAILURE() << "no QuillfernError thrown";
    return QuillfernError::ioFailure("none");
}

class SplitterTest : public ::testing::Test {
protected:
    TempDir dir;
    // The test on the 128 KiB volume depends on these sizes: 70,000 bytes fit into 131,072, while
    // 150,000 do not fit even on an empty volume.
    std::vector<std::uint8_t> photo = jpegLikeBytes(70'000, 1);
    std::vector<std::uint8_t> video = patternBytes(150'000, 2);

    // Packs the photo and video bytes as they are at the time of the call; changing the members
    // later does not affect an archive already written.
    fs::path archive(const std::string& name = "a.kestrum", const std::string& photoName = "IMG_0001.HEIC",
                     const std::string& videoName = "IMG_0001.MOV")
    {
        return ArchiveBytes::livePhoto(photo, video, photoName, videoName).writeTo(dir / name);
    }
    fs::path folder(const std::string& name)
    {
        fs::create_directories(dir / name);
        return dir / name;
    }
};

TEST(SplitNames, NumbersTheBaseAndKeepsTheExtension)
{
    struct Row {
        const char* name;
        std::size_t n;
        const char* expected;
    };
    // The numbers 0 and 1 leave a name as it is, and from 2 on the number goes before the last
    // dot, so "a.b.mov" with 12 becomes "a.b-12.mov". A name that ends in its dot counts as having
    // no extension, so "IMG." with 3 becomes "IMG.-3".
    for (const Row& r : {Row{"IMG_0001.HEIC", 0, "IMG_0001.HEIC"}, Row{"IMG_0001.HEIC", 1, "IMG_0001.HEIC"},
                         Row{"IMG_0001.HEIC", 2, "IMG_0001-2.HEIC"}, Row{"IMG", 2, "IMG-2"}, Row{"a.b.mov", 12, "a.b-12.mov"},
                         Row{"IMG.", 3, "IMG.-3"}}) {
        EXPECT_EQ(numberedFilename(r.name, r.n), r.expected) << r.name << " " << r.n;
    }
    for (KestrumSplitMode mode : allKestrumSplitModes)
        EXPECT_EQ(kestrumSplitModeFromRawValue(rawValue(mode)), mode);
    // The round trip above would still pass if both conversions changed together, so the exact
    // strings are pinned here as well. Parsing respects case: "PhotoOnly" gives no mode.
    EXPECT_EQ(rawValue(KestrumSplitMode::photoAndVideo), "photoAndVideo");
    EXPECT_EQ(rawValue(KestrumSplitMode::photoOnly), "photoOnly");
    EXPECT_EQ(rawValue(KestrumSplitMode::videoOnly), "videoOnly");
    EXPECT_FALSE(kestrumSplitModeFromRawValue("PhotoOnly"));
}

TEST_F(SplitterTest, EachModeWritesVerifiedOriginalsUnderTheirNames)
{
    // A real phone photo and movie, packed by the writer.
    KestrumArchiveInput input;
    input.photo = {KestrumResourceRole::photo, "photo", "IMG_2927.HEIC", "public.heic", realFixture("heic/IMG_2927.HEIC")};
    input.pairedVideo = {KestrumResourceRole::pairedVideo, "pairedVideo", "IMG_2927.MOV", "com.apple.quicktime-movie",
                         realFixture("lychee-iphone6s-jpeg/train.mov")};
    const fs::path archivePath = dir / "real.kestrum";
    KestrumWriter::write(input, archivePath);
    const KestrumReader reader(archivePath);
    // This refers into the reader's manifest, so the reader has to stay alive for the whole loop.
    // The checks below rely on the photo being resource 0 and the video resource 1.
    const auto& resources = reader.manifest().resources;

    struct Row {
        KestrumSplitMode mode;
        std::vector<std::string> files;
    };
    for (const Row& row : {Row{KestrumSplitMode::photoAndVideo, {"IMG_2927.HEIC", "IMG_2927.MOV"}},
                           Row{KestrumSplitMode::photoOnly, {"IMG_2927.HEIC"}},
                           Row{KestrumSplitMode::videoOnly, {"IMG_2927.MOV"}}}) {
        // A separate folder for each mode keeps the names free; in a shared folder the later
        // splits would get numbered names.
        const fs::path out = folder(std::string(rawValue(row.mode)));
        const KestrumSplitResult result = splitArchive(archivePath, out, row.mode);
        EXPECT_EQ(result.archiveURL, archivePath);
        EXPECT_EQ(names(result.writtenURLs), row.files) << rawValue(row.mode);
        // Counting the folder's entries also catches a file that was written but not reported in
        // the result.
        EXPECT_EQ(snapshot(out).size(), row.files.size());
        for (const auto& written : result.writtenURLs) {
            const auto& resource = written.filename() == "IMG_2927.HEIC" ? resources[0] : resources[1];
            // The sum comes from an outside tool rather than the library's own hashing. Its output
            // starts with 64 hex digits followed by the file name, hence the cut to 64 characters.
            std::string sum = runCommand("sha256sum '" + written.string() + "'");
            EXPECT_EQ(sum.substr(0, 64), resource.sha256) << written;
        }
    }
    EXPECT_EQ(leftoverSplitStaging(), 0u);
}

TEST_F(SplitterTest, SplittingAgainPicksOneFreeNumberForAllFiles)
{
    const fs::path a = archive();
    const fs::path out = folder("out");
    EXPECT_EQ(names(splitArchive(a, out, KestrumSplitMode::photoAndVideo).writtenURLs),
              (std::vector<std::string>{"IMG_0001.HEIC", "IMG_0001.MOV"}));
    // Both names are now taken, and the first number tried for a repeat is 2, not 1.
    EXPECT_EQ(names(splitArchive(a, out, KestrumSplitMode::photoAndVideo).writtenURLs),
              (std::vector<std::string>{"IMG_0001-2.HEIC", "IMG_0001-2.MOV"}));
    // Only the photo's "-3" name is taken: the video moves on to "-4" with it.
    writeFile(out / "IMG_0001-3.HEIC", std::string("someone else's"));
    EXPECT_EQ(names(splitArchive(a, out, KestrumSplitMode::photoAndVideo).writtenURLs),
              (std::vector<std::string>{"IMG_0001-4.HEIC", "IMG_0001-4.MOV"}));
    // The file that blocked number 3 must keep its content: a split steps around a taken name and
    // does not overwrite it.
    EXPECT_EQ(readFile(out / "IMG_0001-3.HEIC"), (std::vector<std::uint8_t>{'s', 'o', 'm', 'e', 'o', 'n', 'e', ' ', 'e', 'l', 's', 'e', '\'', 's'}));
    EXPECT_EQ(readFile(out / "IMG_0001-4.MOV"), video);

    // A dangling symbolic link takes a name too; a name without extension gets its number at the end.
    const fs::path plain = archive("plain.kestrum", "IMG", "CLIP");
    const fs::path out2 = folder("out2");
    // The link's target does not exist, and fs::exists follows links, so a test for free names
    // built on it would report "CLIP" as free. Although "IMG" itself is free, both files move to
    // number 2 together.
    fs::create_symlink(dir / "nowhere", out2 / "CLIP");
    EXPECT_EQ(names(splitArchive(plain, out2, KestrumSplitMode::photoAndVideo).writtenURLs),
              (std::vector<std::string>{"IMG-2", "CLIP-2"}));
}

TEST_F(SplitterTest, RefusesNamesThatClashIgnoringCase)
{
    // The two names differ in case alone. A case-sensitive file system would accept both, so the
    // refusal has to come from comparing the names, not from a failed write.
    const fs::path a = archive("clash.kestrum", "a.JPG", "A.jpg");
    const fs::path out = folder("out");
    QuillfernError e = quillfernErrorOf([&] { splitArchive(a, out, KestrumSplitMode::photoAndVideo); });
    EXPECT_EQ(e.description(), "UNSAFE_FILENAME: Resource filenames collide on a case-insensitive volume.");
    EXPECT_TRUE(snapshot(out).empty());
    EXPECT_EQ(leftoverSplitStaging(), 0u);

    // Planning alone refuses them as well instead of searching for a free number for ever.
    std::vector<KestrumManifestResource> clashing(2);
    // Adding a number cannot separate these names: 2 gives "x-2.MOV" and "X-2.mov", which clash
    // again, and so does any higher number. The clash therefore has to be detected before the
    // search for a free number starts.
    clashing[0].originalFilename = "x.MOV";
    clashing[1].role = KestrumResourceRole::pairedVideo;
    clashing[1].originalFilename = "X.mov";
    e = quillfernErrorOf([&] { planSplitOutputNames(clashing, out); });
    EXPECT_EQ(e.kind(), QuillfernError::Kind::unsafeFilename);
}

TEST_F(SplitterTest, ADestinationThatIsNoFolderFailsAfterVerification)
{
    const fs::path a = archive();
    writeFile(dir / "file", std::string("x"));
    // A regular file and a missing path give the same error. The checks after the loop make sure
    // that the file keeps its byte and that the missing folder is not created on the way.
    for (const fs::path& destination : {dir / "file", dir / "missing"}) {
        QuillfernError e = quillfernErrorOf([&] { splitArchive(a, destination, KestrumSplitMode::photoAndVideo); });
        EXPECT_EQ(e.description(), "IO_FAILURE: The split destination is not a directory.");
    }
    EXPECT_EQ(readFile(dir / "file"), (std::vector<std::uint8_t>{'x'}));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(leftoverSplitStaging(), 0u);

    // A damaged archive fails verification before anything reaches the destination.
    auto damaged = ArchiveBytes::livePhoto(photo, video).bytes();
    // Flipping one bit of the last byte damages the video. The split below asks for the photo
    // alone and still fails with "pairedVideo", which shows that the resources left out of a split
    // are verified too.
    damaged.back() ^= 1;
    writeFile(dir / "damaged.kestrum", damaged);
    const fs::path out = folder("out");
    QuillfernError e = quillfernErrorOf([&] { splitArchive(dir / "damaged.kestrum", out, KestrumSplitMode::photoOnly); });
    EXPECT_EQ(e.kind(), QuillfernError::Kind::resourceHashMismatch);
    EXPECT_EQ(e.text(), "pairedVideo");
    EXPECT_TRUE(snapshot(out).empty());
}

// A tmpfs volume of its own (by default a tiny one: the photo fits, the video does not).
class SmallVolume {
public:
    // A failed mount does not throw. The constructor records the outcome, and a test has to ask
    // mounted() before using the folder, because otherwise it would write to the ordinary file
    // system underneath.
    explicit SmallVolume(const fs::path& mountPoint, const std::string& size = "128k") : path_(mountPoint)
    {
        fs::create_directories(path_);
        const std::string options = "size=" + size + ",mode=0755";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        // errno is saved at once, since later library calls may overwrite it before error() is
        // asked for.
        error_ = mounted_ ? 0 : errno;
    }
    ~SmallVolume()
    {
        // Unmounts just what this object mounted. MNT_DETACH takes the volume out of the tree even
        // if a file on it is still open, where a plain unmount would fail as busy.
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string error() const { return std::strerror(error_); }

private:
    fs::path path_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST_F(SplitterTest, ASplitThatRunsOutOfSpaceLeavesTheFolderAsItWas)
{
    const fs::path out = dir / "small";
    // As a local variable the volume is unmounted when the test body ends, before the fixture's
    // temporary folder is destroyed. This also holds when the test is skipped or fails early.
    SmallVolume volume(out);
    if (!volume.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << volume.error() << "); needs root as in CI";
    writeFile(out / "already-here.txt", std::string("keep me"));
    // This file takes the video's plain name, so the split has to use number 2. It also has to
    // survive the cleanup after the failure, which may remove no more than the split's own files.
    writeFile(out / "IMG_0001.MOV", std::string("an older video"));
    const auto before = snapshot(out);

    // 70 kB photo + 150 kB video on a 128 KiB volume.
    const fs::path a = archive();
    // With 4 KiB pages the volume has 32 of them. The two small files take 2 and the photo 18,
    // which leaves 12 pages, or 49,152 bytes, for a video of 150,000. An exception of another type
    // is not caught here and fails the test.
    try {
        splitArchive(a, out, KestrumSplitMode::photoAndVideo);
        ADD_FAILURE() << "the split did not fail";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
    }
    EXPECT_EQ(snapshot(out), before);
    EXPECT_EQ(leftoverSplitStaging(), 0u);
}

TEST_F(SplitterTest, WritesAndSplitsAcrossVolumes)
{
    // Copies between two file systems cannot stay inside the kernel; the bytes must come through
    // whole all the same, over several chunks and a partial last one.
    const fs::path other = dir / "other-volume";
    SmallVolume volume(other, "64m");
    if (!volume.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << volume.error() << "); needs root as in CI";
    // The odd length, 9,437,189 bytes, leaves a partial last chunk for any even chunk size. The
    // volume holds this video twice, as source and as split result, which 64 MiB has room for.
    video = patternBytes(9 * 1024 * 1024 + 5, 4);
    writeFile(other / "IMG_0001.HEIC", photo);
    writeFile(other / "IMG_0001.MOV", video);
    KestrumArchiveInput input;
    input.photo = {KestrumResourceRole::photo, "photo", "IMG_0001.HEIC", "public.heic", other / "IMG_0001.HEIC"};
    input.pairedVideo = {KestrumResourceRole::pairedVideo, "pairedVideo", "IMG_0001.MOV", "com.apple.quicktime-movie",
                         other / "IMG_0001.MOV"};
    // The archive lies outside the mounted volume, so packing reads from the tmpfs and splitting
    // writes back to it, and both directions are covered.
    const fs::path packed = dir / "across.kestrum";
    ASSERT_NO_THROW(KestrumWriter::write(input, packed));

    fs::create_directories(other / "split");
    const KestrumSplitResult result = splitArchive(packed, other / "split", KestrumSplitMode::photoAndVideo);
    // This has to be an ASSERT, because the next lines index into the result.
    ASSERT_EQ(names(result.writtenURLs), (std::vector<std::string>{"IMG_0001.HEIC", "IMG_0001.MOV"}));
    EXPECT_EQ(readFile(result.writtenURLs[0]), photo);
    EXPECT_EQ(readFile(result.writtenURLs[1]), video);
}

TEST_F(SplitterTest, CancellingBetweenFilesRemovesWhatWasWritten)
{
    // A large video keeps the second copy busy long enough to cancel during it.
    video = patternBytes(32 * 1024 * 1024, 3);
    const fs::path a = archive();
    int cancelledRuns = 0;
    // Whether the cancel arrives in time is a race, so up to three runs are tried, ending with the
    // first that was cancelled. Each run gets a new folder: in a used one the video would be
    // numbered and the watch for its plain name would fire at once.
    for (int attempt = 0; attempt < 3 && cancelledRuns == 0; ++attempt) {
        const fs::path out = folder("out" + std::to_string(attempt));
        platform::CancellationSource source;
        std::atomic<bool> done{false};
        // Spins until the video's name appears in the destination, by which time the photo should
        // be there, and then cancels. The done flag ends the wait if the split is over before the
        // name is seen.
        std::thread canceller([&] {
            while (!done && !fs::exists(out / "IMG_0001.MOV"))
                std::this_thread::yield();
            source.cancel();
        });
        try {
            splitArchive(a, out, KestrumSplitMode::photoAndVideo, source.token());
        } catch (const QuillfernError& e) {
            EXPECT_EQ(e.kind(), QuillfernError::Kind::operationCancelled);
            EXPECT_TRUE(snapshot(out).empty()) << "the photo written before the cancel is still there";
            ++cancelledRuns;
        }
        // Must be set before the join, or a split that ended without the video showing up would
        // leave the thread spinning and the join waiting.
        done = true;
        canceller.join();
    }
    EXPECT_EQ(cancelledRuns, 1) << "the split always finished before the cancel arrived";
    EXPECT_EQ(leftoverSplitStaging(), 0u);
}

TEST_F(SplitterTest, TheLenientExtractorOpensWhatTheStrictReaderRefuses)
{
    struct Row {
        const char* what;
        // Changes one property of an otherwise valid archive before its bytes are written, so a
        // refusal can be traced to that property.
        std::function<void(ArchiveBytes&)> bend;
    };
    const std::vector<Row> rows = {
        {"format name", [](ArchiveBytes& a) { a.format = "Quillfern kestrum"; }},
        {"manifest version", [](ArchiveBytes& a) { a.manifestMinor = 3; }},
        {"third resource", [](ArchiveBytes& a) { a.resources.push_back({"depth", "d", "public.data", patternBytes(8), {}, {}, {}}); }},
        {"trailing bytes", [](ArchiveBytes& a) { a.trailing = patternBytes(3); }},
    };
    int n = 0;
    for (const Row& row : rows) {
        ArchiveBytes bytes = ArchiveBytes::livePhoto(photo, video);
        row.bend(bytes);
        const fs::path path = bytes.writeTo(dir / ("bent" + std::to_string(n++) + ".kestrum"));
        // The braces matter: with parentheses the statement would declare a new variable called
        // path instead of opening the archive.
        EXPECT_THROW(KestrumReader{path}, QuillfernError) << row.what;
        // Declared outside the macro, which wraps its statement in a block of its own; the result
        // is still needed below.
        KestrumPlaybackResources staged;
        ASSERT_NO_THROW(staged = KestrumPlaybackExtractor::extract(path)) << row.what;
        EXPECT_EQ(readFile(staged.videoURL), video) << row.what;
    }
}

} // namespace
