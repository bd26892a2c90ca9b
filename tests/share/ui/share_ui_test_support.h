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
// finds no program for it: at once, or, when `answer` is whenReleased, only once release() was
// called (as a desktop that looks long for a program).
class DesktopWithoutPrograms {
public:
    enum class Answer { atOnce, whenReleased };

    explicit DesktopWithoutPrograms(Answer answer = Answer::atOnce) : path_(qgetenv("PATH"))
    {
        const QString script = folder_.path() + QStringLiteral("/xdg-open");
        QFile file(script);
        if (file.open(QIODevice::WriteOnly)) {
            file.write("#!/bin/sh\n"
                       "dir=\"$(dirname \"$0\")\"\n"
                       "printf '%s\\0' \"$1\" >> \"$dir/asked\"\n");
            if (answer == Answer::whenReleased)
                file.write("while [ -d \"$dir\" ] && [ ! -e \"$dir/released\" ]; do sleep 0.05; done\n");
            file.write("echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                       "exit 3\n");
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", folder_.path().toLocal8Bit() + ':' + path_);
    }
    ~DesktopWithoutPrograms()
    {
        release();
        qputenv("PATH", path_);
    }
    // Lets the openers that wait for it end (with the answer that there is no program).
    void release()
    {
        QFile released(folder_.path() + QStringLiteral("/released"));
        if (released.open(QIODevice::WriteOnly))
            released.close();
    }
    DesktopWithoutPrograms(const DesktopWithoutPrograms&) = delete;
    DesktopWithoutPrograms& operator=(const DesktopWithoutPrograms&) = delete;

    // What the opener was asked to open, in order (each ended by a NUL: a name may hold line breaks).
    QStringList asked() const
    {
        QFile file(folder_.path() + QStringLiteral("/asked"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split(QChar(0), Qt::SkipEmptyParts);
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
