#pragma once
// The workspace's open and save panels answered with Qt's own (non-native) file dialogs: the same
// dialog on every desktop, able to choose files and folders in one selection, showing the panel's
// message above the list, at a size where the list's columns are readable.
#include "quillfern/workspace/file_panels.h"

#include <QFileDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace quillfern {

// The name filters of a file dialog for type identifiers ("public.image", "public.movie" or one
// type of the file type table), e.g. "Kestrum archives (*.kestrum)", the names in the interface
// language. Empty for "anything".
QStringList nameFiltersForContentTypes(const QStringList& contentTypes);

// An open dialog that returns files and folders alike: the items selected in its list, in their
// order. Double-clicking a folder still enters it; Enter or the confirm button chooses what is
// selected, folders included. Typed names are taken as the dialog takes them.
class FileAndFolderDialog : public QFileDialog {
    Q_OBJECT
public:
    FileAndFolderDialog(QWidget* parent, const QString& title);
    // The chosen items once the dialog was accepted.
    const QStringList& chosen() const { return chosen_; }

public slots:
    void accept() override;

private:
    QStringList chosen_;
};

// Runs `dialog` until it closes, modal to its parent's window only, as a sheet of that window: the
// program's other windows stay free, so that a viewer opened meanwhile (by a second start) comes
// forward over them. A dialog without a parent is modal to the whole program. Returns its result.
int runAsSheet(QDialog& dialog);

class QtFilePanelPresenter : public FilePanelPresenter {
public:
    // The first size of the dialogs: wide enough for the name, size, type and date columns.
    static constexpr QSize kDialogSize{920, 560};

    explicit QtFilePanelPresenter(QWidget* parent = nullptr) : parent_(parent) {}
    void setParentWidget(QWidget* parent) { parent_ = parent; }
    std::optional<std::vector<std::filesystem::path>> runOpenPanel(const FilePanelRequest& request) override;
    std::optional<std::filesystem::path> runSavePanel(const FilePanelRequest& request) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace quillfern
