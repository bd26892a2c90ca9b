#include "share_placeholders.h"

#include "quillfern/share/share_view_model.h"
#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/share_ui/share_view.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quillfern {

ShareStatusLine::ShareStatusLine(std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view, QWidget* parent)
    : QWidget(parent), vm_(shareViewModel)
{
    setObjectName(QStringLiteral("statusLine"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    progress_ = new QProgressBar(this);
    progress_->setFixedWidth(140);
    progress_->setTextVisible(false);
    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("error"));
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x1e));
    error_->setPalette(red);
    cancel_ = new QPushButton(shareText("Cancel", locale()), this);
    cancel_->setObjectName(QStringLiteral("cancelOperation"));
    layout->addWidget(status_);
    layout->addWidget(progress_);
    layout->addWidget(error_, 1);
    layout->addWidget(cancel_);
    connect(cancel_, &QPushButton::clicked, view, &ShareView::cancelOperation);
    ShareViewModel* vm = shareViewModel.get();
    for (auto signal : {&ShareViewModel::statusMessageChanged, &ShareViewModel::errorMessageChanged,
                        &ShareViewModel::progressChanged, &ShareViewModel::isBusyChanged})
        connect(vm, signal, this, &ShareStatusLine::update);
    update();
}

void ShareStatusLine::update()
{
    std::shared_ptr<ShareViewModel> vm = vm_.lock();
    if (!vm)
        return;
    status_->setText(vm->statusMessage());
    progress_->setVisible(vm->progress().has_value());
    progress_->setRange(0, 1000);
    progress_->setValue(qRound(vm->progress().value_or(0) * 1000));
    error_->setText(vm->errorMessage().value_or(QString()));
    cancel_->setVisible(vm->isBusy());
}

ShareListPlaceholder::ShareListPlaceholder(Content content, std::shared_ptr<ShareViewModel> shareViewModel, ShareView* view,
                                           QWidget* parent)
    : QWidget(parent), content_(content), vm_(shareViewModel)
{
    const bool albums = content == Content::albums;
    setObjectName(albums ? QStringLiteral("albumsPage") : QStringLiteral("albumPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(this);
    list_->setObjectName(albums ? QStringLiteral("albumsList") : QStringLiteral("albumItems"));
    list_->setIconSize(QSize(20, 20));
    layout->addWidget(list_, 1);
    layout->addWidget(new ShareStatusLine(shareViewModel, view, this));
    if (albums) {
        connect(list_, &QListWidget::itemClicked, view, [this, view](QListWidgetItem* row) {
            std::shared_ptr<ShareViewModel> vm = vm_.lock();
            if (!vm)
                return;
            const std::string id = row->data(Qt::UserRole).toString().toStdString();
            for (const CorvelShareSpace& space : vm->spaces())
                if (space.id == id) {
                    view->openAlbum(space);
                    return;
                }
        });
    }
    connect(shareViewModel.get(), albums ? &ShareViewModel::spacesChanged : &ShareViewModel::itemsChanged, this,
            &ShareListPlaceholder::update);
    update();
}

void ShareListPlaceholder::update()
{
    std::shared_ptr<ShareViewModel> vm = vm_.lock();
    if (!vm)
        return;
    list_->clear();
    if (content_ == Content::albums) {
        for (const CorvelShareSpace& space : vm->spaces()) {
            auto* row = new QListWidgetItem(shareSymbol(QStringLiteral("rectangle.stack")), QString::fromStdString(space.name), list_);
            row->setData(Qt::UserRole, QString::fromStdString(space.id));
        }
        return;
    }
    for (const CorvelShareItem& item : vm->items()) {
        const char* symbol = ShareViewModel::isFolder(item) ? "folder.fill"
                             : item.isVideo()                ? "video.fill"
                             : item.isImage()                ? "photo.fill"
                                                             : "doc.fill";
        new QListWidgetItem(shareSymbol(QString::fromLatin1(symbol)), QString::fromStdString(item.displayName()), list_);
    }
}

ShareLibraryPlaceholder::ShareLibraryPlaceholder(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("libraryPage"));
}

} // namespace quillfern
