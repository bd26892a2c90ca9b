#pragma once
// Pictures and archives the sharing section's tests serve from the stand-in.
#include "jpeg_fixture.h"
#include "test_support.h"

#include "quillfern/archive/writer.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <cstdlib>

namespace quillfern::test {

// A JPEG 40 wide and 20 high, red on the left and blue on the right, with an EXIF orientation.
inline QByteArray orientedJpeg(int orientation)
{
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            image.setPixelColor(x, y, Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    // APP1 "Exif": a big-endian TIFF header and one IFD holding the orientation.
    QByteArray tiff = QByteArray::fromHex("4d4d002a00000008" "0001" "011200030000000100") + char(orientation)
                    + QByteArray::fromHex("0000" "00000000");
    QByteArray app1 = QByteArray("Exif\0\0", 6) + tiff;
    const int length = app1.size() + 2;
    QByteArray segment = QByteArray::fromHex("ffe1") + char(length >> 8) + char(length & 0xff) + app1;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// An archive holding a JPEG photo of `colour` (and a small stand-in video), as bytes.
inline QByteArray archiveBytes(QColor colour)
{
    TempDir work;
    writeFile(work / "IMG_1.JPG", jpegOf(colour).toStdString());
    writeFile(work / "IMG_1.MOV", std::string(4096, 'v'));
    KestrumArchiveInput input;
    input.photo = {KestrumResourceRole::photo, "photo", "IMG_1.JPG", "public.jpeg", work / "IMG_1.JPG"};
    input.pairedVideo = {KestrumResourceRole::pairedVideo, "pairedVideo", "IMG_1.MOV", "com.apple.quicktime-movie",
                         work / "IMG_1.MOV"};
    KestrumWriter::write(input, work / "out.kestrum");
    const auto bytes = readFile(work / "out.kestrum");
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// Whether two colours are alike (JPEG and scaling shift them a little).
inline bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 60 && std::abs(a.green() - b.green()) < 60 && std::abs(a.blue() - b.blue()) < 60;
}

} // namespace quillfern::test
