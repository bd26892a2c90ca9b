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

#include <algorithm>
#include <optional>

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

    // The archive box's row labels, titles and values.
    std::vector<QLabel*> rowLabels() const
    {
        std::vector<QLabel*> labels;
        for (QLabel* label : page->box(KestrumHomeItem::kestrumArchive)->findChildren<QLabel*>())
            if (label->property("quillfernDetailRowTitle").toBool() || label->property("quillfernDetailRowValue").toBool())
                labels.push_back(label);
        return labels;
    }

    // Waits until the screen shows the page settled and every row label in view drawn (`rows` rows
    // when given), then checks what it shows.
    std::vector<QString> rowsOnScreen(std::optional<std::size_t> rows = std::nullopt)
    {
        QWidget& box = *page->box(KestrumHomeItem::kestrumArchive);
        QWidget* view = page->scrollArea()->viewport();
        auto drawn = [&](const QImage& shot, const QLabel& label) {
            const QRect inView(box.mapFromGlobal(view->mapToGlobal(QPoint(0, 0))), view->size());
            const QRect where(label.mapTo(&box, QPoint(0, 0)), label.size());
            return !inView.contains(where) || test::distinctColours(shot, where) > 3;
        };
        const QImage shown = test::settledGrab(box, [&](const QImage& shot) {
            const std::vector<QLabel*> labels = rowLabels();
            if (rows && std::size_t(std::count_if(labels.begin(), labels.end(), [](QLabel* label) {
                    return label->property("quillfernDetailRowTitle").toBool();
                })) != *rows)
                return false;
            for (QLabel* label : labels)
                if (!label->isVisible() || !drawn(shot, *label))
                    return false;
            return true;
        });
        EXPECT_FALSE(shown.isNull()) << "the archive box settles on the screen with its rows drawn";
        std::vector<QString> titles;
        for (QLabel* label : rowLabels()) {
            EXPECT_TRUE(label->isVisible()) << label->text().toStdString() << " is shown";
            EXPECT_TRUE(drawn(shown, *label)) << label->text().toStdString() << " is drawn";
            if (label->property("quillfernDetailRowTitle").toBool())
                titles.push_back(label->text());
        }
        return titles;
    }

    // Waits until the screen shows the page settled (scrolled, laid out and painted).
    void settled() { EXPECT_FALSE(test::settledGrab(*page).isNull()) << "the page settles on the screen"; }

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
    settled();

    // Scrolled so the probe's Archive button and the archive box are in view.
    page->scrollArea()->ensureWidgetVisible(page->box(KestrumHomeItem::kestrumArchive), 0, 40);
    settled();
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
    EXPECT_EQ(rowsOnScreen(4), (std::vector<QString>{"File", "Integrity", "Photo SHA-256", "Video SHA-256"}));
    EXPECT_TRUE(s.restoreButton()->isEnabled());
    EXPECT_EQ(scrollBar().value(), position) << "the page stays where it was";
    test::keepScreenshot(*page, QStringLiteral("workspace-after-archive"));

    // Verify, with the button scrolled into view as a user would.
    page->scrollArea()->ensureWidgetVisible(s.verifyButton(), 0, 40);
    settled();
    const int verifyPosition = scrollBar().value();
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{file});
    test::clickOnScreen(*s.verifyButton());
    ASSERT_TRUE(idle());
    EXPECT_EQ(rowsOnScreen(4), (std::vector<QString>{"File", "Integrity", "Photo SHA-256", "Video SHA-256"}));
    EXPECT_EQ(scrollBar().value(), verifyPosition) << "the page stays where it was";
    test::keepScreenshot(*page, QStringLiteral("workspace-after-verify"));

    // The same page in Chinese.
    const QString englishVerify = s.verifyButton()->text();
    QuillfernLanguageSetting::instance().setLanguageRawValue(QStringLiteral("simplifiedChinese"));
    ASSERT_TRUE(test::waitUntil([&] { return s.verifyButton()->text() != englishVerify; })) << "the page in Chinese";
    settled();
    page->scrollArea()->ensureWidgetVisible(page->box(KestrumHomeItem::kestrumArchive), 0, 10);
    EXPECT_EQ(rowsOnScreen(4).size(), 4u);
    test::keepScreenshot(*page, QStringLiteral("workspace-after-verify-zh"));
    page->scrollArea()->verticalScrollBar()->setValue(0);
    settled();
    test::keepScreenshot(*page, QStringLiteral("workspace-top-zh"));
}

TEST_F(WorkspaceOnScreen, ARestoreRefusedByPhotosShowsItsErrorWhereTheUserIs)
{
    ASSERT_TRUE(test::onRealDisplay()) << "runs on a private X server (isolated.sh --display)";
    WorkspaceSections& s = *sections;
    // A verified archive, so that "Restore to Photos" can be pressed, and no access to Photos.
    panels->openAnswers.push_back(std::vector<std::filesystem::path>{test::writeArchive(dir, "live.kestrum")});
    page->scrollArea()->ensureWidgetVisible(s.verifyButton(), 0, 40);
    settled();
    test::clickOnScreen(*s.verifyButton());
    ASSERT_TRUE(idle());
    photos::PhotoLibrary::shared()->setAuthorization(photos::AuthorizationStatus::denied);
    model->refreshPermission();

    // Scrolled to Restore as a user would, once the archive box has grown by its rows.
    QPushButton& restore = *s.restoreButton();
    ASSERT_TRUE(test::waitUntil([&] {
        page->scrollArea()->ensureWidgetVisible(&restore, 0, 40);
        return !test::settledGrab(*page).isNull() && inView(restore).size() == restore.size();
    }));
    QWidget& card = *page->item(KestrumHomeItem::status);
    ASSERT_TRUE(inView(card).isEmpty()) << "the status card is out of view where Restore is pressed";
    ASSERT_TRUE(restore.isEnabled());
    test::clickOnScreen(restore);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(model->errorMessage().has_value()) << model->statusMessage().toStdString();

    // The card comes into view, its status line and the error text drawn on the screen.
    QLabel& error = *s.errorLabel();
    auto wholeErrorInView = [&] {
        return inView(error) == QRect(error.mapTo(page->scrollArea()->viewport(), QPoint(0, 0)), error.size());
    };
    const QRect errorArea(error.mapTo(&card, QPoint(0, 0)), error.size());
    const QRect statusArea(s.statusLabel()->mapTo(&card, QPoint(0, 0)), s.statusLabel()->size());
    const QImage shown = test::settledGrab(card, [&](const QImage& shot) {
        return wholeErrorInView() && test::distinctColours(shot, errorArea) > 3 && test::distinctColours(shot, statusArea) > 3;
    });
    EXPECT_TRUE(wholeErrorInView()) << "the whole error text is in view";
    EXPECT_EQ(error.text(), page->localized(*model->errorMessage()));
    ASSERT_FALSE(shown.isNull()) << "the error and the status line drawn on the screen";
    EXPECT_GT(test::distinctColours(shown, errorArea), 3);
    EXPECT_GT(test::distinctColours(shown, statusArea), 3);
    test::keepScreenshot(*page, QStringLiteral("workspace-restore-refused"));
}

} // namespace
} // namespace quillfern
