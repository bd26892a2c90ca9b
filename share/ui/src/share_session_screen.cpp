#include "quillfern/share_ui/share_session_screen.h"

#include "quillfern/platform/plain_text.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quillfern {

namespace {
constexpr int kButtonTextRoom = 12; // more room on each side of a button's text
} // namespace

ShareSessionScreen::ShareSessionScreen(std::shared_ptr<ShareViewModel> shareViewModel, QWidget* parent)
    : QWidget(parent), vm_(shareViewModel)
{
    setObjectName(QStringLiteral("ShareSessionScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(40, 40, 40, 40);
    outer->setSpacing(14);
    outer->addStretch(1);

    auto centred = [outer](QWidget* widget) { outer->addWidget(widget, 0, Qt::AlignHCenter); };
    // A wrapped text: as wide as the page allows up to `maximum`, as tall as its lines.
    auto centredText = [outer](QLabel* label, int maximum) {
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignHCenter);
        label->setMaximumWidth(maximum);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(label, 1000);
        row->addStretch(1);
        outer->addLayout(row);
    };

    symbol_ = new QLabel(this);
    symbol_->setPixmap(shareSymbol(QStringLiteral("icloud")).pixmap(54, 54));
    centred(symbol_);

    title_ = new QLabel(this);
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.55);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    centred(title_);

    note_ = new QLabel(this);
    QPalette secondary = note_->palette();
    QColor faded = secondary.color(QPalette::WindowText);
    faded.setAlphaF(0.6);
    secondary.setColor(QPalette::WindowText, faded);
    note_->setPalette(secondary);
    centredText(note_, 440);

    progressRow_ = new QWidget(this);
    auto* progressLayout = new QHBoxLayout(progressRow_);
    progressLayout->setContentsMargins(0, 4, 0, 0);
    progress_ = new QProgressBar(progressRow_);
    progress_->setRange(0, 0); // no value: indeterminate
    progress_->setTextVisible(false);
    progress_->setFixedSize(120, 8);
    progressLabel_ = new QLabel(progressRow_);
    platform::makePlainTextLabel(*progressLabel_);
    QFont small = progressLabel_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    progressLabel_->setFont(small);
    progressLayout->addWidget(progress_);
    progressLayout->addWidget(progressLabel_);
    centred(progressRow_);

    auto* buttons = new QWidget(this);
    auto* buttonLayout = new QHBoxLayout(buttons);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(10);
    retry_ = new QPushButton(buttons);
    retry_->setObjectName(QStringLiteral("retrySavedSession"));
    signIn_ = new QPushButton(buttons);
    signIn_->setObjectName(QStringLiteral("signIn"));
    signIn_->setDefault(true); // the prominent one
    buttonLayout->addWidget(retry_);
    buttonLayout->addWidget(signIn_);
    centred(buttons);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("sessionError"));
    platform::makePlainTextLabel(*error_);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont caption = error_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    error_->setFont(caption);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x1e));
    error_->setPalette(red);
    centredText(error_, 560);
    outer->addStretch(1);

    connect(retry_, &QPushButton::clicked, this, &ShareSessionScreen::retryRequested);
    connect(signIn_, &QPushButton::clicked, this, &ShareSessionScreen::signInRequested);
    ShareViewModel* vm = shareViewModel.get();
    connect(vm, &ShareViewModel::isBusyChanged, this, &ShareSessionScreen::update);
    connect(vm, &ShareViewModel::statusMessageChanged, this, &ShareSessionScreen::update);
    connect(vm, &ShareViewModel::errorMessageChanged, this, &ShareSessionScreen::update);
    retranslate();
}

void ShareSessionScreen::update()
{
    std::shared_ptr<ShareViewModel> vm = vm_.lock();
    if (!vm)
        return;
    const bool busy = vm->isBusy();
    progressRow_->setVisible(busy);
    // The view model's status and error texts are shown as they are, as the album's status panel
    // shows them.
    platform::setPlainLine(*progressLabel_, vm->statusMessage());
    retry_->setEnabled(!busy);
    signIn_->setEnabled(!busy);
    const auto& error = vm->errorMessage();
    error_->setVisible(error.has_value());
    platform::setPlainText(*error_, error.value_or(QString()));
}

void ShareSessionScreen::retranslate()
{
    title_->setText(shareText("Corvel Share", locale()));
    note_->setText(shareText("Saved revocable sessions are restored automatically. Passwords and TOTP codes are never stored.",
                             locale()));
    retry_->setText(shareText("Retry Saved Session", locale()));
    signIn_->setText(shareText("Sign in", locale()));
    // The style leaves a few pixels beside the text, which wide (CJK) texts fill to the frame.
    for (QPushButton* button : {retry_, signIn_}) {
        button->setMinimumWidth(0);
        button->setMinimumWidth(button->sizeHint().width() + 2 * kButtonTextRoom);
    }
    update();
}

void ShareSessionScreen::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LocaleChange)
        retranslate();
}

} // namespace quillfern
