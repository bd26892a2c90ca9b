#pragma once
// The building blocks the workspace page and the viewer are drawn with. On other systems they pick
// a glass look by system version; on Linux there is one rendering, the plain one: cards and capsules
// on a translucent panel with a thin outline, bordered buttons and segmented pickers.
#include <QAbstractButton>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QVector>
#include <QWidget>

class QFrame;

namespace quillfern {

// Text styles of the pages, relative to the application font.
enum class TextStyle { largeTitle, title2, headline, body, callout, caption };
QFont fontFor(TextStyle style, const QFont& base = QFont());
// Gives a label the secondary foreground colour (the text colour at reduced opacity).
void setSecondaryForeground(QWidget* widget);
// Red foreground for status and error texts.
void setErrorForeground(QWidget* widget);

// A hairline separator in the text colour at 15 % opacity, horizontal unless `vertical`.
QFrame* divider(QWidget* parent, bool vertical = false);

// A symbol image drawn by us ("livephoto", "livephoto.play", "icloud"), tinted with `colour`; when
// `selectedColour` is valid, the icon's selected mode uses it.
QIcon systemSymbol(const QString& name, const QColor& colour, int side = 32, const QColor& selectedColour = QColor());
// Whether systemSymbol can draw `name`.
bool hasSystemSymbol(const QString& name);

// The card: a translucent panel in a rounded rectangle, outlined with the foreground colour at 10 %
// opacity, 1 pixel wide and centred on the shape's edge. Content goes into its layout.
class GlassCardBackground : public QWidget {
    Q_OBJECT
public:
    enum class Shape { roundedRectangle, capsule };
    explicit GlassCardBackground(qreal cornerRadius, QWidget* parent = nullptr);
    GlassCardBackground(Shape shape, QWidget* parent = nullptr);
    qreal cornerRadius() const;
    Shape shape() const { return shape_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Shape shape_ = Shape::roundedRectangle;
    qreal radius_ = 0;
};

// Lays `content` on a card with the given corner radius and returns the card (which owns it).
GlassCardBackground* glassCardBackground(QWidget* content, qreal cornerRadius);
// Lays `content` on a capsule card and returns the capsule.
GlassCardBackground* glassCapsuleBackground(QWidget* content);

// The button look of every page button: bordered.
void glassOrBorderedButtonStyle(QAbstractButton* button);
// The large control size of the platform's buttons and pickers.
void setLargeControlSize(QWidget* control);

// A picker that shows all options side by side and selects one; each option has a shown label and
// a tag (the raw value that is stored). Emits `activated` when the user picks an option.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    struct Option {
        QString label;
        QString tag;
    };
    explicit SegmentedPicker(const QString& title, QWidget* parent = nullptr);

    void setOptions(const QVector<Option>& options);
    const QVector<Option>& options() const { return options_; }
    // Relabels the options (same order and tags), for retranslation.
    void setLabels(const QStringList& labels);
    void setTitle(const QString& title);

    QString currentTag() const;
    // Selects the option with `tag`; an unknown tag selects none. Does not emit `activated`.
    void setCurrentTag(const QString& tag);
    // The area of option `index`, in widget coordinates (for clicks in tests).
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;

signals:
    void activated(const QString& tag);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void choose(int index);
    QVector<Option> options_;
    int current_ = -1;
};

// The segmented look of every page picker (tabs are not a Linux control).
void tabsOrSegmentedPickerStyle(SegmentedPicker* picker);

// Groups the page's cards. On Linux it adds nothing: the content is shown unchanged.
class QuillfernGlassContainer : public QWidget {
    Q_OBJECT
public:
    QuillfernGlassContainer(QWidget* content, qreal spacing, QWidget* parent = nullptr);
    qreal spacing() const { return spacing_; }
    QWidget* content() const { return content_; }

private:
    QWidget* content_;
    qreal spacing_;
};

// The Live Photo label: the symbol "livephoto.play" (or "livephoto" where that cannot be drawn)
// beside the title, "LIVE" until the caller sets the translated text. The symbol is as tall as a
// line of the label's font and drawn in its text colour, so the label looks right in whatever font
// and place it is put (a badge, a button).
class QuillfernLivePhotoLabel : public QWidget {
    Q_OBJECT
public:
    explicit QuillfernLivePhotoLabel(QWidget* parent = nullptr);
    void setTitle(const QString& title);
    QString title() const;
    // The name of the symbol shown.
    static QString symbolName();
    QLabel* iconLabel() const { return icon_; }
    QLabel* titleLabel() const { return title_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void drawSymbol();
    QLabel* icon_;
    QLabel* title_;
};

} // namespace quillfern
