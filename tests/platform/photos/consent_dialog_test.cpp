// The consent dialog with real widgets (offscreen): each button gives its answer, and the dialog
// prompt drives the library's one-time request.
#include "quillfern/photos/consent_dialog.h"

#include "photos_test_util.h"
#include "quillfern/platform/background.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quillfern::photos;
using namespace quillfern::photos::testing;
using quillfern::test::TempDir;

namespace {

// One candidate has a date and the other has none, so the dialog has to build its list with a
// missing date as well.
std::vector<ConsentCandidate> twoCandidates()
{
    return {{"AAAAAAAA-0000-4000-8000-000000000001", "IMG_0001.HEIC", at(10)},
            {"AAAAAAAA-0000-4000-8000-000000000002", "IMG_0002.HEIC", std::nullopt}};
}

// Presses a button of the consent dialog once it is on screen.
void pressWhenShown(std::function<void(ConsentDialog*)> press)
{
    // The zero timer fires from the event loop, so the press has to be queued before the test
    // starts to wait. Queued after a blocking wait, it would come too late to end it.
    QTimer::singleShot(0, [press] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<ConsentDialog*>(w); d && d->isVisible())
                return press(d);
        // Reached only when no visible dialog was found, because a match returns from the lambda.
        ADD_FAILURE() << "no consent dialog on screen";
    });
}

} // namespace

TEST(ConsentDialog, EachChoiceGivesItsAnswer)
{
    {
        ConsentDialog d(twoCandidates());
        d.allowAllButton()->click();
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(d.answer().status, AuthorizationStatus::authorized);
    }
    {
        ConsentDialog d(twoCandidates());
        d.denyButton()->click();
        EXPECT_EQ(d.result(), QDialog::Rejected);
        EXPECT_EQ(d.answer().status, AuthorizationStatus::denied);
    }
    {
        ConsentDialog d(twoCandidates());
        d.limitButton()->click();
        // This is an ASSERT because item(0) and item(1) are dereferenced below and would be null
        // in a shorter list.
        ASSERT_EQ(d.selectionList()->count(), 2);
        EXPECT_TRUE(d.selectionList()->item(0)->text().startsWith("IMG_0001.HEIC"));
        // Only the second row is checked, so the answer must carry the identifier ending in 2.
        // That also ties the row order to the candidate order.
        d.selectionList()->item(1)->setCheckState(Qt::Checked);
        d.confirmSelectionButton()->click();
        EXPECT_EQ(d.answer().status, AuthorizationStatus::limited);
        EXPECT_EQ(d.answer().selectedIdentifiers, std::vector<std::string>{"AAAAAAAA-0000-4000-8000-000000000002"});
    }
    {
        ConsentDialog d(twoCandidates());
        // open() shows the dialog without blocking, so close() can follow at once; exec() would
        // wait here for a button.
        d.open();
        d.close(); // closing the window denies
        EXPECT_EQ(d.answer().status, AuthorizationStatus::denied);
    }
}

TEST(ConsentDialog, ThePromptAsksOnceThroughTheLibrary)
{
    TempDir dir;
    auto library = PhotoLibrary::open(dir / "lib");
    // The prompt is set on the class, not on this library, so it would outlive the test without
    // the reset at the end.
    PhotoLibrary::setConsentPrompt(std::make_shared<ConsentDialogPrompt>());
    pressWhenShown([](ConsentDialog* d) { d->allowAllButton()->click(); });
    EXPECT_EQ(quillfern::platform::waitForTask(PhotoLibrary::requestAuthorization(library)), AuthorizationStatus::authorized);
    // Decided: no dialog again.
    EXPECT_EQ(quillfern::platform::waitForTask(PhotoLibrary::requestAuthorization(library)), AuthorizationStatus::authorized);
    // Hidden dialog objects may still exist at this point, so the check looks for visible ones.
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<ConsentDialog*>(w) && w->isVisible());
    PhotoLibrary::setConsentPrompt(nullptr);
}
