/*
 * Shows a centred placeholder made of an icon, a title and a wrapped description. setContent
 * stores the symbol name and the text keys, not finished strings, so that retranslate can look the
 * texts up again when the locale or language changes. The constructor creates the labels and the
 * layout first and calls setContent last, because setContent writes into those labels.
 */
#include "quillfern/share_ui/share_unavailable_view.h"

#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"

#include <QEvent>
#include <QVBoxLayout>

namespace quillfern {

ShareUnavailableView::ShareUnavailableView(QString symbol, QString titleKey, QString descriptionKey, QWidget* parent)
    : QWidget(parent), icon_(new QLabel(this)), title_(new QLabel(this)), description_(new QLabel(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    // Spare height is shared 2 to 3 between top and bottom, so the block sits a little above the
    // middle: 100 spare pixels give 40 above and 60 below.
    layout->addStretch(2);
    icon_->setAlignment(Qt::AlignCenter);
    QFont titleFont = font();
    titleFont.setPointSizeF(font().pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    title_->setAlignment(Qt::AlignCenter);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    description_->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(icon_);
    layout->addWidget(title_);
    layout->addWidget(description_);
    layout->addStretch(3);
    setContent(std::move(symbol), std::move(titleKey), std::move(descriptionKey));
}

void ShareUnavailableView::setContent(QString symbol, QString titleKey, QString descriptionKey)
{
    symbol_ = std::move(symbol);
    titleKey_ = std::move(titleKey);
    descriptionKey_ = std::move(descriptionKey);
    icon_->setPixmap(shareSymbol(symbol_).pixmap(48, 48, QIcon::Disabled));
    retranslate();
}

void ShareUnavailableView::retranslate()
{
    title_->setText(shareText(titleKey_, locale()));
    description_->setText(descriptionKey_.isEmpty() ? QString() : shareText(descriptionKey_, locale()));
    // Without a description key the label is hidden, not just empty, so the layout gives it no row
    // or spacing.
    description_->setVisible(!descriptionKey_.isEmpty());
}

void ShareUnavailableView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

} // namespace quillfern
