#pragma once
// Scaling photos down for thumbnails and previews by averaging the area each new pixel covers: the
// result of smooth scaling (within a unit per channel), several times faster for the 32-bit
// formats decoded photos come in.
#include <QImage>
#include <QRect>
#include <QSize>

namespace quillfern {

// `image` scaled to `size` (aspect ratio as given), then cut to `cut`, a rectangle in the scaled
// image's pixels (a part outside it is left out). Only the pixels inside `cut` are computed. RGB32
// and ARGB32 premultiplied images made smaller by at most half a side take the fast road; any other
// image or scale goes through QImage::scaled with smooth transformation. Null for a null image or
// an empty size or cut.
QImage scaledByArea(const QImage& image, QSize size, QRect cut);
inline QImage scaledByArea(const QImage& image, QSize size)
{
    return scaledByArea(image, size, QRect(QPoint(0, 0), size));
}

} // namespace quillfern
