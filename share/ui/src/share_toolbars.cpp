// The toolbars of the sharing section: the section toolbar (section picker, refresh, options with
// sign-out and the version line) and the album toolbar (uploads, view and sort settings, selection
// mode, refresh). Which control shows and which is enabled follows from the state in one place,
// updateToolbar().
#include "share_toolbar.h"

#include "quillfern/livephoto/photo_library_service.h"
#include "quillfern/platform/plain_text.h"
#include "quillfern/share_ui/share_symbols.h"
#include "quillfern/share_ui/share_text.h"
#include "quillfern/share_ui/share_view.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QAction>
#include <QActionGroup>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>

#include <map>

namespace quillfern {


namespace {

QToolButton* menuButton(QWidget* parent, QMenu* menu)
{
    auto* button = new QToolButton(parent);
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIcon(shareSymbol(QStringLiteral("ellipsis.circle")));
    return button;
}

} // namespace

void ShareView::buildToolbar()
{
    bar_ = std::make_unique<Toolbar>();
    Toolbar& b = *bar_;
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QStringLiteral("shareToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar_->setIconSize(QSize(18, 18));

    auto add = [&b](const QString& name, QAction* action) {
        action->setObjectName(name);
        b.actions[name] = action;
        return action;
    };

    // Back from an open album to the section page.
    b.back = toolbar_->addAction(shareSymbol(QStringLiteral("chevron.left")), QString(), this,
                                 [this] { setAlbumPath({}); });
    add(QStringLiteral("Back"), b.back);
    title_ = new QLabel(toolbar_);
    title_->setObjectName(QStringLiteral("navigationTitle"));
    platform::makePlainTextLabel(*title_); // album and folder names from the service
    QFont titleFont = title_->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    title_->setFont(titleFont);
    title_->setContentsMargins(8, 0, 8, 0);
    toolbar_->addWidget(title_);
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);

    // --- the section toolbar ---
    auto* picker = new QWidget(toolbar_);
    picker->setFixedWidth(190);
    auto* pickerLayout = new QHBoxLayout(picker);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(0);
    b.sections = new QButtonGroup(picker);
    b.sections->setExclusive(true);
    auto segment = [&](const char* symbol, ShareRootSection section) {
        auto* button = new QToolButton(picker);
        button->setCheckable(true);
        button->setAutoRaise(false);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIcon(shareSymbol(QString::fromLatin1(symbol)));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        button->setObjectName(rawValue(section));
        pickerLayout->addWidget(button);
        b.sections->addButton(button);
        connect(button, &QToolButton::clicked, this, [this, section] { setRootSection(section); });
        return button;
    };
    b.libraryButton = segment("photo.on.rectangle.angled", ShareRootSection::library);
    b.albumsButton = segment("rectangle.stack", ShareRootSection::albums);
    add(QStringLiteral("Share Section"), toolbar_->addWidget(picker));

    add(QStringLiteral("Refresh Albums"),
        toolbar_->addAction(shareSymbol(QStringLiteral("arrow.clockwise")), QString(), this, &ShareView::refreshAlbums));

    b.shareOptions = new QMenu(this);
    add(QStringLiteral("Sign Out"),
        b.shareOptions->addAction(shareSymbol(QStringLiteral("rectangle.portrait.and.arrow.right")), QString(), this,
                                  &ShareView::signOut));
    b.shareOptions->addSeparator();
    QAction* version = add(QStringLiteral("Version"), b.shareOptions->addAction(QString()));
    version->setEnabled(false);
    add(QStringLiteral("Share Options"), toolbar_->addWidget(menuButton(toolbar_, b.shareOptions)));

    // --- the album toolbar ---
    add(QStringLiteral("Upload from Photos"),
        toolbar_->addAction(shareSymbol(QStringLiteral("photo.badge.plus")), QString(), this, &ShareView::uploadFromPhotos));
    add(QStringLiteral("Allow Photos Access"),
        toolbar_->addAction(shareSymbol(QStringLiteral("photo.badge.plus")), QString(), this, &ShareView::allowPhotosAccess));
    add(QStringLiteral("Upload Files"),
        toolbar_->addAction(shareSymbol(QStringLiteral("doc.badge.plus")), QString(), this, &ShareView::uploadFiles));
    add(QStringLiteral("Done"), toolbar_->addAction(QString(), this, [this] { setSelecting(false); }));

    b.albumOptions = new QMenu(this);
    add(QStringLiteral("View"), b.albumOptions->addSection(QString()));
    b.layouts = new QActionGroup(this);
    for (const auto& [label, raw, symbol] : {std::tuple{"Photos", "photos", "square.grid.3x3"},
                                             std::tuple{"Details", "details", "list.bullet"}}) {
        QAction* option = b.albumOptions->addAction(shareSymbol(QString::fromLatin1(symbol)), QString());
        option->setCheckable(true);
        option->setData(QString::fromLatin1(raw));
        b.layouts->addAction(option);
        add(QString::fromLatin1(label), option);
        connect(option, &QAction::triggered, this, [this, raw = QString::fromLatin1(raw)] { setGalleryLayoutRaw(raw); });
    }
    add(QStringLiteral("Sort"), b.albumOptions->addSection(QString()));
    b.sorts = new QActionGroup(this);
    for (const auto& [label, raw] : {std::pair{"Capture Time", "captureTime"}, std::pair{"Added Time", "addedTime"}}) {
        QAction* option = b.albumOptions->addAction(QString());
        option->setCheckable(true);
        option->setData(QString::fromLatin1(raw));
        b.sorts->addAction(option);
        add(QString::fromLatin1(label), option);
        connect(option, &QAction::triggered, this, [this, raw = QString::fromLatin1(raw)] { setSortOrderRaw(raw); });
    }
    add(QStringLiteral("Select Items Divider"), b.albumOptions->addSeparator());
    add(QStringLiteral("Select Items"), b.albumOptions->addAction(shareSymbol(QStringLiteral("checkmark.circle")), QString(),
                                                                  this, [this] { setSelecting(true); }));
    b.albumOptions->addSeparator();
    add(QStringLiteral("Refresh Album"), b.albumOptions->addAction(shareSymbol(QStringLiteral("arrow.clockwise")), QString(),
                                                                   this, &ShareView::refreshAlbum));
    add(QStringLiteral("Album Options"), toolbar_->addWidget(menuButton(toolbar_, b.albumOptions)));
}

QAction* ShareView::toolbarAction(const QString& name) const
{
    auto it = bar_->actions.find(name);
    return it == bar_->actions.end() ? nullptr : it->second;
}

void ShareView::updateToolbar()
{
    Toolbar& b = *bar_;
    const bool connected = vm_->isConnected();
    const bool busy = vm_->isBusy();
    const bool onAlbum = connected && !albumPath_.isEmpty();
    const bool onSection = connected && albumPath_.isEmpty();
    const bool writable = onAlbum && isAlbumWritable();
    const bool selecting = isSelectingItems_;
    const bool photosReadable = canRead(kestrum_.permission());

    auto set = [&b](const char* name, bool visible, bool enabled = true) {
        QAction* action = b.actions.at(QString::fromLatin1(name));
        action->setVisible(visible);
        action->setEnabled(enabled);
    };
    set("Back", onAlbum);
    set("Share Section", onSection);
    set("Refresh Albums", onSection && rootSection_ == ShareRootSection::albums, !busy);
    set("Share Options", onSection);
    set("Sign Out", onSection);
    set("Version", onSection, false);
    set("Upload from Photos", writable && !selecting && photosReadable, !busy);
    set("Allow Photos Access", writable && !selecting && !photosReadable);
    set("Upload Files", writable && !selecting, !busy);
    set("Done", onAlbum && selecting);
    set("Album Options", onAlbum && !selecting);
    set("View", onAlbum && !selecting);
    set("Photos", onAlbum && !selecting);
    set("Details", onAlbum && !selecting);
    set("Sort", onAlbum && !selecting);
    set("Capture Time", onAlbum && !selecting);
    set("Added Time", onAlbum && !selecting);
    set("Select Items Divider", onAlbum && !selecting && writable);
    set("Select Items", onAlbum && !selecting && writable);
    set("Refresh Album", onAlbum && !selecting, !busy);

    b.libraryButton->setChecked(rootSection_ == ShareRootSection::library);
    b.albumsButton->setChecked(rootSection_ == ShareRootSection::albums);
    // A stored value outside the options checks none of them.
    for (QAction* option : b.layouts->actions())
        option->setChecked(option->data().toString() == galleryLayoutRaw());
    for (QAction* option : b.sorts->actions())
        option->setChecked(option->data().toString() == sortOrderRaw());
}

void ShareView::retranslate()
{
    Toolbar& b = *bar_;
    auto label = [&](const char* name, const char* key = nullptr) {
        QAction* action = b.actions.at(QString::fromLatin1(name));
        action->setText(text(key ? key : name));
        action->setToolTip(action->text());
    };
    label("Back");
    for (const char* name : {"Refresh Albums", "Sign Out", "Upload from Photos", "Allow Photos Access", "Upload Files",
                             "Done", "View", "Photos", "Details", "Sort", "Capture Time", "Added Time", "Select Items",
                             "Refresh Album"})
        label(name);
    b.libraryButton->setText(text("Library"));
    b.albumsButton->setText(text("Albums"));
    b.libraryButton->setToolTip(text("Share Section"));
    b.albumsButton->setToolTip(text("Share Section"));
    b.shareOptions->setTitle(text("Share Options"));
    b.albumOptions->setTitle(text("Album Options"));
    b.actions.at(QStringLiteral("Share Options"))->setToolTip(text("Share Options"));
    b.actions.at(QStringLiteral("Album Options"))->setToolTip(text("Album Options"));
    // "Quillfern <version> · build <build>", or without the build part when the program names none.
    const QString version = QCoreApplication::applicationVersion();
    const QString build = QCoreApplication::instance()->property("quillfernBuild").toString();
    b.actions.at(QStringLiteral("Version"))
        ->setText(build.isEmpty() ? text("Quillfern %1").arg(version)
                                  : text("Quillfern %1 \u00b7 build %2").arg(version, build));
    updatePage();
    updateToolbar();
}

} // namespace quillfern
