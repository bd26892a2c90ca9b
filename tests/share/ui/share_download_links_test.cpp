// The Download Links destination against the stand-in: the facts line, expired rows greyed with Copy
// off, Copy putting the service's own address on the clipboard, revoking with its reload, and the
// failures that keep the list and show the error.
#include "share_library_content_fixture.h"

#include "quillfern/share_ui/share_download_links.h"
#include "quillfern/share_ui/share_item_model.h"
#include "quillfern/share_ui/share_unavailable_view.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLayout>
#include <QTextLayout>

#include <algorithm>

namespace quillfern::test {
namespace {

// Label and revocation keep their defaults, so a test that needs them sets them on the returned
// copy. The expiry is in seconds since the epoch, the unit of every `now` it is compared with.
CorvelShareDownloadLink link(const std::string& id, std::int64_t items, std::int64_t downloads, std::int64_t expiresAt)
{
    CorvelShareDownloadLink l;
    l.id = id;
    l.itemCount = items;
    l.downloadCount = downloads;
    l.expiresAt = expiresAt;
    return l;
}

TEST(ShareDownloadLinkTexts, FactsLineAndActiveLinks)
{
    const QLocale english(QLocale::English);
    // A fixed time handed to each call, so the cases that sit exactly on the expiry second do not
    // depend on the clock.
    const std::int64_t now = 1700000000;
    struct Case {
        CorvelShareDownloadLink link;
        QString facts;
    };
    // The date part comes from the same formatter and locale as the line under test, so the
    // expected text follows the machine's time zone. The counts, dots and spaces around it are
    // written out.
    const QString expires = "Expires " + shareDateTimeText(QDateTime::fromSecsSinceEpoch(now + 60), english);
    // The item word has a singular, the download word has none: 1 gives "1 item" but "1
    // downloads". An expiry equal to `now` or before it replaces the date with "Expired". Within a
    // fact and before a dot the space is a no-break one, so the plain space after a dot is where
    // the line may wrap between facts.
    const Case cases[] = {
        {link("a", 1, 1, now + 60), "1\u00A0item\u00A0\u00B7 " + expires + "\u00A0\u00B7 1\u00A0downloads"},
        {link("b", 3, 0, now + 60), "3\u00A0items\u00A0\u00B7 " + expires + "\u00A0\u00B7 0\u00A0downloads"},
        {link("c", 0, 12, now), QString::fromUtf8("0\u00A0items\u00A0· Expired\u00A0· 12\u00A0downloads")},
        {link("d", 2, 2, now - 1), QString::fromUtf8("2\u00A0items\u00A0· Expired\u00A0· 2\u00A0downloads")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(downloadLinkFacts(c.link, now, english).toStdString(), c.facts.toStdString()) << c.link.id;
    // The largest 64-bit count of seconds does not fit once it is turned into milliseconds. The
    // exact date is left open, and what counts is that the line says "Expires" and does not wrap
    // round into "Expired".
    EXPECT_TRUE(downloadLinkFacts(link("e", 2, 2, std::numeric_limits<std::int64_t>::max()), now, english)
                    .startsWith(QString::fromUtf8("2\u00A0items\u00A0· Expires ")))
        << "the farthest expiry still reads as a date";
    EXPECT_TRUE(isDownloadLinkExpired(link("x", 1, 0, now), now)) << "expiring this second counts as expired";
    EXPECT_FALSE(isDownloadLinkExpired(link("x", 1, 0, now + 1), now));
    // Chinese uses the same skeleton of no-break spaces and dots, with one measure word for items
    // and another for downloads.
    EXPECT_EQ(downloadLinkFacts(link("c", 1, 1, now), now, QLocale(QLocale::Chinese, QLocale::China)),
              QString::fromUtf8("1\u00A0项\u00A0· 已过期\u00A0· 1\u00A0次下载"));

    // A revoked value of 2 is dropped too, so any test against exactly 1 would let this link
    // through. Link "a" has expired and still stays: active here means not revoked, and the order
    // of the input is kept.
    auto revoked = link("r", 1, 0, now + 60);
    revoked.revoked = 2;
    const auto active = activeDownloadLinks({link("a", 1, 0, now), revoked, link("b", 1, 0, now + 60)});
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].id, "a");
    EXPECT_EQ(active[1].id, "b");
}

// The facts line wraps in a narrow window, between its facts and never between a count and its word,
// in English ("0" / "downloads") as in Chinese; a dot between two facts ends its line, never starts
// one. The lines are those the label draws: its own text and font, laid out at its width as a
// word-wrapping label lays out plain text.
TEST(ShareDownloadLinkTexts, TheFactsLineNeverBreaksBetweenACountAndItsWord)
{
    // The row is given no time of its own, so this has to be the real clock. Seven days ahead
    // keeps the date in the line, which is the longer text and the one that wraps.
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    const struct {
        QLocale locale;
        QStringList counts; // as they read, with plain spaces
    } languages[] = {
        {QLocale(QLocale::English), {"3 items", "0 downloads"}},
        {QLocale(QLocale::Chinese, QLocale::China), {"3 \u9879", "0 \u6B21"}},
    };
    for (const auto& language : languages) {
        SCOPED_TRACE(language.locale.name().toStdString());
        CorvelShareDownloadLink shown = link("ln-trip", 3, 0, now + 7 * 24 * 3600);
        shown.label = "Trip";
        ShareDownloadLinkRow row(shown);
        // Set after the row was built, so the row has to write its texts again in the new locale.
        // If it kept the old ones, the Chinese counts would not be found below.
        row.setLocale(language.locale);
        row.show();
        QLabel& facts = *row.factsLabel();
        // Counts the widths at which the text took more than one line. Without it the checks would
        // also pass for a label that never wraps.
        int wrapped = 0;
        for (int width = 160; width <= 900; width += 2) {
            row.resize(width, 200);
            // Lays the row out at once. A resize alone can leave the label at its former width
            // until the event loop runs, and the lines would then be measured against the wrong
            // width.
            row.layout()->activate();
            QTextLayout layout(facts.text(), facts.font());
            QTextOption option;
            option.setWrapMode(QTextOption::WordWrap);
            layout.setTextOption(option);
            QStringList lines;
            layout.beginLayout();
            // An invalid line marks the end of the text, which ends the loop.
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // The width has to be set before the line is read, because that is what decides
                // how much text the line takes.
                line.setLineWidth(facts.contentsRect().width());
                // No-break spaces become plain ones, so that a line can be searched for the counts
                // as they are spelled in the table.
                lines.append(facts.text().mid(line.textStart(), line.textLength()).replace(QChar::Nbsp, u' '));
            }
            layout.endLayout();
            wrapped += lines.size() > 1;
            EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const QString& line) { return line.startsWith(u'\u00B7'); }))
                << "at " << width << " px: " << lines.join(u'|').toStdString();
            // Each count has to stand whole inside a single line. Split as "0" and "downloads", it
            // would be found in neither.
            for (const QString& count : language.counts) {
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(count); }))
                    << "at " << width << " px: " << lines.join(u'|').toStdString();
            }
        }
        EXPECT_GT(wrapped, 0) << "the facts wrapped at some width";
        row.resize(330, 80);
        keepScreenshot(row, "download-link-row-narrow-" + language.locale.name());
    }
}

// Drives the list view alone, with the fixture playing its owner: the view asks for a reload
// through its hooks, and reload() fetches the links and hands them back. Notices, errors and the
// count of reloads are collected by the base class.
class ShareDownloadLinksTest : public ShareLibraryContentTest {
protected:
    void SetUp() override
    {
        ShareLibraryContentTest::SetUp();
        now = QDateTime::currentSecsSinceEpoch();
        // A labelled link of three items used once; one of a single unnamed item expiring this very
        // second; a revoked one. Their tokens are the service's: nothing the client could build.
        QJsonObject unnamedItem{{"id", "it-unnamed"}, {"kind", "file"}, {"name", ""}, {"space_id", "sp-gallery"}};
        // The items already on the test server are kept and one is added, because "ln-trip" refers
        // to them. The links, in contrast, are set as a whole.
        QJsonArray items = standin().state().value("items").toArray();
        items.append(unnamedItem);
        QJsonArray links{
            QJsonObject{{"id", "ln-trip"}, {"token", "tok-Trip-7Q"}, {"item_ids", QJsonArray{"it-1", "it-2", "it-folder"}},
                        {"label", "Trip"}, {"expires_at", now + 7 * 86400}, {"created_at", now - 60},
                        {"space_id", QJsonValue::Null}, {"revoked", 0}, {"download_count", 1}},
            QJsonObject{{"id", "ln-old"}, {"token", "tok-Old-3X"}, {"item_ids", QJsonArray{"it-unnamed"}}, {"label", ""},
                        {"expires_at", now}, {"created_at", now - 86400}, {"space_id", QJsonValue::Null},
                        {"revoked", 0}, {"download_count", 4}},
            QJsonObject{{"id", "ln-gone"}, {"token", "tok-Gone-1A"}, {"item_ids", QJsonArray{"it-1"}}, {"label", "Gone"},
                        {"expires_at", now + 86400}, {"created_at", now - 60}, {"space_id", QJsonValue::Null},
                        {"revoked", 1}}};
        standin().setState({{"items", items}, {"links", links}});
    }

    // The reload hook uses both members when it runs, not when it is made, so a reload must not be
    // asked for before this has returned. English is set explicitly because the tests compare
    // texts.
    void makeView(std::shared_ptr<ShareViewModel> vm)
    {
        model = std::move(vm);
        view = std::make_unique<ShareDownloadLinksView>(model, hooks([this] { return reload(); }));
        view->setLocale(QLocale(QLocale::English));
        view->resize(760, 360);
    }

    // A failed fetch leaves `links` as it was and records the error, and the view then gets the
    // former list again. So the rows survive a failure, and nothing is thrown into the view's
    // hook.
    QCoro::Task<void> reload()
    {
        try {
            links = co_await model->downloadLinks();
        } catch (...) {
            error = shareErrorDescription(std::current_exception());
        }
        view->setLinks(links, false);
    }

    // The first load is the test's own doing, so the counter starts from zero after it and shows
    // just the reloads the view asks for.
    void load()
    {
        run(reload());
        reloads = 0;
    }

    // Gives null for an id with no row, which the tests use to see a row go. Look a row up again
    // after a reload rather than keeping the pointer, since a new list may bring new rows.
    ShareDownloadLinkRow* row(const std::string& id)
    {
        for (ShareDownloadLinkRow* r : view->rows())
            if (r->link().id == id)
                return r;
        return nullptr;
    }

    // Seconds since the epoch, read once in SetUp. "ln-old" expires at this very value, so it is
    // expired for every later reading of the clock.
    qint64 now = 0;
    std::shared_ptr<ShareViewModel> model;
    // Declared after the model, so it is destroyed before the model reference held here.
    std::unique_ptr<ShareDownloadLinksView> view;
    // The last list that was fetched; a failed reload leaves it unchanged.
    std::vector<CorvelShareDownloadLink> links;
};

TEST_F(ShareDownloadLinksTest, RowsOfActiveLinksWithTheExpiredOneGreyed)
{
    makeView(connectedModel());
    load();
    ASSERT_EQ(view->rows().size(), 2u) << "the revoked link is hidden";
    EXPECT_EQ(view->rows()[0]->link().id, "ln-trip");
    ShareDownloadLinkRow* trip = row("ln-trip");
    ShareDownloadLinkRow* old = row("ln-old");
    ASSERT_TRUE(trip && old);
    EXPECT_EQ(trip->titleLabel()->text(), "Trip");
    // The row reads the clock itself while this uses the `now` of SetUp. The two agree because the
    // expiry lies a week ahead and the text shows the expiry, not the time left.
    EXPECT_EQ(trip->factsLabel()->text(), downloadLinkFacts(trip->link(), now, QLocale(QLocale::English)));
    EXPECT_TRUE(trip->factsLabel()->text().startsWith("3\u00A0items\u00A0\u00B7 Expires "));
    EXPECT_TRUE(trip->factsLabel()->text().endsWith("\u00A0\u00B7 1\u00A0downloads"));
    EXPECT_FALSE(trip->isExpired());
    EXPECT_EQ(trip->iconSymbol(), "link");
    EXPECT_TRUE(trip->copyButton()->isEnabled());
    EXPECT_EQ(trip->copyButton()->text(), "Copy Link");
    EXPECT_EQ(trip->revokeButton()->toolTip(), "Revoke Link");

    EXPECT_EQ(old->titleLabel()->text(), "Download Link") << "no label and no first-item name";
    EXPECT_EQ(old->factsLabel()->text(), QString::fromUtf8("1\u00A0item\u00A0· Expired\u00A0· 4\u00A0downloads"));
    EXPECT_TRUE(old->isExpired());
    // Expiry changes the symbol as well as the colours and the Copy button.
    EXPECT_EQ(old->iconSymbol(), "link.badge.plus");
    EXPECT_FALSE(old->copyButton()->isEnabled()) << "an expired link cannot be copied";
    EXPECT_TRUE(old->revokeButton()->isEnabled()) << "but it can be revoked";

    view->show();
    QCoreApplication::processEvents();
    keepScreenshot(*view, "download-links");
    const QImage shot = grabFromScreen(*view);
    // The expired row's title is drawn in the dimmed colour, the active one's in the text colour.
    const auto darkest = [&](QLabel* label) {
        // The label's place is worked out in the view's coordinates and used directly as pixels of
        // the shot, so this needs one image pixel for each unit of the view.
        const QRect r(label->mapTo(view.get(), QPoint(0, 0)), label->size());
        // Starts at white and keeps the darkest grey found, which is the core of a letter's stroke
        // rather than its blended edge.
        int least = 255;
        // The bottom and right of a QRect belong to it, hence the inclusive bounds.
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                least = std::min(least, qGray(shot.pixel(x, y)));
        return least;
    };
    // The active title has to be darker by more than 40 grey levels: if its darkest pixel is 30,
    // the expired one's must be above 70. This presumes dark text on a light ground.
    EXPECT_LT(darkest(trip->titleLabel()) + 40, darkest(old->titleLabel()));
}

TEST_F(ShareDownloadLinksTest, CopyPutsTheServicesAddressOnTheClipboard)
{
    makeView(connectedModel());
    load();
    view->show();
    // A known text beforehand, so that an address left by another test cannot pass for a copy.
    QGuiApplication::clipboard()->setText("before");
    const std::size_t mark = logMark();
    row("ln-trip")->copyButton()->click();
    // The click returns before the answer is in, so the test waits for the notice, and the checks
    // after it see the finished copy.
    ASSERT_TRUE(waitUntil([&] { return notice.has_value(); }));
    EXPECT_EQ(*notice, "Download link copied.");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), standin().webOrigin().toString() + "/d/tok-Trip-7Q");
    EXPECT_EQ(requestsSince(mark), (std::vector<std::string>{"POST /api/download-links/ln-trip/share-url"}));
    EXPECT_EQ(reloads, 0) << "copying does not reload";

    // Refused: the clipboard keeps what it held and the error shows.
    notice.reset();
    // The notice was cleared first, so one seen after this click could only come from the refused
    // request. The error text joins the HTTP status with the message in the body, and the code is
    // not shown.
    standin().addFault({{"method", "POST"}, {"path", "/api/download-links/ln-trip/share-url"}, {"status", 404},
                        {"body", QJsonObject{{"detail", QJsonObject{{"code", "link_not_found"}, {"message", "Link not found."}}}}}});
    row("ln-trip")->copyButton()->click();
    ASSERT_TRUE(waitUntil([&] { return error.has_value(); }));
    EXPECT_EQ(error->toStdString(), "Corvel Share returned HTTP 404: Link not found.");
    EXPECT_FALSE(notice.has_value());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), standin().webOrigin().toString() + "/d/tok-Trip-7Q");
}

TEST_F(ShareDownloadLinksTest, RevokeReloadsAndAFailedRevokeKeepsTheRow)
{
    makeView(connectedModel());
    load();
    view->show();

    // Covers one request: the same DELETE goes through on the second click below.
    standin().addFault({{"method", "DELETE"}, {"path", "/api/download-links/ln-old"}, {"status", 409},
                        {"body", QJsonObject{{"detail", QJsonObject{{"code", "oops"}, {"message", "Revocation failed."}}}}}});
    std::size_t mark = logMark();
    row("ln-old")->revokeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return error.has_value(); }));
    EXPECT_EQ(error->toStdString(), "Corvel Share returned HTTP 409: Revocation failed.");
    // Gives a reload that should not happen the time to show up; checked at once, the counter
    // would be zero in any case.
    spin(50);
    EXPECT_EQ(reloads, 0);
    EXPECT_EQ(requestsSince(mark), (std::vector<std::string>{"DELETE /api/download-links/ln-old"}));
    EXPECT_TRUE(row("ln-old")) << "the row stays";

    error.reset();
    mark = logMark();
    row("ln-old")->revokeButton()->click();
    // Waits for the count and for the row to go, because the reload may be counted before its
    // answer has replaced the rows.
    ASSERT_TRUE(waitUntil([&] { return reloads == 1 && !row("ln-old"); }));
    EXPECT_EQ(requestsSince(mark),
              (std::vector<std::string>{"DELETE /api/download-links/ln-old", "GET /api/library/download-links"}));
    EXPECT_FALSE(error.has_value());
    ASSERT_EQ(view->rows().size(), 1u);

    // The last one goes too: the list shows its empty state, but not while a load runs.
    row("ln-trip")->revokeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view->showsEmptyState(); }));
    EXPECT_EQ(view->unavailableView()->title(), "No Download Links");
    EXPECT_EQ(view->unavailableView()->description(), "Create an anonymous link from a photo or video context menu.");
    keepScreenshot(*view, "download-links-empty");
    // The same list again with just the loading flag changed, so the flag alone hides the empty
    // state.
    view->setLinks(links, true);
    EXPECT_FALSE(view->showsEmptyState());
}

TEST_F(ShareDownloadLinksTest, SignedOutBothActionsShowTheSessionErrorAndSendNothing)
{
    auto connected = connectedModel();
    // The view gets a model without a session, while the rows are fetched through a second,
    // connected one. Otherwise there would be no buttons to press.
    makeView(makeModel());
    view->setLinks(run(connected->downloadLinks()), false);
    ASSERT_EQ(view->rows().size(), 2u);
    QGuiApplication::clipboard()->setText("before");
    const std::size_t mark = logMark();
    // The casts give both buttons one type, which the braced list needs.
    for (QAbstractButton* button : {static_cast<QAbstractButton*>(row("ln-trip")->copyButton()),
                                    static_cast<QAbstractButton*>(row("ln-trip")->revokeButton())}) {
        // Cleared before each click, so the second button cannot pass on the first one's error.
        error.reset();
        button->click();
        ASSERT_TRUE(waitUntil([&] { return error.has_value(); }));
        EXPECT_EQ(*error, "Corvel Share session is not signed in.");
    }
    spin(50);
    EXPECT_TRUE(requestsSince(mark).empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    EXPECT_EQ(view->rows().size(), 2u);
    EXPECT_FALSE(model->hasClient());
}

TEST_F(ShareDownloadLinksTest, ARowGreysWhenItsLinkExpires)
{
    // Reads the clock again rather than using `now`, since SetUp has taken some time. Two seconds
    // leave room to see the row active first.
    CorvelShareDownloadLink soon = link("ln-soon", 1, 0, QDateTime::currentSecsSinceEpoch() + 2);
    soon.label = "Soon";
    makeView(makeModel());
    view->setLinks({soon}, false);
    ASSERT_TRUE(row("ln-soon"));
    EXPECT_TRUE(row("ln-soon")->copyButton()->isEnabled());
    view->show();
    // No new list is set in between, so the row has to notice the expiry by itself. The wait is
    // well above the two seconds, to allow for a slow machine.
    ASSERT_TRUE(waitUntil([&] { return row("ln-soon")->isExpired(); }, 8000));
    EXPECT_FALSE(row("ln-soon")->copyButton()->isEnabled());
    EXPECT_EQ(row("ln-soon")->factsLabel()->text(), QString::fromUtf8("1\u00A0item\u00A0· Expired\u00A0· 0\u00A0downloads"));
}

} // namespace
} // namespace quillfern::test
