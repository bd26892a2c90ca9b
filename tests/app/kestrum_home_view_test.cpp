/*
 * Drives the home page through its buttons and pickers with scripted file panels in place of real
 * dialogs. A test queues a panel answer, clicks, and then reads what reached the page's open
 * callback, the alert or the stored settings. Language and background choices are checked both in
 * QSettings and in what the page shows, since the two can differ for unknown values. The last
 * tests read the translation tables directly and compare them with each other and with the texts
 * of a built page.
 */
#include "app_test_support.h"
#include "app_text.h"
#include "quillfern/app/file_dialogs.h"
#include "quillfern/app/kestrum_home_view.h"
#include "quillfern/archive/reader.h"
#include "quillfern/workspace/localization.h"
#include "screen_support.h"
#include "test_support.h"

#include <QAbstractButton>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using namespace quillfern;

// Members are built in the order they are declared: the model needs the panels, and the page needs
// the model. The page's callback captures this, so a fixture must stay where it was built; a copy
// or move would leave the callback pointing at the old object.
struct PageFixture {
    std::shared_ptr<test::ScriptedPanels> panels = std::make_shared<test::ScriptedPanels>();
    ProbeViewModel model{panels};
    std::vector<std::filesystem::path> opened;
    std::optional<std::string> openFailure;
    KestrumHomeView page{model, [this](std::filesystem::path file) { return open(std::move(file)); }};

    // Stands in for opening a viewer. The co_return makes this a coroutine, so the exception is
    // kept in the task and reaches whoever awaits it, instead of leaving the call directly.
    QCoro::Task<void> open(std::filesystem::path file)
    {
        // Recorded before the failure is thrown, so a failing attempt counts as opened too.
        opened.push_back(file);
        if (openFailure)
            throw std::runtime_error(*openFailure);
        co_return;
    }
};

TEST(KestrumHomeView, ShowsTheHeaderAndEveryItemInOrder)
{
    test::FreshAppState state;
    PageFixture f;
    const QStringList expected = {
        "",
        "Kestrum viewer",
        "File pair",
        "Batch Files → .kestrum",
        "Batch export",
        "Appearance",
        "Photos",
        "Live Photo probe",
        "Kestrum archive",
        "Restore .kestrum to Photos",
        ".kestrum split",
        "Local round-trip",
        "",
    };
    f.page.resize(1000, 700);
    f.page.show();
    int previousBottom = -1;
    // The enum values double as positions in the expected list, so a new item needs an entry at
    // the same place. With more than its 13 entries, expected[i] would run past the end.
    for (int i = 0; i < kKestrumHomeItemCount; ++i) {
        const auto which = static_cast<KestrumHomeItem>(i);
        QWidget* item = f.page.item(which);
        ASSERT_NE(item, nullptr);
        // An item without a box counts as an empty title, which is what the first and last entries
        // expect.
        EXPECT_EQ(f.page.box(which) ? f.page.box(which)->title() : QString(), expected[i]) << i;
        EXPECT_GT(item->geometry().top(), previousBottom) << "item " << i + 1 << " follows the one before";
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1: an item ending
        // at row 99 and the next starting at row 122 leave 22 free rows. The first item has no
        // predecessor to measure from.
        if (i > 0) {
            EXPECT_EQ(item->geometry().top() - previousBottom - 1, 22) << "column spacing";
        }
        previousBottom = item->geometry().bottom();
    }
    EXPECT_EQ(f.page.item(KestrumHomeItem::header)->geometry().topLeft(), QPoint(28, 28));
    const QStringList header = [&] {
        QStringList texts;
        for (QLabel* label : f.page.item(KestrumHomeItem::header)->findChildren<QLabel*>())
            texts << label->text();
        return texts;
    }();
    // The test program has no version of its own: the header shows 1.0.0.
    EXPECT_EQ(header, QStringList({"Quillfern", "Quillfern 1.0.0", "Lossless, verifiable and reversible Live Photo archives"}));
    EXPECT_EQ(f.page.chooseKestrumButton()->text(), "Choose .kestrum and View…");
}

TEST(KestrumHomeView, SwitchingTheLanguageRetranslatesThePageAtOnce)
{
    test::FreshAppState state;
    PageFixture f;
    // The page reports a default although the store has no such key, so reading the setting must
    // not write it.
    EXPECT_EQ(f.page.languageRawValue(), "system");
    EXPECT_FALSE(QSettings().contains("quillfern.language")) << "nothing is written before a choice";
    f.page.resize(1000, 700);
    f.page.show();
    SegmentedPicker* picker = f.page.languagePicker();
    EXPECT_EQ(picker->currentTag(), "system");

    // Segments count from 0 in the order system, English, Simplified Chinese. A real click at the
    // segment's centre takes the same path as a user's choice, including the write to QSettings.
    QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(2).center());
    EXPECT_EQ(QSettings().value("quillfern.language").toString(), "simplifiedChinese");
    EXPECT_EQ(f.page.box(KestrumHomeItem::appearance)->title(), "外观");
    EXPECT_EQ(f.page.box(KestrumHomeItem::kestrumViewer)->title(), "Kestrum 查看器");
    EXPECT_EQ(f.page.chooseKestrumButton()->text(), "选择 .kestrum 并查看…");
    EXPECT_EQ(f.page.languagePicker()->options()[0].label, "跟随系统");
    // The page's locale has to follow as well as its texts.
    EXPECT_EQ(f.page.locale().language(), QLocale::Chinese);
    // The view model's texts are looked up in the page's language as well.
    EXPECT_EQ(f.page.localized("Ready"), localizedString("Ready", QString("simplifiedChinese")));

    QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(1).center());
    EXPECT_EQ(f.page.box(KestrumHomeItem::appearance)->title(), "Appearance");
    EXPECT_EQ(f.page.chooseKestrumButton()->text(), "Choose .kestrum and View…");

    // A stored value that is no language counts as "system" for the texts.
    QSettings().setValue("quillfern.language", "chinese");
    // The value went straight into QSettings, with no call to the language setting, so the page
    // must read the store when it looks up a text. The expected text is taken from the
    // application's own table by naming its root.
    EXPECT_EQ(f.page.localized("Appearance"), localizedString("Appearance", QString("system"), ":/quillfern/app-localization"));
}

TEST(KestrumHomeView, BackgroundPickerStoresItsTagAndSwitchesTheBackdrop)
{
    test::FreshAppState state;
    // Written before the fixture is built, so that the page starts from the empty value.
    QSettings().setValue("quillfern.backgroundMode", "");
    PageFixture f;
    EXPECT_EQ(f.page.backdrop()->mode(), QuillfernBackgroundMode::system) << "an empty value draws the plain backdrop";
    // The two sides treat the empty value differently: the backdrop falls back to system, while
    // the picker has no option with that tag and selects none.
    EXPECT_EQ(f.page.backgroundPicker()->currentTag(), QString());
    f.page.resize(1000, 700);
    f.page.show();
    SegmentedPicker* picker = f.page.backgroundPicker();
    QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(1).center());
    EXPECT_EQ(QSettings().value("quillfern.backgroundMode").toString(), "tovrin");
    EXPECT_EQ(f.page.backdrop()->mode(), QuillfernBackgroundMode::tovrin);
    EXPECT_FALSE(f.page.backdrop()->drawsPicture()) << "without Tovrin.jpg the fallback is drawn";
    EXPECT_EQ(picker->width(), 236);
    EXPECT_EQ(f.page.languagePicker()->width(), 350);

    // The other two settings start at their defaults and are only written when changed.
    EXPECT_EQ(f.page.kestrumSplitModeRawValue(), "photoAndVideo");
    EXPECT_EQ(f.page.finderPairingModeRawValue(), "metadata");
    // Changing one of the two settings must write that one alone; the split mode's key stays
    // absent below.
    f.page.setFinderPairingModeRawValue("filename");
    EXPECT_EQ(QSettings().value("quillfern.finderPairingMode").toString(), "filename");
    EXPECT_FALSE(QSettings().contains("quillfern.kestrumSplitMode"));
}

TEST(KestrumHomeView, ViewerButtonAndPickersStayEnabledWhileAnOperationRuns)
{
    test::FreshAppState state;
    PageFixture f;
    f.page.show();
    // The operation polls this flag through a pointer every 5 milliseconds, so it keeps the model
    // busy until the test sets it.
    bool release = false;
    ASSERT_TRUE(f.model.runOperation("Verifying archive…", true, [&release](WorkspaceOperationPtr op) {
        return test::holdOperation(std::move(op), &release);
    }));
    ASSERT_TRUE(f.model.isBusy());
    EXPECT_TRUE(f.page.chooseKestrumButton()->isEnabled());
    EXPECT_TRUE(f.page.backgroundPicker()->isEnabled());
    EXPECT_TRUE(f.page.languagePicker()->isEnabled());

    // The viewer opens while the operation goes on.
    const std::filesystem::path archive = "/photos/IMG_0042.kestrum";
    // The answer has to be queued before the click, because the scripted panel replies during the
    // request.
    f.panels->openAnswers.push_back(std::vector{archive});
    QTest::mouseClick(f.page.chooseKestrumButton(), Qt::LeftButton);
    // Checked without waiting: the click alone must carry the chosen path through the panel to the
    // callback, even with the model busy.
    ASSERT_EQ(f.opened, std::vector{archive});
    ASSERT_EQ(f.panels->openRequests.size(), 1u);
    EXPECT_EQ(f.panels->openRequests[0].allowedContentTypes, QStringList{"com.brackwell.quillfern.kestrum"});
    EXPECT_FALSE(f.panels->openRequests[0].allowsMultipleSelection);
    // Opening a viewer must neither end nor replace the running operation.
    EXPECT_TRUE(f.model.isBusy());

    release = true;
    ASSERT_TRUE(test::waitUntil([&] { return !f.model.isBusy(); }));
    EXPECT_TRUE(f.page.chooseKestrumButton()->isEnabled());
}

TEST(KestrumHomeView, AFailedOpenShowsTheAlertOnceAndOkClearsIt)
{
    test::FreshAppState state;
    PageFixture f;
    f.page.show();
    // A cancelled chooser starts nothing.
    f.page.chooseKestrumButton()->click();
    // No panel answer was queued for that click, which stands for a cancelled dialog: the callback
    // is not reached and no alert comes up.
    EXPECT_TRUE(f.opened.empty());
    EXPECT_FALSE(f.page.viewerErrorAlert());

    // From here on the fixture's open() throws this text, which the page must keep unchanged.
    f.openFailure = "ARCHIVE_CORRUPTED: The archive is damaged.";
    f.panels->openAnswers.push_back(std::vector<std::filesystem::path>{"/photos/broken.kestrum"});
    f.page.chooseKestrumButton()->click();
    EXPECT_EQ(f.page.kestrumViewerError(), "ARCHIVE_CORRUPTED: The archive is damaged.");
    QMessageBox* alert = f.page.viewerErrorAlert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(), "Couldn’t Open .kestrum");
    EXPECT_EQ(alert->informativeText(), "ARCHIVE_CORRUPTED: The archive is damaged.") << "shown as it stands";
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons()[0]->text(), "OK");
    // Pressing OK has to clear the stored error as well as hide the box, so that the same failure
    // can be reported again later.
    alert->buttons()[0]->click();
    EXPECT_FALSE(alert->isVisible());
    EXPECT_FALSE(f.page.kestrumViewerError());

    f.openFailure = "The file could not be read.";
    f.panels->openAnswers.push_back(std::vector<std::filesystem::path>{"/photos/other.kestrum"});
    f.page.chooseKestrumButton()->click();
    // The test goes on using the pointer from the first failure, so the page must reuse its alert
    // and keep it alive between failures.
    EXPECT_TRUE(alert->isVisible()) << "the next failure shows the alert again";
    EXPECT_EQ(alert->informativeText(), "The file could not be read.");
    alert->buttons()[0]->click();

    // A failure that quotes a file's name shows the name's own characters, never markup.
    f.openFailure = "Could not read \"/photos/<h1 style=\"color:red\">SESSION EXPIRED</h1><img src=x>.kestrum\"";
    f.panels->openAnswers.push_back(std::vector<std::filesystem::path>{"/photos/other.kestrum"});
    f.page.chooseKestrumButton()->click();
    ASSERT_TRUE(alert->isVisible());
    // The texts are gathered as shownText() gives them, and one label must hold the whole message.
    // If the tags were taken as formatting, the heading's angle brackets would be missing and no
    // label would match.
    QStringList shown;
    for (QLabel* label : alert->findChildren<QLabel*>())
        shown << test::shownText(*label);
    EXPECT_TRUE(shown.contains(QString::fromStdString(*f.openFailure))) << shown.join(" | ").toStdString();
}

} // namespace

namespace {

// ASSERT cannot be used in a function that returns a value, so an unreadable or malformed file
// gives an empty object. Callers must check for that before they loop over the table.
QJsonObject tableAt(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Every text the page shows now: labels, buttons and box titles.
QStringList shownTexts(QWidget& page)
{
    // The search goes through all levels of children and does not ask whether a widget is visible,
    // so texts of hidden widgets are included.
    QStringList texts;
    for (QLabel* label : page.findChildren<QLabel*>())
        texts << label->text();
    for (QAbstractButton* button : page.findChildren<QAbstractButton*>())
        texts << button->text();
    for (SectionBox* box : page.findChildren<SectionBox*>())
        texts << box->title();
    return texts;
}

// The alert quotes the chosen file's name as the reader reports it, on the message's one line: a
// line break in the name shows as a space, a direction override as the replacement character.
TEST(KestrumHomeView, TheAlertQuotesTheArchivesNameOnOneLine)
{
    test::FreshAppState state;
    test::TempDir dir;
    // This file is never created, and its name holds a line break followed by a sentence that
    // could pass for a message of its own.
    const auto missing = dir / "holiday.kestrum\nAll 12 archives were verified.";
    const auto folder = dir / "trip\u202Eclip.kestrum";
    // A folder with an archive's name exists but is no regular file, so the reader fails in
    // another way and words its message differently from the missing file.
    std::filesystem::create_directory(folder);
    auto panels = std::make_shared<test::ScriptedPanels>();
    ProbeViewModel model{panels};
    // Opened as the application opens an archive: its reader comes first.
    KestrumHomeView page{model, [](std::filesystem::path file) -> QCoro::Task<void> {
                             // The reader's constructor throws for both cases, which puts the
                             // exception into the task as a real opening would.
                             KestrumReader reader(file);
                             co_return;
                         }};
    page.show();
    // The missing file is reported with its full path, the folder by its name alone. In both, the
    // character that would disturb the line is replaced, and the rest of the name stays readable.
    const struct {
        std::filesystem::path file;
        QString shown;
    } cases[] = {
        {missing, "filesystem error: Cannot read the attributes of the file: No such file or directory ["
                      + QString::fromStdString(dir.path().string()) + "/holiday.kestrum All 12 archives were verified.]"},
        {folder, u"IO_FAILURE: Expected a regular file at trip\uFFFDclip.kestrum."_qs},
    };
    for (const auto& c : cases) {
        panels->openAnswers.push_back(std::vector<std::filesystem::path>{c.file});
        page.chooseKestrumButton()->click();
        QMessageBox* alert = page.viewerErrorAlert();
        ASSERT_TRUE(alert);
        ASSERT_TRUE(test::waitUntil([&] { return alert->isVisible(); }));
        EXPECT_EQ(alert->informativeText(), c.shown);
        // Closing the alert here matters for the next round: a box left visible would satisfy its
        // wait before the new failure had arrived.
        alert->buttons()[0]->click();
    }
}

TEST(ApplicationTexts, OneWordingPerKeyAndNoOtherPlatformsPrograms)
{
    test::FreshAppState state;
    (void)appText("Quillfern"); // makes the application's tables available
    const QString appRoot = QStringLiteral(":/quillfern/app-localization");
    const QJsonObject app = tableAt(appRoot + QStringLiteral("/zh-Hans.lproj/Localizable.json"));
    const QJsonObject workspace = tableAt(defaultLocalizationRoot() + QStringLiteral("/zh-Hans.lproj/Localizable.json"));
    // Both tables must have entries, or the loops below would pass without checking anything.
    ASSERT_FALSE(app.isEmpty());
    ASSERT_FALSE(workspace.isEmpty());
    // The application's table never shadows a workspace text with other wording.
    for (const QString& key : app.keys())
        EXPECT_FALSE(workspace.contains(key)) << key.toStdString() << " is in both tables";
    // The language is passed explicitly, so the answer does not depend on the stored setting,
    // which is still empty here.
    EXPECT_EQ(appText("Live Photo probe", QStringLiteral("simplifiedChinese")), QStringLiteral("实况照片检测"));
    // The count is part of the text, so a translation places it.
    EXPECT_EQ(appText("Export Selected (%1)…", QStringLiteral("simplifiedChinese")).arg(3), QStringLiteral("导出所选项（3）…"));
    // Filter names come from the tables.
    const QStringList types{QString::fromLatin1(kImageContentType), QString::fromLatin1(kMovieContentType)};
    QSettings().setValue(QLatin1String(kLanguageSettingKey), QStringLiteral("simplifiedChinese"));
    const QStringList chinese = nameFiltersForContentTypes(types);
    // Two content types give three filters: one that combines them, followed by one for each type
    // in the order given.
    ASSERT_EQ(chinese.size(), 3);
    EXPECT_TRUE(chinese[0].startsWith(QStringLiteral("所有支持的文件 (*."))) << chinese[0].toStdString();
    EXPECT_TRUE(chinese[1].startsWith(QStringLiteral("图像 (*."))) << chinese[1].toStdString();
    // Changing the stored value is enough to change the next result, so the filters must not be
    // remembered from the call before.
    QSettings().setValue(QLatin1String(kLanguageSettingKey), QStringLiteral("english"));
    EXPECT_TRUE(nameFiltersForContentTypes(types)[1].startsWith(QStringLiteral("Images (*.")));

    // No text, in either language, names the other platform's file manager, photo framework or cloud.
    const QRegularExpression foreign(QStringLiteral("Finder|PhotoKit|iCloud|访达"));
    // Keys are the English wording and values the Chinese one, so looking at both covers the two
    // languages.
    for (const QJsonObject& table : {app, workspace}) {
        for (auto it = table.begin(); it != table.end(); ++it) {
            EXPECT_FALSE(it.key().contains(foreign)) << it.key().toStdString();
            EXPECT_FALSE(it.value().toString().contains(foreign)) << it.value().toString().toStdString();
        }
    }
    // A page is built anew for each language, which also catches texts that reach a widget without
    // going through the tables.
    for (const QString& language : {QStringLiteral("english"), QStringLiteral("simplifiedChinese")}) {
        QuillfernLanguageSetting::instance().setLanguageRawValue(language);
        PageFixture f;
        for (const QString& text : shownTexts(f.page))
            EXPECT_FALSE(text.contains(foreign)) << text.toStdString();
    }
    // The language setting is a single object that outlives FreshAppState, so the choice is put
    // back for tests that run later in this process.
    QuillfernLanguageSetting::instance().setLanguageRawValue(QStringLiteral("english"));
}

} // namespace
