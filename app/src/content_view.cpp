/*
 * Builds the main window: a sidebar of sections beside one detail page, with a File menu above. A
 * new selection in the sidebar reaches sidebarSelectionChanged, which records it in
 * selectedSection_ and lets showDetail swap the page. Just one page is kept at a time and the one
 * left behind is deleted, so whatever must outlive a switch cannot be held in the page itself.
 * Both kinds of page receive the same view model.
 */
#include "quillfern/app/content_view.h"

#include "app_text.h"
#include "quillfern/app/file_dialogs.h"
#include "quillfern/share_ui/web_view_surface.h"
#include "workspace_sections.h"
#include "quillfern/workspace/localization.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QVBoxLayout>

namespace quillfern {

QString rawValue(QuillfernMacSection section)
{
    // These strings are stored in the sidebar rows and compared in sidebarSelectionChanged, so a
    // changed spelling has to be changed there too.
    return section == QuillfernMacSection::share ? QStringLiteral("share") : QStringLiteral("kestrum");
}

QString rowTitle(QuillfernMacSection section)
{
    return section == QuillfernMacSection::share ? QStringLiteral("Share") : QStringLiteral("Kestrum");
}

QString rowSymbol(QuillfernMacSection section)
{
    return section == QuillfernMacSection::share ? QStringLiteral("icloud") : QStringLiteral("livephoto");
}

ContentView::ContentView(ProbeViewModel& viewModel, OpenDocumentAction openDocument, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), openDocument_(std::move(openDocument))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_);

    sidebar_ = new QListWidget(splitter_);
    sidebar_->setObjectName(QStringLiteral("sidebar"));
    sidebar_->setMinimumWidth(kSidebarMinimumWidth);
    sidebar_->setMaximumWidth(kSidebarMaximumWidth);
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setIconSize(QSize(18, 18));
    sidebar_->setSpacing(2);
    sidebar_->setAccessibleName(QStringLiteral("Quillfern"));
    // The palette is a copy, so it takes effect only through setPalette. The factor 104 makes the
    // sidebar slightly darker than the window.
    QPalette palette = sidebar_->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window).darker(104));
    sidebar_->setPalette(palette);
    const QColor symbolColour = palette.color(QPalette::Highlight);
    // setSelectedSection uses the enum value as a row number, so this array must list the sections
    // in the order of their values.
    for (QuillfernMacSection section : allQuillfernMacSections) {
        // Row titles are shown as they stand; the whole row reacts to clicks.
        auto* row = new QListWidgetItem(systemSymbol(rowSymbol(section), symbolColour, 32, palette.color(QPalette::HighlightedText)),
                                         rowTitle(section), sidebar_);
        row->setData(Qt::UserRole, rawValue(section));
        row->setSizeHint(QSize(0, 30));
    }
    splitter_->addWidget(sidebar_);
    splitter_->setStretchFactor(0, 0);
    connect(sidebar_, &QListWidget::itemSelectionChanged, this, &ContentView::sidebarSelectionChanged);

    sidebar_->setCurrentRow(0);
    // Selecting the row may already have built the page through the signal, and then this call
    // returns early. It matters when the selection equals the initial selectedSection_, because
    // the handler then stops before showDetail.
    showDetail();
    splitter_->setSizes({kSidebarIdealWidth, 10000});
}

void ContentView::setSelectedSection(std::optional<QuillfernMacSection> section)
{
    if (section)
        sidebar_->setCurrentRow(static_cast<int>(*section));
    else
        sidebar_->clearSelection();
    // If the list's signal has already handled the change, this finds an equal selection and does
    // nothing.
    sidebarSelectionChanged();
}

void ContentView::sidebarSelectionChanged()
{
    std::optional<QuillfernMacSection> selected;
    const QList<QListWidgetItem*> items = sidebar_->selectedItems();
    // An empty selection stays nullopt; a row with any value other than "share" counts as kestrum.
    if (!items.isEmpty())
        selected = items.first()->data(Qt::UserRole).toString() == QLatin1String("share") ? QuillfernMacSection::share
                                                                                           : QuillfernMacSection::kestrum;
    if (selected == selectedSection_)
        return;
    selectedSection_ = selected;
    showDetail();
}

ShareViewActions ContentView::shareActions()
{
    ShareViewActions actions;
    // Photos to upload come from the picker the archive workspace uses, showing photos and videos.
    actions.pickPhotos = [](QWidget* parent) -> std::optional<std::vector<std::optional<QString>>> {
        const std::optional<std::vector<PickedLivePhoto>> picked = LivePhotoPickerDialog::runForSharing(parent);
        // A dismissed picker returns no list at all, which differs from an empty one. Below, an
        // item without an identifier keeps its place as nullopt, so the result has one entry for
        // each picked item.
        if (!picked)
            return std::nullopt;
        std::vector<std::optional<QString>> identifiers;
        for (const PickedLivePhoto& item : *picked)
            identifiers.push_back(item.itemIdentifier ? std::optional<QString>(QString::fromStdString(*item.itemIdentifier))
                                                      : std::nullopt);
        return identifiers;
    };
    // Downloaded archives open in the application's viewer.
    actions.opener.openArchive = openDocument_;
    // Files to upload come from the application's own file dialog.
    actions.chooseFiles = [](QWidget* parent) {
        FilePanelRequest request;
        request.title = appText("Upload Files");
        request.allowsMultipleSelection = true;
        QStringList paths;
        // A cancelled dialog leaves the list empty, so the caller gets the same result as for no
        // files.
        if (auto chosen = QtFilePanelPresenter(parent).runOpenPanel(request))
            for (const auto& path : *chosen)
                paths.append(QString::fromStdString(path.string()));
        return paths;
    };
    return actions;
}

void ContentView::showDetail()
{
    // Both kestrum and no selection make this false, so moving between those two keeps the
    // existing page and its state.
    const bool share = selectedSection_ == QuillfernMacSection::share;
    // No selection shows the workspace page, like "Kestrum" does.
    if (detail_ && share == detailIsShare_)
        return;
    // The widths are read before the old page goes, since removing and adding panes makes the
    // splitter share out the space again.
    const QList<int> sizes = splitter_->sizes();
    if (detail_) {
        detail_->hide();
        // Detaching takes the page out of the splitter at once, so the new page becomes pane 1.
        // Deletion alone would come later, from the event loop, and the old page would still hold
        // that place.
        detail_->setParent(nullptr);
        detail_->deleteLater();
    }
    if (share)
        detail_ = new ShareContainerView(viewModel_, shareActions());
    else
        detail_ = new KestrumHomeView(viewModel_, openDocument_);
    detailIsShare_ = share;
    splitter_->addWidget(detail_);
    // With factor 0 for the sidebar and 1 here, extra window width goes to the page.
    splitter_->setStretchFactor(1, 1);
    // The sharing page builds its content when first shown: lay the new page out before the
    // column widths are restored.
    if (splitter_->isVisible()) {
        detail_->show();
        layout()->activate();
    }
    // On the first call the splitter holds only the sidebar and reports one size, so nothing is
    // restored; the constructor sets the initial widths afterwards.
    if (sizes.size() == 2)
        splitter_->setSizes(sizes);
}

MainWindow::MainWindow(ProbeViewModel& viewModel, OpenDocumentAction openDocument, QWidget* parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("main"));
    // The sharing section's pages show web views (sign-in, the map).
    prepareWindowForWebViews(*this);
    content_ = new ContentView(viewModel, std::move(openDocument), this);
    content_->setMinimumSize(kMinimumContentSize);
    setCentralWidget(content_);

    // The menu and its actions start without text; retranslate fills them in, so it may run only
    // after all of them exist.
    fileMenu_ = menuBar()->addMenu(QString());
    openAction_ = fileMenu_->addAction(QString(), this, &MainWindow::openRequested);
    openAction_->setShortcut(QKeySequence::Open);
    settingsAction_ = fileMenu_->addAction(QString(), this, &MainWindow::settingsRequested);
    settingsAction_->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    // Explicit roles let macOS move this action and Quit to the application menu without guessing
    // from their translated texts.
    settingsAction_->setMenuRole(QAction::PreferencesRole);
    fileMenu_->addSeparator();
    closeAction_ = fileMenu_->addAction(QString(), this, &QWidget::close);
    closeAction_->setShortcut(QKeySequence::Close);
    quitAction_ = fileMenu_->addAction(QString(), this, &MainWindow::quitRequested);
    quitAction_->setShortcut(QKeySequence::Quit);
    quitAction_->setMenuRole(QAction::QuitRole);

    connect(&QuillfernLanguageSetting::instance(), &QuillfernLanguageSetting::languageChanged, this,
            &MainWindow::retranslate);
    retranslate();
    resize(kDefaultSize);
}

// Runs once from the constructor and again on each language change. The sidebar's row titles are
// not touched, as they are fixed strings.
void MainWindow::retranslate()
{
    setWindowTitle(appText("Quillfern"));
    fileMenu_->setTitle(appText("&File"));
    openAction_->setText(appText("Open…"));
    settingsAction_->setText(appText("Settings…"));
    closeAction_->setText(appText("Close Window"));
    quitAction_->setText(appText("Quit Quillfern"));
}

} // namespace quillfern
