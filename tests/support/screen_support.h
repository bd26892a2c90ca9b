#pragma once
// Helpers for tests of what a user sees. Tests registered with quillfern_test(... DISPLAY) run on the
// xcb platform on a private X server with a window manager (tests/support/isolated.sh --display);
// there these helpers read the screen itself, so a widget that the widget tree calls visible but
// that never reaches the screen (covered by a native surface, hidden by its layout) shows as it is.
// Elsewhere (offscreen) they fall back to the widget's own rendering.
#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

#include <functional>

class QLabel;
class QWidget;

namespace quillfern::test {

// Whether this test runs on a real display server (xcb), rather than offscreen.
bool onRealDisplay();

// Shows `window`, waits until the window manager has mapped and exposed it and it is active, and until
// the screen shows it painted (a settled grab, below).
void showOnScreen(QWidget& window);

// Clicks `widget` where a user would: through its window, at the widget's centre, so that whatever
// the window shows on top there takes the click (and focus moves as a real click moves it).
void clickOnScreen(QWidget& widget);

// What the screen shows of `widget` now, widget-sized (device-independent pixels). On a real display
// the pixels come from the screen (QScreen::grabWindow of its window), else from QWidget::grab().
QImage grabFromScreen(const QWidget& widget);

// What the screen shows in `area` (global, device-independent pixels), read from the root window:
// windows that overlap there (a tooltip, a menu) show as they are stacked.
QImage grabScreenArea(const QRect& area);

// Grabs with `grab` until a grab is not blank (more than one colour), is the same as the grab just
// before it (nothing left to paint, nothing moving) and shows what `shows` asks; returns that grab,
// or a null image when none does so within `milliseconds` (a bound that only catches a hang).
QImage settledGrab(const std::function<QImage()>& grab, const std::function<bool(const QImage&)>& shows = {},
                   int milliseconds = 30000);
// The same with grabFromScreen(widget).
QImage settledGrab(const QWidget& widget, const std::function<bool(const QImage&)>& shows = {}, int milliseconds = 30000);

// Saves what the screen shows of `window` as <name>.png in this test binary's screenshot folder
// (<build>/test-screenshots/<test target>/, from QUILLFERN_SCREENSHOT_DIR); nothing when that is not
// set. Returns the file written, or an empty string.
QString keepScreenshot(const QWidget& window, const QString& name);
// The same for the whole screen, where windows overlap as they are stacked.
QString keepScreenScreenshot(const QString& name);

// How many distinct colours a region of an image holds (capped at `cap`): 1 for a flat area, many
// where text or a picture is drawn.
int distinctColours(const QImage& image, const QRect& region, int cap = 64);
// The share of pixels (0..1) in `region` that differ between two images of the same size by more
// than `tolerance` in any channel.
double changedShare(const QImage& a, const QImage& b, const QRect& region, int tolerance = 24);
// How many pixels of `region` differ from the colour that most of it has (its background) by more
// than `tolerance` in a channel: the ink of text or symbols drawn there, 0 for an empty area.
int inkPixels(const QImage& image, const QRect& region, int tolerance = 48);
// The mean colour of a region.
QColor meanColour(const QImage& image, const QRect& region);

// The characters a user reads when Qt draws `text` in `format`: rich text (also what AutoText takes
// for rich text, as tooltips and message boxes do) is read as HTML, markup gone.
QString shownText(const QString& text, Qt::TextFormat format = Qt::AutoText);
// What a label shows, by its own format.
QString shownText(const QLabel& label);

} // namespace quillfern::test
