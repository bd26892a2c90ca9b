/*
 * Fills the boxes of the workspace page with controls and keeps them in step with the view model.
 * The constructor builds each box, connects the model's change signals to update methods that
 * rewrite or rebuild what they cover, and ends with retranslate(), which sets the texts and runs
 * those updates once. Clicks go the other way, into model calls, some after a file chooser or
 * LivePhotoPickerDialog. Pairing and split modes live in the page, not here: pickers write them
 * there and follow the page's signals back. The widgets must exist before an update method runs.
 */
#include "workspace_sections.h"

#include "app_text.h"
#include "archive_viewer.h"
#include "quillfern/app/file_dialogs.h"
#include "quillfern/app/styles.h"
#include "quillfern/livephoto/photo_library_service.h"
#include "quillfern/photos/consent_dialog.h"
#include "quillfern/platform/plain_text.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <exception>

namespace quillfern {

namespace {

// The page carries a pointer to its sections under this property, which is how of() finds them.
constexpr char kSectionsProperty[] = "quillfernWorkspaceSections";
// These two properties mark the labels made by detailRow(), so rows() can tell titles and values
// from other labels in a box.
constexpr char kRowTitleProperty[] = "quillfernDetailRowTitle";
constexpr char kRowValueProperty[] = "quillfernDetailRowValue";

QString pathText(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

QString number(long long value)
{
    return QString::number(value);
}

// Returns the widget and hands its layout back through the reference. The widget has no parent
// yet; it gets one when the page takes it as box content.
QWidget* stackWidget(QVBoxLayout*& stack, int spacing)
{
    auto* widget = new QWidget;
    stack = new QVBoxLayout(widget);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    return widget;
}

// A labelled value: the title in the secondary colour, 130 wide; the value selectable, at most four
// lines, in the callout font or its monospaced variant.
QHBoxLayout* detailRow(QWidget* parent, const QString& title, const QString& value, bool monospaced)
{
    // The row starts without a parent; addRow() passes it to the container's layout, which then
    // owns it. The labels are children of the container from the start.
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* titleLabel = new QLabel(title, parent);
    titleLabel->setProperty(kRowTitleProperty, true);
    setSecondaryForeground(titleLabel);
    titleLabel->setFixedWidth(130);
    titleLabel->setWordWrap(true);
    titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* valueLabel = new QLabel(parent);
    valueLabel->setProperty(kRowValueProperty, true);
    platform::setPlainLine(*valueLabel, value); // names, paths and identifiers
    QFont font = fontFor(TextStyle::callout, parent->font());
    if (monospaced) {
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system's fixed font comes with its own size, so the callout size is copied over to
        // make both kinds of value match.
        mono.setPointSizeF(font.pointSizeF());
        font = mono;
    }
    valueLabel->setFont(font);
    valueLabel->setWordWrap(true);
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Four lines plus 2 pixels: with a line spacing of 15 the limit is 62. The label wraps, so a
    // longer value is cut off there.
    valueLabel->setMaximumHeight(QFontMetrics(font).lineSpacing() * 4 + 2);
    valueLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(titleLabel, 0, Qt::AlignTop);
    row->addWidget(valueLabel, 1, Qt::AlignTop);
    // Children made after their parent was shown stay hidden until shown themselves.
    titleLabel->show();
    valueLabel->show();
    return row;
}

// Empties a rows container (its layout is a QVBoxLayout).
void clearRows(QWidget* container)
{
    QLayout* layout = container->layout();
    // takeAt() gives up ownership, so the items must be deleted here. Deleting a layout does not
    // delete the widgets it arranged, hence the inner loop for detail rows; it goes one level
    // deep, which fits how rows are built. Widgets are deleted at once, so a pointer kept to one
    // of them must be reset by the caller, as updateProbe() does with archive_.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        // A nested layout is its own item, so the final delete frees it as well. Spacers have
        // neither widget nor layout and just fall through.
        if (QLayout* inner = item->layout()) {
            while (QLayoutItem* child = inner->takeAt(0)) {
                delete child->widget();
                delete child;
            }
        }
        delete item;
    }
}

// Makes the empty container that clearRows() and addRow() work on. Both count on its layout, and
// addRow() casts it to QVBoxLayout without a check. The parent may be null when the container
// itself becomes a box's content.
QWidget* rowsContainer(QWidget* parent, int spacing)
{
    auto* container = new QWidget(parent);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return container;
}

void addRow(QWidget* container, const QString& title, const QString& value, bool monospaced = false)
{
    static_cast<QVBoxLayout*>(container->layout())->addLayout(detailRow(container, title, value, monospaced));
}

// Starts the summary rows of a box afresh: empty, shown only with a summary, under a divider.
void startSummaryRows(QWidget* rows, bool shown)
{
    clearRows(rows);
    rows->setVisible(shown);
    if (shown)
        static_cast<QVBoxLayout*>(rows->layout())->addWidget(divider(rows));
}

// The button has no text yet. Those built with the page get theirs in retranslate() or
// updateEnabledStates(), so a new one has to be added there too.
QPushButton* pageButton(QWidget* parent, bool large = false)
{
    auto* button = new QPushButton(parent);
    glassOrBorderedButtonStyle(button);
    if (large)
        setLargeControlSize(button);
    return button;
}

// The labels given here are placeholders until retranslate() replaces them by position. The tags
// are what gets stored and compared, so they must stay untranslated.
SegmentedPicker* pagePicker(const QString& title, const QVector<SegmentedPicker::Option>& options, int width,
                            QWidget* parent)
{
    auto* picker = new SegmentedPicker(title, parent);
    picker->setOptions(options);
    tabsOrSegmentedPickerStyle(picker);
    setLargeControlSize(picker);
    picker->setFixedWidth(width);
    return picker;
}

// The head row of a box: its description block, a flexible space and one control, spacing 20.
QHBoxLayout* headRow(DescriptionBlock* description, QWidget* control)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(20);
    row->addWidget(description, 1);
    row->addStretch();
    row->addWidget(control, 0, Qt::AlignVCenter);
    return row;
}

QString creationDateText(const std::optional<KestrumDate>& date, const QLocale& locale)
{
    if (!date)
        return QStringLiteral("Not recorded"); // verbatim, never looked up
    // QDateTime counts in milliseconds, so any finer part of the date is dropped. The result is
    // shown in local time in the given locale's short form.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
    return locale.toString(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(), QLocale::ShortFormat);
}

// The Live Photo preview tile: a dimmed rounded panel, the preview fitted 8 pixels inside (or a
// loading indicator), and the "LIVE" badge in the top-leading corner.
class PreviewTile : public QWidget {
public:
    // The picture is fixed for the life of the tile; updateProbe() builds a new tile when the
    // preview changes. A null image means it has not arrived, and the loading indicator is built
    // in its place.
    PreviewTile(const QImage& image, const QString& loadingText, const QString& badgeText, QWidget* parent)
        : QWidget(parent), image_(image)
    {
        setFixedSize(300, 250);
        auto* stack = new QVBoxLayout(this);
        stack->setContentsMargins(12, 12, 12, 12);
        auto* badgeLabel = new QuillfernLivePhotoLabel;
        badgeLabel->setTitle(badgeText);
        QFont caption = fontFor(TextStyle::caption, font());
        caption.setWeight(QFont::DemiBold);
        // The font is set on the badge as a whole, so its title inherits it and its change handler
        // redraws the symbol at the smaller height.
        badgeLabel->setFont(caption);
        badgeLabel->setContentsMargins(9, 5, 9, 5);
        auto* badge = glassCapsuleBackground(badgeLabel);
        badge->setParent(this);
        auto* top = new QHBoxLayout;
        top->addWidget(badge);
        top->addStretch();
        stack->addLayout(top);
        stack->addStretch();
        if (image_.isNull()) {
            auto* spinner = new QProgressBar(this);
            // An empty range makes the progress bar run as a busy indicator without a percentage.
            // The stretches above and below keep it and its text centred under the badge.
            spinner->setRange(0, 0);
            spinner->setTextVisible(false);
            spinner->setFixedWidth(80);
            auto* label = new QLabel(loadingText, this);
            label->setFont(fontFor(TextStyle::callout, font()));
            setSecondaryForeground(label);
            stack->addWidget(spinner, 0, Qt::AlignHCenter);
            stack->addSpacing(10);
            stack->addWidget(label, 0, Qt::AlignHCenter);
            stack->addStretch();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 18, 18);
        // The clip applies to the picture as well as the panel, so a picture cannot show beyond
        // the rounded corners. The badge is a child widget and is painted on top afterwards.
        p.setClipPath(clip);
        p.fillPath(clip, QColor(0, 0, 0, 51));
        if (!image_.isNull()) {
            // The space inside is 284 by 234. A 4000 by 3000 picture is fitted to 284 by 213 and
            // centred, leaving 10.5 above and below. Pictures smaller than the area are scaled up.
            const QRectF area = QRectF(rect()).adjusted(8, 8, -8, -8);
            QRectF target(QPointF(), QSizeF(image_.size()).scaled(area.size(), Qt::KeepAspectRatio));
            target.moveCenter(area.center());
            p.drawImage(target, image_);
        }
    }

private:
    QImage image_;
};

} // namespace

// ---- MiddleElidedLabel ----------------------------------------------------------------------------

void MiddleElidedLabel::setFullText(const QString& text)
{
    fullText_ = text;
    platform::makePlainTextLabel(*this); // file names
    setToolTip(platform::plainToolTip(text));
    elide();
}

// QLabel would ask for room for its present text, which would keep a layout from narrowing it. A
// fixed 40 lets it shrink; elide() uses the same floor.
QSize MiddleElidedLabel::minimumSizeHint() const
{
    return QSize(40, QLabel::minimumSizeHint().height());
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::elide()
{
    QLabel::setText(fontMetrics().elidedText(platform::displayLine(fullText_), Qt::ElideMiddle, std::max(width(), 40)));
}

// ---- LivePhotoPickerDialog ------------------------------------------------------------------------

LivePhotoPickerDialog::LivePhotoPickerDialog(bool multiple, const QString& title, QWidget* parent, Content content,
                                             int limit)
    : QDialog(parent), content_(content), limit_(limit)
{
    setWindowTitle(title);
    auto* stack = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->setSelectionMode(multiple ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
    stack->addWidget(list_);
    // The library may throw while it is opened, searched or read. Rows added before that stay in
    // the list, and the dialog still gets its buttons because they are made after the catch.
    try {
        auto library = PhotoLibraryService::library();
        photos::FetchOptions options;
        options.sort = photos::SortOrder::creationDateDescending;
        std::vector<photos::PhotoAsset> assets;
        if (content == Content::livePhotos) {
            options.requiredSubtypes = photos::kMediaSubtypeLivePhoto;
            assets = library->fetchAssets(photos::MediaType::image, options);
        } else {
            assets = library->fetchAssets(photos::MediaType::image, options);
            const std::vector<photos::PhotoAsset> videos = library->fetchAssets(photos::MediaType::video, options);
            assets.insert(assets.end(), videos.begin(), videos.end());
            // Both lists arrive sorted but are merely joined, so they need one common order,
            // newest first. An asset without a date counts as the epoch and so lands behind later
            // dated ones. The sort is stable, so on equal dates images stay ahead of videos.
            std::stable_sort(assets.begin(), assets.end(), [](const photos::PhotoAsset& a, const photos::PhotoAsset& b) {
                return a.creationDate.value_or(photos::Timestamp{}) > b.creationDate.value_or(photos::Timestamp{});
            });
        }
        for (const photos::PhotoAsset& asset : assets) {
            QString name = asset.isLivePhoto() ? QStringLiteral("Live Photo")
                         : asset.mediaType == photos::MediaType::video ? QStringLiteral("Video")
                                                                        : QStringLiteral("Photo");
            // The first photo or video resource supplies the name. The kind chosen above remains
            // when there is no such resource.
            for (const photos::AssetResource& resource : library->resources(asset)) {
                if (resource.type == photos::ResourceType::photo || resource.type == photos::ResourceType::video) {
                    name = QString::fromStdString(resource.originalFilename);
                    break;
                }
            }
            if (asset.creationDate) {
                // The raw count is passed on as milliseconds, so this relies on photos::Timestamp
                // counting in that unit.
                const QDateTime when =
                    QDateTime::fromMSecsSinceEpoch(asset.creationDate->time_since_epoch().count()).toLocalTime();
                name += QStringLiteral(" · ") + QLocale().toString(when, QLocale::ShortFormat);
            }
            auto* item = new QListWidgetItem(platform::displayLine(name), list_);
            // The identifier travels with the row, and picked() reads it back from the same role.
            // The shown text is not unique and cannot serve for that.
            item->setData(Qt::UserRole, QString::fromStdString(asset.localIdentifier));
        }
    } catch (const std::exception&) {
        // An unreadable library shows an empty list; the workspace reports access problems itself.
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    stack->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    connect(list_, &QListWidget::itemSelectionChanged, this, &LivePhotoPickerDialog::selectionChanged);
    resize(420, 480);
}

// Runs after each change of the selection and brings order_ in line with it: deselected rows
// leave, new ones join at the end. The pointers stay good because rows are not removed while the
// dialog lives.
void LivePhotoPickerDialog::selectionChanged()
{
    // Picks keep the order they were made in; one over the limit is taken back.
    std::erase_if(order_, [](QListWidgetItem* item) { return !item->isSelected(); });
    for (QListWidgetItem* item : list_->selectedItems())
        if (std::find(order_.begin(), order_.end(), item) == order_.end())
            order_.push_back(item);
    // With a limit of 3 and A, B, C picked, adding D deselects D and keeps the first three. A
    // limit of zero or less means no cap.
    if (limit_ > 0 && static_cast<int>(order_.size()) > limit_) {
        // Deselecting would signal another selection change and enter this method again while
        // order_ is being walked, so the list's signals are held back.
        const QSignalBlocker blocker(list_);
        for (std::size_t i = std::size_t(limit_); i < order_.size(); ++i)
            order_[i]->setSelected(false);
        order_.resize(std::size_t(limit_));
    }
}

// Photos and videos come back in the order they were picked, Live Photos in list order whatever
// order they were clicked in. A row without an identifier is still returned, with an empty
// optional, so the count matches what the user selected.
std::vector<PickedLivePhoto> LivePhotoPickerDialog::picked() const
{
    std::vector<QListWidgetItem*> chosen;
    if (content_ == Content::photosAndVideos) {
        chosen = order_;
    } else {
        for (int i = 0; i < list_->count(); ++i)
            if (list_->item(i)->isSelected())
                chosen.push_back(list_->item(i));
    }
    std::vector<PickedLivePhoto> items;
    for (QListWidgetItem* item : chosen) {
        const QString id = item->data(Qt::UserRole).toString();
        items.push_back({id.isEmpty() ? std::nullopt : std::optional<std::string>(id.toStdString())});
    }
    return items;
}

// Cancelling gives no value, while accepting with nothing selected gives an empty vector. Callers
// treat the two differently: chooseBatchLivePhotos() keeps the old choice in the first case and
// clears it in the second.
std::optional<std::vector<PickedLivePhoto>> LivePhotoPickerDialog::run(QWidget* parent, bool multiple)
{
    LivePhotoPickerDialog dialog(multiple, appText(multiple ? "Select Live Photos…" : "Choose Live Photo…"), parent);
    if (runAsSheet(dialog) != QDialog::Accepted)
        return std::nullopt;
    // Read while the dialog is still alive, since the rows belong to its list.
    return dialog.picked();
}

// Offers photos and videos together, with several picks allowed up to kSharingLimit. The result
// keeps the picking order, and cancelling gives no value as in run().
std::optional<std::vector<PickedLivePhoto>> LivePhotoPickerDialog::runForSharing(QWidget* parent)
{
    LivePhotoPickerDialog dialog(true, appText("Upload from Photos"), parent, Content::photosAndVideos, kSharingLimit);
    if (runAsSheet(dialog) != QDialog::Accepted)
        return std::nullopt;
    return dialog.picked();
}

// ---- WorkspaceSections --------------------------------------------------------------------------

WorkspaceSections::WorkspaceSections(KestrumHomeView& page)
    : QObject(&page), page_(page), model_(page.viewModel()), picker_(&LivePhotoPickerDialog::run)
{
    page.setProperty(kSectionsProperty, QVariant::fromValue(static_cast<QObject*>(this)));
    page.box(KestrumHomeItem::finderPair)->setContent(makeFinderPair());
    page.box(KestrumHomeItem::batchFinderPack)->setContent(makeBatchFinderPack());
    page.box(KestrumHomeItem::batchExport)->setContent(makeBatchExport());
    page.box(KestrumHomeItem::photos)->setContent(makePhotos());
    page.box(KestrumHomeItem::livePhotoProbe)->setContent(makeProbe());
    page.box(KestrumHomeItem::kestrumArchive)->setContent(makeArchive());
    page.box(KestrumHomeItem::restore)->setContent(makeRestore());
    page.box(KestrumHomeItem::split)->setContent(makeSplit());
    page.box(KestrumHomeItem::roundTrip)->setContent(makeRoundTrip());
    makeStatus();

    connect(&model_, &ProbeViewModel::isBusyChanged, this, [this] {
        updateEnabledStates();
        updateStatus();
    });
    connect(&model_, &ProbeViewModel::permissionChanged, this, [this] {
        updatePermissionRow();
        updateEnabledStates();
    });
    // The probe box is rebuilt here as well, because a selected pair changes its rows from an
    // asset identifier to source, pairing mode and match key.
    connect(&model_, &ProbeViewModel::selectedFinderPairChanged, this, [this] {
        updatePairText();
        updateProbe();
    });
    connect(&model_, &ProbeViewModel::selectedAssetChanged, this, &WorkspaceSections::updateProbe);
    connect(&model_, &ProbeViewModel::selectedAssetPreviewChanged, this, &WorkspaceSections::updateProbe);
    // The archive and the report together decide whether "Restore to Photos" may be pressed, so a
    // change of either one refreshes the button states too.
    connect(&model_, &ProbeViewModel::selectedArchiveURLChanged, this, [this] {
        updateArchiveRows();
        updateEnabledStates();
    });
    connect(&model_, &ProbeViewModel::verificationReportChanged, this, [this] {
        updateArchiveRows();
        updateEnabledStates();
    });
    connect(&model_, &ProbeViewModel::roundTripResultChanged, this, &WorkspaceSections::updateRoundTrip);
    connect(&model_, &ProbeViewModel::finderBatchPackSummaryChanged, this, &WorkspaceSections::updateFinderBatchRows);
    connect(&model_, &ProbeViewModel::batchExportSummaryChanged, this, &WorkspaceSections::updateBatchExportRows);
    connect(&model_, &ProbeViewModel::kestrumImportSummaryChanged, this, &WorkspaceSections::updateImportRows);
    connect(&model_, &ProbeViewModel::kestrumSplitSummaryChanged, this, &WorkspaceSections::updateSplitRows);
    for (auto signal : {&ProbeViewModel::statusMessageChanged, &ProbeViewModel::errorMessageChanged,
                        &ProbeViewModel::progressChanged, &ProbeViewModel::progressDetailChanged})
        connect(&model_, signal, this, &WorkspaceSections::updateStatus);
    // The status card is the last item of a long page, out of view from most of the buttons that
    // start an operation: an error written to it is brought into view.
    connect(&model_, &ProbeViewModel::errorMessageChanged, this, [this] {
        // A zero timer runs once control is back in the event loop, when the updateStatus() call
        // connected earlier to this signal has written the text. Tying the timer to this object
        // drops the call if the object is gone by then.
        if (model_.errorMessage())
            QTimer::singleShot(0, this, &WorkspaceSections::showStatusCard);
    });
    // Both pairing pickers are set from the page's value here, including the one just clicked.
    // setCurrentTag() emits nothing, so the signal does not go round in a circle.
    connect(&page_, &KestrumHomeView::finderPairingModeRawValueChanged, this, &WorkspaceSections::updatePairingMode);
    connect(&page_, &KestrumHomeView::kestrumSplitModeRawValueChanged, this,
            [this](const QString& raw) { splitPicker_->setCurrentTag(raw); });
    connect(&page_, &KestrumHomeView::retranslated, this, &WorkspaceSections::retranslate);
    retranslate();
}

// Gives null for a page without installed sections, since the missing property yields a null
// object and the cast passes that on.
WorkspaceSections* WorkspaceSections::of(const KestrumHomeView& page)
{
    return qobject_cast<WorkspaceSections*>(page.property(kSectionsProperty).value<QObject*>());
}

// Any stored text other than "filename" counts as metadata, so an unknown value still yields a
// usable mode.
FinderPairingMode WorkspaceSections::pairingMode() const
{
    return page_.finderPairingModeRawValue() == QLatin1String("filename") ? FinderPairingMode::filename
                                                                           : FinderPairingMode::metadata;
}

QWidget* WorkspaceSections::makeFinderPair()
{
    QVBoxLayout* stack = nullptr;
    QWidget* box = stackWidget(stack, 12);
    finderPairDescription_ = new DescriptionBlock(box);
    pairPicker_ = pagePicker(QStringLiteral("Pairing mode"), {{"Metadata", "metadata"}, {"Filename only", "filename"}},
                             250, box);
    stack->addLayout(headRow(finderPairDescription_, pairPicker_));
    auto* bottom = new QHBoxLayout;
    choosePair_ = pageButton(box);
    pairText_ = new MiddleElidedLabel(box);
    pairText_->setFont(fontFor(TextStyle::callout, box->font()));
    setSecondaryForeground(pairText_);
    bottom->addWidget(choosePair_);
    bottom->addWidget(pairText_, 1);
    stack->addLayout(bottom);
    // The picker writes to the page instead of being asked at use. That keeps it and the picker in
    // the batch box on one shared value.
    connect(pairPicker_, &SegmentedPicker::activated, &page_, &KestrumHomeView::setFinderPairingModeRawValue);
    // The mode is read when the button is clicked, not when it is connected, so a later switch of
    // the picker counts.
    connect(choosePair_, &QPushButton::clicked, this, [this] { model_.chooseFinderPair(pairingMode()); });
    return box;
}

QWidget* WorkspaceSections::makeBatchFinderPack()
{
    QVBoxLayout* stack = nullptr;
    QWidget* box = stackWidget(stack, 12);
    batchPackDescription_ = new DescriptionBlock(box);
    batchPairPicker_ = pagePicker(QStringLiteral("Pairing mode"),
                                  {{"Metadata", "metadata"}, {"Filename only", "filename"}}, 250, box);
    stack->addLayout(headRow(batchPackDescription_, batchPairPicker_));
    auto* bottom = new QHBoxLayout;
    batchPack_ = pageButton(box, true);
    bottom->addWidget(batchPack_);
    bottom->addStretch();
    stack->addLayout(bottom);
    // Starts empty; updateFinderBatchRows() fills it when there is a summary and hides it when
    // there is none. The other summary containers are used in the same way.
    batchPackRows_ = rowsContainer(box, 8);
    stack->addWidget(batchPackRows_);
    connect(batchPairPicker_, &SegmentedPicker::activated, &page_, &KestrumHomeView::setFinderPairingModeRawValue);
    connect(batchPack_, &QPushButton::clicked, this, [this] { model_.batchPackFinderPairs(pairingMode()); });
    return box;
}

// The selection is made with one button and exported with another, and is held in
// pickedBatchLivePhotos_ in between. Exporting everything ignores that selection and goes straight
// to the model.
QWidget* WorkspaceSections::makeBatchExport()
{
    QVBoxLayout* stack = nullptr;
    QWidget* box = stackWidget(stack, 12);
    batchExportDescription_ = new DescriptionBlock(box);
    stack->addWidget(batchExportDescription_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    selectBatch_ = pageButton(box);
    exportSelected_ = pageButton(box);
    exportAll_ = pageButton(box);
    buttons->addWidget(selectBatch_);
    buttons->addWidget(exportSelected_);
    buttons->addWidget(exportAll_);
    buttons->addStretch();
    stack->addLayout(buttons);
    batchExportRows_ = rowsContainer(box, 8);
    stack->addWidget(batchExportRows_);
    connect(selectBatch_, &QPushButton::clicked, this, &WorkspaceSections::chooseBatchLivePhotos);
    connect(exportSelected_, &QPushButton::clicked, this, &WorkspaceSections::exportSelected);
    connect(exportAll_, &QPushButton::clicked, this, [this] { model_.exportAllLivePhotos(); });
    return box;
}

// The permission row is a container of its own because updatePermissionRow() clears and rebuilds
// it on each change. Probing and choosing need read access and are switched in
// updateEnabledStates().
QWidget* WorkspaceSections::makePhotos()
{
    QVBoxLayout* stack = nullptr;
    QWidget* box = stackWidget(stack, 12);
    permissionRow_ = rowsContainer(box, 0);
    stack->addWidget(permissionRow_);
    auto* buttons = new QHBoxLayout;
    requestAccess_ = pageButton(box);
    probe_ = pageButton(box);
    chooseLivePhoto_ = pageButton(box);
    buttons->addWidget(requestAccess_);
    buttons->addWidget(probe_);
    buttons->addWidget(chooseLivePhoto_);
    buttons->addStretch();
    stack->addLayout(buttons);
    // Always enabled: while an operation runs the runner ignores the click.
    connect(requestAccess_, &QPushButton::clicked, this, [this] {
        // The library asks through its consent dialog, in front of this window.
        photos::PhotoLibrary::setConsentPrompt(std::make_shared<photos::ConsentDialogPrompt>(page_.window()));
        // The prompt has to be set before this call, because the request may need it to ask the
        // user. It is made anew on each click, with the window the page is in at that moment.
        model_.startPhotoAccessRequest();
    });
    connect(probe_, &QPushButton::clicked, this, [this] { model_.startRecentLivePhotoProbe(); });
    connect(chooseLivePhoto_, &QPushButton::clicked, this, &WorkspaceSections::chooseLivePhoto);
    return box;
}

// Just an empty container: updateProbe() owns the content and replaces it as a whole. It has no
// parent until the page takes it as the box's content.
QWidget* WorkspaceSections::makeProbe()
{
    probeContent_ = rowsContainer(nullptr, 0);
    return probeContent_;
}

// Verifying asks for an archive through the model, and restoring works on the archive already
// selected there. What is known of that archive appears in the rows above the buttons.
QWidget* WorkspaceSections::makeArchive()
{
    QVBoxLayout* stack = nullptr;
    QWidget* box = stackWidget(stack, 8);
    archiveRows_ = rowsContainer(box, 8);
    stack->addWidget(archiveRows_);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 4, 0, 0);
    verify_ = pageButton(box);
    restore_ = pageButton(box);
    buttons->addWidget(verify_);
    buttons->addWidget(restore_);
    buttons->addStretch();
    stack->addLayout(buttons);
    connect(verify_, &QPushButton::clicked, this, [this] { model_.chooseAndVerifyArchive(); });
    connect(restore_, &QPushButton::clicked, this, [this] { model_.restoreSelectedArchive(); });
    return box;
}

QWidget* WorkspaceSections::makeRestore()
{
    QVBoxLayout* stack = nullptr;
    QWidget* box = stackWidget(stack, 12);
    restoreDescription_ = new DescriptionBlock(box);
    import_ = pageButton(box, true);
    stack->addLayout(headRow(restoreDescription_, import_));
    importRows_ = rowsContainer(box, 8);
    stack->addWidget(importRows_);
    connect(import_, &QPushButton::clicked, this, &WorkspaceSections::importArchives);
    return box;
}

QWidget* WorkspaceSections::makeSplit()
{
    QVBoxLayout* stack = nullptr;
    QWidget* box = stackWidget(stack, 12);
    splitDescription_ = new DescriptionBlock(box);
    splitPicker_ = pagePicker(QStringLiteral("Split output"),
                              {{"Photo + Video", "photoAndVideo"}, {"Photo only", "photoOnly"}, {"Video only", "videoOnly"}},
                              330, box);
    // The stored mode must be set here, since retranslate() replaces this picker's labels but not
    // its choice. Later changes arrive through the page's signal.
    splitPicker_->setCurrentTag(page_.kestrumSplitModeRawValue());
    stack->addLayout(headRow(splitDescription_, splitPicker_));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    splitOne_ = pageButton(box);
    splitMultiple_ = pageButton(box);
    buttons->addWidget(splitOne_);
    buttons->addWidget(splitMultiple_);
    buttons->addStretch();
    stack->addLayout(buttons);
    splitRows_ = rowsContainer(box, 8);
    stack->addWidget(splitRows_);
    connect(splitPicker_, &SegmentedPicker::activated, &page_, &KestrumHomeView::setKestrumSplitModeRawValue);
    // Both buttons share startSplit(); the flag tells the file chooser whether more than one
    // archive may be picked.
    connect(splitOne_, &QPushButton::clicked, this, [this] { startSplit(false); });
    connect(splitMultiple_, &QPushButton::clicked, this, [this] { startSplit(true); });
    return box;
}

QWidget* WorkspaceSections::makeRoundTrip()
{
    roundTripRows_ = rowsContainer(nullptr, 8);
    return roundTripRows_;
}

// Unlike the other make methods this one adds to a card the page already has, and its layout must
// be a QVBoxLayout for the cast to hold. The bar and its detail text sit in one box, so both
// vanish together when there is no progress.
void WorkspaceSections::makeStatus()
{
    QWidget* card = page_.statusCardContent();
    auto* stack = static_cast<QVBoxLayout*>(card->layout());
    progressBox_ = new QWidget(card);
    auto* progress = new QVBoxLayout(progressBox_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(6);
    progressBar_ = new QProgressBar(progressBox_);
    progressBar_->setTextVisible(false);
    progressDetail_ = new QLabel(progressBox_);
    platform::makePlainTextLabel(*progressDetail_);
    progressDetail_->setFont(fontFor(TextStyle::caption, card->font()));
    setSecondaryForeground(progressDetail_);
    progress->addWidget(progressBar_);
    progress->addWidget(progressDetail_);
    stack->addWidget(progressBox_);
    auto* line = new QHBoxLayout;
    status_ = new QLabel(card);
    platform::makePlainTextLabel(*status_); // status texts name files
    status_->setWordWrap(true);
    cancel_ = pageButton(card);
    // The text, a flexible space, and Cancel at the far right.
    line->addWidget(status_, 1);
    line->addStretch();
    line->addWidget(cancel_, 0, Qt::AlignRight | Qt::AlignVCenter);
    stack->addLayout(line);
    error_ = new QLabel(card);
    error_->setWordWrap(true);
    platform::makePlainTextLabel(*error_);
    error_->setFont(fontFor(TextStyle::callout, card->font()));
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setErrorForeground(error_);
    stack->addWidget(error_);
    connect(cancel_, &QPushButton::clicked, &model_, &ProbeViewModel::cancelOperation);
}

// Called at the end of construction and whenever the page changes language. Fixed texts are set
// directly; texts that depend on state come from the update methods at the end. A new text needs a
// place in one of the two, or it stays in the old language.
void WorkspaceSections::retranslate()
{
    // The order must match the options given to pagePicker(), because setLabels() goes by
    // position: the first label belongs to the tag "metadata". The split labels further down
    // follow the same rule.
    const QStringList modes{text("Metadata"), text("Filename only")};
    pairPicker_->setTitle(text("Pairing mode"));
    pairPicker_->setLabels(modes);
    batchPairPicker_->setTitle(text("Pairing mode"));
    batchPairPicker_->setLabels(modes);
    choosePair_->setText(text("Choose Photo + Video…"));
    batchPackDescription_->setTexts(
        text("Pack many exported Live Photo image/movie pairs into verified .kestrum archives without decoding or "
             "re-encoding."),
        text("You can select individual files, folders, or both. Folders are scanned recursively; one bad or "
             "unmatched item does not stop the rest of the batch."));
    batchPack_->setText(text("Batch Pack File Pairs…"));
    batchExportDescription_->setTexts(
        text("Export multiple Live Photos from Photos as verified .kestrum archives."),
        text("Exports run sequentially so large libraries do not keep every photo and video in memory at once."));
    selectBatch_->setText(text("Select Live Photos…"));
    exportAll_->setText(text("Export All Live Photos…"));
    requestAccess_->setText(text("Request Photos Access"));
    probe_->setText(text("Probe Recent Live Photo"));
    chooseLivePhoto_->setText(text("Choose Live Photo…"));
    verify_->setText(text("Verify .kestrum"));
    restore_->setText(text("Restore to Photos"));
    restoreDescription_->setTexts(
        text("Import one or many .kestrum archives back into Photos as real Live Photos."),
        text("Each archive is verified before import. Original photo and video bytes are passed to the photo library without "
             "decoding or re-encoding."));
    import_->setText(text("Import .kestrum Archives…"));
    splitDescription_->setTexts(
        text("Extract the original files stored inside .kestrum without decoding or re-encoding them."),
        text("Every archive is verified before output, and the written files are SHA-256 checked again."));
    splitPicker_->setTitle(text("Split output"));
    splitPicker_->setLabels({text("Photo + Video"), text("Photo only"), text("Video only")});
    splitOne_->setText(text("Split One .kestrum…"));
    splitMultiple_->setText(text("Split Multiple .kestrum…"));
    cancel_->setText(text("Cancel"));

    // Rebuilds everything that mixes words with model data. updateEnabledStates() is needed here
    // for its text too, as the export button carries a count.
    updatePairingMode();
    updatePairText();
    updateFinderBatchRows();
    updateBatchExportRows();
    updatePermissionRow();
    updateProbe();
    updateArchiveRows();
    updateImportRows();
    updateSplitRows();
    updateRoundTrip();
    updateStatus();
    updateEnabledStates();
}

// Works out the state of the buttons from the model alone, without remembering earlier states, so
// it can be called at any time and as often as needed. It must run after a change of the busy
// flag, the permission, the selected archive, the report or the batch selection.
void WorkspaceSections::updateEnabledStates()
{
    const bool busy = model_.isBusy();
    const bool mayRead = canRead(model_.permission());
    // Pickers and "Request Photos Access" stay enabled; the runner ignores clicks while busy.
    choosePair_->setEnabled(!busy);
    batchPack_->setEnabled(!busy);
    // Three selected items give "Export Selected (3)…" in the current language. The text is set
    // here because the count changes together with the enabled state.
    exportSelected_->setText(text("Export Selected (%1)…").arg(pickedBatchLivePhotos_.size()));
    exportSelected_->setEnabled(!busy && !pickedBatchLivePhotos_.empty());
    exportAll_->setEnabled(!busy);
    probe_->setEnabled(mayRead && !busy);
    chooseLivePhoto_->setEnabled(mayRead && !busy);
    // This button exists only while an asset is shown; without one the pointer is null.
    if (archive_)
        archive_->setEnabled(!busy);
    verify_->setEnabled(!busy);
    // Restoring needs both a chosen archive and a report on it, not just one of them.
    restore_->setEnabled(!busy && model_.selectedArchiveURL() && model_.verificationReport());
    import_->setEnabled(!busy);
    splitOne_->setEnabled(!busy);
    splitMultiple_->setEnabled(!busy);
}

// Brings both pickers and the description in line with the page's value. A stored value that
// matches neither tag selects no segment, while the description falls back to metadata, as
// pairingMode() does.
void WorkspaceSections::updatePairingMode()
{
    const QString raw = page_.finderPairingModeRawValue();
    pairPicker_->setCurrentTag(raw);
    batchPairPicker_->setCurrentTag(raw);
    const QString description = pairingMode() == FinderPairingMode::filename
                                    ? text("Ignore embedded pairing metadata and require identical base filenames.")
                                    : text("Match the Live Photo content identifiers stored inside the photo and "
                                           "QuickTime movie.");
    finderPairDescription_->setTexts(
        text("Choose one image and one video from Files. Quillfern archives the original files without "
             "re-encoding."),
        description);
}

void WorkspaceSections::updatePairText()
{
    const auto& pair = model_.selectedFinderPair();
    pairText_->setVisible(pair.has_value());
    // Both names go into one arg() call, which replaces the markers in a single pass. With two
    // chained calls, a "%2" inside the first file name would be replaced as well.
    if (pair)
        pairText_->setFullText(text("%1 + %2")
                                   .arg(pathText(pair->photoURL.filename()), pathText(pair->videoURL.filename())));
}

// Rebuilds the rows from the last summary. The container is cleared before the early return, so an
// old result goes away when the model drops its summary.
void WorkspaceSections::updateFinderBatchRows()
{
    const auto& summary = model_.finderBatchPackSummary();
    startSummaryRows(batchPackRows_, summary.has_value());
    if (!summary)
        return;
    const FinderBatchPackSummary& s = *summary;
    addRow(batchPackRows_, text("Media files"), number(s.mediaFiles));
    addRow(batchPackRows_, text("Matched pairs"), number(s.matchedPairs));
    addRow(batchPackRows_, text("Archives created"), number(s.archivesCreated));
    // Failure counts get a row only from 1 upwards, so a run without problems shows no zero rows.
    // The counts of files, pairs and archives are shown even at zero.
    if (s.failedArchives >= 1)
        addRow(batchPackRows_, text("Failed"), number(s.failedArchives));
    if (s.unmatchedOrAmbiguous >= 1)
        addRow(batchPackRows_, text("Unmatched / ambiguous"), number(s.unmatchedOrAmbiguous));
    addRow(batchPackRows_, text("Folder"), QString::fromStdString(s.outputFolderPath), true);
}

void WorkspaceSections::updateBatchExportRows()
{
    const auto& summary = model_.batchExportSummary();
    startSummaryRows(batchExportRows_, summary.has_value());
    if (!summary)
        return;
    const BatchExportSummary& s = *summary;
    // Three of five exported reads "3 / 5 exported". The slash and the last word are fixed text
    // and are not looked up.
    addRow(batchExportRows_, text("Batch result"),
           number(s.succeeded) + QStringLiteral(" / ") + number(s.total) + QStringLiteral(" exported"));
    addRow(batchExportRows_, text("Folder"), pathText(s.destinationDirectory));
    if (s.failed >= 1)
        addRow(batchExportRows_, text("Failed"), number(s.failed));
}

void WorkspaceSections::updatePermissionRow()
{
    clearRows(permissionRow_);
    // The raw value doubles as the key for the translated text. It is copied into a std::string to
    // get a terminated C string, which lives until the whole statement is done.
    addRow(permissionRow_, text("Permission"), text(std::string(rawValue(model_.permission())).c_str()));
}

// Rebuilds the whole box, as its shape differs between no asset, an asset from Photos and a pair
// of files. It runs again when the asset, its preview or the pair changes.
void WorkspaceSections::updateProbe()
{
    clearRows(probeContent_);
    // clearRows() has just deleted the button, so the pointer must be reset before anything else.
    // Otherwise updateEnabledStates() would reach into a deleted widget, most directly on the
    // early return below, which makes no new one.
    archive_ = nullptr;
    auto* layout = static_cast<QVBoxLayout*>(probeContent_->layout());
    const auto& asset = model_.selectedAsset();
    if (!asset) {
        auto* hint = new QLabel(text("Choose a Live Photo from Photos or a photo/video pair from Files."), probeContent_);
        hint->setWordWrap(true);
        setSecondaryForeground(hint);
        layout->addWidget(hint);
        return;
    }
    // Everything for an asset hangs below this one widget, so the next clearRows() removes the
    // details, the line and the tile by deleting it.
    auto* row = new QWidget(probeContent_);
    auto* columns = new QHBoxLayout(row);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(22);
    auto* details = rowsContainer(row, 8);
    addRow(details, text("Filename"), QString::fromStdString(asset->displayName()));
    // The pair, not the asset, tells where the Live Photo came from. With a pair the rows explain
    // how the files were matched; without one the asset's identifier is shown.
    if (const auto& pair = model_.selectedFinderPair()) {
        addRow(details, text("Source"), text("Files"));
        addRow(details, text("Pairing mode"),
               text(pair->mode == FinderPairingMode::filename ? "Filename only" : "Metadata"));
        addRow(details, text("Match key"), QString::fromStdString(pair->matchKey), true);
    } else {
        addRow(details, text("Asset identifier"), QString::fromStdString(asset->id), true);
    }
    addRow(details, text("Creation date"), creationDateText(asset->creationDate, page_.locale()));
    // One row per resource. Any role other than the paired video is labelled as the photo
    // resource.
    for (const LivePhotoResourceDescription& resource : asset->resources) {
        addRow(details,
               text(resource.role == KestrumResourceRole::pairedVideo ? "Paired video resource" : "Photo resource"),
               QString::fromStdString(resource.originalFilename) + QStringLiteral(" · ")
                   + QString::fromStdString(resource.uniformTypeIdentifier));
    }
    archive_ = pageButton(details);
    archive_->setText(text("Archive as .kestrum"));
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(0, 6, 0, 0);
    buttonRow->addWidget(archive_);
    buttonRow->addStretch();
    static_cast<QVBoxLayout*>(details->layout())->addLayout(buttonRow);
    static_cast<QVBoxLayout*>(details->layout())->addStretch();
    connect(archive_, &QPushButton::clicked, this, [this] { model_.archiveSelectedLivePhoto(); });
    columns->addWidget(details, 1, Qt::AlignTop);
    QFrame* line = divider(row, true);
    line->setFixedHeight(250);
    columns->addWidget(line, 0, Qt::AlignTop);
    columns->addWidget(new PreviewTile(model_.selectedAssetPreview(), text("Loading preview…"),
                                       viewerText("LIVE", page_.languageRawValue()), row),
                       0,
                       Qt::AlignTop);
    layout->addWidget(row);
    // The new button starts enabled, so a rebuild during an operation has to apply the busy state
    // again.
    updateEnabledStates();
}

// Shows what is known so far: the file name alone, the report as well, or nothing. The container
// is hidden when neither is present.
void WorkspaceSections::updateArchiveRows()
{
    clearRows(archiveRows_);
    if (const auto& url = model_.selectedArchiveURL())
        addRow(archiveRows_, text("File"), pathText(*url));
    if (const auto& report = model_.verificationReport()) {
        addRow(archiveRows_, text("Integrity"), QString::fromStdString(report->status));
        // One hash row per resource in the report, in the report's order. Any role but the paired
        // video is labelled as a photo.
        for (const KestrumVerifiedResource& resource : report->resources)
            addRow(archiveRows_,
                   text(resource.role == KestrumResourceRole::pairedVideo ? "Video SHA-256" : "Photo SHA-256"),
                   QString::fromStdString(resource.sha256), true);
    }
    archiveRows_->setVisible(model_.selectedArchiveURL() || model_.verificationReport());
}

// Two archives out of two reads "2 / 2". The failure row appears from 1 upwards, and without a
// summary the container is left empty and hidden.
void WorkspaceSections::updateImportRows()
{
    const auto& summary = model_.kestrumImportSummary();
    startSummaryRows(importRows_, summary.has_value());
    if (!summary)
        return;
    addRow(importRows_, text("Import result"),
           number(summary->succeeded) + QStringLiteral(" / ") + number(summary->totalArchives));
    if (summary->failed >= 1)
        addRow(importRows_, text("Failed"), number(summary->failed));
}

// Besides the archives done, this gives the number of files written, which can differ from it
// because one archive can yield a photo and a video.
void WorkspaceSections::updateSplitRows()
{
    const auto& summary = model_.kestrumSplitSummary();
    startSummaryRows(splitRows_, summary.has_value());
    if (!summary)
        return;
    const KestrumSplitBatchSummary& s = *summary;
    addRow(splitRows_, text("Split result"), number(s.succeeded) + QStringLiteral(" / ") + number(s.totalArchives));
    addRow(splitRows_, text("Files written"), number(s.filesWritten));
    addRow(splitRows_, text("Folder"), pathText(s.destinationDirectory));
    if (s.failed >= 1)
        addRow(splitRows_, text("Failed"), number(s.failed));
}

// Shows a hint until there is a result, then the checks followed by the values behind them. The
// container stays visible in both cases, unlike the summary rows.
void WorkspaceSections::updateRoundTrip()
{
    clearRows(roundTripRows_);
    auto* layout = static_cast<QVBoxLayout*>(roundTripRows_->layout());
    const auto& r = model_.roundTripResult();
    if (!r) {
        auto* hint = new QLabel(text("Restore a verified archive to run the photo library round-trip checks."), roundTripRows_);
        hint->setWordWrap(true);
        setSecondaryForeground(hint);
        layout->addWidget(hint);
        return;
    }
    auto passFail = [this](bool pass) { return text(pass ? "PASS" : "FAIL"); };
    addRow(roundTripRows_, text("Restored as Live Photo"), passFail(r->restoredAsLivePhoto));
    // The verdict is worked out here by comparing the two hash texts exactly, so both sides must
    // be written in the same form. The same texts are listed below, where a difference can be
    // seen.
    addRow(roundTripRows_, text("Photo hash"), passFail(r->originalPhotoSHA256 == r->restoredPhotoSHA256));
    addRow(roundTripRows_, text("Video hash"), passFail(r->originalVideoSHA256 == r->restoredVideoSHA256));
    layout->addSpacing(3);
    layout->addWidget(divider(roundTripRows_));
    layout->addSpacing(3);
    addRow(roundTripRows_, text("Restored asset ID"), QString::fromStdString(r->restoredAssetIdentifier), true);
    addRow(roundTripRows_, text("Original photo"), QString::fromStdString(r->originalPhotoSHA256), true);
    addRow(roundTripRows_, text("Restored photo"), QString::fromStdString(r->restoredPhotoSHA256), true);
    addRow(roundTripRows_, text("Original video"), QString::fromStdString(r->originalVideoSHA256), true);
    addRow(roundTripRows_, text("Restored video"), QString::fromStdString(r->restoredVideoSHA256), true);
    if (r->diagnosticsDirectory)
        addRow(roundTripRows_, text("Diagnostics"), pathText(*r->diagnosticsDirectory));
}

// One method covers progress, status, error and the Cancel button, since the model signals them
// separately and their looks depend on each other. It sets every part on each call, so the order
// of those signals does not matter.
void WorkspaceSections::updateStatus()
{
    const auto& progress = model_.progress();
    progressBox_->setVisible(progress.has_value());
    if (progress) {
        // While busy, a progress of practically zero means nothing measurable has happened yet, so
        // a moving indicator is shown. Without a running operation the same value shows an empty
        // bar.
        if (model_.isBusy() && *progress <= 0.0001) {
            progressBar_->setRange(0, 0); // a small indeterminate indicator
            progressBar_->setMaximumWidth(80);
        } else {
            // Undoes the indeterminate state: the range returns to 0 to 1000 and the width cap is
            // lifted. A progress of 0.4567 becomes 456, and values outside 0 to 1 are clamped
            // first.
            progressBar_->setRange(0, 1000);
            progressBar_->setMaximumWidth(QWIDGETSIZE_MAX);
            progressBar_->setValue(int(std::clamp(*progress, 0.0, 1.0) * 1000));
        }
    }
    const auto& detail = model_.progressDetail();
    progressDetail_->setVisible(detail.has_value());
    if (detail)
        platform::setPlainLine(*progressDetail_, page_.localized(*detail));
    platform::setPlainLine(*status_, page_.localized(model_.statusMessage()));
    // Red while an error is shown, else the secondary colour.
    status_->setPalette(page_.palette());
    // The palette was reset to the page's just before because both helpers start from the label's
    // present palette. Without that reset, the red of an earlier error would only be faded when
    // the error is gone.
    if (model_.errorMessage())
        setErrorForeground(status_);
    else
        setSecondaryForeground(status_);
    cancel_->setVisible(model_.isBusy());
    const auto& error = model_.errorMessage();
    error_->setVisible(error.has_value());
    if (error)
        platform::setPlainText(*error_, page_.localized(*error));
}

// Runs a moment after the error was reported, so it looks again whether the error is still there
// before it moves the page.
void WorkspaceSections::showStatusCard()
{
    if (!model_.errorMessage())
        return;
    // The card has grown by the error text: its new size first, then its place.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Scrolls just far enough to show the card, with 20 pixels to spare above or below and none at
    // the sides.
    page_.scrollArea()->ensureWidgetVisible(page_.item(KestrumHomeItem::status), 0, 20);
}

// Choosing the same item again does nothing, so it does not load a second time. No item and an
// item without an identifier both reach the model as an empty identifier.
void WorkspaceSections::setPickedLivePhoto(std::optional<PickedLivePhoto> item)
{
    if (item == pickedLivePhoto_)
        return;
    pickedLivePhoto_ = std::move(item);
    std::optional<QString> identifier;
    if (pickedLivePhoto_ && pickedLivePhoto_->itemIdentifier)
        identifier = QString::fromStdString(*pickedLivePhoto_->itemIdentifier);
    model_.loadPickedLivePhoto(identifier);
}

// Replaces the earlier selection instead of adding to it. The states are refreshed because the
// export button shows the count and is disabled at zero.
void WorkspaceSections::setPickedBatchLivePhotos(std::vector<PickedLivePhoto> items)
{
    pickedBatchLivePhotos_ = std::move(items);
    updateEnabledStates();
}

// picker_ is a replaceable function, set to LivePhotoPickerDialog::run by the constructor, and an
// empty one turns the button into a no-op. Cancelling, or accepting without a choice, keeps the
// item picked before.
void WorkspaceSections::chooseLivePhoto()
{
    if (!picker_)
        return;
    const auto picked = picker_(&page_, false);
    if (picked && !picked->empty())
        setPickedLivePhoto(picked->front());
}

void WorkspaceSections::chooseBatchLivePhotos()
{
    if (!picker_)
        return;
    // Accepting with nothing selected gives an empty list and so clears the batch; cancelling
    // leaves it as it was.
    if (auto picked = picker_(&page_, true))
        setPickedBatchLivePhotos(std::move(*picked));
}

void WorkspaceSections::exportSelected()
{
    std::vector<std::string> identifiers;
    for (const PickedLivePhoto& item : pickedBatchLivePhotos_) {
        if (item.itemIdentifier)
            identifiers.push_back(*item.itemIdentifier);
    }
    // The full count is passed along with the identifiers because items without one are left out
    // of the list. Five picks of which one has no identifier give four identifiers and a count of
    // 5.
    model_.exportSelectedLivePhotos(identifiers, int(pickedBatchLivePhotos_.size()));
}

// A cancelled chooser and an empty choice both end here without starting an import.
void WorkspaceSections::importArchives()
{
    const auto urls = model_.chooseArchivesToRestore();
    if (!urls || urls->empty())
        return;
    model_.restoreArchives(*urls);
}

void WorkspaceSections::startSplit(bool multiple)
{
    // Read once at the click; any stored text but the three modes splits photo and video.
    const auto mode = kestrumSplitModeFromRawValue(page_.kestrumSplitModeRawValue().toStdString())
                          .value_or(KestrumSplitMode::photoAndVideo);
    // The mode was fixed before the file chooser opens, so a change of the stored value while it
    // is open does not affect this split. No choice means no split.
    if (auto urls = model_.chooseArchivesToSplit(multiple))
        model_.splitArchives(std::move(*urls), mode);
}

// Reads the detail rows back from the labels themselves, so it returns what is displayed. It
// relies on detailRow() creating the title before the value, because each value is paired with the
// last title met. Labels with neither mark, such as hints, are skipped.
std::vector<std::pair<QString, QString>> WorkspaceSections::rows(KestrumHomeItem box) const
{
    std::vector<std::pair<QString, QString>> found;
    // The status card is not one of the page's boxes and is fetched separately. A box that is not
    // there gives an empty list.
    QWidget* root = box == KestrumHomeItem::status ? page_.statusCardContent() : page_.box(box);
    if (!root)
        return found;
    QString title;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (label->property(kRowTitleProperty).toBool())
            title = label->text();
        else if (label->property(kRowValueProperty).toBool())
            found.emplace_back(title, label->text());
    }
    return found;
}

// The result is not stored because the page owns the new object as its parent. It can be fetched
// later with WorkspaceSections::of().
void installWorkspaceSections(KestrumHomeView& page)
{
    new WorkspaceSections(page);
}

} // namespace quillfern
