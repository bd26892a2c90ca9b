/*
 * Paints a backdrop that is either the plain window colour or a picture under a dark gradient, and
 * builds titled boxes that each hold one content widget. loadTovrinBackdropImage finds and decodes
 * the picture, and TovrinBackdrop keeps it together with the mode. Both setters only store their
 * value and schedule a repaint, so the choice between colour and picture is made afresh in
 * paintEvent.
 */
#include "quillfern/app/backdrop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QStandardPaths>

namespace quillfern {

QString rawValue(QuillfernBackgroundMode mode)
{
    return mode == QuillfernBackgroundMode::tovrin ? QStringLiteral("tovrin") : QStringLiteral("system");
}

QuillfernBackgroundMode backgroundModeFromRawValue(const QString& raw)
{
    // Any string other than "tovrin", empty or unknown ones included, falls back to system, so
    // reading a value cannot fail.
    return raw == QLatin1String("tovrin") ? QuillfernBackgroundMode::tovrin : QuillfernBackgroundMode::system;
}

QImage loadTovrinBackdropImage()
{
    QString path = QStandardPaths::locate(QStandardPaths::GenericDataLocation, QStringLiteral("quillfern/Tovrin.jpg"));
    if (path.isEmpty()) {
        // The path relative to the executable is tried only when the standard data directories
        // have no such file.
        const QString besideProgram =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/quillfern/Tovrin.jpg"));
        if (QFileInfo(besideProgram).isFile())
            path = besideProgram;
    }
    // A missing file yields a null image, as does a failed decode below; drawsPicture then keeps
    // the plain colour.
    if (path.isEmpty())
        return {};
    QImageReader reader(path);
    // The reader ignores orientation metadata unless told to apply it.
    reader.setAutoTransform(true);
    return reader.read();
}

TovrinBackdrop::TovrinBackdrop(QuillfernBackgroundMode mode, QImage image, QWidget* parent)
    : QWidget(parent), mode_(mode), image_(std::move(image))
{
    // Decoration only: nothing for assistive technologies to read.
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

void TovrinBackdrop::setMode(QuillfernBackgroundMode mode)
{
    mode_ = mode;
    update();
}

void TovrinBackdrop::setImage(const QImage& image)
{
    image_ = image;
    update();
}

bool TovrinBackdrop::drawsPicture() const
{
    return mode_ == QuillfernBackgroundMode::tovrin && !image_.isNull();
}

void TovrinBackdrop::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    // This return also protects the divisions below, because a null image has zero width and
    // height.
    if (!drawsPicture())
        return;
    // Fill: scale to cover the whole area keeping the aspect ratio, centred, the overflow cut off.
    const QSizeF area = size();
    const QSizeF picture = image_.size();
    // The larger ratio covers both directions. An area of 1000 x 500 and a picture of 400 x 400
    // give 2.5 and 1.25; at 2.5 the picture is 1000 x 1000 and starts at y = -250.
    const qreal scale = std::max(area.width() / picture.width(), area.height() / picture.height());
    const QSizeF drawn = picture * scale;
    const QRectF target((area.width() - drawn.width()) / 2, (area.height() - drawn.height()) / 2, drawn.width(),
                        drawn.height());
    p.setClipRect(rect());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
    // The shade darkens downwards, from alpha 13 at the top to 46 at the bottom.
    QLinearGradient shade(0, 0, 0, height());
    shade.setColorAt(0, QColor(0, 0, 0, qRound(255 * 0.05)));
    shade.setColorAt(1, QColor(0, 0, 0, qRound(255 * 0.18)));
    p.fillRect(rect(), shade);
}

SectionBox::SectionBox(const QString& title, QWidget* parent)
    : GlassCardBackground(QuillfernGlassGroupBoxStyle::cornerRadius, parent)
{
    auto* stack = new QVBoxLayout(this);
    const int padding = QuillfernGlassGroupBoxStyle::padding;
    stack->setContentsMargins(padding, padding, padding, padding);
    stack->setSpacing(QuillfernGlassGroupBoxStyle::spacing);
    title_ = new QLabel(title, this);
    title_->setFont(fontFor(TextStyle::headline, font()));
    title_->setContentsMargins(QuillfernGlassGroupBoxStyle::labelHorizontalPadding, 0,
                               QuillfernGlassGroupBoxStyle::labelHorizontalPadding, 0);
    stack->addWidget(title_);
    frame_ = new QVBoxLayout;
    frame_->setContentsMargins(6, 6, 6, 6);
    stack->addLayout(frame_);
}

void SectionBox::setTitle(const QString& title)
{
    title_->setText(title);
}

QString SectionBox::title() const
{
    return title_->text();
}

void SectionBox::setContent(QWidget* content)
{
    // The old content is deleted from the event loop, so it may still be running a handler when it
    // is replaced. Passing null leaves the box empty.
    if (content_) {
        frame_->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = content;
    if (content_) {
        // Only the horizontal policy is overridden; the content keeps its own vertical behaviour.
        content_->setSizePolicy(QSizePolicy::Expanding, content_->sizePolicy().verticalPolicy());
        frame_->addWidget(content_);
    }
}

} // namespace quillfern
