#include "quillfern/app/quillfern_app.h"

#include "app_text.h"
#include "archive_viewer.h"
#include "media_backend.h"
#include "qt_translations.h"
#include "quillfern/platform/display_form.h"
#include "quillfern/platform/file_types.h"
#include "quillfern/app/quit_signals.h"
#include "quillfern/platform/plain_text.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScopedValueRollback>

#include <algorithm>

namespace quillfern {

QuillfernApp::QuillfernApp(QObject* parent)
    : QObject(parent), panels_(std::make_shared<QtFilePanelPresenter>()),
      viewModel_(std::make_unique<ProbeViewModel>(panels_)), quitAction_(new QAction(this))
{
    followInterfaceLanguageWithQtTexts();
    quitAction_->setObjectName(QStringLiteral("quit"));
    quitAction_->setShortcut(QKeySequence::Quit);
    quitAction_->setShortcutContext(Qt::WindowShortcut);
    connect(quitAction_, &QAction::triggered, this, &QuillfernApp::quit);
    // Every other window of the program gets the shortcut as it is shown: the viewers, the
    // settings, and sheets and dialogs, which keep the main window's own shortcut from working
    // while they are open.
    qApp->installEventFilter(this);
    onQuitSignal(this, [this] { quit(); });
    qApp->setProperty(kQuillfernBuildProperty, quillfernBuildIdentifier());
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            applicationBecameActive();
    });
}

QuillfernApp::~QuillfernApp()
{
    for (const QPointer<ArchiveDocumentWindow>& window : std::as_const(documents_))
        delete window.data();
    delete settings_.data();
    delete mainWindow_.data();
}

MainWindow* QuillfernApp::showMainWindow()
{
    if (!mainWindow_) {
        OpenDocumentAction open = [this](std::filesystem::path file) { return openDocument(std::move(file)); };
        mainWindow_ = new MainWindow(*viewModel_, std::move(open));
        mainWindow_->setAttribute(Qt::WA_DeleteOnClose);
        panels_->setParentWidget(mainWindow_);
        connect(mainWindow_, &MainWindow::openRequested, this, &QuillfernApp::chooseAndOpenDocument);
        connect(mainWindow_, &MainWindow::settingsRequested, this, &QuillfernApp::showSettings);
        connect(mainWindow_, &MainWindow::quitRequested, this, &QuillfernApp::quit);
    }
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->activateWindow();
    return mainWindow_;
}

SettingsWindow* QuillfernApp::showSettings()
{
    if (!settings_) {
        settings_ = new SettingsWindow;
        settings_->setAttribute(Qt::WA_DeleteOnClose);
    }
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
    return settings_;
}

QCoro::Task<void> QuillfernApp::openDocument(std::filesystem::path file)
{
    // The window it is opened from: the application's active window when the request came, else the
    // main window (a request from the command line or a second start).
    QPointer<QWidget> opener = QApplication::activeWindow();
    // An archive open already comes forward in its viewer, as it is; also when another request for
    // it finished while this one read it.
    if (ArchiveDocumentWindow* open = viewerOf(file)) {
        open->bringToFront();
        co_return;
    }
    // The viewer's media backend gets ready while the archive is read.
    MediaBackend::instance().prepare();
    const LegacyKestrumArchiveDocument document = co_await readLegacyKestrumArchiveDocument(file);
    if (ArchiveDocumentWindow* open = viewerOf(file)) {
        open->bringToFront();
        co_return;
    }
    auto* window = new LegacyKestrumViewerHost(file, document.playbackResources());
    window->placeOnScreenOf(opener ? opener.data() : mainWindow_.data(), documentWindows());
    documents_.append(window);
    // When the active viewer closes, the window manager gives the focus to some other window of the
    // program, and may leave the main window over the viewers still open: they come forward again,
    // once the closed one is gone from the screen.
    connect(
        window, &ArchiveDocumentWindow::closing, this,
        [this](bool wasActive) {
            if (wasActive)
                ArchiveDocumentWindow::bringForward(documentWindows());
        },
        Qt::QueuedConnection);
    window->bringToFront();
    co_return;
}

void QuillfernApp::chooseAndOpenDocument()
{
    FilePanelRequest request;
    request.title = appText("Open");
    request.allowedContentTypes = {QString::fromUtf8(platform::kKestrumTypeIdentifier.data(),
                                                     qsizetype(platform::kKestrumTypeIdentifier.size()))};
    request.allowsMultipleSelection = true;
    const auto chosen = panels_->runOpenPanel(request);
    if (!chosen)
        return;
    for (const std::filesystem::path& file : *chosen)
        openAndReport(QPointer<QuillfernApp>(this), file);
}

void QuillfernApp::openDocuments(const QStringList& files)
{
    for (const QString& file : files)
        openAndReport(QPointer<QuillfernApp>(this), std::filesystem::path(file.toStdString()));
}

QCoro::Task<void> QuillfernApp::openAndReport(QPointer<QuillfernApp> app, std::filesystem::path file)
{
    std::optional<QString> failure;
    try {
        co_await app->openDocument(file);
    } catch (const std::exception& error) {
        failure = QString::fromStdString(platform::displayedErrorText(error));
    }
    if (!failure || !app)
        co_return;
    auto* alert = new QMessageBox(QMessageBox::Warning, appText("Couldn’t Open .kestrum"), QString(), QMessageBox::Ok,
                                  app->mainWindow_);
    platform::setPlainMessage(*alert, appText("Couldn’t Open .kestrum"), *failure);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}

QList<ArchiveDocumentWindow*> QuillfernApp::documentWindows() const
{
    QList<ArchiveDocumentWindow*> windows;
    for (const QPointer<ArchiveDocumentWindow>& window : documents_) {
        if (window)
            windows.append(window);
    }
    return windows;
}

ArchiveDocumentWindow* QuillfernApp::viewerOf(const std::filesystem::path& file) const
{
    for (ArchiveDocumentWindow* window : documentWindows()) {
        // The same file, whatever path names it (a link, another spelling); a file no longer there
        // is no one's.
        std::error_code error;
        if (std::filesystem::equivalent(window->file(), file, error))
            return window;
    }
    return nullptr;
}

void QuillfernApp::attach(SingleInstance& instance)
{
    connect(&instance, &SingleInstance::openRequested, this, [this](const QStringList& files) {
        // A second start without files brings the program to the front. One with files brings
        // only their viewers forward: the main window keeps its place (below the viewers open)
        // unless it is not on screen at all.
        if (files.isEmpty() || !mainWindow_ || !mainWindow_->isVisible())
            showMainWindow();
        openDocuments(files);
    });
}

void QuillfernApp::applicationBecameActive()
{
    // The refresh belongs to the main window's content: only while it exists.
    if (mainWindow_)
        viewModel_->refreshPermission();
}

void QuillfernApp::quit()
{
    // A quit asked for while one is under way (a second signal, say) is the same quit.
    if (quitting_)
        return;
    const QScopedValueRollback<bool> quitting(quitting_, true);
    QApplication::closeAllWindows();
    // Nothing on screen, so no last window to end the loop with (a quit before any window showed).
    const QWidgetList windows = QApplication::topLevelWidgets();
    if (std::none_of(windows.begin(), windows.end(), [](const QWidget* window) { return window->isVisible(); }))
        QCoreApplication::quit();
}

bool QuillfernApp::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* window = static_cast<QWidget*>(watched);
        const Qt::WindowType type = window->windowType();
        if (window->isWindow() && (type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet)
            && !qobject_cast<MainWindow*>(window) && !window->actions().contains(quitAction_))
            window->addAction(quitAction_);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace quillfern
