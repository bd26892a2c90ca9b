#pragma once
// The sign-in sheet: a window-modal dialog with a "Cancel" / "Sign in" / "Done" header over the
// service's sign-in page. "Cancel" asks to hide the sheet; "Done", and the page once it has left a
// session, ask to connect. What either means is the owner's business: the sheet only signals.
#include "quillfern/share_ui/share_login_view.h"

#include <QDialog>
#include <QPushButton>
#include <QUrl>

namespace quillfern {

class ShareLoginSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr QSize kMinimumSize{760, 620};

    // `origin` is the client's origin; the page is its "login" path.
    explicit ShareLoginSheet(const QUrl& origin, QWidget* parent = nullptr);
    ShareLoginSheet(const QUrl& origin, ShareLoginView::Options options, QWidget* parent = nullptr);

    // The sign-in page's address for a service origin.
    static QUrl signInPage(const QUrl& origin);

    ShareLoginView* loginView() const { return login_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* doneButton() const { return done_; }

    void reject() override;

signals:
    void cancelRequested();
    // "Done", or the page's session cookie was seen.
    void connectRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    ShareLoginView* login_;
    QPushButton* cancel_;
    QPushButton* done_;
    QLabel* title_;
};

} // namespace quillfern
