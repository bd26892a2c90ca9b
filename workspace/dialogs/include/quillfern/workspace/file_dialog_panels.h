#pragma once
// FilePanelPresenter on QFileDialog: modal open and save panels over the given window.
#include "quillfern/workspace/file_panels.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace quillfern {

class FileDialogPanelPresenter : public FilePanelPresenter {
public:
    explicit FileDialogPanelPresenter(QWidget* parent = nullptr) : parent_(parent) {}

    std::optional<std::vector<std::filesystem::path>> runOpenPanel(const FilePanelRequest& request) override;
    // Appends ".kestrum" when the panel is for archives and the typed name lacks it.
    std::optional<std::filesystem::path> runSavePanel(const FilePanelRequest& request) override;

    // The dialog's name filter for the allowed type identifiers ("public.image" and "public.movie"
    // stand for every image and movie type we know); empty when anything goes.
    static QStringList nameFilters(const QStringList& allowedContentTypes);

private:
    QPointer<QWidget> parent_;
};

} // namespace quillfern
