#pragma once
// The window of one opened archive: its own top-level window, 980 by 720 at first, titled with the
// file's name, deleted when closed. Subclasses fill its vertical layout (no margins). Ctrl+W (the
// File menu's "Close Window") and Escape close it while it has the focus.
#include <QList>
#include <QString>
#include <QWidget>

#include <filesystem>

namespace quillfern {

class ArchiveDocumentWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kDefaultSize{980, 720};
    explicit ArchiveDocumentWindow(const std::filesystem::path& file, QWidget* parent = nullptr);
    const std::filesystem::path& file() const { return file_; }

    // Places the window, before it is first shown, wholly on the screen of `opener` (the window it
    // was opened from; none: the primary screen): centred over the opener, moved inside the screen's
    // free area where it would reach over an edge, and made smaller only where the screen is smaller
    // than the window. Where it would then lie on one of `openWindows` (its corner less than a cascade
    // step, at least a title bar's height, from theirs), it moves on by that step down and to the
    // right, starting again at the free area's top or left edge where it would pass the bottom or
    // right one, so that no window opens hiding another.
    void placeOnScreenOf(const QWidget* opener, const QList<ArchiveDocumentWindow*>& openWindows = {});

    // Shows the window again where it was minimized, raises it and makes it the active window.
    void bringToFront();

    // Raises those of `windows` that are shown and not minimized, the one active longest ago first,
    // and activates the one active last: they come above the application's other windows in the
    // order the user left them.
    static void bringForward(const QList<ArchiveDocumentWindow*>& windows);

signals:
    // The window closes (it is deleted right after); `wasActive`: it was the active window.
    void closing(bool wasActive);

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::filesystem::path file_;
    // When the window was last activated, on a count shared by all these windows (0: never).
    quint64 lastActivation_ = 0;
};

} // namespace quillfern
