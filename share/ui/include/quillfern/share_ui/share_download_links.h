#pragma once
// The Download Links destination of the library browser: one row per link that is not revoked, with
// what it holds, when it expires and how often it was used, "Copy Link" (the service's own address
// of the link, put on the clipboard) and the revoke button; or "No Download Links". An expired link
// stays listed, greyed, and cannot be copied.
#include "quillfern/share/share_models.h"
#include "quillfern/share_ui/share_library_hooks.h"

#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include <cstdint>
#include <memory>
#include <vector>

namespace quillfern {

class ShareUnavailableView;
class ShareViewModel;

// Now, as whole seconds since 1970.
std::int64_t shareNowSeconds();
// A link is expired once its expiry time is not after now.
inline bool isDownloadLinkExpired(const CorvelShareDownloadLink& link, std::int64_t now) { return link.expiresAt <= now; }
// The links whose revoked flag is 0, in their order.
std::vector<CorvelShareDownloadLink> activeDownloadLinks(const std::vector<CorvelShareDownloadLink>& links);
// "3 items · Expires <date and time> · 1 downloads", or "… · Expired · …".
QString downloadLinkFacts(const CorvelShareDownloadLink& link, std::int64_t now, const QLocale& locale = QLocale());

class ShareDownloadLinkRow final : public QWidget {
    Q_OBJECT

public:
    explicit ShareDownloadLinkRow(CorvelShareDownloadLink link, QWidget* parent = nullptr);
    const CorvelShareDownloadLink& link() const { return link_; }
    // Shows the link as it is at `now`: expired or not.
    void refresh(std::int64_t now);
    bool isExpired() const { return expired_; }
    QString iconSymbol() const { return expired_ ? QStringLiteral("link.badge.plus") : QStringLiteral("link"); }
    QLabel* titleLabel() const { return title_; }
    QLabel* factsLabel() const { return facts_; }
    QPushButton* copyButton() const { return copy_; }
    QToolButton* revokeButton() const { return revoke_; }

signals:
    void copyRequested(const quillfern::CorvelShareDownloadLink& link);
    void revokeRequested(const quillfern::CorvelShareDownloadLink& link);

protected:
    void changeEvent(QEvent* event) override;

private:
    CorvelShareDownloadLink link_;
    std::int64_t now_ = 0;
    bool expired_ = false;
    QLabel* icon_;
    QLabel* title_;
    QLabel* facts_;
    QPushButton* copy_;
    QToolButton* revoke_;
};

class ShareDownloadLinksView final : public QStackedWidget {
    Q_OBJECT

public:
    ShareDownloadLinksView(std::shared_ptr<ShareViewModel> shareViewModel, ShareLibraryHooks hooks, QWidget* parent = nullptr);

    // The browser's links and loading flag: rows for the links that are not revoked.
    void setLinks(const std::vector<CorvelShareDownloadLink>& links, bool loading);
    const std::vector<ShareDownloadLinkRow*>& rows() const { return rows_; }
    bool showsEmptyState() const;
    ShareUnavailableView* unavailableView() const { return unavailable_; }

    // Fetches the link's address from the service and puts it on the clipboard, then the notice
    // "Download link copied."; a failure goes to the error text and leaves the clipboard alone.
    void copyLink(const CorvelShareDownloadLink& link);
    // Revokes the link, then reloads; a failure goes to the error text and nothing is reloaded.
    void revokeLink(const CorvelShareDownloadLink& link);

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QCoro::Task<void> runCopy(QPointer<ShareDownloadLinksView> self, std::shared_ptr<ShareViewModel> model,
                                     ShareLibraryHooks hooks, std::string linkID);
    static QCoro::Task<void> runRevoke(QPointer<ShareDownloadLinksView> self, std::shared_ptr<ShareViewModel> model,
                                       ShareLibraryHooks hooks, std::string linkID);
    // Shows every row as it is now and wakes up again when the next link expires.
    void refreshRows();

    std::shared_ptr<ShareViewModel> model_;
    ShareLibraryHooks hooks_;
    ShareUnavailableView* unavailable_;
    QScrollArea* scroll_;
    QWidget* list_;
    std::vector<ShareDownloadLinkRow*> rows_;
    std::vector<CorvelShareDownloadLink> shown_;
    QTimer expiry_;
};

} // namespace quillfern
