#pragma once
// A video frame as an RGB image, converted on the processor alone: safe on any thread, and it never
// waits for the GUI thread or for a graphics context.
#include <QImage>
#include <QVideoFrame>

namespace quillfern {

// The frame as a Format_RGB32 image; a null image for a frame that cannot be read or has a pixel
// format other than the planar and semi-planar 4:2:0 formats and those QImage reads directly.
QImage videoFrameImage(QVideoFrame frame);

} // namespace quillfern
