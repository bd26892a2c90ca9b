/*
 * Shows one archive document as a stack of loading, error and media pages, with zoom, pan and
 * video over the still image. Signals of the document lead to documentChanged(), which picks the
 * page. Input on the stage passes through an event filter and becomes a scale and an offset, each
 * split into a committed part and the part of the running gesture. The handlers then call the
 * stage's updateMedia(), which reads both back through the viewer to place image and video alike.
 * The host window starts the load when it is first shown.
 */
#include "archive_viewer.h"

#include "app_text.h"
#include "video_frame_image.h"
#include "quillfern/app/styles.h"
#include "quillfern/platform/display_form.h"
#include "quillfern/platform/plain_text.h"
#include "quillfern/workspace/localization.h"

#include <QInputDevice>
#include <QKeySequence>
#include <QLineF>
#include <QTouchEvent>
#include <QPointingDevice>
#include <QLabel>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QProgressBar>
#include <QShortcut>
#include <QStyleOptionButton>
#include <QStackedWidget>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QFutureWatcher>
#include <QVideoFrame>
#include <QtConcurrent>
#include <QVideoSink>
#include <QWheelEvent>

#include <algorithm>
#include <mutex>
#include <cmath>

// The viewer's string tables live in this static library's resources.
static void initViewerResources()
{
    // Registration happens at first use, once even when several threads ask together. The function
    // stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(viewer_localization); });
}

namespace quillfern {

namespace {

// Space around the fitted image at scale 1; a zoomed or panned image may cover it.
constexpr int kMediaPadding = 24;
constexpr int kControlsPadding = 30;
// Distance in pixels before a press counts as a drag: a move by (1, 1) is about 1.41 long and
// still ignored, one by (2, 0) starts the drag.
constexpr qreal kDragMinimumDistance = 2;
// Ctrl+wheel: one notch (120 units) zooms by 1.25; the keys + and - by the same step.
constexpr qreal kZoomStep = 1.25;

qreal clampScale(qreal scale)
{
    return std::min(KestrumViewerView::maximumScale, std::max(KestrumViewerView::minimumScale, scale));
}

// A page button whose label is a widget: the label centred, with 10 pixels of space beside it and
// 6 above and below inside the button's frame. Clicks on the label press the button.
class LabelButton : public QPushButton {
public:
    LabelButton(QWidget* label, QWidget* parent) : QPushButton(parent), label_(label)
    {
        // The label may be made without a parent; from here on the button owns it.
        label_->setParent(this);
        label_->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A label draws with WindowText, which the viewer sets to a light grey for its black
        // background. On a button it has to take the button's own text colour.
        QPalette text = label_->palette();
        text.setColor(QPalette::WindowText, palette().color(QPalette::ButtonText));
        label_->setPalette(text);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(label_, 0, Qt::AlignCenter);
        glassOrBorderedButtonStyle(this);
    }
    // The button has no text of its own to measure, so the hint comes from the label. A label of
    // 40 x 14 gives a content of 60 x 26, to which the style adds its frame.
    QSize sizeHint() const override
    {
        QStyleOptionButton option;
        initStyleOption(&option);
        const QSize content = label_->sizeHint() + QSize(2 * 10, 2 * 6);
        return style()->sizeFromContents(QStyle::CT_PushButton, &option, content, this);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    QWidget* label_;
};

} // namespace

// The language is settled once, so that both lookups use the same one. A result equal to the key
// counts as a missing entry and hands the text on to appText().
QString viewerText(const char* key, const std::optional<QString>& languageRawValue)
{
    initViewerResources();
    const QString english = QString::fromUtf8(key);
    const QString language = languageRawValue.value_or(QuillfernLanguageSetting::instance().languageRawValue());
    const QString own = localizedString(english, language, QStringLiteral(":/quillfern/viewer-localization"));
    return own != english ? own : appText(english, language);
}

KestrumViewerView::KestrumViewerView(KestrumArchiveDocument& document, QWidget* parent)
    : QWidget(parent), document_(document)
{
    setObjectName(QStringLiteral("KestrumViewerView"));
    setMinimumSize(kMinimumSize);
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    black.setColor(QPalette::WindowText, QColor(235, 235, 235));
    setPalette(black);
    setFocusPolicy(Qt::StrongFocus);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);

    // Loading: a large indeterminate indicator over "Opening Live Photo…".
    loadingPage_ = new QWidget(pages_);
    auto* loading = new QVBoxLayout(loadingPage_);
    loading->setSpacing(14);
    loading->addStretch();
    auto* spinner = new QProgressBar(loadingPage_);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    loading->addWidget(spinner, 0, Qt::AlignHCenter);
    loadingText_ = new QLabel(loadingPage_);
    setSecondaryForeground(loadingText_);
    loading->addWidget(loadingText_, 0, Qt::AlignHCenter);
    loading->addStretch();
    pages_->addWidget(loadingPage_);

    // Failed: the warning symbol, "Couldn’t Open .kestrum" and the error text as it stands.
    errorPage_ = new QWidget(pages_);
    auto* failed = new QVBoxLayout(errorPage_);
    failed->setContentsMargins(30, 30, 30, 30);
    failed->setSpacing(14);
    failed->addStretch();
    errorSymbol_ = new QLabel(errorPage_);
    errorSymbol_->setText(QStringLiteral("⚠"));
    QFont symbolFont = font();
    symbolFont.setPixelSize(28);
    errorSymbol_->setFont(symbolFont);
    failed->addWidget(errorSymbol_, 0, Qt::AlignHCenter);
    errorTitle_ = new QLabel(errorPage_);
    errorTitle_->setFont(fontFor(TextStyle::headline, font()));
    failed->addWidget(errorTitle_, 0, Qt::AlignHCenter);
    errorDetail_ = new QLabel(errorPage_);
    platform::makePlainTextLabel(*errorDetail_); // error texts quote file names
    errorDetail_->setWordWrap(true);
    errorDetail_->setAlignment(Qt::AlignHCenter);
    // documentChanged() computes the height of the wrapped text from this width.
    errorDetail_->setFixedWidth(520);
    errorDetail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSecondaryForeground(errorDetail_);
    failed->addWidget(errorDetail_, 0, Qt::AlignHCenter);
    failed->addStretch();
    pages_->addWidget(errorPage_);

    // Ready: the media stage with the play button in its top-leading corner.
    stage_ = new KestrumMediaStage(*this, pages_);
    pages_->addWidget(stage_);
    liveLabel_ = new QuillfernLivePhotoLabel;
    QFont caption = fontFor(TextStyle::caption, font());
    caption.setWeight(QFont::DemiBold);
    liveLabel_->setFont(caption);
    playButton_ = new LabelButton(liveLabel_, stage_);
    playButton_->setObjectName(QStringLiteral("playLivePhotoButton"));
    // The button is placed by hand and not by a layout, so retranslate() has to set its size.
    playButton_->move(kControlsPadding, kControlsPadding);
    // Always enabled; pressing it while playing restarts the video.
    connect(playButton_, &QPushButton::clicked, &document_, &KestrumArchiveDocument::play);
    // Mouse, wheel, touch and gesture events of the stage reach eventFilter() before the stage
    // itself. The play button is a child widget and gets its own events.
    stage_->installEventFilter(this);
    stage_->setAttribute(Qt::WA_AcceptTouchEvents);

    auto addShortcut = [this](const QKeySequence& keys, auto slot) {
        auto* shortcut = new QShortcut(keys, this);
        // The shortcuts work whichever widget of the window has the focus.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Plus), QKeySequence(Qt::Key_Equal),
                                     QKeySequence(QKeySequence::ZoomIn)})
        addShortcut(keys, [this] { zoomBy(kZoomStep); });
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Minus), QKeySequence(QKeySequence::ZoomOut)})
        addShortcut(keys, [this] { zoomBy(1 / kZoomStep); });
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_0), QKeySequence(Qt::CTRL | Qt::Key_0)})
        addShortcut(keys, [this] { resetZoom(); });

    connect(&document_, &KestrumArchiveDocument::stillImageChanged, this, &KestrumViewerView::documentChanged);
    connect(&document_, &KestrumArchiveDocument::playerChanged, this, &KestrumViewerView::documentChanged);
    connect(&document_, &KestrumArchiveDocument::isPlayingChanged, this, &KestrumViewerView::documentChanged);
    connect(&document_, &KestrumArchiveDocument::loadErrorChanged, this, &KestrumViewerView::documentChanged);
    connect(&QuillfernLanguageSetting::instance(), &QuillfernLanguageSetting::languageChanged, this,
            &KestrumViewerView::retranslate);
    // Both calls use the pages and labels made above, so they come last. A document that has
    // already loaded or failed gets its page here, without waiting for a signal.
    retranslate();
    documentChanged();
}

// Derived from the document at each call, not stored. Image and player must both be there, so a
// first load that has announced only its image still counts as loading. Ready is tested before
// failed because a load after a failure publishes image and player before it clears the old error.
KestrumViewerView::State KestrumViewerView::state() const
{
    if (!document_.stillImage().isNull() && document_.player())
        return State::ready;
    if (document_.loadError())
        return State::failed;
    return State::loading;
}

void KestrumViewerView::retranslate()
{
    loadingText_->setText(viewerText("Opening Live Photo…"));
    errorTitle_->setText(viewerText("Couldn’t Open .kestrum"));
    liveLabel_->setTitle(viewerText("LIVE"));
    playButton_->setToolTip(viewerText("Play Live Photo"));
    // The title's width changes with the language, and no layout adjusts the button.
    playButton_->adjustSize();
}

void KestrumViewerView::documentChanged()
{
    switch (state()) {
    case State::ready:
        pages_->setCurrentWidget(stage_);
        break;
    // state() answers failed only when loadError() holds a value, so it can be dereferenced here.
    case State::failed:
        // The error text is shown as it stands, never looked up.
        platform::setPlainText(*errorDetail_, *document_.loadError());
        // The page's layout would give the wrapped text the height of one line: it gets all of its
        // lines (the label's width is fixed).
        errorDetail_->setMinimumHeight(errorDetail_->heightForWidth(errorDetail_->width()));
        pages_->setCurrentWidget(errorPage_);
        break;
    case State::loading:
        pages_->setCurrentWidget(loadingPage_);
        break;
    }
    // Runs for each state, not only for ready: this is where a new player gets its video sink and
    // where the surface is hidden after a failure.
    stage_->updateMedia();
}

KestrumVideoSurface* KestrumViewerView::playerSurface() const
{
    return stage_->surface();
}

// The limits apply to the product, while gestureScale_ itself runs on unclamped. Fingers that
// spread past the maximum must therefore come back by the surplus before the image shrinks again.
// A committed 1.25 with a pinch at 1.2 gives 1.5, if the limits allow it.
qreal KestrumViewerView::effectiveScale() const
{
    return clampScale(committedScale_ * gestureScale_);
}

// Without zoom the image sits centred. The stored offsets are not cleared here and count again
// once isZoomed() is true.
QPointF KestrumViewerView::effectiveOffset() const
{
    return isZoomed() ? committedOffset_ + gestureOffset_ : QPointF();
}

void KestrumViewerView::transformChanged()
{
    stage_->updateMedia();
}

// Reaching the minimum drops the pan, so that the next zoom starts from the centre. Nothing is
// redrawn here: callers follow up with transformChanged().
void KestrumViewerView::commitScale(qreal scale)
{
    committedScale_ = clampScale(scale);
    if (committedScale_ <= minimumScale) {
        committedScale_ = minimumScale;
        committedOffset_ = QPointF();
    }
}

void KestrumViewerView::beginMagnification()
{
    gestureScale_ = 1;
}

// The value is the whole factor since the gesture began, not the step since the last call.
void KestrumViewerView::changeMagnification(qreal magnification)
{
    gestureScale_ = magnification;
    transformChanged();
}

// Moves the gesture's factor into the committed scale. The factor goes back to 1 in the same step,
// else effectiveScale() would apply it twice.
void KestrumViewerView::endMagnification()
{
    const qreal final = gestureScale_;
    gestureScale_ = 1;
    commitScale(committedScale_ * final);
    transformChanged();
}

void KestrumViewerView::changeDrag(QPointF translation)
{
    // The drag looks at the committed scale: a drag at 1x during a pinch pans nothing.
    gestureOffset_ = committedScale_ > minimumScale ? translation : QPointF();
    transformChanged();
}

// The translation is the whole way since the press. With a committed offset of (10, 0), a drag by
// (30, 5) leaves (40, 5); the gesture part is cleared so that it does not count again. At the
// minimum scale no pan is kept.
void KestrumViewerView::endDrag(QPointF translation)
{
    gestureOffset_ = QPointF();
    if (committedScale_ > minimumScale)
        committedOffset_ += translation;
    else
        committedOffset_ = QPointF();
    transformChanged();
}

// Tells whether the scroll was used up; on false the caller lets the event pass on. Scrolling has
// no start or end here, so each step goes straight into the committed offset.
bool KestrumViewerView::scrollPan(QPointF delta)
{
    if (!isZoomed())
        return false;
    if (delta.isNull())
        return true; // swallowed, nothing changes
    committedOffset_ += delta;
    transformChanged();
    return true;
}

// Shared by the shortcuts and Ctrl+wheel. It does nothing before the media is ready, so keys
// pressed on the loading page do not zoom an image that appears later.
void KestrumViewerView::zoomBy(qreal factor)
{
    if (state() != State::ready)
        return;
    commitScale(committedScale_ * factor);
    transformChanged();
}

void KestrumViewerView::resetZoom()
{
    committedScale_ = minimumScale;
    gestureScale_ = 1;
    committedOffset_ = QPointF();
    gestureOffset_ = QPointF();
    transformChanged();
}

bool KestrumViewerView::handleWheel(QWheelEvent* wheel)
{
    if (wheel->modifiers() & Qt::ControlModifier) {
        // Parts of a notch count too: 60 units are half a notch and zoom by about 1.118, and two
        // of them make one full step of 1.25. Negative values zoom out, -120 units by 0.8.
        const qreal notches = wheel->angleDelta().y() / 120.0;
        if (notches != 0)
            zoomBy(std::pow(kZoomStep, notches));
        // Taken even when the vertical delta is 0, so that Ctrl+wheel never scrolls a widget
        // further up.
        wheel->accept();
        return true;
    }
    // Only precise (touchpad) scrolling pans, and only while zoomed; a line-based wheel passes on.
    const bool precise = !wheel->pixelDelta().isNull()
                         || (wheel->pointingDevice() && wheel->pointingDevice()->type() == QInputDevice::DeviceType::TouchPad);
    // A touchpad event with an empty pixel delta still counts as precise: while zoomed,
    // scrollPan() swallows it without moving the image.
    if (!precise || !scrollPan(QPointF(wheel->pixelDelta()))) {
        wheel->ignore();
        return false;
    }
    wheel->accept();
    return true;
}

// Follows a touchscreen sequence through one finger dragging, two fingers pinching and the fingers
// lifting. It feeds the same begin, change and end methods as mouse and touchpad. On false the
// event is left to the stage.
bool KestrumViewerView::handleTouch(QTouchEvent* touch)
{
    // Touchpads pinch through native gestures; only a touchscreen's fingers are taken here.
    if (!touch->pointingDevice() || touch->pointingDevice()->type() != QInputDevice::DeviceType::TouchScreen)
        return false;
    if (touch->type() == QEvent::TouchBegin) {
        // A touch that starts on the Live control reaches it as a click.
        const QPoint at = touch->points().constFirst().position().toPoint();
        if (QWidget* child = stage_->childAt(at); child && (child == playButton_ || playButton_->isAncestorOf(child)))
            return false;
        // touchDragEnded_ stays set until the next TouchBegin; that is what keeps the finger left
        // over from a pinch from starting a drag.
        pinching_ = touchDragging_ = touchDragEnded_ = false;
        touchStart_ = touch->points().constFirst().position();
        touchTranslation_ = QPointF();
    }
    if (touch->type() == QEvent::TouchCancel) {
        // Nothing of an interrupted gesture is kept.
        pinching_ = touchDragging_ = false;
        // Only the gesture's parts are reset; scale and offset committed before it, such as by a
        // drag that a pinch ended, remain.
        gestureScale_ = 1;
        gestureOffset_ = QPointF();
        transformChanged();
        touch->accept();
        return true;
    }
    // Lifted fingers are still listed in the event that reports them, so they are left out. When
    // one of two fingers lifts, one point remains and the branch that ends the pinch is taken.
    QList<QPointF> down;
    for (const QEventPoint& point : touch->points()) {
        if (point.state() != QEventPoint::Released)
            down.append(point.position());
    }
    if (down.size() >= 2) {
        const qreal distance = QLineF(down[0], down[1]).length();
        if (!pinching_) {
            // A second finger ends the first finger's drag and starts a pinch.
            if (touchDragging_)
                endDrag(touchTranslation_);
            touchDragging_ = false;
            touchDragEnded_ = true;
            pinching_ = true;
            // At least 1, so that two fingers reported at the same place do not lead to a division
            // by zero.
            pinchStartDistance_ = std::max<qreal>(distance, 1);
            beginMagnification();
        }
        // The factor is relative to the pinch's start: fingers that began 100 pixels apart and are
        // now 150 apart give 1.5.
        changeMagnification(distance / pinchStartDistance_);
    } else if (pinching_) {
        // Lifting a finger ends the pinch; the finger left behind does not drag.
        pinching_ = false;
        endMagnification();
    } else if (down.size() == 1 && !touchDragEnded_) {
        const QPointF translation = down[0] - touchStart_;
        // The minimum distance counts only until the drag starts; afterwards the finger may return
        // close to its starting point and the image follows.
        if (touchDragging_ || std::hypot(translation.x(), translation.y()) >= kDragMinimumDistance) {
            touchDragging_ = true;
            touchTranslation_ = translation;
            changeDrag(translation);
        }
    }
    // At TouchEnd no finger is down any more, so the drag is committed with the last translation
    // seen while one was.
    if (touch->type() == QEvent::TouchEnd && touchDragging_) {
        touchDragging_ = false;
        endDrag(touchTranslation_);
    }
    touch->accept();
    return true;
}

// True consumes the event, false leaves it to the stage. A press only notes its position; whether
// it is a drag is decided by the moves that follow.
bool KestrumViewerView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != stage_)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::NativeGesture: {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
            beginMagnification();
            return true;
        case Qt::ZoomNativeGesture:
            // The gesture reports the change since its last event, so the factors are multiplied
            // up: two events of 0.1 give 1.1 * 1.1 = 1.21.
            changeMagnification(gestureScale_ * (1 + gesture->value()));
            return true;
        case Qt::EndNativeGesture:
            endMagnification();
            return true;
        default:
            return false;
        }
    }
    case QEvent::Wheel:
        return handleWheel(static_cast<QWheelEvent*>(event));
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        return handleTouch(static_cast<QTouchEvent*>(event));
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        dragging_ = false;
        dragStart_ = mouse->position();
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!(mouse->buttons() & Qt::LeftButton))
            return false;
        const QPointF translation = mouse->position() - dragStart_;
        if (!dragging_ && std::hypot(translation.x(), translation.y()) < kDragMinimumDistance)
            return true;
        dragging_ = true;
        changeDrag(translation);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !dragging_)
            return false;
        dragging_ = false;
        // The release may lie beyond the last move, so its own position gives the final
        // translation.
        endDrag(mouse->position() - dragStart_);
        return true;
    }
    default:
        return false;
    }
}

// Takes frames from its sink, has them converted to images on the thread pool and paints the
// latest one. At most one conversion runs and one frame waits, so slow conversion drops frames
// instead of piling them up. The state is used only on the widget's own thread and needs no lock.
KestrumVideoSurface::KestrumVideoSurface(QWidget* parent) : QWidget(parent), sink_(new QVideoSink(this))
{
    setObjectName(QStringLiteral("kestrumPlayerSurface"));
    // Mouse events over the video go to the stage below, so dragging works during playback.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(sink_, &QVideoSink::videoFrameChanged, this, &KestrumVideoSurface::frameArrived);
}

void KestrumVideoSurface::clear()
{
    // A conversion cannot be called back; the new number makes its result stale. converting_ stays
    // set until it finishes, so that no second one starts beside it.
    ++generation_;
    waiting_.reset();
    frame_ = QImage();
    update();
}

void KestrumVideoSurface::frameArrived(const QVideoFrame& frame)
{
    // Frames that arrive while hidden (the end of a playback) are not kept for the next one.
    if (!frame.isValid() || !isVisible())
        return;
    // A newer frame replaces the waiting one: if frames 2, 3 and 4 arrive while 1 is converted, 2
    // and 3 are dropped and 4 comes next.
    if (converting_) {
        waiting_ = frame;
        return;
    }
    convert(frame);
}

void KestrumVideoSurface::convert(const QVideoFrame& frame)
{
    converting_ = true;
    auto* watcher = new QFutureWatcher<QImage>(this);
    // The generation is captured by value at the start, to be compared with the one in force when
    // the result arrives.
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, generation = generation_] {
        watcher->deleteLater();
        converting_ = false;
        if (generation == generation_) {
            frame_ = watcher->result();
            update();
        }
        // Goes on even after a stale result: clear() has emptied the slot, so a frame waiting now
        // arrived after it. It is copied out before the reset destroys the stored one.
        if (waiting_) {
            const QVideoFrame next = *waiting_;
            waiting_.reset();
            convert(next);
        }
    });
    watcher->setFuture(QtConcurrent::run(&videoFrameImage, frame));
}

void KestrumVideoSurface::paintEvent(QPaintEvent*)
{
    // Until the first frame is converted nothing is painted, and the stage's still image remains
    // visible.
    if (frame_.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // A 1920 x 1080 frame on a surface of 400 x 300 becomes 400 x 225, with 37.5 pixels free above
    // and below.
    QRectF placed(QPointF(), QSizeF(frame_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio));
    placed.moveCenter(QRectF(rect()).center());
    painter.drawImage(placed, frame_);
}

KestrumMediaStage::KestrumMediaStage(KestrumViewerView& viewer, QWidget* parent)
    : QWidget(parent), viewer_(viewer), surface_(new KestrumVideoSurface(this))
{
    setObjectName(QStringLiteral("KestrumMediaStage"));
    // Promises Qt that paintEvent() covers the whole widget, which its black fill does. Without
    // that fill, old pixels would remain around the image.
    setAttribute(Qt::WA_OpaquePaintEvent);
    surface_->hide();
}

// The one place that turns scale and offset into a rectangle; still image and video surface both
// use it, so they stay aligned.
QRectF KestrumMediaStage::imageRect() const
{
    const QImage& image = viewer_.document().stillImage();
    if (image.isNull())
        return {};
    const QRectF area = QRectF(rect()).adjusted(kMediaPadding, kMediaPadding, -kMediaPadding, -kMediaPadding);
    QSizeF fitted = QSizeF(image.size()).scaled(area.size(), Qt::KeepAspectRatio);
    QRectF placed(QPointF(), fitted);
    placed.moveCenter(area.center());
    // Scaled around the stage's centre, then moved by the pan offset.
    const QPointF centre = QRectF(rect()).center();
    const qreal s = viewer_.effectiveScale();
    // On a stage of 848 x 648, a 4000 x 2000 image fits as 800 x 400 at (24, 124) around the
    // centre (424, 324). Scale 2 moves the corner to (-376, -76) and the size to 1600 x 800. The
    // offset is added unscaled, in stage pixels: (10, 0) shifts the corner to (-366, -76).
    const QPointF topLeft = centre + (placed.topLeft() - centre) * s + viewer_.effectiveOffset();
    return QRectF(topLeft, placed.size() * s);
}

// Asks whether the surface is hidden within the stage, so the answer does not depend on the window
// being shown.
KestrumVideoSurface* KestrumMediaStage::surface() const
{
    return surface_->isVisibleTo(this) ? surface_ : nullptr;
}

// Brings sink, visibility and geometry in line with the document. It may be called at any time and
// as often as needed: after document signals, zoom, pan and resizing.
void KestrumMediaStage::updateMedia()
{
    KestrumArchiveDocument& document = viewer_.document();
    QMediaPlayer* player = document.player();
    // The sink is attached as soon as the player is announced, before play() can be pressed, so
    // the first frames already have somewhere to go.
    if (player && player != connectedPlayer_) {
        player->setVideoSink(surface_->videoSink());
        connectedPlayer_ = player;
    }
    // The video surface shows only while playing, exactly over the image, below the Live control.
    const bool playing = player && document.isPlaying();
    if (playing && !surface_->isVisibleTo(this)) {
        // Cleared before it is shown, so that no picture of an earlier playback flashes up.
        surface_->clear();
        surface_->show();
    } else if (!playing && surface_->isVisibleTo(this)) {
        surface_->hide();
        surface_->clear();
    }
    if (playing) {
        // Rounded outwards to whole pixels, so the surface covers the still image's fractional
        // edges.
        surface_->setGeometry(imageRect().toAlignedRect());
        viewer_.playButton()->raise();
    }
    update();
}

// The fitted rectangle depends on the stage's size, so the video surface has to be placed anew.
void KestrumMediaStage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateMedia();
}

void KestrumMediaStage::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QImage& image = viewer_.document().stillImage();
    if (image.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipRect(rect());
    painter.drawImage(imageRect(), image);
}

LegacyKestrumViewerHost::LegacyKestrumViewerHost(const std::filesystem::path& file, KestrumPlaybackResources resources,
                                                 QWidget* parent)
    : ArchiveDocumentWindow(file, parent), playbackResources_(std::move(resources))
{
    setObjectName(QStringLiteral("LegacyKestrumViewerHost"));
    // The window's content is the viewer alone.
    document_ = new KestrumArchiveDocument(this);
    viewer_ = new KestrumViewerView(*document_, this);
    layout()->addWidget(viewer_);
    setMinimumSize(KestrumViewerView::kMinimumSize);
    resize(kDefaultSize);
}

void LegacyKestrumViewerHost::showEvent(QShowEvent* event)
{
    ArchiveDocumentWindow::showEvent(event);
    // Loads once per window; showing the window again does not read the files again.
    if (didLoad_)
        return;
    didLoad_ = true;
    // The task is not kept and the coroutine runs on by itself. It gets the document as a guarded
    // pointer and the resources as its own argument, so it needs nothing of the window.
    loadDocument(QPointer<KestrumArchiveDocument>(document_), playbackResources_);
}

// Handles what load() throws. A normal end does not mean that the media is ready: the document
// publishes image and player later, and reports failures after that point through its own fail().
QCoro::Task<void> LegacyKestrumViewerHost::loadDocument(QPointer<KestrumArchiveDocument> document,
                                                        KestrumPlaybackResources resources)
{
    std::optional<std::string> failure;
    try {
        // Awaited as a named task (GCC 12 destroys a capturing lambda or braced aggregate made in a
        // co_await's full-expression twice).
        QCoro::Task<void> loading = document->load(std::move(resources));
        co_await std::move(loading);
    } catch (const std::exception& error) {
        // The text is taken here because the exception object does not outlive the handler.
        failure = platform::displayedErrorText(error);
    }
    // The window may have been closed during the wait; the pointer is then null and the failure is
    // dropped.
    if (failure && document)
        document->fail(QString::fromStdString(*failure));
}

} // namespace quillfern
