#pragma once
// The one place where the sharing section hands an address to the system's web browser (the
// desktop's default handler). Tests put their own opener in its place.
#include <QUrl>

#include <functional>

namespace quillfern {

using SystemBrowserOpener = std::function<void(const QUrl&)>;

// Opens `url` with the current opener (by default QDesktopServices::openUrl).
void openInSystemBrowser(const QUrl& url);
// Replaces the opener and returns the previous one; an empty function restores the default.
SystemBrowserOpener setSystemBrowserOpener(SystemBrowserOpener opener);

} // namespace quillfern
