// Original downloads against the stand-in: the redirect to the media host, ranged resume after a
// dropped connection, the integrity checks, and the promise that a failed download leaves no file.
#include "download_fixture.h"

#include "quillfern/platform/private_temp.h"

#include <QRegularExpression>

#include <chrono>
#include <thread>

namespace quillfern::test {
namespace {

namespace fs = std::filesystem;

std::string shareErrorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CorvelShareError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
}

// The first byte of a logged request's "Range: bytes=N-" (-1 without one).
qint64 rangeStart(const QJsonValue& entry)
{
    const QString range = entry.toObject().value("headers").toObject().value("range").toString();
    if (!range.startsWith("bytes=") || !range.endsWith("-"))
        return -1;
    bool ok = false;
    const qint64 start = range.mid(6, range.size() - 7).toLongLong(&ok);
    return ok ? start : -1;
}

std::exception_ptr failureOf(QCoro::Task<fs::path>&& task)
{
    try {
        auto file = platform::waitForTask(std::move(task));
        ADD_FAILURE() << "the download succeeded: " << file;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST_F(DownloadTest, DroppedConnectionResumesWithARangeAndTheFileMatchesTheAnnouncedDigest)
{
    const qint64 size = 3 * 1024 * 1024 + 123;
    QJsonObject record = pattern(size, 3);
    record["drop_at_percent"] = 60;
    setOriginals(QJsonObject{{"it-big", record}});
    CorvelStandin::Session session = savedSession();
    CorvelShareClient client = makeClient();
    run(client.openSession());

    std::vector<std::pair<QString, double>> reports;
    auto progress = [&reports](const QString& text, double fraction) { reports.emplace_back(text, fraction); };
    const fs::path file = run(downloadOriginal(client, item("it-big", "big photo.jpg"), progress, {}, options()));

    EXPECT_EQ(file.parent_path(), downloads.path());
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-big photo\\.jpg$").match(QString::fromStdString(file.filename().string())).hasMatch())
        << file;
    const QString announced = standin().state().value("served_sha256").toObject().value("it-big").toString();
    ASSERT_EQ(announced.size(), 64);
    EXPECT_EQ(runCommand("sha256sum '" + file.string() + "'").substr(0, 64), announced.toStdString());
    EXPECT_EQ(qint64(fs::file_size(file)), size);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(downloadFolderEntries().size(), 1u) << "no part file is left";

    // Two transfers: the whole file, then the tail from where the connection dropped.
    const QJsonArray media = mediaRequests();
    ASSERT_EQ(media.size(), 2);
    EXPECT_FALSE(headersOf(media[0]).contains("range"));
    // The tail starts at what reached the disk before the break: at most the 60% the host sent.
    const qint64 resumedAt = rangeStart(media[1]);
    EXPECT_GT(resumedAt, 0);
    EXPECT_LE(resumedAt, size * 60 / 100);
    EXPECT_EQ(clock->pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(750)}));

    // The media host never sees the session cookie or the CSRF token.
    const QByteArray mediaLog = QJsonDocument(media).toJson();
    for (const auto& entry : media) {
        EXPECT_FALSE(headersOf(entry).contains("cookie"));
        EXPECT_FALSE(headersOf(entry).contains("x-csrf-token"));
    }
    EXPECT_FALSE(mediaLog.contains(session.cookie));
    EXPECT_FALSE(mediaLog.contains(session.csrf.toUtf8()));
    const QJsonArray redirect = standin().requests("GET", "/api/items/it-big/download");
    ASSERT_EQ(redirect.size(), 1);
    EXPECT_TRUE(headersOf(redirect[0]).value("cookie").toString().contains(QString::fromLatin1(session.cookie)));

    // Progress: the stages in order, the transfer between 0.12 and 0.82.
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports.front(), std::make_pair(QStringLiteral("Authorizing original\u2026"), 0.04));
    EXPECT_EQ(reports[1], std::make_pair(QStringLiteral("Downloading original\u2026"), 0.12));
    EXPECT_EQ(reports[reports.size() - 2], std::make_pair(QStringLiteral("Verifying downloaded bytes\u2026"), 0.82));
    EXPECT_EQ(reports.back(), std::make_pair(QStringLiteral("Downloaded and SHA-256 verified."), 1.0));
    // Each text names the figure the bar stands at: the transfer's end is 82% of the whole.
    EXPECT_EQ(reports[reports.size() - 3].first, QStringLiteral("Downloading original\u2026 82%"));
    for (size_t i = 2; i + 2 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].first, QStringLiteral("Downloading original\u2026 %1%").arg(qRound(reports[i].second * 1000) / 10));
        EXPECT_GE(reports[i].second, 0.12);
        EXPECT_LE(reports[i].second, 0.82 + 1e-9);
    }
}

TEST_F(DownloadTest, AnswersThatFailTheChecksLeaveNoFile)
{
    const std::string zeros(64, '0');
    struct Case {
        const char* name;
        QJsonObject record;
        std::string prefix;
        std::string suffix;
    };
    auto with = [](QJsonObject base, std::initializer_list<std::pair<QString, QJsonValue>> extra) {
        for (const auto& [k, v] : extra)
            base[k] = v;
        return base;
    };
    const std::vector<Case> cases = {
        {"wrong digest", with(pattern(4096), {{"sha256", QString::fromStdString(zeros)}}), "Integrity check failed: SHA-256 ",
         " != " + zeros},
        {"short body without ranges", with(pattern(4096), {{"send_bytes", 4000}, {"accept_ranges", QJsonValue::Null}}),
         "Integrity check failed: byte length 4000 != 4096", ""},
        {"longer than announced", with(pattern(4096), {{"declared_bytes", "4000"}}), "Integrity check failed: byte length ",
         " != 4000"},
        {"range total differs", with(pattern(8192), {{"drop_at_percent", 50}, {"content_range_total", "8000"}}),
         "Corvel Share returned HTTP 206: partial content total does not match declared size", ""},
        {"digest header not hex", with(pattern(4096), {{"sha256", "xyz"}}), "Corvel Share returned HTTP 200: server SHA-256 header is invalid",
         ""},
        {"digest header missing", with(pattern(4096), {{"sha256", QJsonValue::Null}}),
         "Corvel Share returned HTTP 200: server SHA-256 header is missing", ""},
        {"length header missing", with(pattern(4096), {{"declared_bytes", QJsonValue::Null}}),
         "Corvel Share returned HTTP 200: server byte-length header is missing", ""},
        {"negative length", with(pattern(4096), {{"declared_bytes", "-5"}}),
         "Corvel Share returned HTTP 200: server byte-length header is missing", ""},
        {"absurd length", with(pattern(4096), {{"declared_bytes", "9223372036854775807"}}),
         "Corvel Share returned HTTP 200: server byte-length header is missing", ""},
    };
    CorvelShareClient client = connectedClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setOriginals(QJsonObject{{"it-x", c.record}});
        const std::string text = shareErrorText(failureOf(downloadOriginal(client, item("it-x"), {}, {}, options())));
        EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << text;
        EXPECT_TRUE(text.size() >= c.suffix.size() && text.substr(text.size() - c.suffix.size()) == c.suffix) << text;
        EXPECT_TRUE(downloadFolderEntries().empty());
    }
}

TEST_F(DownloadTest, MediaRedirectAnswers)
{
    const QUrl media = standin().mediaOrigin();
    QUrl http = media;
    http.setScheme("http");
    QUrl withUser = media;
    withUser.setUserName("user");
    withUser.setPassword("pw");
    QUrl otherHost = media;
    otherHost.setHost("127.0.0.3");
    for (const QUrl& target : {http, withUser, otherHost}) {
        SCOPED_TRACE(target.toString().toStdString());
        standin().reset();
        setOriginals(QJsonObject{{"it-r", QJsonObject{{"size", 10}, {"redirect_to", target.toString() + "/o/it-r"}}}});
        CorvelShareClient client = connectedClient();
        EXPECT_EQ(shareErrorText(failureOf(downloadOriginal(client, item("it-r"), {}, {}, options()))),
                  "Corvel Share response is invalid: unexpected original download redirect");
        EXPECT_EQ(standin().requests("GET", "/api/items/it-r/download").size(), 1);
        EXPECT_TRUE(mediaRequests().isEmpty());
    }

    standin().reset();
    CorvelShareClient client = connectedClient();
    EXPECT_EQ(shareErrorText(failureOf(downloadOriginal(client, item("missing"), {}, {}, options()))),
              "Corvel Share returned HTTP 404: download failed");
    standin().addFault(QJsonObject{{"path", "/api/items/it-f/download"}, {"status", 403}});
    EXPECT_EQ(shareErrorText(failureOf(downloadOriginal(client, item("it-f"), {}, {}, options()))),
              "Corvel Share returned HTTP 403: download forbidden");
    standin().addFault(QJsonObject{{"path", "/api/items/it-ok/download"}, {"status", 200}, {"body", "{}"}});
    EXPECT_EQ(shareErrorText(failureOf(downloadOriginal(client, item("it-ok"), {}, {}, options()))),
              "Corvel Share response is invalid: original download did not return a media redirect");

    clock->pauses.clear();
    standin().addFault(QJsonObject{{"path", "/api/items/it-busy/download"}, {"status", 503}, {"body", "busy"}, {"times", 5}});
    EXPECT_EQ(shareErrorText(failureOf(downloadOriginal(client, item("it-busy"), {}, {}, options()))),
              "Corvel Share returned HTTP 503: busy");
    EXPECT_EQ(standin().requests("GET", "/api/items/it-busy/download").size(), 5);
    using ms = std::chrono::milliseconds;
    EXPECT_EQ(clock->pauses, (std::vector<ms>{ms(750), ms(1500), ms(3000), ms(6000)}));
    EXPECT_TRUE(downloadFolderEntries().empty());
}

TEST_F(DownloadTest, SignedOutRedirectClearsTheSession)
{
    setOriginals(QJsonObject{{"it-1", pattern(100)}});
    CorvelShareClient client = connectedClient();
    standin().expireSessions();
    EXPECT_EQ(shareErrorText(failureOf(downloadOriginal(client, item("it-1"), {}, {}, options()))),
              "Corvel Share session is not signed in.");
    EXPECT_FALSE(client.csrfToken());
    EXPECT_EQ(standin().requests("GET", "/api/items/it-1/download").size(), 1);
}

TEST_F(DownloadTest, TransferRetriesAndRestarts)
{
    CorvelShareClient client = connectedClient();

    // A passing 503 of the media host, then the original.
    setOriginals(QJsonObject{{"it-a", pattern(5000)}});
    standin().addFault(QJsonObject{{"host", "media"}, {"path", "/media/originals/it-a"}, {"status", 503}});
    EXPECT_EQ(fs::file_size(run(downloadOriginal(client, item("it-a"), {}, {}, options()))), 5000u);
    EXPECT_EQ(mediaRequests().size(), 2);

    // Without range support a broken transfer starts again from the first byte.
    standin().reset();
    client = connectedClient();
    QJsonObject noRanges = pattern(200000);
    noRanges["drop_at_percent"] = 40;
    noRanges["accept_ranges"] = QJsonValue::Null;
    setOriginals(QJsonObject{{"it-b", noRanges}});
    EXPECT_EQ(fs::file_size(run(downloadOriginal(client, item("it-b"), {}, {}, options()))), 200000u);
    QJsonArray media = mediaRequests();
    ASSERT_EQ(media.size(), 2);
    EXPECT_FALSE(headersOf(media[1]).contains("range"));

    // A refused range (416) empties the part file; the next transfer asks for everything.
    standin().reset();
    client = connectedClient();
    QJsonObject refused = pattern(200000);
    refused["drop_at_percent"] = 50;
    refused["range_status"] = 416;
    setOriginals(QJsonObject{{"it-c", refused}});
    EXPECT_EQ(fs::file_size(run(downloadOriginal(client, item("it-c"), {}, {}, options()))), 200000u);
    media = mediaRequests();
    ASSERT_EQ(media.size(), 3);
    EXPECT_GT(rangeStart(media[1]), 0);
    EXPECT_LE(rangeStart(media[1]), 100000);
    EXPECT_FALSE(headersOf(media[2]).contains("range"));

    // A media URL that redirects to another host is not followed.
    standin().reset();
    client = connectedClient();
    setOriginals(QJsonObject{{"it-d", pattern(100)}});
    standin().addFault(QJsonObject{{"host", "media"}, {"path", "/media/originals/it-d"}, {"redirect", "https://127.0.0.3:9/x"}});
    EXPECT_EQ(shareErrorText(failureOf(downloadOriginal(client, item("it-d"), {}, {}, options()))),
              "Corvel Share returned HTTP 302: original download failed");
    EXPECT_EQ(mediaRequests().size(), 1);
    EXPECT_TRUE(downloadFolderEntries().size() == 3u) << "only the three earlier downloads remain";
}

TEST_F(DownloadTest, BodiesEndedByChunksOrByTheConnectionVerifyAndResume)
{
    // The media host may mark the body's end by chunked coding or by closing the connection instead
    // of a length. A break then looks like an end: the part file comes up short, and the tail is
    // asked for with a range like after any break.
    struct Case {
        const char* framing;
        int dropAtPercent; // 0: no break
        int transfers;
    };
    const qint64 size = 1024 * 1024 + 17;
    CorvelShareClient client = connectedClient();
    for (const Case& c : {Case{"chunked", 0, 1}, Case{"close", 0, 1}, Case{"chunked", 40, 2}, Case{"close", 40, 2}}) {
        SCOPED_TRACE(std::string(c.framing) + " break at " + std::to_string(c.dropAtPercent) + "%");
        standin().reset();
        client = connectedClient();
        QJsonObject record = pattern(size, 7);
        record["framing"] = c.framing;
        if (c.dropAtPercent > 0)
            record["drop_at_percent"] = c.dropAtPercent;
        setOriginals(QJsonObject{{"it-f", record}});
        clock->pauses.clear();
        const fs::path file = run(downloadOriginal(client, item("it-f"), {}, {}, options()));
        EXPECT_EQ(qint64(fs::file_size(file)), size);
        const QString announced = standin().state().value("served_sha256").toObject().value("it-f").toString();
        EXPECT_EQ(runCommand("sha256sum '" + file.string() + "'").substr(0, 64), announced.toStdString());
        const QJsonArray media = mediaRequests();
        ASSERT_EQ(media.size(), c.transfers);
        EXPECT_EQ(clock->pauses.size(), std::size_t(c.transfers - 1)) << "a whole body is not taken for a break";
        if (c.transfers == 2) {
            EXPECT_GT(rangeStart(media[1]), 0);
            EXPECT_LE(rangeStart(media[1]), size * c.dropAtPercent / 100);
        }
        fs::remove(file);
    }
}

TEST_F(DownloadTest, MediaHostRedirectsExhaustedRetriesAndEarlyCancel)
{
    using ms = std::chrono::milliseconds;
    CorvelShareClient client = connectedClient();

    // A media URL that redirects to the media host itself is followed.
    QJsonObject hop = pattern(5000);
    hop["self_redirects"] = 1;
    setOriginals(QJsonObject{{"it-e", hop}});
    const fs::path followed = run(downloadOriginal(client, item("it-e"), {}, {}, options()));
    EXPECT_EQ(fs::file_size(followed), 5000u);
    EXPECT_EQ(mediaRequests().size(), 2);
    fs::remove(followed);

    // Five 503 answers of the media host: the fifth ends the download, after pauses of 0.75, 1.5,
    // 3 and 6 seconds, and nothing is left.
    standin().reset();
    client = connectedClient();
    clock->pauses.clear();
    setOriginals(QJsonObject{{"it-f", pattern(5000)}});
    standin().addFault(QJsonObject{{"host", "media"}, {"path", "/media/originals/it-f"}, {"status", 503}, {"times", 5}});
    EXPECT_EQ(shareErrorText(failureOf(downloadOriginal(client, item("it-f"), {}, {}, options()))),
              "Corvel Share returned HTTP 503: download failed");
    EXPECT_EQ(mediaRequests().size(), 5);
    EXPECT_EQ(clock->pauses, (std::vector<ms>{ms(750), ms(1500), ms(3000), ms(6000)}));

    // A download cancelled before it starts asks nothing of either host.
    platform::CancellationSource early;
    early.cancel();
    EXPECT_TRUE(isCancellation(failureOf(downloadOriginal(client, item("it-f"), {}, early.token(), options()))));
    EXPECT_EQ(mediaRequests().size(), 5);
    EXPECT_EQ(standin().requests("GET", "/api/items/it-f/download").size(), 1);
    EXPECT_TRUE(downloadFolderEntries().empty());
}

TEST_F(DownloadTest, CancellingDuringTheTransferRemovesThePartFile)
{
    setOriginals(QJsonObject{{"it-big", pattern(64 * 1024 * 1024)}});
    CorvelShareClient client = connectedClient();
    platform::CancellationSource source;
    auto progress = [&source](const QString&, double fraction) {
        if (fraction > 0.3)
            source.cancel();
    };
    std::exception_ptr error = failureOf(downloadOriginal(client, item("it-big"), progress, source.token(), options()));
    EXPECT_TRUE(isCancellation(error)) << shareErrorText(error);
    EXPECT_TRUE(downloadFolderEntries().empty());
    EXPECT_EQ(mediaRequests().size(), 1);
}

TEST_F(DownloadTest, TransferKeepsWritingWhileTheGuiThreadIsBusy)
{
    // The body's blocks never wait for the GUI thread: while it is held up inside a progress
    // report, the part file goes on growing.
    const qint64 size = 64 * 1024 * 1024;
    setOriginals(QJsonObject{{"it-big", pattern(size)}});
    CorvelShareClient client = connectedClient();
    auto partFileSize = [this]() -> qint64 {
        for (const auto& entry : fs::directory_iterator(downloads.path()))
            if (entry.path().extension() == ".part")
                return qint64(entry.file_size());
        return -1;
    };
    bool held = false;
    qint64 before = -1, during = -1;
    auto progress = [&](const QString& text, double) {
        if (held || !text.startsWith(QStringLiteral("Downloading original\u2026 ")))
            return;
        held = true;
        before = partFileSize();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            during = partFileSize();
        } while (during < std::min(before + 4 * 1024 * 1024, size) && std::chrono::steady_clock::now() < deadline);
    };
    const fs::path file = run(downloadOriginal(client, item("it-big"), progress, {}, options()));
    EXPECT_EQ(qint64(fs::file_size(file)), size);
    ASSERT_TRUE(held);
    EXPECT_GE(during, std::min(before + 4 * 1024 * 1024, size)) << "the part file held " << before << " bytes and then " << during;
}

TEST_F(DownloadTest, LimitsNamesAndFolders)
{
    setOriginals(QJsonObject{{"it-1", pattern(4096)}});
    CorvelShareClient client = connectedClient();

    // An original larger than the caller allows is refused before a byte is written.
    CorvelDownloadOptions small = options();
    small.maxBytes = 1000;
    EXPECT_EQ(shareErrorText(failureOf(downloadOriginal(client, item("it-1"), {}, {}, small))),
              "Corvel Share response is invalid: the original has 4096 bytes, more than the 1000 allowed here");
    EXPECT_TRUE(downloadFolderEntries().empty());

    // A display name longer than a file name may be is shortened, keeping its extension; two
    // downloads of one item give two files.
    const std::string longName = std::string(300, 'n') + ".jpg";
    const fs::path first = run(downloadOriginal(client, item("it-1", longName), {}, {}, options()));
    const fs::path second = run(downloadOriginal(client, item("it-1", longName), {}, {}, options()));
    EXPECT_NE(first, second);
    EXPECT_EQ(first.filename().string().size(), 255u);
    EXPECT_EQ(first.extension(), ".jpg");
    EXPECT_EQ(fs::file_size(second), 4096u);

    // The folder must be private: open to others, or a symlink, it is refused.
    TempDir other;
    fs::create_directory(other / "open");
    ::chmod((other / "open").c_str(), 0755);
    fs::create_directory_symlink(downloads.path(), other / "link");
    for (const char* name : {"open", "link"}) {
        CorvelDownloadOptions unsafe = options();
        unsafe.downloadDirectory = other / name;
        std::exception_ptr error = failureOf(downloadOriginal(client, item("it-1"), {}, {}, unsafe));
        EXPECT_THROW(std::rethrow_exception(error), platform::PrivateDirectoryError) << name;
    }
    EXPECT_TRUE(fs::is_empty(other / "open"));
}

// Names that another member chose, saved in the folder the user is shown: what would act in a file
// manager's view (a right-to-left override turning "Tom…gpj.exe" into "Tom…exe.jpg", a line
// break, the other controls and direction marks) or hide in it (characters that draw as nothing)
// separates pieces of the name, as the characters no file name may hold do; letters of every
// script and the joiners, variation selectors and subdivision flags of emoji stay.
TEST_F(DownloadTest, SavedNamesKeepLettersAndLoseWhatWouldActInAFileManager)
{
    setOriginals(QJsonObject{{"it-1", pattern(2048)}});
    CorvelShareClient client = connectedClient();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Tom\u202Egpj.exe", "Tom-gpj.exe"},
        {"a\nAll 12 files were uploaded.jpg", "a-All 12 files were uploaded.jpg"},
        {"tab\there\rand\x7F\x1B[31mred.jpg", "tab-here-and-[31mred.jpg"},
        {"next\u0085line\u2028sep\u2029para.png", "next-line-sep-para.png"},
        {"\u202Aembed\u202B\u202C\u202Doverride\u2066iso\u2067\u2068\u2069.heic", "embed-override-iso-.heic"},
        {"marks\u200Eltr\u200Frtl\u061Calm.mov", "marks-ltr-rtl-alm.mov"},
        {"bad\xFF\xC0\xAFutf8\xE2\x80.jpg", "bad-utf8-.jpg"},
        {"\u202E\n\u2066", "Original"},
        {"صور العائلة.jpg", "صور العائلة.jpg"},
        {"שלום.heic", "שלום.heic"},
        {"家族写真 2024.jpg", "家族写真 2024.jpg"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467 \u2764\uFE0F.jpg", "\U0001F468\u200D\U0001F469\u200D\U0001F467 \u2764\uFE0F.jpg"},
        {"Été: 2024/août.HEIC", "Été- 2024-août.HEIC"},
        // What draws as nothing: tag characters hiding "evil", the deprecated format controls,
        // interlinear annotation, zero-width space, word joiner, byte order mark, soft hyphen and the
        // Mongolian vowel separator.
        {"tag\U000E0065\U000E0076\U000E0069\U000E006C.jpg", "tag-.jpg"},
        {"a\u206Ab\u206Bc\u206Cd\u206De\u206Ef\u206F.png", "a-b-c-d-e-f-.png"},
        {"\uFFF9base\uFFFAnote\uFFFB.heic", "base-note-.heic"},
        {"pay\u200Bpal\u2060x\uFEFFy\u00ADz\u180E.jpg", "pay-pal-x-y-z-.jpg"},
        {"\U0001F3F4\U000E0068\U000E0069\U000E0064\U000E0065.jpg", "\U0001F3F4-.jpg"},
        // The flag of Scotland, a joiner in Persian and variation selectors stay.
        {"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u845B\U000E0100.jpg",
         "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u845B\U000E0100.jpg"},
    };
    for (const auto& [name, saved] : cases) {
        const fs::path file = run(downloadOriginal(client, item("it-1", name), {}, {}, options()));
        const std::string got = file.filename().string();
        ASSERT_GT(got.size(), 9u);
        EXPECT_EQ(got.substr(9), saved) << name;
        EXPECT_EQ(file.parent_path(), downloads.path());
        EXPECT_EQ(fs::file_size(file), 2048u);
    }
}

TEST_F(DownloadTest, DefaultFolderIsPrivate)
{
    setOriginals(QJsonObject{{"it-1", pattern(10)}});
    CorvelShareClient client = connectedClient();
    CorvelDownloadOptions defaults;
    defaults.clock = clock;
    const fs::path file = run(downloadOriginal(client, item("it-1"), {}, {}, defaults));
    EXPECT_EQ(file.parent_path(), platform::privateTempDirectory() / "Quillfern" / "ShareDownloads");
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.parent_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DownloadTest, AnOriginalLargerThanTheRuntimeFolderDownloadsToTheDisk)
{
    // On a desktop the runtime folder is a small tmpfs; file data never goes there.
    SmallTmpfs runtime(64);
    if (!runtime.mounted())
        GTEST_SKIP() << runtime.failure();
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
    const qint64 size = 200 * 1024 * 1024;
    setOriginals(QJsonObject{{"it-huge", pattern(size, 5)}});
    CorvelShareClient client = connectedClient();
    CorvelDownloadOptions defaults;
    defaults.clock = clock;
    const fs::path file = run(downloadOriginal(client, item("it-huge", "huge.mov"), {}, {}, defaults));
    EXPECT_EQ(qint64(fs::file_size(file)), size);
    EXPECT_EQ(file.parent_path().parent_path().parent_path(), platform::privateTempDirectory());
    const auto space = fs::space(runtime.path());
    EXPECT_LT(space.capacity - space.free, 1024u * 1024u) << "only sockets and locks go there";
    fs::remove(file);
}

} // namespace
} // namespace quillfern::test
