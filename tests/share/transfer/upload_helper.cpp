// Runs one upload in a process of its own, for the restart tests:
//   share_upload_helper <web origin> <CA file> <session cookie> <state folder> <file> <space> [--no-pauses]
// The session cookie goes to the keychain first (as a signed-in application has it). Prints the item id
// and SHA-256 on success (exit 0) or the error (exit 1).
#include "quillfern/platform/background.h"
#include "quillfern/share/client.h"
#include "quillfern/share/session_vault.h"
#include "quillfern/share/uploads.h"
#include "quillfern/share/web_cookies.h"

#include "helper_process.h"
#include "saved_session.h"

#include <QCoreApplication>
#include <QNetworkCookie>

#include <cstdio>

using namespace quillfern;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 7) {
        std::fprintf(stderr, "usage: share_upload_helper origin ca cookie state-dir file space [--no-pauses]\n");
        return 2;
    }
    test::trustStandinCertificate(args[2]);

    const QUrl origin(args[1]);
    try {
        test::saveSessionCookie(origin, args[3].toUtf8());

        CorvelShareClientOptions options;
        options.settings.origin = origin;
        options.stateDirectory = args[4].toStdString();
        options.webCookies = emptyWebCookieStore();
        if (args.contains("--no-pauses"))
            options.clock = test::noPauseClock();
        CorvelShareClient client(options);
        platform::waitForTask(client.openSession());
        CorvelShareUploader uploader(client);
        CorvelUploadFinalizeOutcome outcome = platform::waitForTask(uploader.uploadFile(
            args[5].toStdString(), args[6].toStdString(), std::nullopt, CorvelUploadSource::securityScoped()));
        std::printf("%s %s\n", outcome.itemId.value_or("").c_str(), outcome.sha256.c_str());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        std::fflush(stdout);
        return 1;
    }
}
