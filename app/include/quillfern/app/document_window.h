#pragma once
// A window of its own for one opened archive, 980 by 720 at first. Until the archive viewer is
// built it only names the opened file.
#include <QLabel>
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

// Checks that `file` can be read as an archive (readable, starting with the archive signature);
// throws std::runtime_error with a message for the user otherwise.
void checkArchiveDocument(const std::filesystem::path& file);

} // namespace quillfern
