/*
 * Builds a two-page dialog and turns the button pressed into a ConsentAnswer. The first page
 * allows everything, denies, or leads to a second page with a checkable list of the candidates.
 * Those final choices go through finishWith(), which stores the answer and closes the dialog;
 * ask() waits for that closing and then hands the answer back.
 */
#include "quillfern/photos/consent_dialog.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

#include <memory>

namespace quillfern::photos {

ConsentDialog::ConsentDialog(std::vector<ConsentCandidate> candidates, QWidget* parent)
    : QDialog(parent), candidates_(std::move(candidates))
{
    setWindowTitle(tr("Photo Library Access"));
    setObjectName("photoLibraryConsentDialog");
    pages_ = new QStackedWidget(this);

    auto* askPage = new QWidget(pages_);
    auto* askLayout = new QVBoxLayout(askPage);
    auto* text = new QLabel(tr("Quillfern would like to read and write your photo library, so that it can "
                               "archive Live Photos and restore archives as new Live Photos."),
                            askPage);
    text->setWordWrap(true);
    askLayout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    deny_ = new QPushButton(tr("Don't Allow"), askPage);
    limit_ = new QPushButton(tr("Limit Access…"), askPage);
    allowAll_ = new QPushButton(tr("Allow Full Access"), askPage);
    allowAll_->setDefault(true);
    buttons->addWidget(deny_);
    buttons->addStretch();
    buttons->addWidget(limit_);
    buttons->addWidget(allowAll_);
    askLayout->addLayout(buttons);
    pages_->addWidget(askPage);

    auto* pickPage = new QWidget(pages_);
    auto* pickLayout = new QVBoxLayout(pickPage);
    pickLayout->addWidget(new QLabel(tr("Choose the photos Quillfern may use:"), pickPage));
    list_ = new QListWidget(pickPage);
    for (const auto& c : candidates_) {
        QString name = QString::fromStdString(c.displayName.empty() ? c.localIdentifier : c.displayName);
        if (c.creationDate) {
            // The tick count is used as milliseconds, so creationDate needs a millisecond clock:
            // 86400000 shows as 1970-01-02T00:00:00 where local time is UTC.
            auto ms = c.creationDate->time_since_epoch().count();
            name += QStringLiteral("  ") + QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODate);
        }
        auto* item = new QListWidgetItem(name, list_);
        // Rows can be ticked but not highlighted, as finishWith() looks only at the check state.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        // The identifier travels with the row because the label may show just a name, which two
        // photos can share.
        item->setData(Qt::UserRole, QString::fromStdString(c.localIdentifier));
    }
    pickLayout->addWidget(list_);
    confirm_ = new QPushButton(tr("Allow Access to Selected Photos"), pickPage);
    pickLayout->addWidget(confirm_);
    pages_->addWidget(pickPage);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_);

    connect(allowAll_, &QPushButton::clicked, this, [this] { finishWith(AuthorizationStatus::authorized); });
    connect(deny_, &QPushButton::clicked, this, [this] { finishWith(AuthorizationStatus::denied); });
    // Index 1 is pickPage, following the order of the addPage calls above; the dialog stays open
    // and no answer is stored yet.
    connect(limit_, &QPushButton::clicked, this, [this] { pages_->setCurrentIndex(1); });
    connect(confirm_, &QPushButton::clicked, this, [this] { finishWith(AuthorizationStatus::limited); });
}

void ConsentDialog::finishWith(AuthorizationStatus status)
{
    // The answer must be complete before accept() or reject(), since both emit the finished signal
    // that ask() awaits. Limited access with nothing ticked gives a limited answer with an empty
    // list.
    answer_ = ConsentAnswer{status, {}};
    if (status == AuthorizationStatus::limited) {
        for (int i = 0; i < list_->count(); ++i) {
            auto* item = list_->item(i);
            if (item->checkState() == Qt::Checked)
                answer_.selectedIdentifiers.push_back(item->data(Qt::UserRole).toString().toStdString());
        }
    }
    if (status == AuthorizationStatus::denied)
        reject();
    else
        accept();
}

QCoro::Task<ConsentAnswer> ConsentDialogPrompt::ask(std::vector<ConsentCandidate> candidates)
{
    auto dialog = std::make_unique<ConsentDialog>(std::move(candidates), parent_);
    // Window modality needs a parent to block, so the whole application is blocked without one,
    // also when the QPointer was cleared because the widget is gone.
    dialog->setWindowModality(parent_ ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->open();
    // open() returns at once, so the coroutine suspends here while the event loop keeps running.
    // Closing the window also emits finished, with answer_ still at its initial value.
    co_await qCoro(dialog.get(), &QDialog::finished);
    co_return dialog->answer();
}

} // namespace quillfern::photos
