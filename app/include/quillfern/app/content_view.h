#pragma once
// The main window: a sidebar with the application's two sections and, beside it, the page of the
// selected section. Only the shown page exists: leaving a section discards its page.
#include "quillfern/app/kestrum_home_view.h"
#include "quillfern/share_ui/share_view.h"

#include <QListWidget>
#include <QMainWindow>
#include <QSplitter>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>

namespace quillfern {

class ProbeViewModel;

enum class QuillfernMacSection { kestrum, share };
inline constexpr std::array<QuillfernMacSection, 2> allQuillfernMacSections{QuillfernMacSection::kestrum,
                                                                            QuillfernMacSection::share};
QString rawValue(QuillfernMacSection section);
// The row title, shown as it stands: "Kestrum", "Share".
QString rowTitle(QuillfernMacSection section);
// The row symbol: "livephoto", "icloud".
QString rowSymbol(QuillfernMacSection section);

class ContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSidebarMinimumWidth = 150;
    static constexpr int kSidebarIdealWidth = 180;
    static constexpr int kSidebarMaximumWidth = 220;

    ContentView(ProbeViewModel& viewModel, OpenDocumentAction openDocument, QWidget* parent = nullptr);

    std::optional<QuillfernMacSection> selectedSection() const { return selectedSection_; }
    // Selects a section (none clears the sidebar selection) and shows its page.
    void setSelectedSection(std::optional<QuillfernMacSection> section);

    QListWidget* sidebar() const { return sidebar_; }
    QSplitter* splitter() const { return splitter_; }
    // The page in the detail column: a KestrumHomeView, or the sharing section's ShareContainerView.
    QWidget* detail() const { return detail_; }
    KestrumHomeView* workspacePage() const { return qobject_cast<KestrumHomeView*>(detail_); }
    ShareContainerView* sharePage() const { return qobject_cast<ShareContainerView*>(detail_); }

    // What the sharing section asks of the application: photos from the workspace's picker, files
    // from the application's file dialog ("Upload Files…"), downloaded archives opened in a viewer.
    ShareViewActions shareActions();

private:
    void showDetail();
    void sidebarSelectionChanged();

    ProbeViewModel& viewModel_;
    OpenDocumentAction openDocument_;
    std::optional<QuillfernMacSection> selectedSection_ = QuillfernMacSection::kestrum;
    bool detailIsShare_ = false;
    QListWidget* sidebar_;
    QSplitter* splitter_;
    QWidget* detail_ = nullptr;
};

// The main window "main", titled "Quillfern": 1080 by 760 at first, its content at least 860 by 640.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize kDefaultSize{1080, 760};
    static constexpr QSize kMinimumContentSize{860, 640};

    MainWindow(ProbeViewModel& viewModel, OpenDocumentAction openDocument, QWidget* parent = nullptr);
    ContentView* contentView() const { return content_; }

signals:
    void openRequested();
    void settingsRequested();
    // The File menu's Quit command (Ctrl+Q).
    void quitRequested();

private:
    void retranslate();
    ContentView* content_;
    QMenu* fileMenu_;
    QAction* openAction_;
    QAction* settingsAction_;
    QAction* closeAction_;
    QAction* quitAction_;
};

} // namespace quillfern
