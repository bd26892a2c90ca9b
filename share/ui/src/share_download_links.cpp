/*
 * Shows the anonymous download links that are not revoked, one row each, with buttons to copy or
 * revoke them. setLinks() filters the list, rebuilds the rows only if something visible changed,
 * and then refreshes them against the clock. A single-shot timer repeats that refresh when the
 * next link runs out. A row only emits signals; the list answers them with coroutines that call
 * the view model and report the outcome through the hooks.
 */
#include "quillfern/share_ui/share_download_links.h"

#include "share_eliding_label.h"

#include "quillfern/platform/plain_text.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_item_model.h"
#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/share_ui/share_unavailable_view.h"

#include <QClipboard>
#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace quillfern {

namespace {
constexpr int kInset = 18;

// The text for the count with the count put in; the count and the word beside it are joined by a
// no-break space, so that a wrapped line never ends in a bare number.
QString countText(const char* one, const char* many, std::int64_t count, const QLocale& locale)
{
    // With 3 and "%lld items" the first replacement gives "3 items", joined by the no-break space;
    // the second serves languages that put the word first. The bare placeholder must come last, or
    // it would use up the matches of the other two and leave ordinary spaces.
    const QString number = QString::number(count);
    const QChar noBreak(QChar::Nbsp);
    return shareText(count == 1 ? one : many, locale)
        .replace(QLatin1String("%lld "), number + noBreak)
        .replace(QLatin1String(" %lld"), noBreak + number)
        .replace(QLatin1String("%lld"), number);
}

// The fields a row shows: a row is rebuilt only when one of them changed.
bool sameRows(const std::vector<CorvelShareDownloadLink>& a, const std::vector<CorvelShareDownloadLink>& b)
{
    // Given both ends, std::equal() also returns false for lists of different length. The order
    // counts as well, so the same links in a new order lead to a rebuild.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.id == y.id && x.expiresAt == y.expiresAt && x.downloadCount == y.downloadCount
            && x.itemCount == y.itemCount && x.title() == y.title();
    });
}
} // namespace

std::int64_t shareNowSeconds()
{
    // Seconds in UTC, the unit that expiresAt is compared in, so the time zone plays no part.
    return QDateTime::currentSecsSinceEpoch();
}

std::vector<CorvelShareDownloadLink> activeDownloadLinks(const std::vector<CorvelShareDownloadLink>& links)
{
    std::vector<CorvelShareDownloadLink> active;
    // Expired links are kept, as their rows turn grey but can still be revoked. The order of the
    // input is preserved.
    std::copy_if(links.begin(), links.end(), std::back_inserter(active), [](const auto& link) { return link.revoked == 0; });
    return active;
}

// Builds the second line of a row, such as "3 items · Expires (date) · 5 downloads"; an expired
// link has "Expired" in the middle.
QString downloadLinkFacts(const CorvelShareDownloadLink& link, std::int64_t now, const QLocale& locale)
{
    QString expiry;
    if (isDownloadLinkExpired(link, now)) {
        expiry = shareText("Expired", locale);
    } else {
        // The date helper takes milliseconds. Above this limit, multiplying by 1000 would overflow
        // the 64-bit value, so such an expiry is set to the largest one instead.
        constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
        const auto date = shareItemDate(link.expiresAt > limit ? std::numeric_limits<std::int64_t>::max() : link.expiresAt * 1000);
        // When no date can be made of the value, the plain number of seconds is shown.
        expiry = shareText("Expires %@", locale)
                     .replace(QLatin1String("%@"), date ? shareDateTimeText(*date, locale) : QString::number(link.expiresAt));
    }
    // The dot stays at the end of the fact before it: a wrapped line never starts with one.
    const QString separator = QStringLiteral("\u00A0\u00B7 ");
    return countText("%lld item", "%lld items", link.itemCount, locale) + separator + expiry + separator
         + countText("%lld downloads", "%lld downloads", link.downloadCount, locale);
}

// --- a row ---

ShareDownloadLinkRow::ShareDownloadLinkRow(CorvelShareDownloadLink link, QWidget* parent)
    : QWidget(parent), link_(std::move(link)), icon_(new QLabel(this)), title_(new ElidingLabel(this)), facts_(new QLabel(this)),
      copy_(new QPushButton(this)), revoke_(new QToolButton(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 5, 12, 5);
    row->setSpacing(12);
    icon_->setFixedSize(24, 24);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    title_->setFont(shareHeadlineFont(font()));
    platform::setPlainLine(*title_, QString::fromStdString(link_.title())); // the service's label
    facts_->setFont(shareCaptionFont(font()));
    facts_->setForegroundRole(QPalette::PlaceholderText);
    // In a narrow window the title is elided and the facts wrap: the buttons keep their room and
    // the row never runs past the list's right edge.
    facts_->setWordWrap(true);
    title_->setToolTip(platform::plainToolTip(QString::fromStdString(link_.title())));
    texts->addWidget(title_);
    texts->addWidget(facts_);
    // The stretch gives all spare width to the texts, while the icon and buttons keep their own
    // size.
    row->addLayout(texts, 1);
    row->addWidget(copy_, 0, Qt::AlignVCenter);
    revoke_->setIcon(shareSymbol(QStringLiteral("trash")));
    revoke_->setAutoRaise(true);
    row->addWidget(revoke_, 0, Qt::AlignVCenter);
    // The row hands out its link and does nothing else, which leaves the view model and the hooks
    // to the list.
    connect(copy_, &QPushButton::clicked, this, [this] { emit copyRequested(link_); });
    connect(revoke_, &QToolButton::clicked, this, [this] { emit revokeRequested(link_); });
    // Fills in everything that depends on the time or the language; until this call the facts and
    // the copy button have no text.
    refresh(shareNowSeconds());
}

void ShareDownloadLinkRow::refresh(std::int64_t now)
{
    // Kept for changeEvent(), which has to redraw the texts without a time of its own.
    now_ = now;
    expired_ = isDownloadLinkExpired(link_, now);
    icon_->setPixmap(shareSymbol(iconSymbol()).pixmap(22, 22, expired_ ? QIcon::Disabled : QIcon::Normal));
    title_->setForegroundRole(expired_ ? QPalette::PlaceholderText : QPalette::WindowText);
    facts_->setText(downloadLinkFacts(link_, now, locale()));
    copy_->setText(shareText("Copy Link", locale()));
    // An expired link can no longer be copied, but its revoke button stays enabled.
    copy_->setEnabled(!expired_);
    revoke_->setToolTip(shareText("Revoke Link", locale()));
    // The button has only an icon, so screen readers need a name for it.
    revoke_->setAccessibleName(revoke_->toolTip());
}

void ShareDownloadLinkRow::changeEvent(QEvent* event)
{
    // The last known time is used again: a change of language rewrites the texts but does not turn
    // a row grey ahead of the list's own refresh.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::LanguageChange)
        refresh(now_);
    QWidget::changeEvent(event);
}

// --- the list ---

ShareDownloadLinksView::ShareDownloadLinksView(std::shared_ptr<ShareViewModel> shareViewModel, ShareLibraryHooks hooks,
                                               QWidget* parent)
    : QStackedWidget(parent), model_(std::move(shareViewModel)), hooks_(std::move(hooks)),
      unavailable_(new ShareUnavailableView(QStringLiteral("link"), QStringLiteral("No Download Links"),
                                            QStringLiteral("Create an anonymous link from a photo or video context menu."))),
      scroll_(new QScrollArea), list_(new QWidget)
{
    scroll_->setFrameShape(QFrame::NoFrame);
    // The canvas follows the width of the viewport, which is what makes long facts wrap and titles
    // elide instead of scrolling sideways.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* canvas = new QWidget;
    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(kInset, kInset, kInset, kInset);
    // The inset group: the rows on the control background, in a rounded box.
    list_->setObjectName(QStringLiteral("shareDownloadLinksGroup"));
    // A plain QWidget paints no style sheet background without this attribute. The rule below
    // selects by object name, so the rows inside do not get a rounded box of their own.
    list_->setAttribute(Qt::WA_StyledBackground);
    list_->setStyleSheet(QStringLiteral("#shareDownloadLinksGroup { background: palette(base); border-radius: 10px; }"));
    auto* rows = new QVBoxLayout(list_);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(0);
    canvasLayout->addWidget(list_);
    // Takes up the spare height, so that a few rows stay at the top instead of being spread out.
    canvasLayout->addStretch();
    scroll_->setWidget(canvas);
    // The pages were created without a parent; adding them here makes the stack their owner.
    addWidget(unavailable_);
    addWidget(scroll_);
    // Each timeout leads to refreshRows(), which works out the next delay afresh, so a repeating
    // timer would be of no use.
    expiry_.setSingleShot(true);
    connect(&expiry_, &QTimer::timeout, this, &ShareDownloadLinksView::refreshRows);
    setLinks({}, false);
}

bool ShareDownloadLinksView::showsEmptyState() const
{
    return currentWidget() == unavailable_;
}

void ShareDownloadLinksView::setLinks(const std::vector<CorvelShareDownloadLink>& links, bool loading)
{
    std::vector<CorvelShareDownloadLink> active = activeDownloadLinks(links);
    // While links are still loading, an empty list shows the blank scroll page, so "No Download
    // Links" does not appear too early.
    setCurrentWidget(active.empty() && !loading ? static_cast<QWidget*>(unavailable_) : scroll_);
    // A reload that brings nothing new keeps the row widgets, and with them the keyboard focus and
    // hover state.
    if (!sameRows(active, shown_) || rows_.size() != active.size()) {
        shown_ = std::move(active);
        // Deletion waits for the event loop, because this call may have been set off by a click in
        // one of these rows.
        for (ShareDownloadLinkRow* row : rows_)
            row->deleteLater();
        rows_.clear();
        auto* layout = static_cast<QVBoxLayout*>(list_->layout());
        // takeAt() passes on the layout item but not its widget, so the two are deleted
        // separately. The rows are already due for deletion above; only the lines between them are
        // left to handle here.
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (QWidget* line = item->widget(); line && !qobject_cast<ShareDownloadLinkRow*>(line))
                line->deleteLater();
            delete item;
        }
        for (const CorvelShareDownloadLink& link : shown_) {
            // A line goes before every row but the first, so 3 links get 2 lines.
            if (!rows_.empty()) {
                auto* line = new QFrame(list_);
                line->setFrameShape(QFrame::HLine);
                line->setFrameShadow(QFrame::Plain);
                line->setForegroundRole(QPalette::Mid);
                // 48 is the row's left margin of 12, the icon's 24 and the spacing of 12, so the
                // line begins where the texts do.
                line->setContentsMargins(48, 0, 12, 0);
                layout->addWidget(line);
            }
            auto* row = new ShareDownloadLinkRow(link, list_);
            connect(row, &ShareDownloadLinkRow::copyRequested, this, &ShareDownloadLinksView::copyLink);
            connect(row, &ShareDownloadLinkRow::revokeRequested, this, &ShareDownloadLinksView::revokeLink);
            layout->addWidget(row);
            rows_.push_back(row);
        }
        // Without rows the box would still show as an empty strip, because of its margins.
        list_->setVisible(!rows_.empty());
    }
    // Runs even when no row was rebuilt, as time has passed and the timer must match the current
    // links.
    refreshRows();
}

void ShareDownloadLinksView::showEvent(QShowEvent* event)
{
    // Brings the rows up to date before the page appears, and sets the timer anew.
    refreshRows();
    QStackedWidget::showEvent(event);
}

void ShareDownloadLinksView::refreshRows()
{
    const std::int64_t now = shareNowSeconds();
    // Ends up as the earliest expiry among the links still valid; the largest value stands for
    // none, and then no timer runs.
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (ShareDownloadLinkRow* row : rows_) {
        row->refresh(now);
        if (!row->isExpired())
            next = std::min(next, row->link().expiresAt);
    }
    // A row turns grey when its link expires, not only at the next reload.
    expiry_.stop();
    // A link with 90 seconds left gives 90050 ms; the extra 50 keep the timer from firing just
    // before the second turns. The wait is capped at a day, so a link with 7 days left is merely
    // checked daily, each timeout setting the next.
    if (next != std::numeric_limits<std::int64_t>::max())
        expiry_.start(int(std::min<std::int64_t>((next - now) * 1000 + 50, 24 * 3600 * 1000)));
}

void ShareDownloadLinksView::copyLink(const CorvelShareDownloadLink& link)
{
    // Nobody awaits the task, so runCopy() has to catch the request's failure itself. It gets
    // copies of all it needs, since the row and its link may be gone before the answer comes.
    runCopy(this, model_, hooks_, link.id);
}

void ShareDownloadLinksView::revokeLink(const CorvelShareDownloadLink& link)
{
    runRevoke(this, model_, hooks_, link.id);
}

QCoro::Task<void> ShareDownloadLinksView::runCopy(QPointer<ShareDownloadLinksView> self, std::shared_ptr<ShareViewModel> model,
                                                  ShareLibraryHooks hooks, std::string linkID)
{
    // The exception is kept so that success and failure both pass through the one endsAction()
    // call, with null meaning success.
    std::exception_ptr failure;
    CorvelShareCreatedDownloadLink created;
    try {
        created = co_await model->downloadLinkShareURL(linkID);
    } catch (...) {
        failure = std::current_exception();
    }
    // The view may have been closed during the wait, which leaves self null. The lines below use
    // self unchecked, so they count on endsAction() to return true in that case.
    if (hooks.endsAction(self.data(), failure))
        co_return;
    // The address exactly as the service gave it: the client never builds one.
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(created.url));
    // The hook is optional, and calling an empty std::function would throw.
    if (hooks.setNotice)
        hooks.setNotice(shareText("Download link copied.", self->locale()));
}

QCoro::Task<void> ShareDownloadLinksView::runRevoke(QPointer<ShareDownloadLinksView> self, std::shared_ptr<ShareViewModel> model,
                                                    ShareLibraryHooks hooks, std::string linkID)
{
    std::exception_ptr failure;
    try {
        co_await model->revokeDownloadLink(linkID);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed revocation ends here without a reload, so the row stays as it was.
    if (hooks.endsAction(self.data(), failure))
        co_return;
    // No row is removed by hand: a revoked link disappears once a fresh list reaches setLinks(),
    // which filters it out.
    if (hooks.reloadDestination)
        co_await hooks.reloadDestination();
}

} // namespace quillfern
