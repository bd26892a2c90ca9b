// The pure checks of the download road: media-host answers, Content-Range, media URLs, file names,
// and the running digest of a part file.
#include "quillfern/share/request_core.h"
#include "quillfern/share/transfer/original_download.h"
#include "quillfern/share/transfer/redirect_recorder.h"
#include "quillfern/share/transfer/transfer_checks.h"

#include "part_file_digest.h"
#include "part_file_digest_test_access.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace quillfern {
namespace {

using namespace CorvelOriginalTransfer;

// Runs the checks of a download on hand-made input and compares the result or the exact error
// text, with no server involved. The header check yields a Plan; a partial answer is then held
// against that Plan and the number of local bytes, and the same Plan decides whether a Range
// header may be sent. transferErrorOf turns a thrown error into text, so that failing inputs can
// be listed in tables. The move test works on real files in a temporary folder, while the digest
// tests hand over bytes in pieces and compare the outcome with a hash computed separately.
const std::string kSha(64, 'a');

ResponseHead head(std::vector<std::pair<std::string, std::string>> fields)
{
    return ResponseHead{std::move(fields)};
}

// Catches TransferError only, so an exception of another type fails the test instead of passing
// for a message.
std::string transferErrorOf(const std::function<void()>& check)
{
    try {
        check();
    } catch (const TransferError& e) {
        return e.message();
    }
    return "(no error)";
}

TEST(TransferChecks, IntegrityHeadersGiveThePlan)
{
    std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    // Header names and range tokens match in any case, the hash comes out in lower case, and a
    // leading plus sign in the length is accepted.
    Plan plan = validateIntegrityHeaders(
        head({{"x-corvel-sha256", upper}, {"X-Corvel-Original-Bytes", "+1000"}, {"Accept-Ranges", " none, Bytes "}}), std::nullopt);
    EXPECT_EQ(plan.expectedSHA256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(plan.expectedBytes, 1000);
    EXPECT_TRUE(plan.acceptRanges);

    const Plan known{77, kSha, true};
    Plan fromKnown = validateIntegrityHeaders(head({{"Accept-Ranges", "none"}}), known);
    EXPECT_EQ(fromKnown, known); // absent headers take the known plan; accepted ranges stay accepted

    // Without a known plan, "none" and a missing Accept-Ranges both mean that ranges are not
    // accepted.
    EXPECT_FALSE(validateIntegrityHeaders(head({{"X-Corvel-SHA256", kSha}, {"X-Corvel-Original-Bytes", "5"}, {"Accept-Ranges", "none"}}),
                                          std::nullopt)
                     .acceptRanges);
    EXPECT_FALSE(validateIntegrityHeaders(head({{"X-Corvel-SHA256", kSha}, {"X-Corvel-Original-Bytes", "5"}}), std::nullopt).acceptRanges);
}

TEST(TransferChecks, UnusableIntegrityHeadersFail)
{
    // The rows that pass this plan show that a header which is present but unusable is an error;
    // the known value does not step in for it.
    const Plan known{77, kSha, false};
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::optional<Plan> known;
        std::string message;
    };
    // Hashes of 63 and 65 characters and one with a "g" fail as invalid, while each bad length
    // gets the same text as a missing one. The 20-digit length does not fit in 64 bits;
    // 9223372036854775807 just fits and is refused all the same.
    const std::vector<Case> cases = {
        {{}, std::nullopt, "server SHA-256 header is missing"},
        {{{"X-Corvel-Original-Bytes", "5"}}, std::nullopt, "server SHA-256 header is missing"},
        {{{"X-Corvel-SHA256", std::string(63, 'a')}, {"X-Corvel-Original-Bytes", "5"}}, std::nullopt, "server SHA-256 header is invalid"},
        {{{"X-Corvel-SHA256", std::string(65, 'a')}, {"X-Corvel-Original-Bytes", "5"}}, known, "server SHA-256 header is invalid"},
        {{{"X-Corvel-SHA256", std::string(63, 'a') + "g"}}, known, "server SHA-256 header is invalid"},
        {{{"X-Corvel-SHA256", kSha}}, std::nullopt, "server byte-length header is missing"},
        {{{"X-Corvel-SHA256", kSha}, {"X-Corvel-Original-Bytes", "0"}}, known, "server byte-length header is missing"},
        {{{"X-Corvel-SHA256", kSha}, {"X-Corvel-Original-Bytes", "-5"}}, known, "server byte-length header is missing"},
        {{{"X-Corvel-SHA256", kSha}, {"X-Corvel-Original-Bytes", "12a"}}, known, "server byte-length header is missing"},
        {{{"X-Corvel-SHA256", kSha}, {"X-Corvel-Original-Bytes", ""}}, known, "server byte-length header is missing"},
        {{{"X-Corvel-SHA256", kSha}, {"X-Corvel-Original-Bytes", " 5"}}, known, "server byte-length header is missing"},
        {{{"X-Corvel-SHA256", kSha}, {"X-Corvel-Original-Bytes", "99999999999999999999"}}, known, "server byte-length header is missing"},
        // An absurd length (beyond any original) is as unusable as a negative one.
        {{{"X-Corvel-SHA256", kSha}, {"X-Corvel-Original-Bytes", "9223372036854775807"}}, known, "server byte-length header is missing"},
    };
    for (const auto& c : cases) {
        // A failure names its row by the value of the last header.
        EXPECT_EQ(transferErrorOf([&] { validateIntegrityHeaders(head(c.fields), c.known); }), c.message)
            << (c.fields.empty() ? std::string("no headers") : c.fields.back().second);
    }
}

TEST(TransferChecks, ContentRangeParsing)
{
    auto r = parseContentRange("bytes 100-199/1000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, 100);
    // The end is inclusive, as in HTTP: 100-199 covers 100 bytes.
    EXPECT_EQ(r->end, 199);
    // The total stays text, so that "*" can stand for an unknown size. Everything after the first
    // slash belongs to it, which is why "3/4" comes back whole.
    EXPECT_EQ(r->total, "1000");
    EXPECT_EQ(parseContentRange("BYTES 0-0/*")->total, "*");
    EXPECT_EQ(parseContentRange("bytes 1-2/3/4")->total, "3/4");
    for (const char* bad : {"bytes */1000", "bytes 100-199", "bytes100-199/1000", "items 1-2/3", "bytes -1-2/3", "bytes 1-/3",
                            "bytes a-2/3", "bytes 1-99999999999999999999/3", "", "bytes "})
        EXPECT_FALSE(parseContentRange(bad)) << bad;
}

TEST(TransferChecks, PartialAnswersMustContinueTheLocalBytes)
{
    const Plan known{1000, kSha, true};
    auto partial = [](std::string range) { return head({{"Content-Range", std::move(range)}}); };
    // The space before the value and the line end after it are ignored.
    EXPECT_EQ(validatePartialResponse(100, known, partial(" bytes 100-999/1000\r\n")), known);
    // A total of "*" says nothing about the size, so there is nothing to compare with the plan's
    // 1000.
    EXPECT_EQ(validatePartialResponse(100, known, partial("bytes 100-999/*")), known);
    // With no local bytes no range would have been asked for, so a partial answer is refused even
    // though it starts at 0.
    EXPECT_EQ(transferErrorOf([&] { validatePartialResponse(0, known, partial("bytes 0-999/1000")); }), "unexpected partial content");
    EXPECT_EQ(transferErrorOf([&] { validatePartialResponse(100, known, head({})); }), "partial content missing Content-Range");
    // A Content-Range that cannot be parsed counts as missing.
    EXPECT_EQ(transferErrorOf([&] { validatePartialResponse(100, known, partial("bytes */1000")); }),
              "partial content missing Content-Range");
    // Starting at 101 with 100 local bytes would leave a gap of one byte in the file.
    EXPECT_EQ(transferErrorOf([&] { validatePartialResponse(100, known, partial("bytes 101-999/1000")); }),
              "partial content range does not match local bytes");
    // The start is right but the end lies before it.
    EXPECT_EQ(transferErrorOf([&] { validatePartialResponse(100, known, partial("bytes 100-99/1000")); }),
              "partial content range does not match local bytes");
    EXPECT_EQ(transferErrorOf([&] { validatePartialResponse(100, known, partial("bytes 100-999/999")); }),
              "partial content total does not match declared size");
    // The range itself is fine, but without a known plan the answer must bring the hash and length
    // headers, and it has neither.
    EXPECT_EQ(transferErrorOf([&] { validatePartialResponse(100, std::nullopt, partial("bytes 100-999/1000")); }),
              "server SHA-256 header is missing");
}

TEST(TransferChecks, MediaURLRule)
{
    const QString media = "media.example", web = "share.example";
    EXPECT_TRUE(isAllowedMediaURL(QUrl("https://media.example/o/1?token=a%20b"), media, web));
    // Hosts match in any case, and a port of its own does not matter.
    EXPECT_TRUE(isAllowedMediaURL(QUrl("HTTPS://Share.Example:8443/x"), media, web));
    // The host must match in full, so a subdomain and a longer name that begins with the media
    // host are both refused. Other schemes than https and any user or password, even a password
    // alone, are refused too.
    for (const char* bad : {"http://media.example/o/1", "https://user@media.example/o", "https://user:pw@media.example/o",
                            "https://:pw@media.example/o", "https://cdn.media.example/o", "https://media.example.evil/o",
                            "https://other.example/o", "ftp://media.example/o", "/relative/only", "https:///nohost"})
        EXPECT_FALSE(isAllowedMediaURL(QUrl(bad), media, web)) << bad;
}

TEST(TransferChecks, AcceptRangesTokens)
{
    EXPECT_TRUE(acceptsByteRanges("bytes"));
    // Empty list items are skipped, and tabs and line ends around a token are dropped.
    EXPECT_TRUE(acceptsByteRanges(",,none,\tBYTES\n"));
    EXPECT_FALSE(acceptsByteRanges("none"));
    // Tokens are compared whole, so "bytesx" does not count as "bytes".
    EXPECT_FALSE(acceptsByteRanges("bytesx, none"));
    EXPECT_FALSE(acceptsByteRanges(""));
}

TEST(TransferChecks, RangeHeaderOnlyContinuesAKnownRangedPlan)
{
    const Plan ranged{1000, kSha, true};
    // 4096 / 8 is 512, the offset of the first byte still needed; the range is left open at its
    // end.
    EXPECT_EQ(rangeHeaderValue(4096 / 8, ranged), "bytes=512-");
    EXPECT_FALSE(rangeHeaderValue(0, ranged));
    // All 1000 bytes are there, so nothing is left to ask for.
    EXPECT_FALSE(rangeHeaderValue(1000, ranged));
    EXPECT_FALSE(rangeHeaderValue(512, std::nullopt));
    EXPECT_FALSE(rangeHeaderValue(512, Plan{1000, kSha, false}));
}

TEST(DownloadNames, SanitisedDisplayNames)
{
    // A run of forbidden characters becomes a single dash, as in "a//b", and none is left at
    // either end, as in "<x>". When nothing remains, the name becomes "Original".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"photo.jpg", "photo.jpg"}, {"a:b/c.jpg", "a-b-c.jpg"}, {"a//b", "a-b"},       {"/:\\?%*|\"<>", "Original"},
        {"", "Original"},           {"..", ".."},               {"Été 2024.HEIC", "Été 2024.HEIC"}, {"<x>", "x"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(sanitizedDownloadFilename(in), out) << in;
}

TEST(DownloadNames, LongNamesAreShortenedKeepingTheExtension)
{
    EXPECT_EQ(finalDownloadFilename("0A1B2C3D", "photo.jpg", 255), "0A1B2C3D-photo.jpg");
    std::string longName = std::string(300, 'x') + ".jpeg";
    std::string shortened = finalDownloadFilename("0A1B2C3D", longName, 255);
    // The prefix with its dash takes 9 bytes and ".jpeg" 5, so 241 of the 300 letters are kept: 9
    // + 241 + 5 = 255.
    EXPECT_EQ(shortened.size(), 255u);
    EXPECT_EQ(shortened.substr(0, 9), "0A1B2C3D-");
    EXPECT_EQ(shortened.substr(shortened.size() - 5), ".jpeg");

    // Multi-byte characters are never cut in half.
    std::string accents;
    for (int i = 0; i < 200; ++i)
        accents += "é";
    // Each letter takes two bytes in UTF-8, so the stem is 400 bytes long and has to be cut.
    std::string cut = finalDownloadFilename("0A1B2C3D", accents + ".mov", 255);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(cut.substr(cut.size() - 4), ".mov");
    // Takes away the 9 bytes of the prefix and the 4 of ".mov", 13 in all.
    std::string stem = cut.substr(9, cut.size() - 13);
    EXPECT_EQ(stem.size() % 2, 0u);
    // A letter cut in half would not survive the trip through QString, which replaces invalid
    // UTF-8.
    EXPECT_EQ(QString::fromStdString(stem).toStdString(), stem);

    // A name without a short extension is cut at the limit.
    EXPECT_EQ(finalDownloadFilename("0A1B2C3D", std::string(400, 'y'), 255).size(), 255u);
}

TEST(RedirectCapture, KeepsTheFirstRedirectOnly)
{
    const QUrl request("https://share.example/api/items/1/download");
    CorvelShareRedirectCapture capture;
    CorvelHttpResponse ok;
    ok.status = 200;
    // A 200 is no redirect, so nothing is stored.
    capture.observe(request, ok);
    EXPECT_FALSE(capture.storedURL());

    CorvelHttpResponse redirect;
    redirect.status = 302;
    // A relative location is resolved against the URL of the request, which gives it the host
    // share.example.
    redirect.headers.append(qMakePair(QByteArray("location"), QByteArray("/media/x?token=1")));
    capture.observe(request, redirect);
    ASSERT_TRUE(capture.storedURL());
    EXPECT_EQ(capture.storedURL()->toString(), "https://share.example/media/x?token=1");

    redirect.headers[0].second = "https://media.example/other";
    capture.observe(request, redirect);
    EXPECT_EQ(capture.storedURL()->toString(), "https://share.example/media/x?token=1");
    // Returns false because a URL is already stored, and leaves that one in place.
    EXPECT_FALSE(capture.recordRedirect(QUrl("https://elsewhere.example/")));
    EXPECT_EQ(capture.storedURL()->host(), "share.example");
}

TEST(DownloadNames, ThumbnailLimitNeedsAKnownPositiveSize)
{
    CorvelShareItem item;
    // The limit itself still fits. Zero and negative sizes need a check of their own, since they
    // would pass a plain comparison with the limit.
    for (auto [size, fits] : std::vector<std::pair<std::optional<std::int64_t>, bool>>{
             {std::nullopt, false}, {-1, false}, {0, false}, {1, true}, {kThumbnailOriginalLimit, true},
             {kThumbnailOriginalLimit + 1, false}, {std::numeric_limits<std::int64_t>::min(), false}}) {
        item.size = size;
        EXPECT_EQ(originalFitsThumbnailLimit(item), fits) << size.value_or(-999);
    }
}

} // namespace
} // namespace quillfern

namespace quillfern {
namespace {

TEST(DownloadNames, FinalMoveNeverReplacesAnything)
{
    test::TempDir dir;
    test::writeFile(dir / "a.part", std::string("new bytes"));
    test::writeFile(dir / "taken.jpg", std::string("someone's photo"));
    // The link points to nothing, so a check that follows links would take the name for free. The
    // link itself must count as taken.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.jpg");
    for (const char* target : {"taken.jpg", "dangling.jpg"}) {
        try {
            moveWithoutReplacing(dir / "a.part", dir / target);
            // Reached only if the move did not throw.
            ADD_FAILURE() << "moved over " << target;
        } catch (const std::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_exists) << target;
        }
    }
    // Comparing sizes is enough, as the two texts differ in length: 15 bytes against 9.
    EXPECT_EQ(test::readFile(dir / "taken.jpg").size(), std::string("someone's photo").size());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.jpg"));
    // Nothing was written through the link to the place it points to.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    // This move can only work if the two refused ones left a.part where it was.
    moveWithoutReplacing(dir / "a.part", dir / "free.jpg");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.part"));
    EXPECT_EQ(test::readFile(dir / "free.jpg").size(), 9u);
}

TEST(PartFileDigest, FollowsThePartFileThroughRestartsAndAppends)
{
    auto bytes = [](const std::string& text) { return QByteArray::fromStdString(text); };
    auto hex = [](const std::string& text) {
        return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    {
        detail::PartFileDigest digest; // written from the first byte, in pieces
        digest.restart();
        digest.add(bytes("hello "));
        digest.add(bytes("world"));
        // finish is given the size of the file: 6 + 5 = 11 bytes, the same number that was added.
        EXPECT_EQ(digest.finish(11), hex("hello world"));
    }
    {
        detail::PartFileDigest digest; // emptied and rewritten
        digest.restart();
        digest.add(bytes("stale bytes"));
        digest.restart();
        digest.add(bytes("fresh"));
        // Only the 5 bytes since the second restart count; the stale ones are in neither the size
        // nor the hash.
        EXPECT_EQ(digest.finish(5), hex("fresh"));
    }
    {
        detail::PartFileDigest digest; // resumed at the file's end
        digest.restart();
        digest.add(bytes("head-"));
        // 5 is exactly the number of bytes added so far, so the running hash can simply go on.
        digest.continueAt(5);
        digest.add(bytes("tail"));
        EXPECT_EQ(digest.finish(9), hex("head-tail"));
    }
    {
        detail::PartFileDigest digest; // resumed elsewhere: it cannot know the file
        digest.restart();
        digest.add(bytes("head-"));
        digest.continueAt(3);
        digest.add(bytes("tail"));
        // The size would fit, 3 + 4 = 7, but the hash already holds 5 bytes, so there is no digest
        // to give.
        EXPECT_EQ(digest.finish(7), std::nullopt);
    }
    {
        detail::PartFileDigest digest; // bytes before the file was emptied, or a size it did not see
        digest.add(bytes("before"));
        // The size matches here too; what is missing is a restart to tell the digest that it saw
        // the file from its first byte.
        EXPECT_EQ(digest.finish(6), std::nullopt);
        detail::PartFileDigest other;
        other.restart();
        other.add(bytes("abc"));
        // Three bytes were added but the file is said to have 4, so the digest does not cover it.
        EXPECT_EQ(other.finish(4), std::nullopt);
    }
    {
        // Many times the bytes it lets wait: handing them over waits for the hash, none is lost.
        detail::PartFileDigest digest;
        digest.restart();
        std::string all;
        const std::int64_t piece = 256 * 1024;
        for (int i = 0; i < 8 * int(detail::PartFileDigest::kMaxPendingBytes / piece); ++i) {
            std::string text(std::size_t(piece), char('a' + i % 26));
            // Changes one byte in each piece, at a place that moves with i. The letters repeat
            // after 26 pieces, so without this some swapped pieces would go unnoticed.
            text[std::size_t(i) % text.size()] = char(i);
            all += text;
            digest.add(bytes(text));
        }
        EXPECT_EQ(digest.finish(std::int64_t(all.size())), hex(all));
    }
    {
        // Gone with bytes still waiting: nothing hangs.
        detail::PartFileDigest digest;
        digest.restart();
        for (int i = 0; i < 16; ++i)
            digest.add(QByteArray(1024 * 1024, 'x'));
    }
}

TEST(PartFileDigest, NeverLetsMoreThanItsBoundWaitWhateverThePieces)
{
    constexpr std::int64_t bound = detail::PartFileDigest::kMaxPendingBytes;
    // Pieces that divide the bound, that do not, one just over half of it, and one of its own size;
    // each handed over far faster than it is hashed (shared copies of one block), so the hash falls
    // behind at once.
    for (const std::int64_t piece : {bound / 16, std::int64_t(300 * 1024), bound / 2 + 1, bound - 1, bound}) {
        SCOPED_TRACE(piece);
        std::string block(std::size_t(piece), '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = char((i * 7919) >> 5);
        // Copies of a QByteArray share their data, so handing over the same block again costs
        // almost nothing.
        const QByteArray shared = QByteArray::fromStdString(block);
        // Enough pieces for about four times the bound: 64 when a piece is a sixteenth of it, 4
        // when a piece fills it.
        const int pieces = int(std::max<std::int64_t>(4, 4 * bound / piece));
        detail::PartFileDigest digest;
        digest.restart();
        Sha256Hasher expected;
        for (int i = 0; i < pieces; ++i) {
            digest.add(shared);
            expected.update(block.data(), block.size());
        }
        EXPECT_EQ(digest.finish(std::int64_t(pieces) * piece), sha256Hex(expected.finalize()));
        // Two pieces of just over half the bound exceed it together, so the second has to wait
        // until the first is done. The highest mark is still there to read after finish.
        EXPECT_LE(detail::PartFileDigestTestAccess::mostPendingBytes(digest), bound);
        // At least one whole piece must have waited, which shows that the mark is really kept. A
        // piece as large as the bound must also get through instead of waiting forever.
        EXPECT_GE(detail::PartFileDigestTestAccess::mostPendingBytes(digest), piece);
    }
}

} // namespace
} // namespace quillfern
