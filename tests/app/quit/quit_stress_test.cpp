// Quitting the program (Ctrl+Q) at varied moments of a long use, many times: a viewer playing its
// Live Photo, a download link made in the sharing library, an upload into an album, a verified
// download that the stand-in holds, paces and breaks off. Every run is the program's own start in a
// process of its own (quit_stress_helper) against this process's stand-in; each must end with exit
// code 0, leave no word of a malformed program or a sanitizer's report behind, and leave no work
// suspended for good: the album overview has come to its end once the application object is gone.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "saved_session.h"
#include "standin.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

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

    // One run of the program, quit at `moment`: its exit code, what it printed and its errors.
    struct Run {
        int exitCode = -1;
        QString output;
        QString errors;
    };
    Run run(const QString& moment)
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
        if (!program.waitForFinished(180000)) {
            program.kill();
            program.waitForFinished(10000);
        }
        out.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        out.output = QString::fromUtf8(program.readAllStandardOutput());
        out.errors = QString::fromUtf8(program.readAllStandardError());
        standin().release(); // what the run left parked goes on (to a closed connection)
        return out;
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
            EXPECT_EQ(result.exitCode, 0) << result.errors.toStdString();
            EXPECT_TRUE(result.output.contains(QStringLiteral("reached=") + QLatin1String(moment.name)))
                << result.output.toStdString() << result.errors.toStdString();
            EXPECT_TRUE(result.output.contains(QStringLiteral("overview ended")))
                << "the album overview was left suspended at exit\n" << result.output.toStdString() << result.errors.toStdString();
            for (const char* sign : kFaultSigns)
                EXPECT_FALSE(result.errors.contains(QLatin1String(sign))) << sign << "\n" << result.errors.toStdString();
        }
    }
}

} // namespace
} // namespace quillfern::test
