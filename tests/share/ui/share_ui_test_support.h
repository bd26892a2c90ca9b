#pragma once
// Helpers of the sharing section's window tests: waiting on the event loop, screenshots.
#include "screen_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace quillfern::test {

// Runs the event loop until `done` holds or `milliseconds` have passed; returns whether it held. A
// predicate that did hold is not asked again: asking can itself start work (a repaint that loads the
// next tile) and give another answer.
inline bool waitUntil(const std::function<bool()>& done, int milliseconds = 15000)
{
    QDeadlineTimer deadline(milliseconds);
    for (;;) {
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// A desktop without a program for anything: for the life of the object, the desktop's opener
// (xdg-open, found first on PATH) notes what it was asked to open and ends as xdg-open does when it
// finds no program for it.
class DesktopWithoutPrograms {
public:
    DesktopWithoutPrograms() : path_(qgetenv("PATH"))
    {
        const QString script = folder_.path() + QStringLiteral("/xdg-open");
        QFile file(script);
        if (file.open(QIODevice::WriteOnly)) {
            file.write("#!/bin/sh\n"
                       "printf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/asked\"\n"
                       "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                       "exit 3\n");
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", folder_.path().toLocal8Bit() + ':' + path_);
    }
    ~DesktopWithoutPrograms() { qputenv("PATH", path_); }
    DesktopWithoutPrograms(const DesktopWithoutPrograms&) = delete;
    DesktopWithoutPrograms& operator=(const DesktopWithoutPrograms&) = delete;

    // What the opener was asked to open, in order.
    QStringList asked() const
    {
        QFile file(folder_.path() + QStringLiteral("/asked"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir folder_;
    QByteArray path_;
};

inline void spin(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// What the screen shows of `window` (on a real display, native surfaces included), or the widget's
// own rendering on the offscreen platform.
inline QPixmap screenshot(QWidget& window)
{
    if (onRealDisplay()) {
        if (QScreen* screen = window.screen()) {
            QPixmap shot = screen->grabWindow(window.winId());
            if (!shot.isNull())
                return shot;
        }
    }
    return window.grab();
}

// Saves what the screen shows of `window` as `name` in $QUILLFERN_SCREENSHOT_DIR when that is set.
inline void saveScreenshot(QWidget& window, const QString& name)
{
    const QString folder = qEnvironmentVariable("QUILLFERN_SCREENSHOT_DIR");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        screenshot(window).save(folder + QLatin1Char('/') + name);
}

} // namespace quillfern::test
