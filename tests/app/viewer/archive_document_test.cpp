// Reading archive documents: the temporary copy, the extractor's errors, and the document's states
// (the still image upright).
#include "../app_test_support.h"
#include "archive_document.h"
#include "archive_viewer.h"
#include "movie_boxes.h"
#include "movie_bytes.h"
#include "quillfern/app/quillfern_app.h"
#include "quillfern/platform/background.h"
#include "viewer_fixtures.h"

#include <QMediaPlayer>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace quillfern {
namespace {

std::string readingError(const std::filesystem::path& file)
{
    try {
        LegacyKestrumArchiveDocument document(file);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(LegacyKestrumArchiveDocument, StagesPhotoAndVideoAndLeavesNoTemporaryCopy)
{
    test::TempDir dir;
    const auto archive = test::writeArchive(dir, "live.kestrum");
    const LegacyKestrumArchiveDocument first(archive);
    const LegacyKestrumArchiveDocument second(archive);

    const auto& staged = first.playbackResources();
    EXPECT_EQ(test::sha256OfFile(staged.photoURL), test::sha256OfFile(test::livePhotoHeic()));
    EXPECT_EQ(test::sha256OfFile(staged.videoURL), test::sha256OfFile(test::trainMov()));
    // Staged files live in the viewer's private per-user folder; each reading gets its own staging
    // folder (it stages a copy of the archive at a new path).
    const auto privateRoot = KestrumPlaybackExtractor::stagingRoot().string();
    EXPECT_EQ(staged.photoURL.string().rfind(privateRoot, 0), 0u) << staged.photoURL;
    EXPECT_NE(staged.photoURL.parent_path(), second.playbackResources().photoURL.parent_path());
    EXPECT_EQ(test::leftoverDocumentEntries(), 0u);

    EXPECT_THROW(first.fileWrapper(), std::system_error);
    try {
        first.fileWrapper();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::permission_denied));
    }
}

TEST(LegacyKestrumArchiveDocument, ReportsUnreadableArchivesAndRemovesTheCopy)
{
    test::TempDir dir;
    const auto archive = test::writeArchive(dir, "live.kestrum");
    const auto bytes = test::readFile(archive);

    const auto truncated = dir / "truncated.kestrum";
    test::writeFile(truncated, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    const auto shortHeader = dir / "short.kestrum";
    test::writeFile(shortHeader, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 10));
    const auto notes = dir / "notes.kestrum";
    test::writeFile(notes, std::string(64, 'x'));
    std::filesystem::create_directory(dir / "folder.kestrum");

    const struct {
        std::filesystem::path file;
        std::string error;
    } cases[] = {
        {truncated, "Could not open .kestrum: resource payload is out of bounds"},
        {shortHeader, "Could not open .kestrum: truncated fixed header"},
        {notes, "Could not open .kestrum: invalid magic"},
        {dir / "folder.kestrum", "Could not open .kestrum: legacy document wrapper did not provide file data"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readingError(c.file), c.error) << c.file;
        EXPECT_EQ(test::leftoverDocumentEntries(), 0u) << c.file;
    }
    EXPECT_NE(readingError(dir / "missing.kestrum"), "no error");
}

TEST(KestrumArchiveDocument, LoadFailAndPlay)
{
    test::TempDir dir;
    const LegacyKestrumArchiveDocument good(test::writeArchive(dir, "live.kestrum"));
    // A "photo" that is really a movie opens, but its still image cannot be decoded.
    const LegacyKestrumArchiveDocument noImage(
        test::writeArchive(dir, "movie-as-photo.kestrum", test::trainMov(), test::trainMov(), "public.jpeg"));

    KestrumArchiveDocument document;
    EXPECT_TRUE(document.stillImage().isNull());
    EXPECT_EQ(document.player(), nullptr);
    document.play(); // nothing to play yet
    EXPECT_FALSE(document.isPlaying());

    try {
        platform::waitForTask(document.load(noImage.playbackResources()));
        ADD_FAILURE() << "a movie is no still image";
    } catch (const KestrumPlaybackError& error) {
        EXPECT_STREQ(error.what(), "Could not open .kestrum: still image could not be decoded");
        // Nothing changed.
        EXPECT_EQ(document.player(), nullptr);
        EXPECT_FALSE(document.loadError());
        document.fail(error);
    }
    EXPECT_EQ(document.loadError(), QStringLiteral("Could not open .kestrum: still image could not be decoded"));

    // A failure while a load decodes its photo wins over the load.
    QCoro::Task<void> superseded = document.load(good.playbackResources());
    document.fail(QStringLiteral("superseded"));
    platform::waitForTask(std::move(superseded));
    EXPECT_EQ(document.player(), nullptr);
    EXPECT_TRUE(document.stillImage().isNull());
    EXPECT_EQ(document.loadError(), QStringLiteral("superseded"));

    platform::waitForTask(document.load(good.playbackResources()));
    ASSERT_TRUE(test::waitUntil([&] { return document.player() != nullptr; }));
    // The HEIC is stored landscape with a rotation to portrait: shown upright.
    EXPECT_EQ(document.stillImage().size(), QSize(3024, 4032));
    EXPECT_FALSE(document.loadError());
    document.play();
    document.play(); // a second press restarts and keeps playing
    EXPECT_TRUE(document.isPlaying());
    EXPECT_TRUE(test::waitUntil([&] { return !document.isPlaying(); }, 60000)) << "the video plays to its end";

    document.fail(QStringLiteral("gone"));
    EXPECT_TRUE(document.stillImage().isNull());
    EXPECT_EQ(document.player(), nullptr);
    EXPECT_EQ(document.loadError(), QStringLiteral("gone"));
}

// A paired video is played only as a QuickTime movie: a playlist or manifest in its place never
// makes the player fetch what it names, from the network or from disk, and the window fails with
// the viewer's own words.
TEST(KestrumArchiveDocument, APairedVideoThatIsNoMovieFetchesNothing)
{
    test::TempDir dir;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            ++connections;
            socket->close();
        }
    });
    const std::string remote = "http://127.0.0.1:" + std::to_string(server.serverPort());
    const auto local = dir / "local.mov";
    std::filesystem::copy_file(test::trainMov(), local);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"HLS playlist naming the network", test::hlsPlaylist(remote + "/segment.ts")},
        {"HLS playlist naming a local file", test::hlsPlaylist("file://" + local.string())},
        {"DASH manifest", test::dashManifest(remote + "/video.mp4")},
    };
    for (const auto& c : cases) {
        const auto playlist = dir / "video.mov";
        std::filesystem::remove(playlist);
        test::writeFile(playlist, c.bytes);
        const LegacyKestrumArchiveDocument read(
            test::writeArchive(dir, std::string(c.what) + ".kestrum", test::livePhotoHeic(), playlist));
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, local.c_str(), IN_OPEN), 0);

        KestrumArchiveDocument document;
        try {
            platform::waitForTask(document.load(read.playbackResources()));
            // Given a player, it gets every chance to fetch: played until it errs or a few
            // seconds pass.
            ASSERT_TRUE(test::waitUntil([&] { return document.player() != nullptr; })) << c.what;
            document.play();
            test::waitUntil([&] { return connections > 0 || document.player()->error() != QMediaPlayer::NoError; },
                            8000);
            ADD_FAILURE() << c.what << ": a playlist reached the player (" << document.player()->errorString().toStdString()
                          << ")";
        } catch (const KestrumPlaybackError& error) {
            document.fail(error);
        }
        EXPECT_EQ(document.player(), nullptr) << c.what;
        EXPECT_EQ(document.loadError(), QStringLiteral("Could not open .kestrum: paired video is not a QuickTime movie"))
            << c.what;
        EXPECT_EQ(connections, 0) << c.what << ": the player fetched from the network";
        char events[4096];
        EXPECT_LE(::read(watch, events, sizeof events), 0) << c.what << ": the player opened a file the playlist names";
        ::close(watch);
    }
}

// A source of `size` bytes, zero but for the pieces put into it: a file of hundreds of megabytes
// without the memory or the disk.
class SparseSource final : public MetadataByteSource {
public:
    explicit SparseSource(std::uint64_t size) : size_(size) {}
    void put(std::uint64_t offset, const std::string& bytes) { pieces_[offset] = bytes; }
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        if (offset > size_ || size_ - offset < length)
            return false;
        auto* out = static_cast<char*>(buffer);
        std::fill(out, out + length, '\0');
        for (const auto& [at, bytes] : pieces_) {
            const std::uint64_t from = std::max(at, offset);
            const std::uint64_t to = std::min(at + bytes.size(), offset + length);
            if (from < to)
                std::copy_n(bytes.data() + (from - at), to - from, out + (from - offset));
        }
        return true;
    }

private:
    std::uint64_t size_;
    std::map<std::uint64_t, std::string> pieces_;
};

// Text reads as box headers: four characters as the size, four as the type. A box header made
// wholly of printable characters counts only for a kind that real movies have before their own box
// (such a size is at least 0x20202020 bytes, so only a very large box has one). The playlist's file
// is 600 MB long, its first "box" ends within it, and a movie's "ftyp" box follows there; the other
// files are long enough for their first box, and the same box follows it.
TEST(PairedVideoBoxes, AHeaderOfTextCountsOnlyForAKnownKind)
{
    const struct {
        const char* what;
        std::string header;
        bool movie;
    } cases[] = {
        {"an HLS playlist", "#EXTM3U \n#EXT-X-VERSION:3\n#EXTINF:2.0,\nhttp://198.51.100.7/seg0.ts\n", false},
        {"text of other words", "abcdefgh and more words\n", false},
        {"text ending in a known kind's name", "    mdat", true},
        {"a large free box", std::string("\x21\x22\x23\x24", 4) + "free", true},
        {"a large wide box", "0000wide", true},
        {"a large uuid box", "0000uuid" + std::string(16, '\x7f'), true},
        // Size bytes that are no text make no difference: only the kinds real movies have count.
        {"a box of an unknown kind and a size that is no text", std::string("\x00\x00\x00\x10", 4) + "abcd", false},
        // A DASH manifest whose first four bytes, tabs, are the size of a box "<MPD" that ends where
        // a movie's "ftyp" stands: the whole file reads as XML as well as a movie.
        {"a DASH manifest behind size bytes of tabs",
         "\t\t\t\t<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"><BaseURL>http://198.51.100.7/</BaseURL>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i)
            size = size << 8 | static_cast<unsigned char>(c.header[i]);
        SparseSource source(std::max<std::uint64_t>(600'000'000, size + 4096));
        source.put(0, c.header);
        source.put(size, test::movieBox("ftyp", std::string("qt  ") + test::be32Bytes(0) + "qt  "));
        EXPECT_EQ(startsAsQuickTimeMovie(source), c.movie);
    }
}

// `movie` with `leading` (whole boxes) put before its first box: the chunk offsets of its sample tables
// ("stco", "co64"), which count from the file's start, move by the same length, so the movie still plays.
std::string withLeadingBoxes(std::string movie, const std::string& leading)
{
    auto read = [&](std::size_t at, int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | std::uint8_t(movie[at + i]);
        return value;
    };
    auto write = [&](std::size_t at, int bytes, std::uint64_t value) {
        for (int i = bytes - 1; i >= 0; --i, value >>= 8)
            movie[at + i] = char(value & 0xff);
    };
    const std::function<void(std::size_t, std::size_t)> walk = [&](std::size_t at, std::size_t end) {
        while (at + 8 <= end) {
            const std::size_t size = read(at, 4);
            const std::string type = movie.substr(at + 4, 4);
            if (size < 8 || at + size > end)
                throw std::runtime_error("the fixture movie's boxes do not hold together");
            if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl")
                walk(at + 8, at + size);
            if (type == "stco" || type == "co64") {
                const int width = type == "stco" ? 4 : 8;
                const std::uint64_t count = read(at + 12, 4);
                for (std::uint64_t i = 0; i < count; ++i)
                    write(at + 16 + i * width, width, read(at + 16 + i * width, width) + leading.size());
            }
            at += size;
        }
    };
    walk(0, movie.size());
    return leading + movie;
}

// A paired video is known by its top-level boxes, walked up to the movie's own "ftyp" or "moov": a
// phone's movie behind a leading "uuid" box, or a box with a 64-bit size, loads and plays to its end.
// Text, a box of a kind movies do not have there, and boxes that do not hold together (nested far
// too deep, say) are refused with the viewer's words; a movie that refers to data elsewhere is
// refused saying so. Behind a "junk" box the boxes lead to the movie, but GStreamer's type finding,
// which the player goes by, does not know a leading "junk" box: the player is not given a file it
// takes for something else.
TEST(KestrumArchiveDocument, APairedVideoIsKnownByItsTopLevelBoxes)
{
    test::TempDir dir;
    const std::vector<std::uint8_t> phoneMovie = test::readFile(test::trainMov());
    const std::string movie(phoneMovie.begin(), phoneMovie.end());
    auto box = [](std::string type, const std::string& payload) {
        const std::uint32_t size = std::uint32_t(8 + payload.size());
        std::string bytes{char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
        return bytes + type + payload;
    };
    const std::string uuid = "\x8e\x2b\x5c\x61\x00\x4f\x4e\x0e\x9a\x1c\x33\x7d\x52\x07\x3e\x10";
    // A 64-bit size (1, then the size after the type) around an 8-byte payload.
    const std::string wideFree = std::string("\0\0\0\1free\0\0\0\0\0\0\0\x18", 16) + std::string(8, '\0');
    enum Outcome { Plays, Refused, RefersOutside, RefusedByThePlayersTypeFinding };
    const struct {
        const char* what;
        std::string bytes;
        Outcome outcome;
    } cases[] = {
        {"a movie behind a uuid box", withLeadingBoxes(movie, box("uuid", uuid + "made by a camera app")), Plays},
        {"a movie behind a junk box", withLeadingBoxes(movie, box("junk", std::string(20, '\x01'))),
         RefusedByThePlayersTypeFinding},
        {"a movie behind a box with a 64-bit size", withLeadingBoxes(movie, wideFree), Plays},
        {"a text playlist", "first.mov\nsecond.mov\n", Refused},
        {"an HLS playlist", "#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:2.0,\nsegment.ts\n#EXT-X-ENDLIST\n", Refused},
        {"a movie box running past the file's end", std::string("\0\x01\0\0ftypqt  ", 12) + std::string(8, '\0'), Refused},
        {"a box running past the file's end before a movie", std::string("\0\x7f\0\0junk", 8) + movie, Refused},
        {"a box smaller than its header", std::string("\0\0\0\4junk", 8) + movie, Refused},
        {"a uuid box too small for its type", box("uuid", std::string(8, '\0')) + movie, Refused},
        {"a type of unprintable characters", box(std::string("\x01\x02\x03\x04", 4), "xx") + movie, Refused},
        {"a first box running to the end", std::string("\0\0\0\0junk", 8) + movie, Refused},
        // The player would follow these to what they name.
        {"a reference movie", test::referenceOnlyMovie("http://198.51.100.7/live/stream1.mov"), RefersOutside},
        {"a movie whose track keeps its data at an address",
         test::withExternalDataReference(movie, "http://198.51.100.7/data.mov"), RefersOutside},
        // The same manifest as above, small: a box "<MPD" whose size bytes are not all text.
        {"a DASH manifest in a leading box", withLeadingBoxes(movie, box("<MPD", " xmlns=\"urn:mpeg:dash:schema:mpd:2011\">"))
             + "</MPD>", Refused},
        // Boxes nested 200,000 deep (1.6 MB) along the chain to the data references: damage.
        {"trak boxes nested 200,000 deep", test::nestedMovieBoxes("trak", 200000), Refused},
        {"mdia boxes nested 200,000 deep", test::nestedMovieBoxes("mdia", 200000), Refused},
        {"minf boxes nested 200,000 deep", test::nestedMovieBoxes("minf", 200000), Refused},
        {"dinf boxes nested 200,000 deep", test::nestedMovieBoxes("dinf", 200000), Refused},
        // The player's demuxer follows other containers by calling itself: nested far deeper than
        // a movie's, they are refused before the player sees them.
        {"udta boxes nested 200,000 deep", test::movieHolding(test::nestedBoxChain("udta", "", 200000)), Refused},
        {"meta boxes nested 200,000 deep", test::movieHolding(test::nestedBoxChain("meta", std::string(4, '\0'), 200000)),
         Refused},
        {"visual sample entries nested 100,000 deep",
         test::movieHolding(test::nestedBoxChain("avc1", std::string(78, '\0'), 100000)), Refused},
        {"more boxes than are walked before a movie", [&] {
             std::string boxes;
             for (int i = 0; i < 100; ++i)
                 boxes += box("free", "");
             return boxes + movie;
         }(), Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto video = dir / "video.mov";
        std::filesystem::remove(video);
        test::writeFile(video, c.bytes);
        const LegacyKestrumArchiveDocument read(
            test::writeArchive(dir, std::string(c.what) + ".kestrum", test::livePhotoHeic(), video));
        KestrumArchiveDocument document;
        std::optional<std::string> refusal;
        try {
            platform::waitForTask(document.load(read.playbackResources()));
            // The player's type finding comes after the load's task.
            test::waitUntil([&] { return document.player() || document.loadError(); }, 60000);
            if (document.loadError())
                refusal = document.loadError()->toStdString();
        } catch (const KestrumPlaybackError& error) {
            refusal = error.what();
        }
        if (c.outcome != Plays) {
            const char* expected[] = {
                nullptr, "Could not open .kestrum: paired video is not a QuickTime movie",
                "Could not open .kestrum: paired video refers to data outside the archive",
                "Could not open .kestrum: paired video is not a QuickTime movie to the player (no known type)"};
            EXPECT_EQ(refusal, expected[c.outcome]);
            EXPECT_EQ(document.player(), nullptr);
            continue;
        }
        if (refusal || !test::waitUntil([&] { return document.player() != nullptr; })) {
            ADD_FAILURE() << "not loaded: " << refusal.value_or("no player");
            continue;
        }
        EXPECT_FALSE(document.loadError());
        QMediaPlayer* player = document.player();
        bool reachedEnd = false;
        QObject::connect(player, &QMediaPlayer::mediaStatusChanged, player, [&](QMediaPlayer::MediaStatus status) {
            reachedEnd = reachedEnd || status == QMediaPlayer::EndOfMedia;
        });
        document.play();
        EXPECT_TRUE(test::waitUntil([&] { return !document.isPlaying(); }, 60000)) << "the playback ends";
        EXPECT_EQ(player->error(), QMediaPlayer::NoError) << player->errorString().toStdString();
        EXPECT_GT(player->duration(), 1000) << "the player read the movie behind the leading box";
        EXPECT_TRUE(reachedEnd) << "the video played to its end";
    }
}

TEST(LegacyKestrumArchiveDocument, AnArchiveLargerThanTheRuntimeFolderOpensInTheViewer)
{
    // On a desktop the runtime folder is a small tmpfs; the document's copy and the staged video
    // never go there.
    test::SmallTmpfs runtime(64);
    if (!runtime.mounted())
        GTEST_SKIP() << runtime.failure();
    test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
    test::FreshAppState state;
    test::TempDir dir;
    // A playable movie made 200 MiB long by a "free" box at its end, which players skip.
    const std::uintmax_t padding = 200u * 1024 * 1024;
    const auto movie = dir / "long.mov";
    std::filesystem::copy_file(test::trainMov(), movie);
    {
        std::vector<std::uint8_t> box = {std::uint8_t(padding >> 24), std::uint8_t(padding >> 16),
                                         std::uint8_t(padding >> 8), std::uint8_t(padding), 'f', 'r', 'e', 'e'};
        std::ofstream out(movie, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(box.data()), std::streamsize(box.size()));
    }
    std::filesystem::resize_file(movie, std::filesystem::file_size(test::trainMov()) + padding);
    const auto archive = test::writeArchive(dir, "large.kestrum", test::livePhotoHeic(), movie);

    QuillfernApp app;
    platform::waitForTask(app.openDocument(archive));
    ASSERT_EQ(app.documentWindows().size(), 1);
    auto* window = qobject_cast<LegacyKestrumViewerHost*>(app.documentWindows().at(0));
    ASSERT_TRUE(window);
    EXPECT_TRUE(test::waitUntil([&] { return window->viewer()->state() == KestrumViewerView::State::ready; }, 60000));
    EXPECT_EQ(test::leftoverDocumentEntries(), 0u);
    const auto staged = KestrumPlaybackExtractor::stagingRoot();
    std::uintmax_t stagedVideo = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(staged))
        if (entry.path().filename() == "paired-video.mov")
            stagedVideo = entry.file_size();
    EXPECT_EQ(stagedVideo, std::filesystem::file_size(movie));
    // Only sockets and locks (of the sound server, say) may be there.
    const auto space = std::filesystem::space(runtime.path());
    EXPECT_LT(space.capacity - space.free, 1024u * 1024u);
}

} // namespace
} // namespace quillfern
