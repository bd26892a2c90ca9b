#include "quillfern/app/document_window.h"

#include "quillfern/platform/plain_text.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLayout>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace quillfern {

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

void ArchiveDocumentWindow::placeOnScreenOf(const QWidget* opener)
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
    placed.moveLeft(std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() + 1 - fitted.width())));
    placed.moveTop(std::clamp(placed.top(), room.top(), std::max(room.top(), room.bottom() + 1 - fitted.height())));
    // A window's position is that of its frame.
    move(placed.topLeft() - QPoint(frame.left(), frame.top()));
}

} // namespace quillfern
