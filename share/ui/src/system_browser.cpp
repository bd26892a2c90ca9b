#include "quillfern/share_ui/system_browser.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

#include <memory>
#include <set>

namespace quillfern {

namespace {
SystemBrowserOpener& currentOpener()
{
    static SystemBrowserOpener opener;
    return opener;
}

// The desktop openers still running. They belong to no object: one that still runs when the
// application quits is left running (it may be waiting for the program it started), not killed.
std::set<QProcess*>& runningOpeners()
{
    static std::set<QProcess*> running;
    return running;
}
} // namespace

SystemBrowserReports& SystemBrowserReports::instance()
{
    static SystemBrowserReports reports;
    return reports;
}

void openInSystemBrowser(const QUrl& url)
{
    if (const SystemBrowserOpener& opener = currentOpener()) {
        opener(url);
        return;
    }
    openWithDesktop(url, [url] { emit SystemBrowserReports::instance().openFailed(url); });
}

SystemBrowserOpener setSystemBrowserOpener(SystemBrowserOpener opener)
{
    SystemBrowserOpener previous = std::move(currentOpener());
    currentOpener() = std::move(opener);
    return previous;
}

void openWithDesktop(const QUrl& url, std::function<void()> failed)
{
    auto report = [failed = std::move(failed)] {
        if (failed)
            failed();
    };
    // Qt's desktop services start xdg-open detached, and so never learn that it found no program.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        if (!QDesktopServices::openUrl(url))
            report();
        return;
    }
    // Kept until it ends (where no desktop environment runs, xdg-open waits for the program it
    // started); its messages go where ours go.
    auto* process = new QProcess;
    runningOpeners().insert(process);
    process->setProgram(opener);
    process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    auto reported = std::make_shared<bool>(false);
    auto once = [report, reported] {
        if (!*reported && !QCoreApplication::closingDown()) {
            *reported = true;
            report();
        }
    };
    QObject::connect(process, &QProcess::finished, process, [process, once](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0)
            once();
        runningOpeners().erase(process);
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, once](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        once();
        runningOpeners().erase(process);
        process->deleteLater();
    });
    process->start();
}

std::size_t SystemBrowserReports::runningDesktopOpeners()
{
    return runningOpeners().size();
}

} // namespace quillfern
