#include "quillfern/share_ui/system_browser.h"

#include <QDesktopServices>

namespace quillfern {

namespace {
SystemBrowserOpener& currentOpener()
{
    static SystemBrowserOpener opener;
    return opener;
}
} // namespace

void openInSystemBrowser(const QUrl& url)
{
    if (const SystemBrowserOpener& opener = currentOpener())
        opener(url);
    else
        QDesktopServices::openUrl(url);
}

SystemBrowserOpener setSystemBrowserOpener(SystemBrowserOpener opener)
{
    SystemBrowserOpener previous = std::move(currentOpener());
    currentOpener() = std::move(opener);
    return previous;
}

} // namespace quillfern
