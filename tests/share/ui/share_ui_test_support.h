#pragma once
// Helpers of the sharing section's window tests: waiting on the event loop, screenshots.
#include "screen_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>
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
