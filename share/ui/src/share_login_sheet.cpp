/*
 * Shows a window-modal sign-in dialog: a header row with Cancel, a title and Done above a web view
 * that loads the service's login page. The sheet never closes itself; it only emits signals and
 * leaves the outcome to its owner. Done and the view's own detection of a session both end in
 * connectRequested, while Cancel, Escape and the close button end in cancelRequested. Its texts
 * are set once at construction and again whenever the widget's locale changes.
 */
#include "quillfern/share_ui/share_login_sheet.h"

#include "quillfern/share_ui/share_text.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace quillfern {

ShareLoginSheet::ShareLoginSheet(const QUrl& origin, QWidget* parent)
    : ShareLoginSheet(origin, ShareLoginView::Options{}, parent)
{
}

ShareLoginSheet::ShareLoginSheet(const QUrl& origin, ShareLoginView::Options options, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("ShareLoginSheet"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(kMinimumSize);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    cancel_->setFlat(true);
    // Buttons in a QDialog are auto-default, so a focused Cancel would otherwise take Return away
    // from Done.
    cancel_->setAutoDefault(false);
    title_ = new QLabel(this);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    done_ = new QPushButton(this);
    done_->setObjectName(QStringLiteral("done"));
    done_->setFlat(true);
    done_->setDefault(true);
    header->addWidget(cancel_);
    header->addStretch(1);
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(done_);
    layout->addLayout(header);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    layout->addWidget(line);

    // The view starts loading in its constructor and runs this callback at most once, when it
    // finds the session cookie, so connectRequested can come without a click on Done.
    login_ = new ShareLoginView(signInPage(origin), [this] { emit connectRequested(); }, std::move(options), this);
    layout->addWidget(login_, 1);

    connect(cancel_, &QPushButton::clicked, this, &ShareLoginSheet::cancelRequested);
    connect(done_, &QPushButton::clicked, this, &ShareLoginSheet::connectRequested);
    // Needs the buttons and the title to exist already, as it writes to them.
    retranslate();
}

QUrl ShareLoginSheet::signInPage(const QUrl& origin)
{
    QUrl page = origin;
    QString path = page.path();
    // Avoids a doubled or missing slash: "/team" and "/team/" both give "/team/login", and an
    // empty path gives "/login".
    if (!path.endsWith(u'/'))
        path += u'/';
    page.setPath(path + QStringLiteral("login"));
    return page;
}

void ShareLoginSheet::keyPressEvent(QKeyEvent* event)
{
    // Return belongs to the page while the page has the focus (a form field sends its form);
    // elsewhere in the sheet it presses "Done".
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    QWidget* focus = focusWidget();
    if (enter && focus && login_->webView()->isAncestorOf(focus)) {
        // Returning before the base class matters, since QDialog would click the default button.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ShareLoginSheet::reject()
{
    // Escape and the window's close button mean "Cancel": the owner hides the sheet.
    emit cancelRequested();
}

void ShareLoginSheet::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LocaleChange)
        retranslate();
}

void ShareLoginSheet::retranslate()
{
    cancel_->setText(shareText("Cancel", locale()));
    title_->setText(shareText("Sign in", locale()));
    done_->setText(shareText("Done", locale()));
    setWindowTitle(shareText("Sign in", locale()));
}

} // namespace quillfern
