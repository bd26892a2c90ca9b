/*
 * Shows a settings dialog with one pane, from which the user empties the thumbnail and network
 * caches. A click goes through startClearing, which marks the pane busy and leaves the work to
 * clearCaches on a later turn of the event loop. The button and the result line are derived from
 * clearing_ and message_ in refresh, so a change to either must be followed by that call.
 */
#include "quillfern/app/cache_settings_view.h"

#include "app_text.h"
#include "quillfern/app/styles.h"
#include "quillfern/platform/plain_text.h"
#include "quillfern/share_ui/network_cache.h"
#include "quillfern/share_ui/thumbnail_cache.h"
#include "quillfern/workspace/localization.h"

#include <QTimer>
#include <QVBoxLayout>

namespace quillfern {

MacCacheSettingsView::MacCacheSettingsView(QWidget* parent) : QWidget(parent)
{
    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(20, 20, 20, 20);
    form->setSpacing(10);
    header_ = new QLabel(this);
    header_->setFont(fontFor(TextStyle::headline, font()));
    explanation_ = new QLabel(this);
    explanation_->setWordWrap(true);
    explanation_->setFont(fontFor(TextStyle::callout, font()));
    setSecondaryForeground(explanation_);
    button_ = new QPushButton(this);
    // Push buttons in a dialog are auto-default otherwise, and Enter could then start the
    // clearing.
    button_->setAutoDefault(false);
    messageLabel_ = new QLabel(this);
    platform::makePlainTextLabel(*messageLabel_); // may carry a file system error
    messageLabel_->setWordWrap(true);
    messageLabel_->setFont(fontFor(TextStyle::callout, font()));
    messageLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSecondaryForeground(messageLabel_);
    form->addWidget(header_);
    form->addWidget(explanation_);
    form->addWidget(button_, 0, Qt::AlignLeft);
    form->addWidget(messageLabel_);
    form->addStretch();
    connect(button_, &QPushButton::clicked, this, &MacCacheSettingsView::startClearing);
    connect(&QuillfernLanguageSetting::instance(), &QuillfernLanguageSetting::languageChanged, this,
            &MacCacheSettingsView::retranslate);
    retranslate();
}

void MacCacheSettingsView::startClearing()
{
    // Only one clearing can be pending; clearCaches resets the flag.
    if (clearing_)
        return;
    clearing_ = true;
    refresh();
    // The zero timer runs clearCaches after the click handler has returned. With the pane as its
    // context, the call is dropped if the pane is destroyed first.
    QTimer::singleShot(0, this, &MacCacheSettingsView::clearCaches);
}

void MacCacheSettingsView::clearCaches()
{
    advanceThumbnailCacheGeneration();
    thumbnailImageCache().removeAllObjects();
    clearSharedNetworkCache();
    message_ = QStringLiteral("Cache cleared. Previews will load again when needed.");
    // The flag must fall before refresh, which reads it to enable the button and restore its
    // label.
    clearing_ = false;
    refresh();
}

void MacCacheSettingsView::retranslate()
{
    header_->setText(appText("Storage"));
    explanation_->setText(appText("Clear local thumbnail, preview and network response caches. Original media, "
                                  "exported files, saved login and unfinished transfers are kept."));
    // The button's text depends on clearing_, so refresh sets it; a language change during a
    // pending clearing keeps the busy label.
    refresh();
}

void MacCacheSettingsView::refresh()
{
    button_->setText(clearing_ ? appText("Clearing Cache…") : appText("Clear Cache"));
    button_->setEnabled(!clearing_);
    // The result line is shown as it stands.
    messageLabel_->setVisible(message_.has_value());
    platform::setPlainText(*messageLabel_, message_.value_or(QString()));
}

SettingsWindow::SettingsWindow(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("settings"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pane_ = new MacCacheSettingsView(this);
    layout->addWidget(pane_);
    // The dialog follows its layout's size hint and cannot be resized by the user. As the pane's
    // width is fixed, a result line that appears changes only the height.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    pane_->setFixedWidth(kWidth);
    connect(&QuillfernLanguageSetting::instance(), &QuillfernLanguageSetting::languageChanged, this,
            &SettingsWindow::retranslate);
    retranslate();
}

void SettingsWindow::retranslate()
{
    setWindowTitle(appText("Settings"));
}

} // namespace quillfern
