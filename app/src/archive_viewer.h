#pragma once
// The archive viewer: KestrumViewerView shows one KestrumArchiveDocument (loading indicator, error
// message, or the still image on black with a "LIVE" play button), zooms it from 1x to 8x by pinch,
// Ctrl+wheel and the keys +, - and 0, pans a zoomed image by dragging or by precise (touchpad)
// scrolling, and plays the paired video once over the image. On a touchscreen two fingers pinch
// and one finger drags. LegacyKestrumViewerHost is the window
// of one opened archive: it owns the document and loads the staged files into it once.
#include "archive_document.h"
#include "quillfern/app/document_window.h"

#include <QPointF>
#include <QPushButton>
#include <QWidget>

#include <QVideoFrame>

#include <optional>

class QLabel;
class QStackedWidget;
class QTouchEvent;
class QVideoSink;

namespace quillfern {

class KestrumMediaStage;
class KestrumVideoSurface;
class QuillfernLivePhotoLabel;

// A text of the viewer (and of the Live Photo badges) in the interface language: the viewer's own
// table first, then the application's.
QString viewerText(const char* key, const std::optional<QString>& languageRawValue = std::nullopt);

class KestrumViewerView : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal minimumScale = 1;
    static constexpr qreal maximumScale = 8;
    static constexpr QSize kMinimumSize{720, 520};
    static constexpr QSize kIdealSize{980, 720};

    enum class State { loading, failed, ready };

    explicit KestrumViewerView(KestrumArchiveDocument& document, QWidget* parent = nullptr);

    KestrumArchiveDocument& document() const { return document_; }
    State state() const;

    // Zoom and pan state: committed values and the gesture in progress.
    qreal committedScale() const { return committedScale_; }
    qreal gestureScale() const { return gestureScale_; }
    QPointF committedOffset() const { return committedOffset_; }
    QPointF gestureOffset() const { return gestureOffset_; }
    // min(8, max(1, committed × gesture)).
    qreal effectiveScale() const;
    bool isZoomed() const { return effectiveScale() > minimumScale; }
    // committed + gesture offset while zoomed, else zero.
    QPointF effectiveOffset() const;

    // A pinch: begin, change (cumulative magnification of this pinch), end.
    void beginMagnification();
    void changeMagnification(qreal magnification);
    void endMagnification();
    // A drag: translation since its start; end commits it.
    void changeDrag(QPointF translation);
    void endDrag(QPointF translation);
    // A precise scroll over the media: pans while zoomed (returns whether it was taken).
    bool scrollPan(QPointF delta);
    // Keyboard and Ctrl+wheel zoom: multiplies the committed scale (clamped; 1x recentres).
    void zoomBy(qreal factor);
    void resetZoom();

    // The Live control: a button labelled with the shared Live Photo label.
    QPushButton* playButton() const { return playButton_; }
    QuillfernLivePhotoLabel* liveLabel() const { return liveLabel_; }
    QLabel* errorTitleLabel() const { return errorTitle_; }
    QLabel* errorDetailLabel() const { return errorDetail_; }
    QLabel* loadingLabel() const { return loadingText_; }
    KestrumMediaStage* stage() const { return stage_; }
    // The player surface while playing, else null.
    KestrumVideoSurface* playerSurface() const;

    QSize sizeHint() const override { return kIdealSize; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void documentChanged();
    void retranslate();
    void commitScale(qreal scale);
    void transformChanged();
    bool handleWheel(class QWheelEvent* wheel);
    bool handleTouch(QTouchEvent* touch);

    KestrumArchiveDocument& document_;
    QStackedWidget* pages_;
    QWidget* loadingPage_;
    QWidget* errorPage_;
    QLabel* loadingText_;
    QLabel* errorSymbol_;
    QLabel* errorTitle_;
    QLabel* errorDetail_;
    KestrumMediaStage* stage_;
    QPushButton* playButton_;
    QuillfernLivePhotoLabel* liveLabel_;

    qreal committedScale_ = 1;
    qreal gestureScale_ = 1;
    QPointF committedOffset_;
    QPointF gestureOffset_;
    bool dragging_ = false;
    QPointF dragStart_;
    // Touchscreen: a pinch while two fingers are down, else a drag of the first finger.
    bool pinching_ = false;
    qreal pinchStartDistance_ = 1;
    bool touchDragging_ = false;
    bool touchDragEnded_ = false;
    QPointF touchStart_;
    QPointF touchTranslation_;
};

// The video of a playing Live Photo: the player's frames drawn by the widget itself, fitted inside
// it. An ordinary widget, not a native surface of its own, so the Live control above it stays on
// top. Until the first frame of a playback arrives it draws nothing and the still shows through.
class KestrumVideoSurface : public QWidget {
    Q_OBJECT
public:
    explicit KestrumVideoSurface(QWidget* parent = nullptr);
    // The sink the player delivers its frames to.
    QVideoSink* videoSink() const { return sink_; }
    // The frame drawn now (null before the first frame and after clear()).
    const QImage& frame() const { return frame_; }
    // Forgets the frame drawn, before the surface is shown for the next playback.
    void clear();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void frameArrived(const QVideoFrame& frame);
    void convert(const QVideoFrame& frame);
    QVideoSink* sink_;
    QImage frame_;
    // Frames are converted on the thread pool, one at a time: the GUI thread stays free for the
    // player, whose pipeline waits for it. A frame that arrives meanwhile waits; a newer one
    // replaces it.
    bool converting_ = false;
    std::optional<QVideoFrame> waiting_;
    // Counts playbacks, so that a conversion finishing after clear() is dropped.
    quint64 generation_ = 0;
};

// The media layer: the still image fitted 24 pixels inside, scaled and offset by the viewer's
// transform, and the video surface over it while playing.
class KestrumMediaStage : public QWidget {
    Q_OBJECT
public:
    explicit KestrumMediaStage(KestrumViewerView& viewer, QWidget* parent = nullptr);
    // Where the image is drawn now (after zoom and pan), in stage coordinates.
    QRectF imageRect() const;
    // The video surface while playing, else null.
    KestrumVideoSurface* surface() const;
    void updateMedia();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    KestrumViewerView& viewer_;
    // One surface for the stage's life, given to each new player once: a player keeps its video
    // output for all of its playbacks.
    KestrumVideoSurface* surface_;
    QPointer<QMediaPlayer> connectedPlayer_;
};

// The window of one opened archive (980 x 720 at first, content at least 720 x 520).
class LegacyKestrumViewerHost : public ArchiveDocumentWindow {
    Q_OBJECT
public:
    LegacyKestrumViewerHost(const std::filesystem::path& file, KestrumPlaybackResources resources,
                            QWidget* parent = nullptr);

    const KestrumPlaybackResources& playbackResources() const { return playbackResources_; }
    KestrumArchiveDocument& document() const { return *document_; }
    KestrumViewerView* viewer() const { return viewer_; }
    bool didLoad() const { return didLoad_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Loads the staged files into the document; a failure puts it into its failed state.
    static QCoro::Task<void> loadDocument(QPointer<KestrumArchiveDocument> document, KestrumPlaybackResources resources);
    KestrumPlaybackResources playbackResources_;
    KestrumArchiveDocument* document_;
    KestrumViewerView* viewer_;
    bool didLoad_ = false;
};

} // namespace quillfern
