#pragma once
// The workspace's open and save panels answered with Qt file dialogs.
#include "quillfern/workspace/file_panels.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace quillfern {

// The name filters of a file dialog for type identifiers ("public.image", "public.movie" or one
// type of the file type table), e.g. "Kestrum archives (*.kestrum)". Empty for "anything".
QStringList nameFiltersForContentTypes(const QStringList& contentTypes);

class QtFilePanelPresenter : public FilePanelPresenter {
public:
    explicit QtFilePanelPresenter(QWidget* parent = nullptr) : parent_(parent) {}
    void setParentWidget(QWidget* parent) { parent_ = parent; }
    std::optional<std::vector<std::filesystem::path>> runOpenPanel(const FilePanelRequest& request) override;
    std::optional<std::filesystem::path> runSavePanel(const FilePanelRequest& request) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace quillfern
