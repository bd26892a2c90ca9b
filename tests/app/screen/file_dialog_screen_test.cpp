// The application's file dialogs, driven as a user drives them: Qt's own dialog, found on the screen
// and operated with clicks. The batch-pack chooser returns files and folders in one selection, the
// panels' messages show, the columns are readable, and under Chinese Qt's own texts and the filter
// names are Chinese too.
#include "../app_test_support.h"
#include "qt_translations.h"
#include "quillfern/app/file_dialogs.h"
#include "quillfern/workspace/localization.h"
#include "screen_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <gtest/gtest.h>

#include <algorithm>

namespace quillfern {
namespace {

namespace fs = std::filesystem;

// Runs `operate` on the file dialog once it is open and shown, while `run` waits in it.
template <typename Run>
auto withDialog(const std::function<void(QFileDialog&)>& operate, Run run)
{
    bool operated = false;
    // `run` doesn't return until the dialog closes, so the dialog is reached from a timer that
    // keeps firing in the event loop the dialog runs meanwhile.
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // This is null until a modal window is up, and the cast is null for one that is not a file
        // dialog; in both cases the next tick looks again.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (operated || !dialog || !dialog->isVisible())
            return;
        // Set before the waits below, since they let events run: the timer can fire again inside
        // them and would otherwise start `operate` a second time on the same dialog.
        operated = true;
        // Mapped by the window manager and painted, with nothing left to change on the screen.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog, 10000));
        EXPECT_FALSE(test::settledGrab(*dialog).isNull()) << "the dialog settles on the screen";
        operate(*dialog);
    });
    // Started before `run`, which blocks. Nothing here closes the dialog, so `operate` has to,
    // with a button or `reject()`; otherwise `run` keeps waiting.
    poll.start();
    auto result = run();
    EXPECT_TRUE(operated) << "a file dialog opened";
    return result;
}

// Ctrl-clicks the entry `path` in the dialog's detail list, as a user adds it to the selection.
void ctrlClickEntry(QFileDialog& dialog, const fs::path& path)
{
    // Looked up by the object name Qt gives the list inside its own dialog, so this works with
    // Qt's widget dialog and not with a native one.
    auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(list, nullptr);
    auto* files = qobject_cast<QFileSystemModel*>(list->model());
    ASSERT_NE(files, nullptr);
    // The model reads folders in the background, so the entry may have no row on the view yet. Its
    // rectangle stays empty until it is laid out, hence the wait before clicking.
    const QModelIndex index = files->index(QString::fromStdString(path.string()));
    ASSERT_TRUE(test::waitUntil([&] { return !list->visualRect(index).isEmpty(); }, 10000)) << path;
    // Item rectangles are in viewport coordinates, so the click goes to the viewport. Control
    // toggles the entry and keeps the others selected; clicking an entry that is already selected
    // would take it out again.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, list->visualRect(index).center());
}

// Finds a button by its standard role, not its label, so it works in either language and when the
// label is replaced. Null when the dialog lacks the button box or that button; callers check.
QPushButton* dialogButton(QFileDialog& dialog, QDialogButtonBox::StandardButton which)
{
    auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    return buttons ? buttons->button(which) : nullptr;
}

// Gives each test English texts and a temporary folder `exported` holding a photo, a movie and an
// empty subfolder `more`. The tests call the choosers on `model`, which was built with
// `presenter`, and `withDialog` operates the dialog that opens.
class FileDialogsOnScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        QSettings().setValue(QLatin1String(kLanguageSettingKey), QStringLiteral("english"));
        followInterfaceLanguageWithQtTexts();
        // The setting is one instance for the whole process, so it is set here explicitly and does
        // not depend on what ran before.
        QuillfernLanguageSetting::instance().setLanguageRawValue(QStringLiteral("english"));
        fs::create_directories(dir / "exported" / "more");
        fs::copy_file(test::trainPhoto(), dir / "exported" / "train.jpg");
        fs::copy_file(test::trainMovie(), dir / "exported" / "train.mov");
    }
    void TearDown() override { QuillfernLanguageSetting::instance().setLanguageRawValue(QStringLiteral("english")); }

    test::FreshAppState state;
    test::TempDir dir;
    std::shared_ptr<QtFilePanelPresenter> presenter = std::make_shared<QtFilePanelPresenter>();
    // Declared after `presenter` because members are initialised in order of declaration and the
    // model needs the pointer already filled.
    ProbeViewModel model{presenter};
};

TEST_F(FileDialogsOnScreen, BatchPackChoosesFilesAndFoldersInOneSelection)
{
    const auto chosen = withDialog(
        [&](QFileDialog& dialog) {
            // The lookups by object name below depend on this option.
            EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
            EXPECT_GE(dialog.width(), QtFilePanelPresenter::kDialogSize.width());
            EXPECT_GE(dialog.height(), QtFilePanelPresenter::kDialogSize.height());
            // The panel's message shows above the list.
            auto* message = dialog.findChild<QLabel*>(QStringLiteral("filePanelMessage"));
            ASSERT_NE(message, nullptr);
            EXPECT_TRUE(message->isVisible());
            EXPECT_EQ(message->text(), QStringLiteral("Select exported Live Photo image/movie files, folders containing "
                                                      "them, or both. Folders are scanned recursively."));
            // Every column of the list is wide enough to read.
            auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
            ASSERT_NE(list, nullptr);
            EXPECT_TRUE(list->isVisible());
            EXPECT_GE(list->header()->sectionSize(0), 300);
            for (int column = 1; column < list->header()->count(); ++column)
                EXPECT_GE(list->header()->sectionSize(column), 60) << "column " << column;
            // The new folder is loaded in the background; `ctrlClickEntry` waits for each entry to
            // appear, so no wait is needed here.
            dialog.setDirectory(QString::fromStdString((dir / "exported").string()));
            ctrlClickEntry(dialog, dir / "exported" / "train.jpg");
            ctrlClickEntry(dialog, dir / "exported" / "more");
            // What each column says of the entries fits in it.
            auto* files = qobject_cast<QFileSystemModel*>(list->model());
            ASSERT_NE(files, nullptr);
            for (const char* name : {"train.jpg", "train.mov", "more"}) {
                // Looking up a path gives the index in column 0; the other columns are reached
                // through its row and parent.
                const QModelIndex entry = files->index(QString::fromStdString((dir / "exported" / name).string()));
                for (int column = 0; column < 4; ++column) {
                    const QString text = files->index(entry.row(), column, entry.parent()).data().toString();
                    // The 8 pixels leave room around the text: a text 120 pixels wide needs a
                    // column of at least 128, and an empty cell asks for just 8.
                    EXPECT_GE(list->header()->sectionSize(column), list->fontMetrics().horizontalAdvance(text) + 8)
                        << name << " column " << column << ": " << text.toStdString();
                }
            }
            // The two entries shown selected.
            const QModelIndex photo = files->index(QString::fromStdString((dir / "exported" / "train.jpg").string()));
            const QModelIndex folder = files->index(QString::fromStdString((dir / "exported" / "more").string()));
            // Checks the selection in the model first; the grab below then checks that it is also
            // painted.
            ASSERT_TRUE(list->selectionModel()->isSelected(photo) && list->selectionModel()->isSelected(folder));
            const QColor highlight = list->palette().color(QPalette::Active, QPalette::Highlight);
            EXPECT_FALSE(test::settledGrab(*list->viewport(), [&](const QImage& shot) {
                             auto highlighted = [&](const QModelIndex& entry) {
                                 const QRect row = list->visualRect(entry);
                                 // Samples three quarters of the way along the name cell, at mid
                                 // height, to stay clear of the icon and a short name: a cell
                                 // starting at 0 and 300 wide is read at x = 225.
                                 const QColor shown = shot.pixelColor(row.left() + row.width() * 3 / 4, row.center().y());
                                 // Each channel may differ by up to 8, so a highlight red of 48
                                 // accepts 40 to 56.
                                 return std::abs(shown.red() - highlight.red()) <= 8 && std::abs(shown.green() - highlight.green()) <= 8
                                     && std::abs(shown.blue() - highlight.blue()) <= 8;
                             };
                             return highlighted(photo) && highlighted(folder);
                         }).isNull())
                << "the selection drawn on the screen";
            test::keepScreenshot(dialog, QStringLiteral("file-dialog-batch-pack"));
            // The accepting button keeps the role `Open` although its label reads "Choose".
            QPushButton* choose = dialogButton(dialog, QDialogButtonBox::Open);
            ASSERT_NE(choose, nullptr);
            EXPECT_EQ(choose->text(), QStringLiteral("Choose"));
            EXPECT_TRUE(choose->isEnabled());
            test::clickOnScreen(*choose);
        },
        [&] { return model.chooseFinderBatchInputs(); });
    // Fatal, because the optional is dereferenced on the next line.
    ASSERT_TRUE(chosen.has_value());
    std::vector<fs::path> got = *chosen;
    // The order of the returned selection is not part of the check. Sorted, `more` comes before
    // `train.jpg`, as in the expected list.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<fs::path>{dir / "exported" / "more", dir / "exported" / "train.jpg"}));

    // Cancelling chooses nothing.
    const auto cancelled = withDialog(
        [&](QFileDialog& dialog) {
            // An entry is selected first, so the empty result shows that Cancel discards a
            // selection. The folder is not set here: the click works only if the dialog opens in
            // `exported`, where the previous one ended.
            ctrlClickEntry(dialog, dir / "exported" / "more");
            QPushButton* cancel = dialogButton(dialog, QDialogButtonBox::Cancel);
            ASSERT_NE(cancel, nullptr);
            test::clickOnScreen(*cancel);
        },
        [&] { return model.chooseFinderBatchInputs(); });
    EXPECT_FALSE(cancelled.has_value());
}

TEST_F(FileDialogsOnScreen, UnderChineseQtsOwnTextsAndTheFilterNamesAreChinese)
{
    // Copies of the texts, since they are compared after the dialog has closed. A widget that is
    // not found leaves its text empty.
    struct Seen {
        QString cancel, fileType, filter, message;
    };
    const auto look = [&](const QString& language, const QString& shot) {
        // Switched before the dialog and the message box are created, so both are built under the
        // new language. The language stays set after `look` returns, which the
        // `qtTextsAreChinese()` checks rely on.
        QuillfernLanguageSetting::instance().setLanguageRawValue(language);
        Seen seen;
        withDialog(
            [&](QFileDialog& dialog) {
                if (QPushButton* cancel = dialogButton(dialog, QDialogButtonBox::Cancel))
                    seen.cancel = cancel->text();
                if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("fileTypeLabel")))
                    seen.fileType = label->text();
                if (auto* filters = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
                    seen.filter = filters->currentText();
                if (auto* message = dialog.findChild<QLabel*>(QStringLiteral("filePanelMessage")))
                    seen.message = message->text();
                test::keepScreenshot(dialog, shot);
                // Closes the dialog without a choice, which lets `withDialog` return; its result
                // is not needed here.
                dialog.reject();
            },
            [&] { return model.chooseArchiveFile(localizedString(QStringLiteral("Choose .kestrum Archive"))); });
        // Never shown: creating the box is enough for Qt to label its buttons, which gives a Qt
        // text from outside the file dialog.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("x"), QStringLiteral("x"), QMessageBox::Ok | QMessageBox::Cancel);
        return std::pair{seen, box.button(QMessageBox::Ok)->text()};
    };
    const auto [english, englishOk] = look(QStringLiteral("english"), QStringLiteral("file-dialog-open-archive-en"));
    EXPECT_FALSE(qtTextsAreChinese());
    EXPECT_EQ(english.cancel, QStringLiteral("Cancel"));
    EXPECT_EQ(english.fileType, QStringLiteral("Files of type:"));
    EXPECT_EQ(english.filter, QStringLiteral("Kestrum archives (*.kestrum)"));
    // The label may carry a mnemonic mark, so "&OK" and "OK" both pass. `remove` edits in place,
    // hence the copy of the const text.
    EXPECT_EQ(QString(englishOk).remove(QLatin1Char('&')), QStringLiteral("OK"));

    const auto [chinese, chineseOk] = look(QStringLiteral("simplifiedChinese"), QStringLiteral("file-dialog-open-archive-zh"));
    EXPECT_TRUE(qtTextsAreChinese());
    EXPECT_EQ(chinese.cancel, QStringLiteral("取消"));
    // Asks only for a difference from English, so the test does not depend on Qt's exact
    // translation.
    EXPECT_NE(chinese.fileType, english.fileType);
    EXPECT_EQ(chinese.filter, QStringLiteral("Kestrum 归档 (*.kestrum)"));
    EXPECT_NE(chineseOk, englishOk);

    // Back in English, Qt's texts are English again.
    const auto [again, againOk] = look(QStringLiteral("english"), QStringLiteral("file-dialog-open-archive-en-again"));
    // Switching back shows that the Chinese texts are also withdrawn, which the change to Chinese
    // alone would not reveal.
    EXPECT_FALSE(qtTextsAreChinese());
    EXPECT_EQ(again.fileType, english.fileType);
}

} // namespace
} // namespace quillfern
