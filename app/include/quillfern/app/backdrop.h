#pragma once
// The workspace page's backdrop and the boxed-section style every section of the page uses.
#include <QImage>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

#include "quillfern/app/styles.h"

namespace quillfern {

// The backdrop of the workspace page, stored as its raw value in "quillfern.backgroundMode".
enum class QuillfernBackgroundMode { system, tovrin };

inline constexpr char kBackgroundModeSettingKey[] = "quillfern.backgroundMode";

QString rawValue(QuillfernBackgroundMode mode);
// "tovrin" gives tovrin; every other text (empty and unknown ones included) gives system.
QuillfernBackgroundMode backgroundModeFromRawValue(const QString& raw);

// The backdrop picture "Tovrin.jpg" among the application's data files ("quillfern/Tovrin.jpg" in
// the XDG data folders, or "../share/quillfern/Tovrin.jpg" next to the program). Read anew on every
// call; a null image when there is none or it cannot be read as an image.
QImage loadTovrinBackdropImage();

// Draws the window background colour; with mode tovrin and a picture, the picture fills the whole
// area (cropped, not distorted) under a gradient that darkens it slightly towards the bottom.
class TovrinBackdrop : public QWidget {
    Q_OBJECT
public:
    TovrinBackdrop(QuillfernBackgroundMode mode, QImage image, QWidget* parent = nullptr);
    void setMode(QuillfernBackgroundMode mode);
    void setImage(const QImage& image);
    QuillfernBackgroundMode mode() const { return mode_; }
    const QImage& image() const { return image_; }
    // Whether the picture layers are drawn (mode tovrin and a picture present).
    bool drawsPicture() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QuillfernBackgroundMode mode_;
    QImage image_;
};

// The look of a section box: the title in the headline font (2 points of horizontal padding), 12
// points above the content, everything 16 points inside a card with corner radius 22.
struct QuillfernGlassGroupBoxStyle {
    static constexpr int spacing = 12;
    static constexpr int padding = 16;
    static constexpr int labelHorizontalPadding = 2;
    static constexpr qreal cornerRadius = 22;
};

// A titled section box of the workspace page, drawn in QuillfernGlassGroupBoxStyle. Its content is
// one widget, stretched to the full width and padded by 6 points (the page's section frame).
class SectionBox : public GlassCardBackground {
    Q_OBJECT
public:
    explicit SectionBox(const QString& title, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    QString title() const;
    QLabel* titleLabel() const { return title_; }

    // Replaces the content widget (the box takes ownership; the old one is deleted).
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

private:
    QLabel* title_;
    QVBoxLayout* frame_;
    QWidget* content_ = nullptr;
};

} // namespace quillfern
