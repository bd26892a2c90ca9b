/*
 * Takes pictures of widgets and screen areas for tests and judges them by their pixels. Under xcb
 * the pixels come from the display, elsewhere a widget is rendered by its own grab. The settled
 * grab joins the two halves: it takes grabs in a loop and accepts one by the colour count and the
 * changed share. Showing a window ends in such a grab, so a test shows a window first and clicks
 * or grabs afterwards. The pixel measures clip their region to the image before reading, and the
 * functions keep no state between calls.
 */
#include "screen_support.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QTextDocument>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace quillfern::test {

bool onRealDisplay()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

void showOnScreen(QWidget& window)
{
    window.show();
    window.raise();
    window.activateWindow();
    // A window that is never exposed or activated shows in the checks that follow.
    (void)QTest::qWaitForWindowExposed(&window, 10000);
    // Under xcb the window manager grants activation, so only there is it waited for. With 10 s
    // for exposure, 5 s here and 15 s for the settled grab, a window that stays blank holds a test
    // for about 30 s.
    if (onRealDisplay())
        (void)QTest::qWaitForWindowActive(&window, 5000);
    // Layout requests, deferred shows and the first paint of every child; a window that never
    // settles shows in the checks that follow.
    (void)settledGrab(window, {}, 15000);
}

void clickOnScreen(QWidget& widget)
{
    QWidget* window = widget.window();
    // Sent to the native window and not to the widget, with the centre translated: a 100x20 widget
    // at (10, 50) has its centre at (49, 9) and is clicked at (59, 59). windowHandle() is null
    // until the window has been created natively, so show it first.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, widget.mapTo(window, widget.rect().center()));
}

QImage grabFromScreen(const QWidget& widget)
{
    // QWidget::grab() is not const, hence the cast; callers can still pass a const widget.
    if (!onRealDisplay())
        return const_cast<QWidget&>(widget).grab().toImage();
    // Paints still queued reach the X server before its pixels are read.
    QCoreApplication::processEvents();
    QApplication::sync();
    const QWidget* window = widget.window();
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const QPoint origin = widget.mapTo(window, QPoint(0, 0));
    // Reads a widget-sized rectangle out of the top-level window, so the offset is the widget's
    // place in that window and not its global position.
    return screen->grabWindow(window->winId(), origin.x(), origin.y(), widget.width(), widget.height()).toImage();
}

QImage grabScreenArea(const QRect& area)
{
    if (onRealDisplay()) {
        QCoreApplication::processEvents();
        QApplication::sync();
    }
    // The centre decides which screen is read when the area spans several. A centre outside all
    // screens gives null, and the primary screen is used.
    QScreen* screen = QGuiApplication::screenAt(area.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // With window 0 the coordinates count from the screen's own corner. On a screen that starts at
    // x = 1920, an area at x = 2000 is read at 80.
    const QPoint origin = area.topLeft() - screen->geometry().topLeft();
    return screen->grabWindow(0, origin.x(), origin.y(), area.width(), area.height()).toImage();
}

QImage settledGrab(const std::function<QImage()>& grab, const std::function<bool(const QImage&)>& shows, int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    QImage previous;
    for (;;) {
        const QImage now = grab();
        // A cap of 2 ends the count at the second colour, so a painted window costs little here. A
        // window that really is one flat colour counts as blank and runs into the deadline.
        const bool blank = now.isNull() || distinctColours(now, now.rect(), 2) < 2;
        // `previous` starts as a null image of size 0x0, so the first grab cannot match and at
        // least two are taken. The sizes are compared first because changedShare() looks only at
        // the overlap and reports 0 when there is none. Tolerance 0 lets a single pixel that is
        // off by one keep the loop going, and `shows` is asked only about a picture that holds
        // still.
        if (!blank && previous.size() == now.size() && changedShare(previous, now, now.rect(), 0) == 0.0
            && (!shows || shows(now)))
            return now;
        // Checked after the grab, so the last picture is still judged when time runs out during
        // it.
        if (deadline.hasExpired())
            return {};
        previous = now;
        // Lets queued paints and the window manager's answers come in before the next grab.
        QTest::qWait(30);
    }
}

QImage settledGrab(const QWidget& widget, const std::function<bool(const QImage&)>& shows, int milliseconds)
{
    return settledGrab([&] { return grabFromScreen(widget); }, shows, milliseconds);
}

namespace {
QString keepScreenshotOf(const QImage& image, const QString& name)
{
    const QString folder = qEnvironmentVariable("QUILLFERN_SCREENSHOT_DIR");
    // An unset variable and a folder that cannot be made both end in an empty string, so a test
    // does not fail for want of a screenshot. mkpath() also succeeds when the folder is already
    // there.
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return {};
    // The name goes into the path as it is: using one twice overwrites the first picture, and
    // save() takes the format from the .png ending.
    const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    return image.save(file) ? file : QString();
}
} // namespace

QString keepScreenshot(const QWidget& window, const QString& name)
{
    return keepScreenshotOf(grabFromScreen(window), name);
}

QString keepScreenScreenshot(const QString& name)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? keepScreenshotOf(screen->grabWindow(0).toImage(), name) : QString();
}

int distinctColours(const QImage& image, const QRect& region, int cap)
{
    std::set<QRgb> seen;
    // An empty overlap leaves bottom above top, so neither loop runs and the count is 0.
    const QRect area = region.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // Alpha is masked off, so pixels that differ only in opacity count as one colour.
            seen.insert(image.pixel(x, y) & 0xffffff);
            if (int(seen.size()) >= cap)
                return cap;
        }
    }
    return int(seen.size());
}

double changedShare(const QImage& a, const QImage& b, const QRect& region, int tolerance)
{
    const QRect area = region.intersected(a.rect()).intersected(b.rect());
    // No overlap reads as "nothing changed"; a caller to whom that matters has to compare the
    // sizes itself, as settledGrab() does.
    if (area.isEmpty())
        return 0;
    // Both images are brought to 32 bits per pixel, since the loop reads their scan lines directly
    // as QRgb.
    const QImage first = a.convertToFormat(QImage::Format_RGB32);
    const QImage second = b.convertToFormat(QImage::Format_RGB32);
    long changed = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(first.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(second.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x) {
            // Each channel is held against the tolerance by itself, not their sum. With 24, grey
            // 100 against grey 124 is unchanged, while 125 in red alone makes the pixel count.
            if (std::abs(qRed(p[x]) - qRed(q[x])) > tolerance || std::abs(qGreen(p[x]) - qGreen(q[x])) > tolerance
                || std::abs(qBlue(p[x]) - qBlue(q[x])) > tolerance)
                ++changed;
        }
    }
    return double(changed) / double(area.width() * area.height());
}

int inkPixels(const QImage& image, const QRect& region, int tolerance)
{
    const QRect area = region.intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y) & 0xffffff];
    if (counts.empty())
        return 0;
    // The most frequent exact colour is the background; on a tie the lowest RGB value wins, as the
    // map is sorted by it. For 90 white, 6 black and 4 pixels of grey 230 at tolerance 48, the
    // grey is only 25 away from white, so the ink is 6.
    const QRgb background = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                                return a.second < b.second;
                            })->first;
    int ink = 0;
    for (const auto& [colour, count] : counts)
        if (std::abs(qRed(colour) - qRed(background)) > tolerance || std::abs(qGreen(colour) - qGreen(background)) > tolerance
            || std::abs(qBlue(colour) - qBlue(background)) > tolerance)
            ink += count;
    return ink;
}

QColor meanColour(const QImage& image, const QRect& region)
{
    const QRect area = region.intersected(image.rect());
    // An empty area has no mean, so an invalid QColor comes back instead of black.
    if (area.isEmpty())
        return {};
    double r = 0, g = 0, b = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            r += qRed(p);
            g += qGreen(p);
            b += qBlue(p);
        }
    }
    const double n = double(area.width() * area.height());
    // The means are cut to whole numbers, not rounded: red 0 and red 255 average to 127.
    return QColor(int(r / n), int(g / n), int(b / n));
}

QString shownText(const QString& text, Qt::TextFormat format)
{
    // Text that Qt would draw literally is returned untouched: "<b>Hi</b>" stays as it is for
    // PlainText, but becomes "Hi" for AutoText.
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

QString shownText(const QLabel& label)
{
    return shownText(label.text(), label.textFormat());
}

} // namespace quillfern::test
