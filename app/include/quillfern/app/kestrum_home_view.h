#pragma once
// The archive workspace page: one scrolling column of boxed sections over the backdrop, from which
// the user starts the workspace operations, chooses the page's look and language, and opens an
// archive in the viewer. The page keeps the workspace's four user settings.
#include "quillfern/app/backdrop.h"
#include "quillfern/app/styles.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>

class QMessageBox;

namespace quillfern {

class ProbeViewModel;

// Opens an archive file in a viewer window of its own; throws (std::exception) when it cannot.
using OpenDocumentAction = std::function<QCoro::Task<void>(std::filesystem::path)>;

inline constexpr char kKestrumSplitModeSettingKey[] = "quillfern.kestrumSplitMode";
inline constexpr char kFinderPairingModeSettingKey[] = "quillfern.finderPairingMode";

// The items of the page's column, in their order.
enum class KestrumHomeItem {
    header,
    kestrumViewer,
    finderPair,
    batchFinderPack,
    batchExport,
    appearance,
    photos,
    livePhotoProbe,
    kestrumArchive,
    restore,
    split,
    roundTrip,
    status,
};
inline constexpr int kKestrumHomeItemCount = 13;

// The box title of an item (an English text, the lookup key); empty for the two cards.
QString kestrumHomeItemTitle(KestrumHomeItem item);

// A title line over a description line (callout, secondary colour), as the sections show them.
class DescriptionBlock : public QWidget {
    Q_OBJECT
public:
    explicit DescriptionBlock(QWidget* parent = nullptr);
    void setTexts(const QString& title, const QString& description);
    QLabel* titleLabel() const { return title_; }
    QLabel* descriptionLabel() const { return description_; }

private:
    QLabel* title_;
    QLabel* description_;
};

class KestrumHomeView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString backgroundModeRawValue READ backgroundModeRawValue WRITE setBackgroundModeRawValue NOTIFY
                   backgroundModeRawValueChanged)
    Q_PROPERTY(QString languageRawValue READ languageRawValue WRITE setLanguageRawValue NOTIFY languageRawValueChanged)
    Q_PROPERTY(QString kestrumSplitModeRawValue READ kestrumSplitModeRawValue WRITE setKestrumSplitModeRawValue NOTIFY
                   kestrumSplitModeRawValueChanged)
    Q_PROPERTY(QString finderPairingModeRawValue READ finderPairingModeRawValue WRITE setFinderPairingModeRawValue
                   NOTIFY finderPairingModeRawValueChanged)

public:
    KestrumHomeView(ProbeViewModel& viewModel, OpenDocumentAction openDocument, QWidget* parent = nullptr);
    ~KestrumHomeView() override;

    ProbeViewModel& viewModel() const { return viewModel_; }

    // ---- The four user settings (QSettings; defaults when absent, written only by the pickers) ----
    QString backgroundModeRawValue() const;
    void setBackgroundModeRawValue(const QString& raw);
    QString languageRawValue() const;
    void setLanguageRawValue(const QString& raw);
    QString kestrumSplitModeRawValue() const;
    void setKestrumSplitModeRawValue(const QString& raw);
    QString finderPairingModeRawValue() const;
    void setFinderPairingModeRawValue(const QString& raw);

    // The text to show for an English text in the page's language (the page's own texts and the
    // view model's status, stage and error texts alike).
    QString localized(const QString& key) const;
    QString localized(const char* key) const { return localized(QString::fromUtf8(key)); }

    // ---- The frame ----------------------------------------------------------------------------
    QScrollArea* scrollArea() const { return scroll_; }
    TovrinBackdrop* backdrop() const { return backdrop_; }
    // The column's items in order: the header card, the twelve boxes and the status card.
    QWidget* item(KestrumHomeItem which) const { return items_[static_cast<int>(which)]; }
    // The box of a section (null for the header and the status card).
    SectionBox* box(KestrumHomeItem which) const { return qobject_cast<SectionBox*>(item(which)); }
    // The status card's content slot: a widget with a vertical layout (leading, spacing 8).
    QWidget* statusCardContent() const { return statusContent_; }

    // ---- Viewer entry and its failure alert --------------------------------------------------
    QPushButton* chooseKestrumButton() const { return chooseKestrum_; }
    SegmentedPicker* backgroundPicker() const { return backgroundPicker_; }
    SegmentedPicker* languagePicker() const { return languagePicker_; }
    bool isChoosingKestrum() const { return isChoosingKestrum_; }
    const std::optional<QString>& kestrumViewerError() const { return kestrumViewerError_; }
    void setKestrumViewerError(const std::optional<QString>& error);
    QMessageBox* viewerErrorAlert() const { return alert_; }
    // The version shown in the header: the application version, else "1.0.0".
    static QString versionString();

    // "Choose .kestrum and View…": asks the file panels for one archive and opens it.
    void chooseKestrumAndView();
    // Opens `file` through the open-document action; a failure shows the alert.
    void openInViewer(const std::filesystem::path& file);

signals:
    void backgroundModeRawValueChanged(const QString& raw);
    void languageRawValueChanged(const QString& raw);
    void kestrumSplitModeRawValueChanged(const QString& raw);
    void finderPairingModeRawValueChanged(const QString& raw);
    // Emitted after the page has retranslated its own texts (sections retranslate theirs).
    void retranslated();

private:
    static QCoro::Task<void> openDocumentTask(QPointer<KestrumHomeView> page, OpenDocumentAction action,
                                              std::filesystem::path file);
    QWidget* makeHeaderCard();
    QWidget* makeViewerSection();
    QWidget* makeAppearanceSection();
    QWidget* makeStatusCard();
    void retranslate();
    void applyBackground();
    void showViewerErrorAlert();

    ProbeViewModel& viewModel_;
    OpenDocumentAction openDocument_;
    std::array<QWidget*, kKestrumHomeItemCount> items_{};
    TovrinBackdrop* backdrop_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* statusContent_ = nullptr;

    QLabel* productName_ = nullptr;
    QLabel* versionLine_ = nullptr;
    QLabel* tagline_ = nullptr;
    DescriptionBlock* viewerDescription_ = nullptr;
    QPushButton* chooseKestrum_ = nullptr;
    QLabel* backgroundLabel_ = nullptr;
    QLabel* languageLabel_ = nullptr;
    SegmentedPicker* backgroundPicker_ = nullptr;
    SegmentedPicker* languagePicker_ = nullptr;

    bool isChoosingKestrum_ = false;
    std::optional<QString> kestrumViewerError_;
    QMessageBox* alert_ = nullptr;
};

} // namespace quillfern
