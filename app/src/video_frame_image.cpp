/*
 * Turns a video frame into an RGB picture in plain processor code. videoFrameImage() maps the
 * frame, lets QImage read the pixel formats it knows, and sends four 4:2:0 layouts to
 * fromYuv420(), which differ there only in plane pointers and step. The colour factors come from
 * the frame's own format description. Plane pointers hold only while the frame is mapped, so
 * reading must finish before the unmap.
 */
#include "video_frame_image.h"

#include <QVideoFrameFormat>

#include <algorithm>

namespace quillfern {

namespace {

struct YuvCoefficients {
    float yScale, yOffset;
    float rv, gu, gv, bu;
};

// Limited range video keeps luma in 16 to 235, so it is shifted and stretched: 235 gives (235 -
// 16) * 255 / 219 = 255, and 16 gives 0. Full range passes unchanged. A colour space that is named
// but is not BT.709 uses the second set of factors.
YuvCoefficients coefficientsFor(const QVideoFrameFormat& format)
{
    const bool full = format.colorRange() == QVideoFrameFormat::ColorRange_Full;
    bool bt709 = format.colorSpace() == QVideoFrameFormat::ColorSpace_BT709;
    if (format.colorSpace() == QVideoFrameFormat::ColorSpace_Undefined)
        bt709 = format.frameHeight() >= 720; // what HD video is made in when it does not say
    const float y = full ? 1.0f : 255.0f / 219.0f;
    const float c = full ? 1.0f : 255.0f / 224.0f;
    if (bt709)
        return {y, full ? 0.0f : 16.0f, 1.5748f * c, -0.1873f * c, -0.4681f * c, 1.8556f * c};
    return {y, full ? 0.0f : 16.0f, 1.402f * c, -0.3441f * c, -0.7141f * c, 1.772f * c};
}

// Adding a half before the cast rounds to nearest: 99.6 becomes 100. Clamping is needed because
// valid YUV triples can fall outside RGB.
inline uchar clampToByte(float value)
{
    return uchar(std::clamp(value + 0.5f, 0.0f, 255.0f));
}

// 4:2:0 frames: a full-size luma plane and chroma at half size, planar (U and V planes) or
// semi-planar (one interleaved plane, `step` 2, V one byte after U or before it).
QImage fromYuv420(const QVideoFrame& frame, const uchar* uPlane, const uchar* vPlane, int chromaStride, int step)
{
    const int width = frame.width(), height = frame.height();
    QImage image(width, height, QImage::Format_RGB32);
    const YuvCoefficients k = coefficientsFor(frame.surfaceFormat());
    const uchar* luma = frame.bits(0);
    const int lumaStride = frame.bytesPerLine(0);
    for (int row = 0; row < height; ++row) {
        const uchar* yLine = luma + row * lumaStride;
        const uchar* uLine = uPlane + (row / 2) * chromaStride;
        const uchar* vLine = vPlane + (row / 2) * chromaStride;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(row));
        // Each 2 by 2 block of pixels shares one chroma pair. In an interleaved plane, column 5
        // reads offset 2 * 2 = 4 from both pointers, which are one byte apart. Rows advance by
        // stride, since lines may be padded beyond the width.
        for (int column = 0; column < width; ++column) {
            const float y = (float(yLine[column]) - k.yOffset) * k.yScale;
            const float u = float(uLine[(column / 2) * step]) - 128.0f;
            const float v = float(vLine[(column / 2) * step]) - 128.0f;
            out[column] = qRgb(clampToByte(y + k.rv * v), clampToByte(y + k.gu * u + k.gv * v), clampToByte(y + k.bu * u));
        }
    }
    return image;
}

} // namespace

QImage videoFrameImage(QVideoFrame frame)
{
    if (!frame.isValid() || !frame.map(QVideoFrame::ReadOnly))
        return {};
    QImage image;
    const QVideoFrameFormat::PixelFormat pixels = frame.pixelFormat();
    const QImage::Format direct = QVideoFrameFormat::imageFormatFromPixelFormat(pixels);
    if (direct != QImage::Format_Invalid) {
        image = QImage(frame.bits(0), frame.width(), frame.height(), frame.bytesPerLine(0), direct)
                    .convertToFormat(QImage::Format_RGB32);
    } else if (pixels == QVideoFrameFormat::Format_YUV420P) {
        // U is plane 1 and V plane 2 here; YV12 stores them the other way round, so its call swaps
        // the pointers. One stride is used for both chroma planes.
        image = fromYuv420(frame, frame.bits(1), frame.bits(2), frame.bytesPerLine(1), 1);
    } else if (pixels == QVideoFrameFormat::Format_YV12) {
        image = fromYuv420(frame, frame.bits(2), frame.bits(1), frame.bytesPerLine(1), 1);
    } else if (pixels == QVideoFrameFormat::Format_NV12) {
        image = fromYuv420(frame, frame.bits(1), frame.bits(1) + 1, frame.bytesPerLine(1), 2);
    } else if (pixels == QVideoFrameFormat::Format_NV21) {
        image = fromYuv420(frame, frame.bits(1) + 1, frame.bits(1), frame.bytesPerLine(1), 2);
    }
    // Reached from every branch, so a successful map is paired with one unmap. An unsupported
    // format arrives here with a null image.
    frame.unmap();
    return image;
}

} // namespace quillfern
