// The program entry: one Quillfern per user session. A second start hands the archives named on its
// command line to the running instance and ends; the first shows the main window and opens them.
#include "quillfern/app/quillfern_app.h"
#include "quillfern/app/quit_signals.h"
#include "quillfern/app/single_instance.h"
#include "quillfern/archive/playback_extractor.h"
#include "quillfern/platform/display_text.h"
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

namespace {

// A message on the terminal, in its one-line display form: a file name from the command line or in
// an error may hold escape sequences and line breaks, which would act on the terminal.
void report(const QString& message)
{
    std::fprintf(stderr, "quillfern: %s\n", quillfern::platform::displayLine(message).toUtf8().constData());
}

void report(const std::exception& error)
{
    report(QString::fromUtf8(error.what()));
}

} // namespace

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
    // Errors are reported here, in their display form (an unknown option is quoted in them); with
    // arguments known to be good, process() shows the help or the version when asked.
    if (!parser.parse(QCoreApplication::arguments())) {
        report(parser.errorText());
        return 1;
    }
    parser.process(application);
    const QStringList files = parser.positionalArguments();

    // A running instance only takes existing files; the others are reported here.
    QStringList existing;
    bool missing = false;
    for (const QString& file : files) {
        if (QFileInfo(file).isFile()) {
            existing << QFileInfo(file).absoluteFilePath();
        } else {
            report(file + QStringLiteral(": no such file"));
            missing = true;
        }
    }

    quillfern::SingleInstance instance;
    try {
        switch (instance.forwardOrListen(existing)) {
        case quillfern::SingleInstance::ForwardResult::accepted:
            return missing ? 1 : 0;
        case quillfern::SingleInstance::ForwardResult::refused:
            report(QStringLiteral("the running Quillfern did not accept the files"));
            return 1;
        case quillfern::SingleInstance::ForwardResult::noInstance:
            break;
        }
    } catch (const std::exception& error) {
        // Without the private folder there is no single-instance socket; the program still runs.
        report(error);
    }

    // Sets up this run's temporary folder now, which removes what runs that ended without tidying up
    // left behind; without it the program still starts, and each operation reports the failure.
    try {
        quillfern::platform::privateTempDirectory();
    } catch (const std::exception& error) {
        report(error);
    }
    // The viewer's staging folders outlive a run, so that an archive opened again is not copied
    // again; those not used for a week go now, as a system's temporary folder would drop them.
    try {
        quillfern::KestrumPlaybackExtractor::removeUnusedStagingFolders();
    } catch (const std::exception& error) {
        report(error);
    }

    quillfern::QuillfernApp app;
    app.attach(instance);
    app.showMainWindow();
    app.openDocuments(files);
    return application.exec();
}
