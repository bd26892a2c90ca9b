// The workspace page on a real display: the "Kestrum archive" box shows its File, Integrity and
// SHA-256 rows on the screen as soon as Archive or Verify has finished, and the page keeps its
// scroll position through the operations.
#include "../app_test_support.h"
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

} // namespace
} // namespace quillfern
