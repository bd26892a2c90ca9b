// An item's context menu by role, album kind and item type; selection with a changing listing; the
// seven-day download link on the clipboard (against the stand-in); opening downloaded originals.
#include "movie_bytes.h"
#include "share_client_fixture.h"
#include "share_ui_test_support.h"

#include "quillfern/share_ui/share_item_actions.h"
#include "quillfern/share_ui/share_item_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>

#include <sys/stat.h>

namespace quillfern::test {
namespace {

using Kind = ShareMenuEntry::Kind;

// Sets just the id, kind and name; the rest of the item keeps its defaults. The kind defaults to
// "file", so a row that needs a folder has to say so.
CorvelShareItem entry(const std::string& id, const std::string& name, const std::string& kind = "file")
{
    CorvelShareItem item;
    item.id = id;
    item.kind = kind;
    item.name = name;
    return item;
}

// Role comes before kind in the parameters, while the returned aggregate takes kind before role.
// Both are strings, so swapping them would still compile and would quietly turn every row into a
// read-only album. The title is derived from the id: "other" gives "Album other", which the
// submenu test expects as its action text.
CorvelShareSpace space(const std::string& id, const std::string& role, const std::string& kind = "gallery")
{
    return {id, "Album " + id, kind, role};
}

// Reduces a menu to its kinds in order, so one comparison checks which entries exist, their
// sequence and where the separator sits. Targets are lost here and are checked separately.
std::vector<Kind> kinds(const std::vector<ShareMenuEntry>& entries)
{
    std::vector<Kind> out;
    for (const auto& e : entries)
        out.push_back(e.kind);
    return out;
}

// The table varies one of role, album kind and item type at a time against the same list of
// albums. Changes to the menu rules show up as a mismatch labelled with the row's text.
TEST(ShareItemMenu, EntriesByRoleAlbumKindAndItemType)
{
    const CorvelShareItem photo = entry("p", "a.jpg");
    const CorvelShareItem video = entry("v", "a.mov");
    const CorvelShareItem archive = entry("k", "Beach.KESTRUM");
    const CorvelShareItem pdf = entry("d", "a.pdf");
    const CorvelShareItem folder = entry("f", "Trip", "folder");
    // "other" is a drive on purpose: an album qualifies as a target by its role, not its kind.
    // "viewer" is there to be filtered out.
    const std::vector<CorvelShareSpace> spaces{space("open", "owner"), space("other", "editor", "drive"),
                                               space("viewer", "viewer")};
    // The order matters beyond this table: the checks below read the targets through index 2,
    // which is the add-to-album entry only while the cover entry stands before it.
    const std::vector<Kind> full{Kind::openVerifiedOriginal, Kind::setAlbumCover, Kind::addToOtherAlbum,
                                 Kind::createDownloadLink, Kind::separator, Kind::deleteItem};
    const std::vector<Kind> noCover{Kind::openVerifiedOriginal, Kind::addToOtherAlbum, Kind::createDownloadLink,
                                    Kind::separator, Kind::deleteItem};
    const std::vector<Kind> readOnly{Kind::openVerifiedOriginal};
    // The album is optional because an item can be shown with no album open; that row expects the
    // same menu as a viewer gets.
    struct Case {
        const char* what;
        CorvelShareItem item;
        std::optional<CorvelShareSpace> album;
        std::vector<Kind> entries;
    };
    // The album kind is matched without regard to case and under several names: "gallery",
    // "GALLERY", "Album" and "photos" offer a cover, "drive" does not. The role is matched
    // exactly, so "Owner" gets only the read-only menu. An archive can be a cover but a PDF
    // cannot, and a folder has no entries even for an owner.
    const Case cases[] = {
        {"photo, owner gallery", photo, space("open", "owner"), full},
        {"video, editor album", video, space("open", "editor", "Album"), full},
        {"archive, owner GALLERY", archive, space("open", "owner", "GALLERY"), full},
        {"pdf, owner gallery", pdf, space("open", "owner"), noCover},
        {"photo, owner drive", photo, space("open", "owner", "drive"), noCover},
        {"photo, owner photos", photo, space("open", "owner", "photos"), full},
        {"photo, viewer", photo, space("open", "viewer"), readOnly},
        {"photo, role Owner", photo, space("open", "Owner"), readOnly},
        {"photo, no open album", photo, std::nullopt, readOnly},
        {"folder, owner", folder, space("open", "owner"), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kinds(shareItemMenuEntries(c.item, c.album, spaces, std::string("open"))), c.entries) << c.what;

    // The targets: writable albums other than the open one; none left drops the submenu.
    const auto entries = shareItemMenuEntries(photo, spaces[0], spaces, std::string("open"));
    // Of the three albums, "open" drops out as the selected one and "viewer" by its role, which
    // leaves one. This is an assertion because the next line indexes the list.
    ASSERT_EQ(entries[2].targets.size(), 1u);
    EXPECT_EQ(entries[2].targets[0].id, "other");
    // Without "other" in the list no target remains, so the whole add-to-album entry disappears
    // rather than showing an empty submenu. The other entries keep their order.
    EXPECT_EQ(kinds(shareItemMenuEntries(photo, spaces[0], {spaces[0], spaces[2]}, std::string("open"))),
              (std::vector<Kind>{Kind::openVerifiedOriginal, Kind::setAlbumCover, Kind::createDownloadLink,
                                 Kind::separator, Kind::deleteItem}));
    // The open album is excluded by the selected id in the last argument, not by the album in the
    // second. With no id given, "open" counts as a target again, next to "other".
    EXPECT_EQ(shareItemMenuEntries(photo, spaces[0], spaces, std::nullopt)[2].targets.size(), 2u)
        << "with no album selected every writable album is a target";
}

// Builds a real menu from the entries and triggers its actions, so that the link from position to
// handler is tested as well as the texts.
TEST(ShareItemMenu, MenuOfAFileInAWritableGalleryCallsItsHandlers)
{
    const CorvelShareItem photo = entry("p", "beach.jpg");
    const std::vector<CorvelShareSpace> spaces{space("open", "owner"), space("other", "editor")};
    // Each handler appends a line with the ids it was given, so the final comparison shows which
    // handlers ran, in what order and with which item and album.
    std::vector<std::string> calls;
    // Three handlers are set. The cover and link entries must still appear in the menu, but this
    // test does not trigger them.
    ShareItemMenuHandlers handlers;
    handlers.openVerifiedOriginal = [&](const CorvelShareItem& i) { calls.push_back("open " + i.id); };
    handlers.addToAlbum = [&](const CorvelShareItem& i, const CorvelShareSpace& t) { calls.push_back("add " + i.id + " " + t.id); };
    handlers.deleteItem = [&](const CorvelShareItem& i) { calls.push_back("delete " + i.id); };
    QMenu menu;
    // The locale is passed in, so the expected texts do not depend on the language of the machine
    // running the test.
    populateShareItemMenu(menu, photo, shareItemMenuEntries(photo, spaces[0], spaces, std::string("open")), handlers,
                          QLocale(QLocale::English));
    QStringList texts;
    // Separators are actions too and take up an index. Writing them as "--" keeps the text list
    // aligned with the menu, which is why Delete is at 5 and not 4.
    for (QAction* action : menu.actions())
        texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
    EXPECT_EQ(texts, (QStringList{"Open Verified Original", "Set as Album Cover", "Add to Other Album",
                                  "Create 7-day Download Link", "--", "Delete"}));
    menu.actions()[0]->trigger();
    // The add-to-album action opens a submenu with one action per target; its first and only one
    // here is "other".
    menu.actions()[2]->menu()->actions()[0]->trigger();
    menu.actions()[5]->trigger();
    EXPECT_EQ(calls, (std::vector<std::string>{"open p", "add p other", "delete p"}));
    EXPECT_EQ(menu.actions()[2]->menu()->actions()[0]->text(), "Album other");

    // popup() shows the menu and returns at once, where exec() would wait for a user. The menu has
    // to be visible for the screenshot.
    menu.popup(QPoint(10, 10));
    saveScreenshot(menu, "share-item-menu-en.png");
    QMenu chinese;
    populateShareItemMenu(chinese, photo, shareItemMenuEntries(photo, spaces[0], spaces, std::string("open")), handlers,
                          QLocale(QLocale::Chinese, QLocale::China));
    EXPECT_EQ(chinese.actions()[0]->text(), QString::fromUtf8("打开已验证的原件"));
    chinese.popup(QPoint(10, 10));
    saveScreenshot(chinese, "share-item-menu-zh.png");
    menu.hide();
    chinese.hide();
}

// The selection functions return a new set and leave their argument alone, so the test carries the
// result forward by assigning it. Later steps depend on what earlier ones left in the set.
TEST(ShareSelection, TogglesSelectAllAndPrunesToTheListing)
{
    const std::vector<CorvelShareItem> listing{entry("f", "Trip", "folder"), entry("a", "a.jpg"), entry("b", "b.jpg")};
    // Folders are dropped here, so "all selected" is measured against a and b only.
    const auto files = shareFileItems(listing);
    std::set<std::string> selected;
    selected = toggledSelection(selected, listing[0]);
    EXPECT_TRUE(selected.empty()) << "folders are never selected";
    selected = toggledSelection(selected, listing[1]);
    EXPECT_FALSE(allFilesSelected(selected, files));
    // Starts from the partial selection {a}. Toggling all completes it to {a, b}; it does not
    // invert it to {b}.
    selected = toggledSelectAll(selected, files);
    EXPECT_EQ(selected, (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(allFilesSelected(selected, files));
    // With everything selected the same call clears. The result is not assigned, so the selection
    // is still {a, b} for the pruning step below.
    EXPECT_TRUE(toggledSelectAll(selected, files).empty()) << "Clear All";
    // Every file of an empty list is trivially selected, so this case needs its own answer: false,
    // which keeps the button from offering to clear nothing.
    EXPECT_FALSE(allFilesSelected({}, {})) << "an album without files reads Select All";
    EXPECT_TRUE(toggledSelectAll({}, {}).empty());

    // The listing changes (a folder was opened and left, another device deleted b): the selection
    // keeps only what is listed, so the count and the delete tell the truth.
    const std::vector<CorvelShareItem> changed{entry("a", "a.jpg"), entry("c", "c.jpg")};
    // {a, b} against a listing of a and c leaves {a}: b is gone, and the new c is not picked up.
    // One of two files is then selected, so the next line expects false.
    EXPECT_EQ(prunedSelection(selected, changed), (std::set<std::string>{"a"}));
    EXPECT_FALSE(allFilesSelected(prunedSelection(selected, changed), shareFileItems(changed)));
}

// Gives fixture bytes the same type as the handwritten contents, so both can go through write().
// Building from iterators keeps zero bytes, which a C string would stop at.
std::string readText(const std::filesystem::path& path)
{
    const std::vector<std::uint8_t> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// googletest constructs a new fixture object for each test, so each one starts with its own
// folder.
class ShareOpenTest : public ::testing::Test {
protected:
    void SetUp() override { ::chmod(folder.path().c_str(), 0700); }
    // The mode is set explicitly after writing, so it does not depend on the process's umask. The
    // execute bits are on only when a test wants to see them removed.
    std::filesystem::path write(const std::string& name, const std::string& bytes, bool executable = false)
    {
        const auto path = folder / name;
        writeFile(path, bytes);
        ::chmod(path.c_str(), executable ? 0755 : 0600);
        return path;
    }
    TempDir folder;
};

// Checks the decision alone, without opening anything. A file reaches the default application only
// when its content is of an accepted type, its name agrees with that content and nothing in it
// points elsewhere; otherwise its folder is opened.
TEST_F(ShareOpenTest, DefaultApplicationOnlyForSafeContentArchivesInTheViewer)
{
    // The length is given because the bytes contain zeros: without it the string would end after
    // the first four.
    const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9", 22);
    const std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
    const std::string html = "<!DOCTYPE html><html><body><script>alert(1)</script></body></html>";
    // The address is from a range reserved for documentation. Every playlist and reference below
    // is built on it, so what those rows share is that they point outside the file.
    const std::string remote = "http://198.51.100.7/";
    const std::string asx = "<asx version=\"3.0\"><entry><ref href=\"" + remote + "clip.wmv\"/></entry></asx>\n";
    const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + remote + "seg0.ts\n#EXT-X-ENDLIST\n";
    // The literal is split after \x7F because E is a hex digit and would otherwise be read as part
    // of the escape.
    const std::string elf("\x7F" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3E\x00", 20);
    // The item's name and the file's name are separate because both count: "Beach.KESTRUM" stored
    // as o-beach.bin goes to the archive viewer although its bytes are a JPEG.
    struct Case {
        const char* what;
        std::string itemName;
        std::string fileName;
        std::string bytes;
        ShareOpenRoute route;
    };
    const Case cases[] = {
        {"jpeg", "beach.jpg", "o-beach.jpg", jpeg, ShareOpenRoute::defaultApplication},
        {"pdf", "a.pdf", "o-a.pdf", pdf, ShareOpenRoute::defaultApplication},
        {"text", "notes.txt", "o-notes.txt", "just some words\n", ShareOpenRoute::defaultApplication},
        {"html named .jpg", "photo.jpg", "o-photo.jpg", html, ShareOpenRoute::folder},
        {"html", "page.html", "o-page.html", html, ShareOpenRoute::folder},
        {"program named .txt", "readme.txt", "o-readme.txt", elf, ShareOpenRoute::folder},
        {"archive by the item's name", "Beach.KESTRUM", "o-beach.bin", jpeg, ShareOpenRoute::archiveViewer},
        // The desktop picks the program by the name: a content that sniffs as something else never
        // reaches it.
        {"page whose first bytes are plain text", "page.html", "o-page.html",
         std::string(300, 'a') + "\n<script>alert(1)</script>\n", ShareOpenRoute::folder},
        {"jpeg polyglot named .svg", "cat.svg", "o-cat.svg", jpeg + "<svg onload=\"alert(1)\"/>", ShareOpenRoute::folder},
        {"jpeg polyglot named .html", "cat.html", "o-cat.html", jpeg + "<script>alert(1)</script>", ShareOpenRoute::folder},
        {"text named .jpg", "beach.jpg", "o-text.jpg", "just some words\n", ShareOpenRoute::folder},
        {"jpeg named .pdf", "a.pdf", "o-jpeg.pdf", jpeg, ShareOpenRoute::folder},
        {"jpeg under an upper-case .JPEG", "B.JPEG", "o-B.JPEG", jpeg, ShareOpenRoute::defaultApplication},
        // Only formats known to keep to themselves open directly; the service serves no audio.
        {"mp3", "song.mp3", "o-song.mp3", std::string("ID3\x03\0\0\0\0\0\0\xFF\xFB\x90\0", 14), ShareOpenRoute::folder},
        // Playlists and stream manifests count as audio or video, but the player fetches the
        // addresses they name: they open their folder, under their own names and under a movie's.
        {"shoutcast playlist", "radio.pls", "o-radio.pls", "[playlist]\nFile1=" + remote + "live.mp3\nNumberOfEntries=1\n",
         ShareOpenRoute::folder},
        {"asx", "clip.asx", "o-clip.asx", asx, ShareOpenRoute::folder},
        {"asx named .wmv", "clip.wmv", "o-clip.wmv", asx, ShareOpenRoute::folder},
        {"m3u", "list.m3u", "o-list.m3u", "#EXTM3U\n#EXTINF:-1,Radio\n" + remote + "live.mp3\n", ShareOpenRoute::folder},
        {"m3u without its header (plain text by content)", "list.m3u", "o-bare.m3u", remote + "a.mp3\n" + remote + "b.mp3\n",
         ShareOpenRoute::folder},
        {"hls manifest", "live.m3u8", "o-live.m3u8", hls, ShareOpenRoute::folder},
        {"hls manifest named .mp4", "live.mp4", "o-live.mp4", hls, ShareOpenRoute::folder},
        {"mpeg video playlist", "clip.m4u", "o-clip.m4u", "#EXTM4U\n" + remote + "clip.mpg\n", ShareOpenRoute::folder},
        {"xspf", "mix.xspf", "o-mix.xspf",
         "<?xml version=\"1.0\"?>\n<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\"><trackList><track><location>"
             + remote + "a.ogg</location></track></trackList></playlist>\n",
         ShareOpenRoute::folder},
        {"quicktime media link named .mov", "clip.mov", "o-clip.mov",
         "<?xml version=\"1.0\"?>\n<?quicktime type=\"application/x-quicktime-media-link\"?>\n<embed src=\"" + remote
             + "a.mov\" autoplay=\"true\"/>\n",
         ShareOpenRoute::folder},
    };
    for (const Case& c : cases) {
        // Each file is written just before it is judged, so rows may share a file name, as the two
        // o-page.html rows do.
        const auto file = write(c.fileName, c.bytes);
        EXPECT_EQ(shareOpenDecision(entry("x", c.itemName), file).route, c.route) << c.what;
    }
    // QuickTime players follow a reference movie, and a track's data reference, to the address it
    // names: such a movie opens its folder, whatever else it holds.
    const std::string phoneMovie = readText(realFixture("lychee-iphone6s-jpeg/train.mov"));
    const std::string ref = referenceOnlyMovie(remote + "live/stream1.mov");
    // Pins the size of the generated movie, because a row below cuts off its first 20 bytes to
    // remove the ftyp box. That leaves 81 bytes starting at the moov box; a different layout would
    // cut in the wrong place.
    ASSERT_EQ(ref.size(), 101u);
    const Case movies[] = {
        {"reference-only movie", "ref.mov", "o-ref.mov", ref, ShareOpenRoute::folder},
        {"reference movie without its ftyp", "ref.mov", "o-ref-moov.mov", ref.substr(20), ShareOpenRoute::folder},
        {"phone movie with a reference movie atom", "train.mov", "o-train-rmra.mov",
         withReferenceMovieAtom(phoneMovie, remote + "other.mov"), ShareOpenRoute::folder},
        {"phone movie whose track keeps its data at an address", "train.mov", "o-train-url.mov",
         withExternalDataReference(phoneMovie, remote + "data.mov"), ShareOpenRoute::folder},
        {"phone movie whose moov runs past the file", "train.mov", "o-train-cut.mov",
         phoneMovie.substr(0, phoneMovie.size() - 100), ShareOpenRoute::folder},
        {"phone movie as it is", "train.mov", "o-train-plain.mov", phoneMovie, ShareOpenRoute::defaultApplication},
        // Other formats made of boxes refer elsewhere the same ways, whatever their brand or name.
        {"Motion JPEG 2000 reference movie", "ref-mj2.mj2", "o-ref-mj2.mj2", motionJpeg2000ReferenceMovie(remote + "a.mj2"),
         ShareOpenRoute::folder},
        {"HEIC file holding a reference movie", "ref-heic.heic", "o-ref-heic.heic", heicReferenceMovie(remote + "a.mov"),
         ShareOpenRoute::folder},
        {"JPX with a URL data reference", "ref.jpf", "o-ref.jpf", jpxWithDataReference(remote + "codestream.j2c"),
         ShareOpenRoute::folder},
        {"HEIF whose items lie at an address", "items.heic", "o-items.heic", heifWithDataReference(remote + "items"),
         ShareOpenRoute::folder},
        {"phone HEIC whose items lie in another file", "IMG_2927.HEIC", "o-IMG_2927-elsewhere.HEIC",
         withoutSelfContainedFlag(readText(realFixture("heic/IMG_2927.HEIC"))), ShareOpenRoute::folder},
    };
    for (const Case& c : movies) {
        const auto file = write(c.fileName, c.bytes);
        EXPECT_EQ(shareOpenDecision(entry("x", c.itemName), file).route, c.route) << c.what;
    }
    // Boxes nested 200,000 deep (1.6 MB) along the chain to a movie's data references: judged as
    // damage, without running out of stack on the GUI thread.
    for (const char* kind : {"trak", "mdia", "minf", "dinf"}) {
        // A box header takes 8 bytes, so 200,000 levels make the 1.6 MB. Each pass repeats a
        // different box of the chain, since a parser could handle depth at one level and still
        // recurse at another.
        const auto file = write(std::string("o-nested-") + kind + ".mov", nestedMovieBoxes(kind, 200000));
        EXPECT_EQ(shareOpenDecision(entry("x", "nested.mov"), file).route, ShareOpenRoute::folder) << kind;
    }
    // What phones make still opens directly under its own name, and so does an AVIF.
    for (const char* real : {"heic/IMG_2927.HEIC", "heic/live-image.heic", "lychee-iphone6s-jpeg/train.mov",
                             "lychee-iphone6s-jpeg/train.jpg", "avif/train-small.avif"}) {
        const auto source = realFixture(real);
        // copy_file throws when the target exists, so "o-" plus a fixture's name must not match a
        // file written above. That is why the rows use names such as o-train-plain.mov and not
        // o-train.mov.
        const auto file = folder / ("o-" + source.filename().string());
        std::filesystem::copy_file(source, file);
        // The failure message asks for a second decision under the neutral name "y" to print the
        // type that was detected, which tells a wrong detection from a wrong rule.
        EXPECT_EQ(shareOpenDecision(entry("x", source.filename().string()), file).route,
                  ShareOpenRoute::defaultApplication)
            << real << " sniffed as " << shareOpenDecision(entry("x", "y"), file).mimeType.toStdString();
    }
}

// Runs the whole step after a download with recording callbacks in place of the desktop and the
// viewer. The two lists build up over the three cases, so the counts also show that nothing was
// opened twice.
TEST_F(ShareOpenTest, OpenerReceivesTheFileOrItsFolderAndNoExecuteBitStays)
{
    std::vector<QUrl> opened;
    std::vector<std::filesystem::path> archives;
    ShareFileOpener opener;
    opener.openUrl = [&](const QUrl& url) { opened.push_back(url); };
    // The outer lambda is not a coroutine: it records the path as soon as it is called and returns
    // a task with nothing left to do. The inner lambda captures nothing, so its closure may go
    // away before the task does.
    opener.openArchive = [&](std::filesystem::path path) -> QCoro::Task<void> {
        archives.push_back(path);
        return []() -> QCoro::Task<void> { co_return; }();
    };

    // Written with mode 0755, so there are execute bits to clear. The length of 11 keeps the zero
    // bytes in the header.
    const auto photo = write("o-beach.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11), true);
    // An empty status means the original itself was opened and there is nothing to tell the user.
    EXPECT_TRUE(openDownloadedOriginal(photo, entry("p", "beach.jpg"), opener).isEmpty());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toLocalFile().toStdString(), photo.string());
    // Covers owner, group and others together: 0755 has all three bits set, and none may remain.
    const auto exec = std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec;
    EXPECT_EQ(std::filesystem::status(photo).permissions() & exec, std::filesystem::perms::none) << "no execute bit";

    const auto page = write("o-page.html", "<html><body>hi</body></html>", true);
    // The locale is fixed because the returned sentence is compared word for word below.
    const QString status = openDownloadedOriginal(page, entry("h", "page.html"), opener, {}, QLocale(QLocale::English));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].toLocalFile().toStdString(), folder.path().string()) << "its folder, not the page";
    EXPECT_EQ(status, "Opened the folder of the original instead: only photos, videos, PDF and plain text open "
                      "directly.");
    // The bits are cleared here too, although only the folder was opened: the user can still start
    // the file from there.
    EXPECT_EQ(std::filesystem::status(page).permissions() & exec, std::filesystem::perms::none);

    // The content is no real archive; the item's name alone sends it to the viewer.
    const auto archive = write("o-beach.kestrum", "KESTRUM...", false);
    EXPECT_TRUE(openDownloadedOriginal(archive, entry("k", "Beach.kestrum"), opener).isEmpty());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0], archive);
    // Still the two from before: the archive went to its own callback and not to the desktop as
    // well.
    EXPECT_EQ(opened.size(), 2u);
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class ShareDownloadLinkTest : public ShareClientTest {};

// Parameters are taken by value because a coroutine keeps copies of them in its frame. References
// could dangle once the caller has returned and the request is still waiting.
QCoro::Task<QUrl> createSpaceLink(CorvelShareClient client, CorvelShareItem item, QString label, qint64 expiresIn)
{
    QCoro::Task<CorvelShareCreatedDownloadLink> call =
        client.createSpaceDownloadLink("sp-gallery", {item.id}, label.toStdString(), expiresIn);
    const CorvelShareCreatedDownloadLink link = co_await std::move(call);
    co_return QUrl(QString::fromStdString(link.url));
}

TEST_F(ShareDownloadLinkTest, ALinkGoesOnTheClipboardAndAFailureLeavesItAlone)
{
    CorvelShareClient client = connectedClient();
    // This lambda only forwards and is not a coroutine itself. The client it captured is copied
    // into createSpaceLink's frame, so the running request does not depend on the lambda staying
    // alive.
    ShareLinkCreator create = [client](CorvelShareItem item, QString label, qint64 expiresIn) {
        return createSpaceLink(client, std::move(item), std::move(label), expiresIn);
    };
    // Known text to start from, so that a link found later must have been put there by the call.
    QGuiApplication::clipboard()->setText("before");
    // Stays empty unless the error callback runs, which tells "not called" from "called with an
    // exception".
    std::optional<std::exception_ptr> failure;
    auto failed = [&](std::exception_ptr e) { failure = e; };
    run(createDownloadLinkAndCopy(create, entry("it-1", "beach.jpg"), failed));
    EXPECT_FALSE(failure.has_value());
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(copied.startsWith("https://")) << copied.toStdString();
    const QJsonArray posts = standin().requests("POST", "/api/spaces/sp-gallery/download-links");
    ASSERT_EQ(posts.size(), 1);
    // The recorded request holds its body as a string, so that string has to be parsed as JSON a
    // second time to reach the fields.
    const QJsonObject body = QJsonDocument::fromJson(posts[0].toObject().value("body").toString().toUtf8()).object();
    // Seven days in seconds: 7 × 24 × 60 × 60 = 604800.
    EXPECT_EQ(body.value("expires_in").toInteger(), 604800);
    EXPECT_EQ(body.value("label").toString(), "");

    // The same creator with an id the server does not accept. The error has to arrive through the
    // callback, not escape from run().
    run(createDownloadLinkAndCopy(create, entry("it-missing", "gone.jpg"), failed));
    // An assertion, because the next line dereferences the optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_THROW(std::rethrow_exception(*failure), CorvelShareError);
    // Compared with the first link and not with "before": the earlier success must survive the
    // later failure.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), copied) << "a failed link leaves the clipboard unchanged";
}

} // namespace
} // namespace quillfern::test
