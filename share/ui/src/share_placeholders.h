#pragma once
// Stand-in pages of the sharing section until the real ones exist: the albums page lists the albums
// by name (a click opens one), the album page lists the open folder's entries by name, the library
// page is empty. Each page ends with a plain status line (status, progress, error and Cancel while
// an operation runs). The album grid, item grid, status panel, bottom bar and library browser
// replace these widgets in ShareView.
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <memory>

namespace quillfern {

class ShareView;
class ShareViewModel;

class ShareStatusLine : public QWidget {
    Q_OBJECT
public:
    ShareStatusLine(std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view, QWidget* parent = nullptr);
    QLabel* statusLabel() const { return status_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void update();
    std::weak_ptr<ShareViewModel> vm_;
    QLabel* status_;
    QProgressBar* progress_;
    QLabel* error_;
    QPushButton* cancel_;
};

// A list of names over a status line: the albums (a click opens one) or the open folder's entries.
class ShareListPlaceholder : public QWidget {
    Q_OBJECT
public:
    enum class Content { albums, albumItems };
    ShareListPlaceholder(Content content, std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view,
                         QWidget* parent = nullptr);
    QListWidget* list() const { return list_; }

private:
    void update();
    Content content_;
    std::weak_ptr<ShareViewModel> vm_;
    QListWidget* list_;
};

class ShareLibraryPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit ShareLibraryPlaceholder(QWidget* parent = nullptr);
};

} // namespace quillfern
