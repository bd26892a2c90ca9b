// The program entry: one Quillfern per user session. A second start hands the archives named on its
// command line to the running instance and ends; the first shows the main window and opens them.
#include "quillfern/app/quillfern_app.h"
#include "quillfern/app/quit_signals.h"
#include "quillfern/app/single_instance.h"
#include "quillfern/archive/playback_extractor.h"
#include "quillfern/platform/heap.h"
#include "quillfern/platform/private_temp.h"
#include "quillfern/share_ui/share_library_map.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>
#include <QStyleFactory>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    // SIGTERM (a desktop's logout), SIGINT and SIGHUP end the program through its Quit command, in
    // order, from the moment it starts: before any thread does, so that none blocks them.
    quillfern::catchQuitSignals();
    quillfern::platform::keepLargeBlocksOutOfTheHeap();
    quillfern::registerShareUrlSchemes(); // before WebEngine can start
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillfern"));
    QApplication::setOrganizationDomain(QStringLiteral("brackwell.com"));
    QApplication::setApplicationName(QStringLiteral("Quillfern"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLFERN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quillfern"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("quillfern")));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Keeps Live Photos in verified .kestrum archives."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Archives to open."),
                                 QStringLiteral("[FILE...]"));
    parser.process(application);
    const QStringList files = parser.positionalArguments();

    // A running instance only takes existing files; the others are reported here.
    QStringList existing;
    bool missing = false;
    for (const QString& file : files) {
        if (QFileInfo(file).isFile()) {
            existing << QFileInfo(file).absoluteFilePath();
        } else {
            std::fprintf(stderr, "quillfern: %s: no such file\n", qPrintable(file));
            missing = true;
        }
    }

    quillfern::SingleInstance instance;
    try {
        switch (instance.forwardOrListen(existing)) {
        case quillfern::SingleInstance::ForwardResult::accepted:
            return missing ? 1 : 0;
        case quillfern::SingleInstance::ForwardResult::refused:
            std::fprintf(stderr, "quillfern: the running Quillfern did not accept the files\n");
            return 1;
        case quillfern::SingleInstance::ForwardResult::noInstance:
            break;
        }
    } catch (const std::exception& error) {
        // Without the private folder there is no single-instance socket; the program still runs.
        std::fprintf(stderr, "quillfern: %s\n", error.what());
    }

    // Sets up this run's temporary folder now, which removes what runs that ended without tidying up
    // left behind; without it the program still starts, and each operation reports the failure.
    try {
        quillfern::platform::privateTempDirectory();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillfern: %s\n", error.what());
    }
    // The viewer's staging folders outlive a run, so that an archive opened again is not copied
    // again; those not used for a week go now, as a system's temporary folder would drop them.
    try {
        quillfern::KestrumPlaybackExtractor::removeUnusedStagingFolders();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillfern: %s\n", error.what());
    }

    quillfern::QuillfernApp app;
    app.attach(instance);
    app.showMainWindow();
    app.openDocuments(files);
    return application.exec();
}
