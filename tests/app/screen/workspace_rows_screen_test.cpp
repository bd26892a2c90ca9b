// The workspace page on a real display: the "Kestrum archive" box shows its File, Integrity and
// SHA-256 rows on the screen as soon as Archive or Verify has finished, and the page keeps its
// scroll position through the operations; an operation that ends with an error brings the status
// card, at the foot of the page, into view.
#include "../app_test_support.h"
#include "../viewer/viewer_fixtures.h"
#include "quillfern/app/kestrum_home_view.h"
#include "quillfern/workspace/localization.h"
#include "screen_support.h"
#include "workspace_sections.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>

namespace quillfern {
namespace {

class WorkspaceOnScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        QSettings().setValue("quillfern.language", "english");
        panels = std::make_shared<test::ScriptedPanels>();
        model = std::make_unique<ProbeViewModel>(panels);
        page = std::make_unique<KestrumHomeView>(*model, nullptr);
        page->resize(1000, 860);
        sections = WorkspaceSections::of(*page);
        test::showOnScreen(*page);
    }
    bool idle() { return test::waitUntil([&] { return !model->isBusy(); }, 60000); }
    QScrollBar& scrollBar() const { return *page->scrollArea()->verticalScrollBar(); }

    // The archive box's rows as the screen shows them: every row's title and value label must be
    // visible, and have text drawn where it sits when that is within the page's view. Returns the
    // row titles.
    // Where `widget` lies in the page's view (empty when out of view).
    QRect inView(const QWidget& widget) const
    {
        QWidget* view = page->scrollArea()->viewport();
        const QRect where(widget.mapTo(view, QPoint(0, 0)), widget.size());
        return where.intersected(view->rect());
    }

    std::vector<QString> rowsOnScreen()
    {
        QWidget& box = *page->box(KestrumHomeItem::kestrumArchive);
        const QImage shown = test::grabFromScreen(box);
        QWidget* view = page->scrollArea()->viewport();
        const QRect inView(box.mapFromGlobal(view->mapToGlobal(QPoint(0, 0))), view->size());
        std::vector<QString> titles;
        for (QLabel* label : box.findChildren<QLabel*>()) {
            const bool title = label->property("quillfernDetailRowTitle").toBool();
            if (!title && !label->property("quillfernDetailRowValue").toBool())
                continue;
            EXPECT_TRUE(label->isVisible()) << label->text().toStdString() << " is shown";
            const QRect where(label->mapTo(&box, QPoint(0, 0)), label->size());
            if (inView.contains(where)) {
                EXPECT_GT(test::distinctColours(shown, where), 3) << label->text().toStdString() << " is drawn";
            }
            if (title)
                titles.push_back(label->text());
        }
        return titles;
    }

    test::FreshAppState state;
    test::TempDir dir;
    std::shared_ptr<test::ScriptedPanels> panels;
    std::unique_ptr<ProbeViewModel> model;
    std::unique_ptr<KestrumHomeView> page;
    WorkspaceSections* sections = nullptr;
};

TEST_F(WorkspaceOnScreen, ArchiveRowsShowAtOnceAndThePageKeepsItsPlace)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display)";
    WorkspaceSections& s = *sections;
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{test::trainPhoto(), test::trainMovie()});
    test::clickOnScreen(*s.choosePairButton());
    ASSERT_TRUE(idle());
    ASSERT_TRUE(test::waitUntil([&] { return !model->selectedAssetPreview().isNull(); }));
    QTest::qWait(200);

    // Scrolled so the probe's Archive button and the archive box are in view.
    page->scrollArea()->ensureWidgetVisible(page->box(KestrumHomeItem::kestrumArchive), 0, 40);
    QTest::qWait(200);
    const int position = scrollBar().value();
    ASSERT_GT(position, 0);
    QPushButton* archive = nullptr;
    for (QPushButton* b : page->box(KestrumHomeItem::livePhotoProbe)->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Archive as .kestrum"))
            archive = b;
    ASSERT_NE(archive, nullptr);
    EXPECT_TRUE(rowsOnScreen().empty());

    const auto file = dir / "train.kestrum";
    panels->saveAnswers.push_back(file);
    test::clickOnScreen(*archive);
    ASSERT_TRUE(idle());
    QTest::qWait(100);
    EXPECT_EQ(rowsOnScreen(), (std::vector<QString>{"File", "Integrity", "Photo SHA-256", "Video SHA-256"}));
    EXPECT_TRUE(s.restoreButton()->isEnabled());
    EXPECT_EQ(scrollBar().value(), position) << "the page stays where it was";
    test::keepScreenshot(*page, QStringLiteral("workspace-after-archive"));

    // Verify, with the button scrolled into view as a user would.
    page->scrollArea()->ensureWidgetVisible(s.verifyButton(), 0, 40);
    QTest::qWait(200);
    const int verifyPosition = scrollBar().value();
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{file});
    test::clickOnScreen(*s.verifyButton());
    ASSERT_TRUE(idle());
    QTest::qWait(100);
    EXPECT_EQ(rowsOnScreen(), (std::vector<QString>{"File", "Integrity", "Photo SHA-256", "Video SHA-256"}));
    EXPECT_EQ(scrollBar().value(), verifyPosition) << "the page stays where it was";
    test::keepScreenshot(*page, QStringLiteral("workspace-after-verify"));

    // The same page in Chinese.
    QuillfernLanguageSetting::instance().setLanguageRawValue(QStringLiteral("simplifiedChinese"));
    QTest::qWait(200);
    page->scrollArea()->ensureWidgetVisible(page->box(KestrumHomeItem::kestrumArchive), 0, 10);
    QTest::qWait(200);
    EXPECT_EQ(rowsOnScreen().size(), 4u);
    test::keepScreenshot(*page, QStringLiteral("workspace-after-verify-zh"));
    page->scrollArea()->verticalScrollBar()->setValue(0);
    QTest::qWait(200);
    test::keepScreenshot(*page, QStringLiteral("workspace-top-zh"));
}

TEST_F(WorkspaceOnScreen, ARestoreRefusedByPhotosShowsItsErrorWhereTheUserIs)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display)";
    WorkspaceSections& s = *sections;
    // A verified archive, so that "Restore to Photos" can be pressed, and no access to Photos.
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{test::writeArchive(dir, "live.kestrum")});
    page->scrollArea()->ensureWidgetVisible(s.verifyButton(), 0, 40);
    QTest::qWait(200);
    test::clickOnScreen(*s.verifyButton());
    ASSERT_TRUE(idle());
    photos::PhotoLibrary::shared()->setAuthorization(photos::AuthorizationStatus::denied);
    model->refreshPermission();

    // Scrolled to Restore as a user would, once the archive box has grown by its rows.
    QPushButton& restore = *s.restoreButton();
    ASSERT_TRUE(test::waitUntil([&] {
        page->scrollArea()->ensureWidgetVisible(&restore, 0, 40);
        QTest::qWait(200);
        return inView(restore).size() == restore.size();
    }));
    QWidget& card = *page->item(KestrumHomeItem::status);
    ASSERT_TRUE(inView(card).isEmpty()) << "the status card is out of view where Restore is pressed";
    ASSERT_TRUE(restore.isEnabled());
    test::clickOnScreen(restore);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(model->errorMessage().has_value()) << model->statusMessage().toStdString();
    QTest::qWait(300);

    // The card has come into view, its status line and the error text drawn on the screen.
    QLabel& error = *s.errorLabel();
    EXPECT_EQ(inView(error), QRect(error.mapTo(page->scrollArea()->viewport(), QPoint(0, 0)), error.size()))
        << "the whole error text is in view";
    EXPECT_EQ(error.text(), page->localized(*model->errorMessage()));
    const QImage shown = test::grabFromScreen(card);
    EXPECT_GT(test::distinctColours(shown, QRect(error.mapTo(&card, QPoint(0, 0)), error.size())), 3);
    EXPECT_GT(test::distinctColours(shown, QRect(s.statusLabel()->mapTo(&card, QPoint(0, 0)), s.statusLabel()->size())), 3);
    test::keepScreenshot(*page, QStringLiteral("workspace-restore-refused"));
}

} // namespace
} // namespace quillfern
