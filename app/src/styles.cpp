/*
 * Gives widgets a shared look: font sizes, faded and error colours, icons drawn in code, rounded
 * cards, dividers and a segmented picker. The helpers change a widget in place or hand back a new
 * one, and take their colours largely from the widget's palette. Symbols are painted into pixmaps,
 * so QuillfernLivePhotoLabel must draw its own again when the font or palette changes.
 * SegmentedPicker keeps its choice as an index but is addressed by tag; user input goes through
 * choose(), which emits activated, while setCurrentTag() changes the choice silently.
 */
#include "quillfern/app/styles.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOption>
#include <QVBoxLayout>

#include <cmath>

namespace quillfern {

// Sizes are multiples of the base point size, so a 12 point base gives a 24 point large title and
// a 12.6 point headline. A font set in pixels reports no positive point size; 10 stands in for it
// then, except for body, which returns the base untouched.
QFont fontFor(TextStyle style, const QFont& base)
{
    QFont font = base;
    const qreal size = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    switch (style) {
    case TextStyle::largeTitle:
        font.setPointSizeF(size * 2.0);
        font.setWeight(QFont::DemiBold);
        break;
    case TextStyle::title2:
        font.setPointSizeF(size * 1.4);
        break;
    case TextStyle::headline:
        font.setWeight(QFont::DemiBold);
        font.setPointSizeF(size * 1.05);
        break;
    case TextStyle::body:
        break;
    case TextStyle::callout:
        font.setPointSizeF(size * 0.93);
        break;
    case TextStyle::caption:
        font.setPointSizeF(size * 0.85);
        break;
    }
    return font;
}

// Reads the active colours and writes them to every colour group, so a disabled widget gets the
// same faded text. The alpha is set, not multiplied, so calling this twice fades no further. It
// keeps whatever hue the palette has at the time, including the red from setErrorForeground().
void setSecondaryForeground(QWidget* widget)
{
    QPalette palette = widget->palette();
    for (auto role : {QPalette::WindowText, QPalette::Text}) {
        QColor colour = palette.color(QPalette::Active, role);
        colour.setAlphaF(0.58);
        palette.setColor(role, colour);
    }
    widget->setPalette(palette);
}

void setErrorForeground(QWidget* widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(0xd0, 0x2b, 0x2b));
    palette.setColor(QPalette::Text, QColor(0xd0, 0x2b, 0x2b));
    widget->setPalette(palette);
}

namespace {

// Measures are fractions of the side so that one routine serves any pixel size. At side 100 the
// dotted ring has radius 42 and a stroke of 6, so it ends 45 from the centre and stays inside the
// pixmap.
void drawLivePhotoSymbol(QPainter& p, qreal side, const QColor& colour, bool play)
{
    const QPointF centre(side / 2, side / 2);
    QPen pen(colour, side * 0.07);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, side * 0.24, side * 0.24);
    pen.setWidthF(side * 0.06);
    pen.setStyle(Qt::DotLine);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.drawEllipse(centre, side * 0.42, side * 0.42);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    if (play) {
        QPainterPath triangle;
        triangle.moveTo(centre + QPointF(-side * 0.07, -side * 0.11));
        triangle.lineTo(centre + QPointF(side * 0.12, 0));
        triangle.lineTo(centre + QPointF(-side * 0.07, side * 0.11));
        triangle.closeSubpath();
        p.drawPath(triangle);
    } else {
        p.drawEllipse(centre, side * 0.1, side * 0.1);
    }
}

void drawCloudSymbol(QPainter& p, qreal side, const QColor& colour)
{
    QPainterPath cloud;
    cloud.addEllipse(QRectF(side * 0.12, side * 0.42, side * 0.34, side * 0.3));
    cloud.addEllipse(QRectF(side * 0.3, side * 0.26, side * 0.4, side * 0.4));
    cloud.addEllipse(QRectF(side * 0.56, side * 0.4, side * 0.32, side * 0.32));
    cloud.addRect(QRectF(side * 0.29, side * 0.52, side * 0.44, side * 0.2));
    // The winding rule counts overlapping parts as inside. simplified() then merges the four
    // shapes into one outline; stroking the path as built would show the inner edges too.
    cloud.setFillRule(Qt::WindingFill);
    p.setPen(QPen(colour, side * 0.07));
    p.setBrush(Qt::NoBrush);
    p.drawPath(cloud.simplified());
}

} // namespace

// Keep these names in step with the branches in systemSymbol(), which leaves the pixmaps
// transparent for a name it does not know.
bool hasSystemSymbol(const QString& name)
{
    return name == QLatin1String("livephoto") || name == QLatin1String("livephoto.play")
           || name == QLatin1String("icloud");
}

QIcon systemSymbol(const QString& name, const QColor& normalColour, int side, const QColor& selectedColour)
{
    QIcon icon;
    const std::pair<QIcon::Mode, QColor> modes[] = {{QIcon::Normal, normalColour}, {QIcon::Selected, selectedColour}};
    for (const auto& [mode, colour] : modes) {
        // An invalid colour means no picture of its own for that mode, which leaves QIcon to
        // derive one from the pictures it has.
        if (!colour.isValid())
            continue;
        // Two sizes are stored for normal and high density screens: side 16 gives pixmaps of 16
        // and 32 pixels.
        for (int scale : {1, 2}) {
            QPixmap pixmap(side * scale, side * scale);
            pixmap.fill(Qt::transparent);
            QPainter p(&pixmap);
            p.setRenderHint(QPainter::Antialiasing);
            const qreal s = side * scale;
            if (name == QLatin1String("livephoto") || name == QLatin1String("livephoto.play"))
                drawLivePhotoSymbol(p, s, colour, name.endsWith(QLatin1String(".play")));
            else if (name == QLatin1String("icloud"))
                drawCloudSymbol(p, s, colour);
            p.end();
            // The ratio is set after painting, so the drawing above works in raw pixels. From here
            // the 32 pixel pixmap counts as 16 logical pixels at ratio 2.
            pixmap.setDevicePixelRatio(scale);
            icon.addPixmap(pixmap, mode);
        }
    }
    return icon;
}

GlassCardBackground::GlassCardBackground(qreal cornerRadius, QWidget* parent)
    : QWidget(parent), shape_(Shape::roundedRectangle), radius_(cornerRadius)
{
    setAttribute(Qt::WA_TranslucentBackground, false);
}

GlassCardBackground::GlassCardBackground(Shape shape, QWidget* parent) : QWidget(parent), shape_(shape) {}

// A capsule's radius follows the present height, so resizing needs no extra step.
qreal GlassCardBackground::cornerRadius() const
{
    return shape_ == Shape::capsule ? height() / 2.0 : radius_;
}

void GlassCardBackground::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke is centred on the shape's edge: half of it falls outside the fill.
    const QRectF shapeRect = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A radius over half the shorter side would distort the corners. A capsule 40 high asks for
    // 20, but the inset shape is 39 high, so it gets 19.5.
    const qreal radius = std::min(cornerRadius(), std::min(shapeRect.width(), shapeRect.height()) / 2.0);
    QPainterPath path;
    path.addRoundedRect(shapeRect, radius, radius);

    QColor material = palette().color(QPalette::Base);
    material.setAlphaF(0.72);
    p.fillPath(path, material);
    QColor outline = palette().color(QPalette::WindowText);
    outline.setAlphaF(0.1);
    p.setPen(QPen(outline, 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.drawPath(path);
}

namespace {

// The arguments pick the card's constructor: a number gives a corner radius, a Shape gives a
// shape. Adding the content to the layout makes it a child of the card. The card itself gets no
// parent here, so the caller must place it in a layout or parent it.
template <typename... Args>
GlassCardBackground* wrapInCard(QWidget* content, Args... args)
{
    auto* card = new GlassCardBackground(args...);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    return card;
}

} // namespace

GlassCardBackground* glassCardBackground(QWidget* content, qreal cornerRadius)
{
    return wrapInCard(content, cornerRadius);
}

GlassCardBackground* glassCapsuleBackground(QWidget* content)
{
    return wrapInCard(content, GlassCardBackground::Shape::capsule);
}

void glassOrBorderedButtonStyle(QAbstractButton* button)
{
    if (auto* push = qobject_cast<QPushButton*>(button)) {
        push->setFlat(false);
        // Without this, a push button in a dialog could become the one that Enter presses.
        push->setAutoDefault(false);
    }
}

// Raises the minimum height to 30 but leaves a larger one alone.
void setLargeControlSize(QWidget* control)
{
    control->setMinimumHeight(std::max(control->minimumHeight(), 30));
    control->setProperty("quillfernControlSize", QStringLiteral("large"));
}

SegmentedPicker::SegmentedPicker(const QString& title, QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setMinimumHeight(24);
}

// The selection is carried over by tag, not by index, so it survives reordering. The tag has to be
// read before options_ is replaced. If the new options lack it, nothing is selected.
void SegmentedPicker::setOptions(const QVector<Option>& options)
{
    const QString tag = currentTag();
    options_ = options;
    current_ = -1;
    setCurrentTag(tag);
    updateGeometry();
    update();
}

// Changes the shown words while tags and selection stay, as a language change needs. Labels are
// matched by position: surplus ones are ignored, and options beyond the list keep their old label.
void SegmentedPicker::setLabels(const QStringList& labels)
{
    for (int i = 0; i < options_.size() && i < labels.size(); ++i)
        options_[i].label = labels[i];
    update();
}

void SegmentedPicker::setTitle(const QString& title)
{
    setAccessibleName(title);
}

QString SegmentedPicker::currentTag() const
{
    return current_ >= 0 && current_ < options_.size() ? options_[current_].tag : QString();
}

// Does not emit activated, so owners can mirror a stored value here without starting a loop. An
// unknown tag clears the selection; with duplicate tags the last match wins.
void SegmentedPicker::setCurrentTag(const QString& tag)
{
    current_ = -1;
    for (int i = 0; i < options_.size(); ++i) {
        if (options_[i].tag == tag)
            current_ = i;
    }
    update();
}

// Both edges come from the same division, so neighbours meet without gaps and the remainder is
// spread out. Width 100 with three options gives segments of 33, 33 and 34.
QRect SegmentedPicker::segmentRect(int index) const
{
    if (options_.isEmpty() || index < 0 || index >= options_.size())
        return {};
    const int n = int(options_.size());
    const int left = index * width() / n;
    const int right = (index + 1) * width() / n;
    return QRect(left, 0, right - left, height());
}

// Segments are equally wide, so the widest label sets them all: three options with a widest label
// of 60 ask for 3 * 84 = 252.
QSize SegmentedPicker::sizeHint() const
{
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const Option& option : options_)
        widest = std::max(widest, metrics.horizontalAdvance(option.label));
    return QSize(std::max<int>(1, int(options_.size())) * (widest + 24), std::max(minimumHeight(), metrics.height() + 10));
}

void SegmentedPicker::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = 6;
    QColor track = palette().color(QPalette::Button);
    QColor outline = palette().color(QPalette::WindowText);
    outline.setAlphaF(0.18);
    QPainterPath trackPath;
    trackPath.addRoundedRect(frame, radius, radius);
    p.fillPath(trackPath, track);

    for (int i = 0; i < options_.size(); ++i) {
        const QRectF segment = QRectF(segmentRect(i)).adjusted(1.5, 1.5, -1.5, -1.5);
        if (i == current_) {
            QPainterPath selected;
            selected.addRoundedRect(segment, radius - 1, radius - 1);
            QColor fill = palette().color(QPalette::Highlight);
            // A separator is drawn at a segment's left edge only between two unselected segments;
            // beside the highlight it would show as a stray line.
            p.fillPath(selected, fill);
        } else if (i > 0 && i - 1 != current_) {
            p.setPen(QPen(outline, 1));
            const qreal x = segmentRect(i).left() + 0.5;
            p.drawLine(QPointF(x, height() * 0.25), QPointF(x, height() * 0.75));
        }
        p.setPen(i == current_ ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::ButtonText));
        const QString label = fontMetrics().elidedText(options_[i].label, Qt::ElideRight, int(segment.width()) - 8);
        p.drawText(segment, Qt::AlignCenter, label);
    }
    // The outline comes after the segments so that their fills cannot cover it, and the focus ring
    // goes on top, moved inwards to keep its wider pen inside the widget.
    p.setPen(QPen(outline, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(trackPath);
    if (hasFocus()) {
        QColor focus = palette().color(QPalette::Highlight);
        focus.setAlphaF(0.5);
        p.setPen(QPen(focus, 2));
        p.drawRoundedRect(frame.adjusted(1, 1, -1, -1), radius, radius);
    }
}

void SegmentedPicker::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !isEnabled())
        return;
    for (int i = 0; i < options_.size(); ++i) {
        if (segmentRect(i).contains(event->position().toPoint())) {
            choose(i);
            return;
        }
    }
}

// The clamps stop at the ends instead of wrapping. With nothing selected current_ is -1, and
// either arrow picks the first option. Other keys go to the base class.
void SegmentedPicker::keyPressEvent(QKeyEvent* event)
{
    if (options_.isEmpty())
        return QWidget::keyPressEvent(event);
    if (event->key() == Qt::Key_Left)
        choose(std::max(0, current_ - 1));
    else if (event->key() == Qt::Key_Right)
        choose(std::min(int(options_.size()) - 1, current_ + 1));
    else
        QWidget::keyPressEvent(event);
}

// The one place that emits activated. It does so even when the index is already current, so
// receivers must accept a repeated tag.
void SegmentedPicker::choose(int index)
{
    if (index < 0 || index >= options_.size())
        return;
    current_ = index;
    update();
    emit activated(options_[index].tag);
}

void tabsOrSegmentedPickerStyle(SegmentedPicker* picker)
{
    picker->setProperty("quillfernPickerStyle", QStringLiteral("segmented"));
}

QuillfernGlassContainer::QuillfernGlassContainer(QWidget* content, qreal spacing, QWidget* parent)
    : QWidget(parent), content_(content), spacing_(spacing)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
}

QuillfernLivePhotoLabel::QuillfernLivePhotoLabel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QuillfernLivePhotoLabel"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    icon_ = new QLabel(this);
    title_ = new QLabel(QStringLiteral("LIVE"), this);
    layout->addWidget(icon_, 0, Qt::AlignVCenter);
    layout->addWidget(title_, 0, Qt::AlignVCenter);
    drawSymbol();
}

QString QuillfernLivePhotoLabel::symbolName()
{
    return hasSystemSymbol(QStringLiteral("livephoto.play")) ? QStringLiteral("livephoto.play")
                                                             : QStringLiteral("livephoto");
}

// The symbol is as high as the font and painted in the palette's text colour, so the pixmap goes
// stale when either changes; changeEvent() calls this again for that reason.
void QuillfernLivePhotoLabel::drawSymbol()
{
    const int side = fontMetrics().height();
    icon_->setPixmap(systemSymbol(symbolName(), palette().color(QPalette::WindowText), side).pixmap(side, side));
    icon_->setFixedSize(side, side);
}

void QuillfernLivePhotoLabel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange)
        drawSymbol();
}

void QuillfernLivePhotoLabel::setTitle(const QString& title)
{
    title_->setText(title);
}

QString QuillfernLivePhotoLabel::title() const
{
    return title_->text();
}

// A plain-shadow line is drawn in the WindowText colour, so fading that role fades the line.
QFrame* divider(QWidget* parent, bool vertical)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette();
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.15);
    palette.setColor(QPalette::WindowText, colour);
    line->setPalette(palette);
    return line;
}

} // namespace quillfern
