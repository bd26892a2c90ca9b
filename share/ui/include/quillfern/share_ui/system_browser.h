#pragma once
// The one place where the sharing section hands an address to the system's web browser (the
// desktop's default handler), and where it hands files to the desktop's default applications.
// Tests put their own browser opener in its place.
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <functional>

namespace quillfern {

using SystemBrowserOpener = std::function<void(const QUrl&)>;

// Opens `url` with the current opener (by default the desktop's, see openWithDesktop). When the
// desktop cannot open it, SystemBrowserReports::instance() says so.
void openInSystemBrowser(const QUrl& url);
// Replaces the opener and returns the previous one; an empty function restores the default.
SystemBrowserOpener setSystemBrowserOpener(SystemBrowserOpener opener);

// Where the default opener reports the addresses the desktop could not open (the sharing section
// shows them in its error panel).
class SystemBrowserReports : public QObject {
    Q_OBJECT
public:
    static SystemBrowserReports& instance();

signals:
    void openFailed(const QUrl& url);

private:
    friend class SystemBrowserTestAccess;
    // How many of the desktop's openers started by openWithDesktop still run (their answer is still
    // to come).
    static std::size_t runningDesktopOpeners();
};

// Hands a file or an address to the desktop, as Qt's desktop services do (xdg-open, or Qt's own
// choice where there is none), without waiting for it. The desktop's opener only says whether it
// found a program when it ends; when it could not open `url` (no program for its type, no opener
// at all), `failed` is called on the GUI thread. Never called when the desktop opened it.
void openWithDesktop(const QUrl& url, std::function<void()> failed);

} // namespace quillfern
