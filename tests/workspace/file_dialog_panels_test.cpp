/*
 * Runs the file panels against live Qt file dialogs. Each panel call blocks in a modal dialog, so
 * a test first queues an answer on the event loop and then opens the panel; the answer finds the
 * dialog, records its filters and title, and accepts or rejects it.
 */
#include "quillfern/workspace/file_dialog_panels.h"

#include "test_support.h"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quillfern;
namespace fs = std::filesystem;

namespace {

// Answers the next modal file dialog: chooses `file` (or cancels when empty) and records the dialog.
void answerNextDialog(const fs::path& file, QStringList* filtersSeen, QString* titleSeen)
{
    // Runs only once the panel's event loop turns. A retry is queued as a new timer call, so
    // waiting for the dialog does not nest on the stack.
    QTimer::singleShot(0, [=] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            answerNextDialog(file, filtersSeen, titleSeen); // not shown yet
            return;
        }
        *filtersSeen = dialog->nameFilters();
        *titleSeen = dialog->windowTitle();
        if (file.empty()) {
            dialog->reject();
            return;
        }
        // selectFile gets only the file name, so the directory has to be set before it.
        dialog->setDirectory(QString::fromStdString(file.parent_path().string()));
        dialog->selectFile(QString::fromStdString(file.filename().string()));
        // QFileDialog::accept is protected, so it is invoked by name as a slot.
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

} // namespace

TEST(FileDialogPanels, SaveAppendsTheArchiveExtensionAndOpenReturnsTheChoice)
{
    test::TempDir dir;
    FileDialogPanelPresenter panels;
    FilePanelRequest save;
    save.title = "Archive Live Photo";
    save.allowedContentTypes = {"com.brackwell.quillfern.kestrum"};
    save.canCreateDirectories = true;
    save.nameFieldValue = "train.kestrum";
    QStringList filters;
    QString title;
    answerNextDialog(dir / "typed", &filters, &title);
    EXPECT_EQ(panels.runSavePanel(save), dir / "typed.kestrum");
    EXPECT_EQ(title, "Archive Live Photo");
    ASSERT_EQ(filters.size(), 1);
    EXPECT_TRUE(filters[0].contains("*.kestrum"));

    test::writeFile(dir / "a.kestrum", std::string("x"));
    FilePanelRequest open;
    open.title = "Verify .kestrum";
    open.allowedContentTypes = {"com.brackwell.quillfern.kestrum"};
    answerNextDialog(dir / "a.kestrum", &filters, &title);
    auto chosen = panels.runOpenPanel(open);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::vector<fs::path>{dir / "a.kestrum"});

    // An empty path rejects the dialog, and a rejected panel returns no value rather than an empty
    // list.
    answerNextDialog({}, &filters, &title);
    EXPECT_FALSE(panels.runOpenPanel(open));
}

TEST(FileDialogPanels, ImageAndMovieFiltersCoverKnownTypesInBothCases)
{
    const QStringList filters = FileDialogPanelPresenter::nameFilters({"public.image", "public.movie"});
    ASSERT_EQ(filters.size(), 1);
    for (const char* glob : {"*.jpg", "*.heic", "*.HEIC", "*.mov", "*.MOV"})
        EXPECT_TRUE(filters[0].contains(glob)) << glob << " in " << filters[0].toStdString();
    EXPECT_FALSE(filters[0].contains("*.kestrum"));
    EXPECT_TRUE(FileDialogPanelPresenter::nameFilters({}).isEmpty());
}
