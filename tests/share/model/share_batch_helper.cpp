// Runs one library import of photo-library items through the share view model in a process of its
// own, for the restart tests:
//   share_batch_helper <web origin> <CA file> <session cookie> <state folder> <photo library folder> <space>
//                      <identifier>...
// The session cookie goes to the keychain first (as a signed-in application has it). Prints the final status line and the
// uploaded count; exits 0 when the import ended with its summary.
#include "quillfern/photos/photo_library.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share/web_cookies.h"

#include "helper_process.h"
#include "saved_session.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

using namespace quillfern;

namespace {

void waitIdle(const ShareViewModel& model)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!model.isBusy())
            loop.quit();
    });
    poll.start(5);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 8) {
        std::fprintf(stderr, "usage: share_batch_helper origin ca cookie state-dir library-dir space identifier...\n");
        return 2;
    }
    test::trustStandinCertificate(args[2]);
    const QUrl origin(args[1]);
    test::saveSessionCookie(origin, args[3].toUtf8());
    photos::PhotoLibrary::setShared(photos::PhotoLibrary::open(args[5].toStdString()));

    ShareViewModelOptions options;
    const std::filesystem::path stateDirectory = args[4].toStdString();
    options.makeClient = [origin, stateDirectory] {
        CorvelShareClientOptions clientOptions;
        clientOptions.settings.origin = origin;
        clientOptions.stateDirectory = stateDirectory;
        clientOptions.webCookies = emptyWebCookieStore();
        clientOptions.clock = test::noPauseClock();
        return CorvelShareClient(clientOptions);
    };
    auto model = ShareViewModel::create(options);
    model->connectOrRefresh();
    waitIdle(*model);
    if (!model->isConnected()) {
        std::printf("error: %s\n", model->errorMessage().value_or("not connected").toUtf8().constData());
        return 1;
    }

    std::vector<std::string> identifiers;
    for (qsizetype i = 7; i < args.size(); ++i)
        identifiers.push_back(args[i].toStdString());
    const CorvelLibraryUploadTarget target{"helper", "Library", args[6].toStdString(), std::nullopt};
    std::weak_ptr<ShareViewModel> weak = model;
    model->runOperation(QStringLiteral("Importing from Photos\u2026"), true,
                        [weak, identifiers, target](ShareOperationPtr operation) {
                            return weak.lock()->importPhotosToLibrary(std::move(operation), identifiers, target);
                        });
    waitIdle(*model);
    std::printf("%s\n%lld\n", model->statusMessage().toUtf8().constData(),
                static_cast<long long>(model->uploadedCount()));
    std::fflush(stdout);
    return model->statusMessage().startsWith(QStringLiteral("Imported")) ? 0 : 1;
}
