#pragma once
// The two fixed parts of the library browser: the sidebar of destinations (with the view model's
// running operation under it) and the content header (title and subtitle, the destination's
// controls, Refresh). Both keep no state of their own: they redraw from the browser and the share
// view model whenever those change.
#include "quillfern/share_ui/share_library_root_view.h"

#include <QWidget>

class QButtonGroup;
class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace quillfern {

class ShareLibrarySidebar : public QWidget {
    Q_OBJECT
public:
    // What a row is: a destination, "New Album" or a shared album or drive.
    enum RowRole { RowKindRole = Qt::UserRole + 1, RowValueRole };
    enum class RowKind { section, destination, newAlbum, space };

    explicit ShareLibrarySidebar(ShareLibraryRootView& browser, QWidget* parent = nullptr);

    QTreeWidget* list() const { return list_; }
    QWidget* statusBlock() const { return statusBlock_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* errorLabel() const { return error_; }
    QProgressBar* progressBar() const { return progress_; }
    // The section titles shown, in order, and the row titles of a section.
    QStringList sectionTitles() const;
    QStringList rowTitles(const QString& sectionTitle) const;
    // The row of a title in a section (null when not shown); its count column is column 1.
    QTreeWidgetItem* row(const QString& sectionTitle, const QString& rowTitle) const;
    // Acts as a click on the row.
    void activate(QTreeWidgetItem* row);

    // Spaces listed under "Albums" and "Drives": by kind, lower-cased, in the server's order.
    static std::vector<CorvelShareSpace> albumSpaces(const std::vector<CorvelShareSpace>& spaces);
    static std::vector<CorvelShareSpace> driveSpaces(const std::vector<CorvelShareSpace>& spaces);

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void updateSelection();
    void updateStatus();
    void rowClicked(QTreeWidgetItem* row);

    ShareLibraryRootView& browser_;
    QTreeWidget* list_;
    QWidget* statusBlock_;
    QProgressBar* progress_;
    QLabel* status_;
    QLabel* error_;
    bool rebuilding_ = false;
};

class ShareLibraryContentHeader : public QWidget {
    Q_OBJECT
public:
    explicit ShareLibraryContentHeader(ShareLibraryRootView& browser, QWidget* parent = nullptr);

    QToolButton* backButton() const { return back_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QWidget* sortPicker() const { return sortPicker_; }
    QButtonGroup* sortButtons() const { return sortButtons_; }
    QComboBox* filterPicker() const { return filter_; }
    QWidget* filterBlock() const { return filterBlock_; }
    QToolButton* uploadButton() const { return upload_; }
    QMenu* uploadMenu() const { return uploadMenu_; }
    QToolButton* peopleButton() const { return people_; }
    QMenu* peopleMenu() const { return peopleMenu_; }
    QToolButton* refreshButton() const { return refresh_; }
    // The texts of a menu's entries as shown (rebuilt from the state first).
    QStringList uploadEntries();
    QStringList peopleEntries();

    void update();

protected:
    void changeEvent(QEvent* event) override;

private:
    // The fixed texts, in the widget's locale.
    void retranslate();
    void rebuildUploadMenu();
    void rebuildPeopleMenu();

    ShareLibraryRootView& browser_;
    QToolButton* back_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* sortPicker_;
    QButtonGroup* sortButtons_;
    QWidget* filterBlock_;
    QLabel* filterTitle_;
    QComboBox* filter_;
    QToolButton* upload_;
    QMenu* uploadMenu_;
    QToolButton* people_;
    QMenu* peopleMenu_;
    QToolButton* refresh_;
    bool updating_ = false;
};

} // namespace quillfern
