// Quitting the program (Ctrl+Q) at varied moments of a long use, many times: a viewer playing its
// Live Photo, a download link made in the sharing library, an upload into an album, a verified
// download that the stand-in holds, paces and breaks off. Every run is the program's own start in a
// process of its own (quit_stress_helper) against this process's stand-in; each must end with exit
// code 0, leave no word of a malformed program or a sanitizer's report behind, and leave no work
// suspended for good: the album overview has come to its end once the application object is gone.
// The signals that ask a program to end, and Ctrl+Q in a sheet, end it the same way.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "saved_session.h"
#include "standin.h"

#include "quillfern/share/upload_state.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <csignal>
#include <string_view>

namespace quillfern::test {
namespace {

CorvelStandin& standin()
{
    return CorvelStandin::shared();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRunsPerMoment = 1; // each run is several times slower
#else
constexpr int kRunsPerMoment = 2;
#endif

// What a run's error output must never hold: Qt finding an object deleted while tracked (the
// first sign of a tracking block freed early), glibc's and the sanitizers' reports.
const char* const kFaultSigns[] = {"shared QObject was deleted directly", "malloc", "double free", "free():",
                                   "corrupted", "AddressSanitizer", "runtime error:", "LeakSanitizer"};

class QuitStressTest : public ::testing::Test {
protected:
    // The service as every run finds it: signed in, one 8 MiB photo in an album.
    static void prepareService()
    {
        standin().reset();
        const QJsonObject photo{{"id", "it-1"}, {"kind", "file"}, {"name", "beach.jpg"}, {"mime", "image/jpeg"},
                                {"size", 8 * 1024 * 1024}, {"space_id", "sp-gallery"}};
        standin().setState(
            {{"spaces", QJsonArray{QJsonObject{{"id", "sp-gallery"}, {"name", "Holidays"}, {"role", "owner"}, {"kind", "gallery"}}}},
             {"items", QJsonArray{photo}},
             {"albums", QJsonArray{QJsonObject{{"id", "al-default"}, {"name", "Library"}, {"item_count", 0}}}},
             {"album_items", QJsonObject{{"al-default", QJsonArray{}}}},
             // 8 MiB from a slow host whose first answer breaks off at 40 %.
             {"originals", QJsonObject{{"it-1", QJsonObject{{"size", 8 * 1024 * 1024}, {"seed", 3},
                                                            {"pace", QJsonArray{64 * 1024, 0.02}}, {"drop_at_percent", 40}}}}}});
        // The download's first media request waits for the helper; the upload's first request
        // waits where the moment asks for it.
        standin().addFault({{"host", "media"}, {"method", "GET"}, {"path", "/media/originals/it-1"}, {"hold", "original"}});
        saveSessionCookie(standin().webOrigin(), standin().createSession().cookie);
    }

    // One run of the program, quit at `moment`: its exit code, what it printed and its errors. With a
    // `signal`, the test sends it once the moment has come, and again once the program's event loop
    // has ended, while it tidies up.
    struct Run {
        int exitCode = -1;
        QString output;
        QString errors;
    };
    Run run(const QString& moment, int signal = 0)
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Qt's TLS backend, GStreamer and libpulse keep what they allocated until exit: not this test's leak.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        program.setProcessEnvironment(env);
        program.start(QUIT_STRESS_HELPER, {moment, standin().webOrigin().toString(), standin().mediaOrigin().toString(),
                                           standin().caPath(), standin().controlURL().toString(),
                                           QString::fromStdString(archive.string()), QString::fromStdString(upload.string())});
        Run out;
        const QDeadlineTimer deadline(180000);
        int signalsSent = 0;
        while (program.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            program.waitForReadyRead(100); // returns as soon as the program prints or ends
            out.output += QString::fromUtf8(program.readAllStandardOutput());
            const bool due = (signalsSent == 0 && out.output.contains(QStringLiteral("reached=")))
                             || (signalsSent == 1 && out.output.contains(QStringLiteral("quitting")));
            if (signal != 0 && due && program.state() == QProcess::Running) {
                ::kill(pid_t(program.processId()), signal);
                ++signalsSent;
            }
        }
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
        }
        out.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        out.output += QString::fromUtf8(program.readAllStandardOutput());
        out.errors = QString::fromUtf8(program.readAllStandardError());
        standin().release(); // what the run left parked goes on (to a closed connection)
        return out;
    }

    // Checks what every run must leave: exit code 0, the moment reached, no work left suspended
    // and no sign of a fault.
    static void expectCleanEnd(const Run& result, const char* moment)
    {
        EXPECT_EQ(result.exitCode, 0) << result.errors.toStdString();
        EXPECT_TRUE(result.output.contains(QStringLiteral("reached=") + QLatin1String(moment)))
            << result.output.toStdString() << result.errors.toStdString();
        EXPECT_TRUE(result.output.contains(QStringLiteral("overview ended")))
            << "the album overview was left suspended at exit\n" << result.output.toStdString() << result.errors.toStdString();
        for (const char* sign : kFaultSigns)
            EXPECT_FALSE(result.errors.contains(QLatin1String(sign))) << sign << "\n" << result.errors.toStdString();
    }

    FreshAppState state;
    TempDir dir;
    std::filesystem::path archive = writeArchive(dir, "train.kestrum", realFixture("lychee-iphone6s-jpeg/train.jpg"),
                                                 trainMov(), "public.jpeg");
    std::filesystem::path upload = realFixture("lychee-iphone6s-jpeg/train.jpg");
};

TEST_F(QuitStressTest, QuittingAtAnyMomentOfALongUseExitsCleanly)
{
    struct Moment {
        const char* name;
        std::string_view held; // the request the service holds for the moment: "upload", "overview" or none ("")
    };
    const Moment moments[] = {
        {"overview", "overview"},  // the album overview's first read, on the transfer lane, held by the service
        {"linked", ""},            // right after the download link
        {"uploading", "upload"},   // an upload's request held by the service
        {"download-held", ""},     // the download's media request held by the service
        {"downloading", ""},       // the paced body streaming onto the transfer thread
        {"download-retrying", ""} // the transfer woken by the broken body, its next attempt out
    };
    for (const Moment& moment : moments) {
        for (int attempt = 1; attempt <= kRunsPerMoment; ++attempt) {
            SCOPED_TRACE(std::string(moment.name) + ", run " + std::to_string(attempt));
            prepareService();
            if (moment.held == "upload")
                standin().addFault({{"method", "POST"}, {"path", "/api/uploads"}, {"hold", "upload"}});
            if (moment.held == "overview")
                standin().addFault({{"method", "GET"}, {"path", "/api/spaces/sp-gallery/items"}, {"hold", "overview"}});
            const Run result = run(QString::fromLatin1(moment.name));
            expectCleanEnd(result, moment.name);
        }
    }
}

// The requests to end the program that come from outside it or from a sheet over its main window:
// SIGTERM (a desktop's logout), SIGINT (Ctrl+C in a terminal) and SIGHUP (its terminal gone), each
// sent again while the program tidies up, and Ctrl+Q pressed in the sign-in sheet. Each ends the
// program as the Quit command does, while the service holds an upload's first request: exit code 0,
// and the upload's record kept, ready for the next start to resume it from.
TEST_F(QuitStressTest, SignalsAndCtrlQInTheSignInSheetQuitInOrderKeepingTheUploadRecord)
{
    struct Request {
        const char* name;
        const char* moment;
        int signal; // 0: none, the helper presses Ctrl+Q
    };
    const Request requests[] = {
        {"SIGTERM", "upload-held", SIGTERM},
        {"SIGINT", "upload-held", SIGINT},
        {"SIGHUP", "upload-held", SIGHUP},
        {"Ctrl+Q in the sign-in sheet", "signin-sheet", 0},
    };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.name);
        prepareService();
        standin().addFault({{"method", "POST"}, {"path", "/api/uploads"}, {"hold", "upload"}});
        const Run result = run(QString::fromLatin1(request.moment), request.signal);
        expectCleanEnd(result, request.moment);

        const QRegularExpressionMatch folder =
            QRegularExpression(QStringLiteral("upload-state=([^\n]+)\n")).match(result.output);
        ASSERT_TRUE(folder.hasMatch()) << result.output.toStdString();
        CorvelUploadStateStore store(folder.captured(1).toStdString());
        const std::vector<CorvelUploadState> records = store.loadAll();
        ASSERT_EQ(records.size(), 1u);
        const CorvelUploadState& record = records.front();
        EXPECT_EQ(record.phase, CorvelUploadPhase::creating) << toString(record.phase);
        EXPECT_FALSE(record.uploadId);
        EXPECT_FALSE(record.uploadKey.empty());
        EXPECT_EQ(record.spaceId, "sp-gallery");
        EXPECT_EQ(record.name, upload.filename().string());
        EXPECT_EQ(record.size, std::int64_t(std::filesystem::file_size(upload)));
        EXPECT_EQ(record.wholeSha256, sha256OfFile(upload));
        EXPECT_TRUE(store.load(record.stateId));
        store.removeAll(); // the next request starts without it
    }
}

} // namespace
} // namespace quillfern::test
