#pragma once
// The window of one opened archive: its own top-level window, 980 by 720 at first, titled with the
// file's name, deleted when closed. Subclasses fill its vertical layout (no margins).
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

private:
    std::filesystem::path file_;
};

} // namespace quillfern
