/*
 * Tests how media files are collected from chosen files and folders and then matched into photo
 * and movie pairs, by base name or by the content identifier stored inside the files. Most tests
 * fill a temporary folder, pass it through collectMediaFiles and hand the list to pairMediaFiles
 * or its synchronous form. Pairs and issue messages are largely compared as whole lists, so their
 * order is tested along with their content. Filename mode gets by with one-byte dummy files, while
 * metadata mode needs JPEGs and movies with a readable structure.
 */
#include "quillfern/livephoto/finder_pairing.h"

#include "pairing_fixtures.h"
#include "quillfern/archive/error.h"
#include "quillfern/livephoto/quicktime_metadata.h"
#include "quillfern/platform/background.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern {
namespace {

using namespace test;
namespace fs = std::filesystem;
namespace reader = FinderLivePhotoPairReader;
using Paths = std::vector<fs::path>;

const std::string kIdKey(kQuickTimeContentIdentifierKey);

std::string movieWithIdentifier(const std::string& id)
{
    // The item number 1 ties the value to the first and sole key in the list, since QuickTime
    // metadata counts its keys from one.
    return movie(metaBox({kIdKey}, {ilstItem(1, {utf8(id)})}));
}

void touch(const fs::path& file, const std::string& bytes = "x")
{
    fs::create_directories(file.parent_path());
    writeFile(file, bytes);
}

std::vector<std::string> names(const Paths& paths)
{
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(p.filename().string());
    return out;
}

// Writes each pair as "photo+video=key", for example "x1.jpg+m2.mov=ID-B", so that one comparison
// covers the files, the key and the order of the pairs.
std::vector<std::string> photoNames(const reader::FinderPairingBatch& batch)
{
    std::vector<std::string> out;
    for (const auto& p : batch.pairs)
        out.push_back(p.photoURL.filename().string() + "+" + p.videoURL.filename().string() + "=" + p.matchKey);
    return out;
}

TEST(BatchPairing, CollectsMediaOnceInFinderOrderWithoutHiddenItemsOrLinks)
{
    TempDir dir;
    const fs::path root = dir / "pick";
    touch(root / "photo 10.jpg");
    touch(root / "photo 2.jpg");
    touch(root / "sub" / "IMG_1.MOV");
    touch(root / "sub" / "deeper" / "a.heic");
    touch(root / "notes.txt");
    touch(root / "archive.kestrum");
    touch(root / ".hidden.jpg");
    touch(root / ".cache" / "inside.jpg");
    touch(dir / "outside.mov");
    touch(dir / ".chosen.jpg");
    // The link inside the folder must be skipped although its target is a movie. The target itself
    // turns up once in the result, because it is also chosen directly below.
    fs::create_symlink(dir / "outside.mov", root / "link.mov");

    // "photo 2.jpg" and "photo 10.jpg" are chosen again besides their folder, the latter through a
    // ".." detour, and must still appear once. A hidden file counts when it is chosen by itself,
    // unlike those found inside a folder, and a missing path is passed over.
    const Paths chosen{root, root / "photo 2.jpg", dir / "pick" / "sub" / ".." / "photo 10.jpg", dir / ".chosen.jpg",
                       dir / "missing.jpg", dir / "outside.mov"};
    const Paths files = reader::collectMediaFiles(chosen);
    // The order goes by file name across all folders, ignores case ("a.heic" before "IMG_1.MOV")
    // and compares digits as numbers (2 before 10).
    EXPECT_EQ(names(files), (std::vector<std::string>{".chosen.jpg", "a.heic", "IMG_1.MOV", "outside.mov",
                                                      "photo 2.jpg", "photo 10.jpg"}));
    for (const auto& f : files)
        EXPECT_EQ(f, f.lexically_normal()) << f;

    EXPECT_TRUE(reader::collectMediaFiles({}).empty());
    EXPECT_TRUE(reader::collectMediaFiles({root / "sub" / "nothing-here"}).empty());
}

// Parts of a folder that cannot be read for a reason other than permissions are passed over and the
// walk goes on: here folders nested past PATH_MAX, walked while few file descriptors are left.
TEST(BatchPairing, CollectingPassesOverUnreadablePartsAndGoesOn)
{
    TempDir dir;
    const fs::path root = dir / "pick";
    Paths expected;
    const auto addPhoto = [&](const fs::path& folder, const std::string& name) {
        touch(folder / name);
        // A photo is expected if its folder can still be opened by path. PATH_MAX includes the
        // terminating null, so the path must be strictly shorter.
        if (folder.native().size() < PATH_MAX)
            expected.push_back(folder / name);
    };
    for (int i = 0; i < 6; ++i)
        addPhoto(root / ("folder " + std::to_string(i)), "IMG_" + std::to_string(i) + ".JPG");
    // Twenty levels of 250-character names, each with a photo, made one level at a time relative to
    // the one above (the deepest cannot be named by a path at all).
    fs::path folder = root / "deep";
    fs::create_directories(folder);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string level(250, 'd');
    // Each level adds 251 characters with its slash. If the path of "deep" had 60, level 16 would
    // end at 60 + 16 × 251 = 4,076, below Linux's limit of 4,096, and level 17 at 4,327, beyond
    // it. Photos from there on are created but not expected.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0700), 0);
        const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        folder /= level;
        std::string photo = "L";
        photo += std::to_string(i);
        photo += ".JPG";
        const int file = ::openat(fd, photo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
        if (folder.native().size() < PATH_MAX)
            expected.push_back(folder / photo);
    }
    ::close(fd);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit few = saved;
    // Eight spare descriptors are fewer than the readable levels of the deep folder, so a walk
    // that keeps one open per level would run out. Lowering the soft limit alone allows it to be
    // raised again afterwards.
    few.rlim_cur = static_cast<rlim_t>(openDescriptorCount() + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    Paths files = reader::collectMediaFiles({root});
    // The limit is restored before anything else runs, because starting the command below needs
    // descriptors too.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    runCommand("rm -rf '" + (root / "deep").string() + "'"); // the temporary folder's own removal stops at PATH_MAX

    // Both lists are sorted since this test is about which files are found, not about their order.
    std::sort(files.begin(), files.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(files), names(expected));
    // The names were compared first for a readable message; this check covers the full paths
    // without printing thousands of characters on failure.
    EXPECT_TRUE(files == expected);
}

TEST(BatchPairing, FilenameModeGroupsByBaseNameIgnoringCase)
{
    TempDir dir;
    touch(dir / "a" / "IMG_1.heic");
    touch(dir / "a" / "img_1.MOV");
    touch(dir / "b" / "IMG_2.HEIC");
    touch(dir / "b" / "IMG_2.JPG");
    touch(dir / "b" / "IMG_2.MOV");
    touch(dir / "c" / "photo 10.jpg");
    touch(dir / "c" / "photo 10.mov");
    touch(dir / "c" / "photo 2.jpg");
    touch(dir / "c" / "photo 2.mov");
    touch(dir / "c" / "lonely.mov");
    touch(dir / "c" / "readme.txt");

    const Paths files = reader::collectMediaFiles({dir.path()});
    const auto batch = platform::waitForTask(reader::pairMediaFiles(files, FinderPairingMode::filename));
    // Eleven files were created and "readme.txt" is not media, which leaves ten. Files that end up
    // without a partner still count.
    EXPECT_EQ(batch.mediaFileCount, 10);
    EXPECT_EQ(photoNames(batch), (std::vector<std::string>{"IMG_1.heic+img_1.MOV=img_1", "photo 2.jpg+photo 2.mov=photo 2",
                                                           "photo 10.jpg+photo 10.mov=photo 10"}));
    // Two images for one movie are ambiguous, so IMG_2 yields an issue and no pair at all. Issues
    // show the name as spelled in the file, while the match key above is in lower case ("img_1").
    EXPECT_EQ(batch.issues, (std::vector<std::string>{"IMG_2: expected 1 image + 1 movie, found 2 image(s) + 1 movie(s).",
                                                      "lonely: expected 1 image + 1 movie, found 0 image(s) + 1 movie(s)."}));
    EXPECT_EQ(batch.pairs[0].photoTypeIdentifier, "public.heic");
    EXPECT_EQ(batch.pairs[0].videoTypeIdentifier, "com.apple.quicktime-movie");
    EXPECT_EQ(batch.pairs[0].mode, FinderPairingMode::filename);
}

TEST(BatchPairing, MetadataModeIssuesComeInFileThenKeyOrder)
{
    TempDir dir;
    // The null is added as a character, as text values in EXIF end with one. It must not become
    // part of the identifier, or the photo would not match its movie.
    const auto note = [](const std::string& id) { return makerNote("II", {{0x0011, 2, id + '\0'}}); };
    makeJpeg(dir / "x1.jpg", note("ID-B"));
    makeJpeg(dir / "x2.jpg", note("ID-A"));
    makeJpeg(dir / "no-id.jpg", std::nullopt);
    makeJpeg(dir / "twin.jpg", note("ID-C"));
    makeJpeg(dir / "twin2.jpg", note("ID-C"));
    writeFile(dir / "m1.mov", movieWithIdentifier("ID-A"));
    writeFile(dir / "m2.mov", movieWithIdentifier("ID-B"));
    writeFile(dir / "m3.mov", movieWithIdentifier("ID-X"));
    writeFile(dir / "m4.mov", movieWithIdentifier("ID-C"));
    writeFile(dir / "empty.mov", movie(""));
    // The length has to be given because the text begins with zero bytes and would otherwise be
    // read as empty. The box header claims 9 bytes while the file has 8, so reading it fails,
    // which must end in an issue and not stop the run.
    writeFile(dir / "broken.mov", std::string("\0\0\0\x09moov", 8));

    const Paths files = reader::collectMediaFiles({dir.path()});
    const auto batch = reader::pairMediaFilesSynchronously(files, FinderPairingMode::metadata);
    EXPECT_EQ(batch.mediaFileCount, 11);
    // Pairs follow the photo names, not the identifiers: x1 comes first although its ID-B sorts
    // after ID-A.
    EXPECT_EQ(photoNames(batch), (std::vector<std::string>{"x1.jpg+m2.mov=ID-B", "x2.jpg+m1.mov=ID-A"}));
    // Problems with single files come first, images before movies, followed by the incomplete
    // groups in the order of their identifiers.
    EXPECT_EQ(batch.issues, (std::vector<std::string>{
                                "no-id.jpg: image has no Live Photo content identifier.",
                                "broken.mov: could not read QuickTime pairing metadata (The movie's metadata is damaged).",
                                "empty.mov: movie has no Live Photo content identifier.",
                                "ID-C: expected 1 image + 1 movie, found 2 image(s) + 1 movie(s).",
                                "ID-X: expected 1 image + 1 movie, found 0 image(s) + 1 movie(s).",
                            }));
}

// Photos of the same name in different folders: their pairs keep the order of their identifiers.
TEST(BatchPairing, EqualPhotoNamesKeepTheKeyOrder)
{
    TempDir dir;
    const auto note = [](const std::string& id) { return makerNote("MM", {{0x0011, 2, id + '\0'}}); };
    // The folders and identifiers sort in opposite ways: "one" holds ID-Z and "two" holds ID-A. As
    // the photo names are equal, a result in folder order would put ID-Z first and fail below.
    for (const auto& [folder, id] : {std::pair{"one", "ID-Z"}, std::pair{"two", "ID-A"}}) {
        fs::create_directories(dir / folder);
        makeJpeg(dir / folder / "IMG_1.JPG", note(id));
        writeFile(dir / folder / "IMG_1.MOV", movieWithIdentifier(id));
    }
    const auto batch = reader::pairMediaFilesSynchronously(reader::collectMediaFiles({dir.path()}),
                                                           FinderPairingMode::metadata);
    ASSERT_EQ(batch.pairs.size(), 2u);
    EXPECT_EQ(batch.pairs[0].matchKey, "ID-A");
    EXPECT_EQ(batch.pairs[0].photoURL, dir / "two" / "IMG_1.JPG");
    EXPECT_EQ(batch.pairs[1].matchKey, "ID-Z");
    EXPECT_TRUE(batch.issues.empty());
}

TEST(BatchPairing, CancellationEndsTheRunWithoutAResult)
{
    TempDir dir;
    touch(dir / "a.jpg");
    touch(dir / "a.mov");
    platform::CancellationSource source;
    // Cancelling before the task is created makes the outcome independent of timing. The error has
    // to come out of waitForTask on the calling thread.
    source.cancel();
    try {
        (void)platform::waitForTask(reader::pairMediaFiles(reader::collectMediaFiles({dir.path()}),
                                                           FinderPairingMode::filename, source.token()));
        ADD_FAILURE() << "not cancelled";
    } catch (const QuillfernError& error) {
        EXPECT_TRUE(error.isCancellation());
    }
    // An empty list is no error and gives an empty batch, which keeps it distinct from a cancelled
    // run, where an exception takes the place of a result.
    const auto empty = reader::pairMediaFilesSynchronously({}, FinderPairingMode::metadata);
    EXPECT_EQ(empty.mediaFileCount, 0);
    EXPECT_TRUE(empty.pairs.empty());
    EXPECT_TRUE(empty.issues.empty());
}

} // namespace
} // namespace quillfern
