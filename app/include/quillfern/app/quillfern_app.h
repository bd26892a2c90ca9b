#pragma once
// The application: owns the workspace view model for the whole run and its windows: the main window,
// the settings window and one window per opened archive.
#include "quillfern/app/cache_settings_view.h"
#include "quillfern/app/content_view.h"
#include "quillfern/app/document_window.h"
#include "quillfern/app/file_dialogs.h"
#include "quillfern/app/single_instance.h"

#include <QAction>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <filesystem>
#include <memory>

namespace quillfern {

class ProbeViewModel;

// The build the program was made from, as the build named it (a build number or the short hash of
// the source's commit); empty when it named none.
QString quillfernBuildIdentifier();

// The application property that carries it, for the sharing section's version line.
inline constexpr char kQuillfernBuildProperty[] = "quillfernBuild";

class QuillfernApp : public QObject {
    Q_OBJECT
public:
    explicit QuillfernApp(QObject* parent = nullptr);
    ~QuillfernApp() override;

    ProbeViewModel& viewModel() const { return *viewModel_; }

    // Shows the main window (creating it the first time) and brings it to the front.
    MainWindow* showMainWindow();
    MainWindow* mainWindow() const { return mainWindow_; }
    // Shows the settings window (one at a time).
    SettingsWindow* showSettings();

    // Opens an archive in a window of its own; throws std::exception when it cannot be read. An
    // archive that is open already is not opened again: its viewer comes to the front.
    QCoro::Task<void> openDocument(std::filesystem::path file);
    // The File menu's Open command: asks for one archive and opens it.
    void chooseAndOpenDocument();
    // Opens archives named on the command line or by a second start; a failure shows an alert.
    void openDocuments(const QStringList& files);
    // The open viewer windows, oldest first.
    QList<ArchiveDocumentWindow*> documentWindows() const;
    // The viewer showing `file` (the same file, by any path), or none.
    ArchiveDocumentWindow* viewerOf(const std::filesystem::path& file) const;

    // Opens in this process what a second start of the program hands over.
    void attach(SingleInstance& instance);

    // Re-reads the Photos permission; called whenever the application becomes active.
    void applicationBecameActive();

    // The Quit command (Ctrl+Q in any of the program's windows, and the signals that ask the program
    // to end): closes every window, an open sheet or dialog first, as its Cancel does; the event loop
    // ends with the last window. A window that refuses to close keeps the program running.
    void quit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static QCoro::Task<void> openAndReport(QPointer<QuillfernApp> app, std::filesystem::path file);
    std::shared_ptr<QtFilePanelPresenter> panels_;
    std::unique_ptr<ProbeViewModel> viewModel_;
    QPointer<MainWindow> mainWindow_;
    QPointer<SettingsWindow> settings_;
    QList<QPointer<ArchiveDocumentWindow>> documents_;
    // Ctrl+Q in every window but the main one, whose File menu has its own.
    QAction* quitAction_;
    bool quitting_ = false;
};

} // namespace quillfern
