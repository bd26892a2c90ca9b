/*
 * Builds the home page, a scrolling column of cards and titled boxes over a backdrop, and opens
 * archives chosen on it. The constructor creates the widgets once, mostly without final texts;
 * retranslate fills these in and runs again whenever the language setting changes, so the widgets
 * it touches must exist before its first call. Background, split and pairing modes are read from
 * QSettings on each access, and their setters emit a signal only when something was written.
 * Opening an archive goes from the file panel to a coroutine that awaits the supplied action, and
 * a failure on the way ends in one reusable alert.
 */
#include "quillfern/app/kestrum_home_view.h"

#include "app_text.h"
#include "workspace_sections.h"
#include "quillfern/platform/display_form.h"
#include "quillfern/platform/file_types.h"
#include "quillfern/platform/plain_text.h"
#include "quillfern/workspace/localization.h"
#include "quillfern/workspace/probe_view_model.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QSettings>
#include <QVBoxLayout>

#include <exception>

namespace quillfern {

// The English title also serves as the lookup key when retranslate translates the box titles, so
// changing a string here changes the key too. Header and status are cards without a title and give
// an empty string.
QString kestrumHomeItemTitle(KestrumHomeItem item)
{
    switch (item) {
    case KestrumHomeItem::header:
    case KestrumHomeItem::status:
        return {};
    case KestrumHomeItem::kestrumViewer:
        return QStringLiteral("Kestrum viewer");
    case KestrumHomeItem::finderPair:
        return QStringLiteral("File pair");
    case KestrumHomeItem::batchFinderPack:
        return QStringLiteral("Batch Files → .kestrum");
    case KestrumHomeItem::batchExport:
        return QStringLiteral("Batch export");
    case KestrumHomeItem::appearance:
        return QStringLiteral("Appearance");
    case KestrumHomeItem::photos:
        return QStringLiteral("Photos");
    case KestrumHomeItem::livePhotoProbe:
        return QStringLiteral("Live Photo probe");
    case KestrumHomeItem::kestrumArchive:
        return QStringLiteral("Kestrum archive");
    case KestrumHomeItem::restore:
        return QStringLiteral("Restore .kestrum to Photos");
    case KestrumHomeItem::split:
        return QStringLiteral(".kestrum split");
    case KestrumHomeItem::roundTrip:
        return QStringLiteral("Local round-trip");
    }
    return {};
}

// Both labels start empty. Their texts arrive through setTexts, so the same block can be
// relabelled when the language changes.
DescriptionBlock::DescriptionBlock(QWidget* parent) : QWidget(parent)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    title_ = new QLabel(this);
    title_->setWordWrap(true);
    description_ = new QLabel(this);
    description_->setWordWrap(true);
    description_->setFont(fontFor(TextStyle::callout, font()));
    setSecondaryForeground(description_);
    stack->addWidget(title_);
    stack->addWidget(description_);
}

void DescriptionBlock::setTexts(const QString& title, const QString& description)
{
    title_->setText(title);
    description_->setText(description);
}

namespace {

// The page's scroll area. Tab and Backtab bring the next control into view; a focused control that
// is disabled, hidden or removed (while an operation runs, or when a box is filled anew) hands the
// focus on in place, and the page stays where the user left it.
class PageScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    // QScrollArea's version scrolls the newly focused control into view, while QWidget's moves the
    // focus and nothing more. The isAncestorOf test limits the second path to controls inside this
    // page.
    bool focusNextPrevChild(bool next) override
    {
        QWidget* leaving = QApplication::focusWidget();
        if (leaving && isAncestorOf(leaving) && (!leaving->isEnabled() || !leaving->isVisible()))
            return QWidget::focusNextPrevChild(next);
        return QScrollArea::focusNextPrevChild(next);
    }
};

// The fallback is returned only while nothing is stored under the key; it is not written back.
QString storedString(const char* key, const char* fallback)
{
    return QSettings().value(QLatin1String(key), QString::fromUtf8(fallback)).toString();
}

// Writes a setting when it changes; returns whether it did.
bool storeString(const char* key, const char* fallback, const QString& value)
{
    // Equal text alone is not enough to skip the write, since it may be just the fallback. With
    // nothing stored, setting "system" over the fallback "system" still writes the value and
    // returns true; a second identical call returns false.
    if (storedString(key, fallback) == value && QSettings().contains(QLatin1String(key)))
        return false;
    QSettings().setValue(QLatin1String(key), value);
    return true;
}

} // namespace

KestrumHomeView::KestrumHomeView(ProbeViewModel& viewModel, OpenDocumentAction openDocument, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), openDocument_(std::move(openDocument))
{
    setObjectName(QStringLiteral("KestrumHomeView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Starts with the stored mode; later changes reach the backdrop through applyBackground.
    backdrop_ = new TovrinBackdrop(backgroundModeFromRawValue(backgroundModeRawValue()), loadTovrinBackdropImage(), this);
    outer->addWidget(backdrop_);
    auto* backdropLayout = new QVBoxLayout(backdrop_);
    backdropLayout->setContentsMargins(0, 0, 0, 0);

    scroll_ = new PageScrollArea(backdrop_);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so long texts wrap. This matters because the
    // horizontal scroll bar is switched off below.
    scroll_->setWidgetResizable(true);
    // A bar that is always there keeps the viewport's width constant, so texts do not wrap anew
    // when the content grows past the window's height.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Neither the viewport nor the scroll area fills its background, so that the backdrop behind
    // them shows through.
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    backdropLayout->addWidget(scroll_);

    auto* column = new QWidget;
    column->setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(22);
    // The enum's values serve as indexes from 0 up, so their order is the order on the page. A new
    // item has to fit this numbering and be counted in kKestrumHomeItemCount.
    for (int i = 0; i < kKestrumHomeItemCount; ++i) {
        const auto which = static_cast<KestrumHomeItem>(i);
        QWidget* widget = nullptr;
        if (which == KestrumHomeItem::header) {
            widget = makeHeaderCard();
        } else if (which == KestrumHomeItem::status) {
            widget = makeStatusCard();
        } else {
            auto* box = new SectionBox(kestrumHomeItemTitle(which), column);
            // Two boxes get their content here; the others leave this loop with a title only.
            if (which == KestrumHomeItem::kestrumViewer)
                box->setContent(makeViewerSection());
            else if (which == KestrumHomeItem::appearance)
                box->setContent(makeAppearanceSection());
            widget = box;
        }
        // Object names count from one while the array counts from zero: items_[0] is named
        // "item1".
        widget->setObjectName(QStringLiteral("item%1").arg(i + 1));
        items_[i] = widget;
        stack->addWidget(widget);
    }
    // Takes up spare height, so the items stay together at the top when the window is taller than
    // the column.
    stack->addStretch(1);
    auto* container = new QuillfernGlassContainer(column, 18);
    container->setAutoFillBackground(false);
    scroll_->setWidget(container);

    // With `this` as context, the connection ends when the page is destroyed. The page is
    // retranslated before the signal goes out, so its listeners find the new texts in place.
    connect(&QuillfernLanguageSetting::instance(), &QuillfernLanguageSetting::languageChanged, this,
            [this](const QString& raw) {
                retranslate();
                emit languageRawValueChanged(raw);
            });
    // The first call gives the labels and buttons made above their texts. It dereferences them
    // without checks, so it cannot move ahead of the loop.
    retranslate();
    // Comes last, so that it is handed a page whose items and texts are complete.
    installWorkspaceSections(*this);
}

KestrumHomeView::~KestrumHomeView() = default;

// The three labels are kept as members and stay blank until retranslate sets them.
QWidget* KestrumHomeView::makeHeaderCard()
{
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(18, 18, 18, 18);
    stack->setSpacing(3);
    productName_ = new QLabel(content);
    productName_->setFont(fontFor(TextStyle::largeTitle, font()));
    versionLine_ = new QLabel(content);
    setSecondaryForeground(versionLine_);
    tagline_ = new QLabel(content);
    tagline_->setFont(fontFor(TextStyle::callout, font()));
    setSecondaryForeground(tagline_);
    stack->addWidget(productName_);
    stack->addWidget(versionLine_);
    stack->addWidget(tagline_);
    return glassCardBackground(content, 22);
}

QWidget* KestrumHomeView::makeViewerSection()
{
    auto* section = new QWidget;
    auto* row = new QHBoxLayout(section);
    row->setContentsMargins(0, 0, 0, 0);
    viewerDescription_ = new DescriptionBlock(section);
    chooseKestrum_ = new QPushButton(section);
    glassOrBorderedButtonStyle(chooseKestrum_);
    setLargeControlSize(chooseKestrum_);
    // The stretch factor lets the description take the spare width, while the button keeps its own
    // size.
    row->addWidget(viewerDescription_, 1);
    row->addStretch();
    row->addWidget(chooseKestrum_, 0, Qt::AlignVCenter);
    // Always enabled, also while an operation of the view model runs.
    connect(chooseKestrum_, &QPushButton::clicked, this, &KestrumHomeView::chooseKestrumAndView);
    return section;
}

QWidget* KestrumHomeView::makeAppearanceSection()
{
    auto* section = new QWidget;
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    // The label is passed as a reference to a pointer, so the row fills in the member itself, such
    // as backgroundLabel_, and retranslate can reach it later. The returned layout has no parent
    // until addLayout takes it over.
    auto makeRow = [section](QLabel*& label, SegmentedPicker* picker, int width) {
        auto* row = new QHBoxLayout;
        row->setSpacing(20);
        label = new QLabel(section);
        QFont medium = section->font();
        medium.setWeight(QFont::Medium);
        label->setFont(medium);
        tabsOrSegmentedPickerStyle(picker);
        setLargeControlSize(picker);
        picker->setFixedWidth(width);
        row->addWidget(label);
        row->addStretch();
        row->addWidget(picker);
        return row;
    };

    backgroundPicker_ = new SegmentedPicker(QStringLiteral("Background"), section);
    // Each option pairs a label with the raw value that gets stored. retranslate replaces the
    // labels by position, so a change of order or number here has to be repeated in its setLabels
    // call; the same goes for the language picker.
    backgroundPicker_->setOptions({{QStringLiteral("System"), rawValue(QuillfernBackgroundMode::system)},
                                   {QStringLiteral("Tovrin"), rawValue(QuillfernBackgroundMode::tovrin)}});
    backgroundPicker_->setCurrentTag(backgroundModeRawValue());
    stack->addLayout(makeRow(backgroundLabel_, backgroundPicker_, 236));
    stack->addWidget(divider(section));

    languagePicker_ = new SegmentedPicker(QStringLiteral("Language"), section);
    languagePicker_->setOptions({{QStringLiteral("System"), rawValue(QuillfernLanguage::system)},
                                 {QStringLiteral("English"), rawValue(QuillfernLanguage::english)},
                                 {QStringLiteral("简体中文"), rawValue(QuillfernLanguage::simplifiedChinese)}});
    languagePicker_->setCurrentTag(languageRawValue());
    stack->addLayout(makeRow(languageLabel_, languagePicker_, 350));

    // Connected only after both pickers have their options and current tags, so that building the
    // page cannot write a setting.
    connect(backgroundPicker_, &SegmentedPicker::activated, this, &KestrumHomeView::setBackgroundModeRawValue);
    connect(languagePicker_, &SegmentedPicker::activated, this, &KestrumHomeView::setLanguageRawValue);
    return section;
}

// Prepares an empty column and keeps it as statusContent_; this method adds no lines to it.
QWidget* KestrumHomeView::makeStatusCard()
{
    auto* padded = new QWidget;
    auto* padding = new QVBoxLayout(padded);
    padding->setContentsMargins(16, 16, 16, 16);
    statusContent_ = new QWidget(padded);
    auto* stack = new QVBoxLayout(statusContent_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    // Top-aligned only: every line spans the card's full width (the status line ends with Cancel
    // at the right edge).
    stack->setAlignment(Qt::AlignTop);
    padding->addWidget(statusContent_);
    return glassCardBackground(padded, 22);
}

// Falls back to "1.0.0" when the application has set no version.
QString KestrumHomeView::versionString()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
}

// Asks for the current language on every call and caches nothing, so a text fetched after a
// language change is already in the new language.
QString KestrumHomeView::localized(const QString& key) const
{
    return appText(key, languageRawValue());
}

// Can run any number of times: it sets texts on existing widgets and creates none.
void KestrumHomeView::retranslate()
{
    // Child widgets without a locale of their own take over this one.
    setLocale(localeForLanguage(languageRawValue()));
    productName_->setText(localized("Quillfern"));
    // The version is filled in after the lookup, so a translation has to keep the %1 placeholder.
    versionLine_->setText(localized("Quillfern %1").arg(versionString()));
    tagline_->setText(localized("Lossless, verifiable and reversible Live Photo archives"));
    // The null check passes over items that have no box, such as the two cards.
    for (int i = 0; i < kKestrumHomeItemCount; ++i) {
        if (auto* section = box(static_cast<KestrumHomeItem>(i)))
            section->setTitle(localized(kestrumHomeItemTitle(static_cast<KestrumHomeItem>(i))));
    }
    viewerDescription_->setTexts(
        localized("Open an existing .kestrum archive"),
        localized("View the still image and play its Live Photo without importing it to Photos."));
    chooseKestrum_->setText(localized("Choose .kestrum and View…"));
    backgroundLabel_->setText(localized("Background"));
    languageLabel_->setText(localized("Language"));
    backgroundPicker_->setTitle(localized("Background"));
    backgroundPicker_->setLabels({localized("System"), localized("Tovrin")});
    languagePicker_->setTitle(localized("Language"));
    languagePicker_->setLabels({localized("System"), localized("English"), localized("简体中文")});
    // The language may have been changed somewhere other than this picker, so its selection is
    // brought in line with the setting.
    languagePicker_->setCurrentTag(languageRawValue());
    // The alert does not exist before the first failure.
    if (alert_)
        alert_->setWindowTitle(localized("Couldn’t Open .kestrum"));
    // Emitted at the end, so that listeners run when the page's own texts are already up to date.
    emit retranslated();
}

QString KestrumHomeView::backgroundModeRawValue() const
{
    return storedString(kBackgroundModeSettingKey, "system");
}

// An unchanged value stops at the first test, so there is no redraw and no signal. Otherwise the
// value is stored first, because applyBackground reads the mode back from the settings.
void KestrumHomeView::setBackgroundModeRawValue(const QString& raw)
{
    if (!storeString(kBackgroundModeSettingKey, "system", raw))
        return;
    // The call need not come from the picker, so its selection is set here as well.
    backgroundPicker_->setCurrentTag(raw);
    applyBackground();
    emit backgroundModeRawValueChanged(raw);
}

void KestrumHomeView::applyBackground()
{
    // The picture is read again whenever the page is redrawn for a new setting, whatever the mode.
    backdrop_->setImage(loadTovrinBackdropImage());
    backdrop_->setMode(backgroundModeFromRawValue(backgroundModeRawValue()));
}

// The language lives in a setting shared by the whole application, unlike the modes that this page
// stores under its own keys.
QString KestrumHomeView::languageRawValue() const
{
    return QuillfernLanguageSetting::instance().languageRawValue();
}

void KestrumHomeView::setLanguageRawValue(const QString& raw)
{
    // The setting's change signal retranslates this page and every other open window.
    QuillfernLanguageSetting::instance().setLanguageRawValue(raw);
}

QString KestrumHomeView::kestrumSplitModeRawValue() const
{
    return storedString(kKestrumSplitModeSettingKey, "photoAndVideo");
}

// Nothing on this page is redrawn for this mode; the signal is the only notice of a change. The
// fallback must match the one in the getter, because storeString compares the new value with what
// the getter would return.
void KestrumHomeView::setKestrumSplitModeRawValue(const QString& raw)
{
    if (storeString(kKestrumSplitModeSettingKey, "photoAndVideo", raw))
        emit kestrumSplitModeRawValueChanged(raw);
}

QString KestrumHomeView::finderPairingModeRawValue() const
{
    return storedString(kFinderPairingModeSettingKey, "metadata");
}

// Works like the split mode setter, with "metadata" as the value assumed while nothing is stored.
void KestrumHomeView::setFinderPairingModeRawValue(const QString& raw)
{
    if (storeString(kFinderPairingModeSettingKey, "metadata", raw))
        emit finderPairingModeRawValueChanged(raw);
}

void KestrumHomeView::chooseKestrumAndView()
{
    // The panel runs its own event loop before it returns, so another call can arrive while it is
    // open. The flag turns that call away instead of opening a second panel.
    if (isChoosingKestrum_)
        return;
    isChoosingKestrum_ = true;
    std::optional<std::vector<std::filesystem::path>> chosen;
    // Without a presenter `chosen` stays empty, and the method ends quietly below.
    if (FilePanelPresenter* panels = viewModel_.filePanelPresenter()) {
        FilePanelRequest request;
        request.title = localized("Choose .kestrum and View…");
        request.prompt = localized("Open");
        request.allowedContentTypes = {QString::fromUtf8(platform::kKestrumTypeIdentifier.data(),
                                                         qsizetype(platform::kKestrumTypeIdentifier.size()))};
        try {
            chosen = panels->runOpenPanel(request);
        } catch (const std::exception& error) {
            // The flag is cleared on this path too; otherwise one failed panel would block every
            // later attempt.
            isChoosingKestrum_ = false;
            setKestrumViewerError(QString::fromStdString(platform::displayedErrorText(error)));
            return;
        }
    }
    isChoosingKestrum_ = false;
    // Covers a cancelled panel (nullopt) as well as an accepted one that returned no path. Neither
    // counts as an error.
    if (!chosen || chosen->empty())
        return;
    openInViewer(chosen->front());
}

// Starts the opening and returns without waiting for it. A QCoro task begins at once and runs on
// when its task object is dropped; errors are handled inside the coroutine.
void KestrumHomeView::openInViewer(const std::filesystem::path& file)
{
    openDocumentTask(QPointer<KestrumHomeView>(this), openDocument_, file);
}

// The arguments are taken by value because the coroutine outlives the call that started it: its
// frame keeps its own copies of the action and the path. The page is held by a QPointer, since it
// may be destroyed while the action is awaited.
QCoro::Task<void> KestrumHomeView::openDocumentTask(QPointer<KestrumHomeView> page, OpenDocumentAction action,
                                                    std::filesystem::path file)
{
    std::optional<QString> failure;
    try {
        // A missing action is turned into an exception, so it reaches the user the same way as a
        // failed opening.
        if (!action)
            throw std::runtime_error("Archives cannot be opened here.");
        co_await action(file);
    } catch (const std::exception& error) {
        failure = QString::fromStdString(platform::displayedErrorText(error));
    }
    // If the page is gone by now, the QPointer is null and the failure is dropped. No member of
    // the page may be used after the co_await without this test.
    if (failure && page)
        page->setKestrumViewerError(failure);
}

// Passing nullopt clears the error and hides a visible alert. The text is stored before the alert
// is shown, because showViewerErrorAlert reads it from the member.
void KestrumHomeView::setKestrumViewerError(const std::optional<QString>& error)
{
    kestrumViewerError_ = error;
    if (error)
        showViewerErrorAlert();
    else if (alert_ && alert_->isVisible())
        alert_->hide();
}

void KestrumHomeView::showViewerErrorAlert()
{
    // Created at the first failure and reused afterwards; as a child of the page it is destroyed
    // along with it.
    if (!alert_) {
        alert_ = new QMessageBox(QMessageBox::Warning, localized("Couldn’t Open .kestrum"), QString(),
                                 QMessageBox::NoButton, this);
        alert_->setObjectName(QStringLiteral("kestrumViewerErrorAlert"));
        alert_->addButton(QMessageBox::Ok)->setText(localized("OK"));
        // Dismissing the alert in any way clears the error text.
        connect(alert_, &QMessageBox::finished, this, [this] { kestrumViewerError_.reset(); });
    }
    alert_->setWindowTitle(localized("Couldn’t Open .kestrum"));
    // The failure text is shown as it stands.
    platform::setPlainMessage(*alert_, localized("Couldn’t Open .kestrum"), kestrumViewerError_.value_or(QString()));
    // open() returns at once, unlike exec(), so the caller goes on while the alert is showing; the
    // finished handler above does the clearing later.
    alert_->open();
}

} // namespace quillfern
