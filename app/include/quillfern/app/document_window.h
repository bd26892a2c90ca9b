#pragma once
// The window of one opened archive: its own top-level window, 980 by 720 at first, titled with the
// file's name, deleted when closed. Subclasses fill its vertical layout (no margins). Ctrl+W (the
// File menu's "Close Window") and Escape close it while it has the focus.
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
    // than the window.
    void placeOnScreenOf(const QWidget* opener);

private:
    std::filesystem::path file_;
};

} // namespace quillfern
