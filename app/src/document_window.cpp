#include "quillfern/app/document_window.h"

#include "quillfern/platform/plain_text.h"

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLayout>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace quillfern {

namespace {
// Counts activations of archive windows, so that they can be raised again in the order they had.
quint64 activations = 0;
// How many cascade steps a new window takes at most to get off the windows already open.
constexpr int kMaxCascadeSteps = 64;
} // namespace

ArchiveDocumentWindow::ArchiveDocumentWindow(const std::filesystem::path& file, QWidget* parent)
    : QWidget(parent, Qt::Window), file_(file)
{
    setObjectName(QStringLiteral("ArchiveDocumentWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(platform::plainWindowTitle(QString::fromStdString(file.filename().string())));
    setWindowFilePath(QString::fromStdString(file.string()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    resize(kDefaultSize);

    // The main window's File menu belongs to the main window, so its shortcut does not reach this
    // one: the window closes itself on the same keys, and on Escape.
    auto* close = new QAction(this);
    close->setObjectName(QStringLiteral("closeWindow"));
    close->setShortcuts({QKeySequence(QKeySequence::Close), QKeySequence(Qt::Key_Escape)});
    close->setShortcutContext(Qt::WindowShortcut);
    connect(close, &QAction::triggered, this, &QWidget::close);
    addAction(close);
}

void ArchiveDocumentWindow::placeOnScreenOf(const QWidget* opener, const QList<ArchiveDocumentWindow*>& openWindows)
{
    const bool besideOpener = opener && opener->isVisible();
    QScreen* screen = opener ? opener->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The window's own frame is known only once the window manager has framed it; the opener's
    // frame stands in for it.
    QMargins frame;
    if (besideOpener) {
        const QRect outer = opener->frameGeometry();
        const QRect inner = opener->geometry();
        frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    }
    const QRect room = screen->availableGeometry().marginsRemoved(frame);
    const QSize fitted = QLayout::closestAcceptableSize(this, size().boundedTo(room.size()));
    resize(fitted);
    QRect placed(QPoint(), fitted);
    placed.moveCenter(besideOpener ? opener->geometry().center() : room.center());
    const int lastLeft = std::max(room.left(), room.right() + 1 - fitted.width());
    const int lastTop = std::max(room.top(), room.bottom() + 1 - fitted.height());
    placed.moveLeft(std::clamp(placed.left(), room.left(), lastLeft));
    placed.moveTop(std::clamp(placed.top(), room.top(), lastTop));

    // A window opened right over another (a second archive opened from the same window) would look
    // as if it had replaced it: it cascades off, a step of at least a title bar's height at a time,
    // until the title bars of those below it show. Positions are compared frame to frame: a window
    // that the window manager has not framed yet has its frame's position already, not its inner one.
    const int step = std::max(frame.top(), style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this));
    const auto liesOnAnother = [&] {
        const QPoint framePosition = placed.topLeft() - QPoint(frame.left(), frame.top());
        return std::any_of(openWindows.begin(), openWindows.end(), [&](const ArchiveDocumentWindow* other) {
            if (!other || other == this || !other->isVisible())
                return false;
            const QPoint apart = other->frameGeometry().topLeft() - framePosition;
            return std::abs(apart.x()) < step && std::abs(apart.y()) < step;
        });
    };
    for (int steps = 0; steps < kMaxCascadeSteps && step > 0 && liesOnAnother(); ++steps) {
        placed.translate(step, step);
        if (placed.left() > lastLeft)
            placed.moveLeft(room.left());
        if (placed.top() > lastTop)
            placed.moveTop(room.top());
    }
    // A window's position is that of its frame.
    move(placed.topLeft() - QPoint(frame.left(), frame.top()));
}

void ArchiveDocumentWindow::bringToFront()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void ArchiveDocumentWindow::bringForward(const QList<ArchiveDocumentWindow*>& windows)
{
    QList<ArchiveDocumentWindow*> shown;
    for (ArchiveDocumentWindow* window : windows) {
        if (window && window->isVisible() && !window->isMinimized())
            shown.append(window);
    }
    if (shown.isEmpty())
        return;
    std::stable_sort(shown.begin(), shown.end(), [](const ArchiveDocumentWindow* a, const ArchiveDocumentWindow* b) {
        return a->lastActivation_ < b->lastActivation_;
    });
    for (ArchiveDocumentWindow* window : std::as_const(shown))
        window->raise();
    shown.back()->activateWindow();
}

void ArchiveDocumentWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        lastActivation_ = ++activations;
}

void ArchiveDocumentWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    if (event->isAccepted())
        emit closing(isActiveWindow());
}

} // namespace quillfern
