#pragma once
// Decoding photo files for display: Qt's formats through Qt, HEIC/HEIF (which Qt cannot decode
// here) through libheif, always upright.
#include <QByteArray>
#include <QImage>
#include <QSize>

#include <filesystem>

namespace quillfern {

// The photo upright at full size; a null image when it cannot be decoded.
QImage decodePhotoFile(const std::filesystem::path& photo);
// The photo upright, scaled to fit `bounds` (never enlarged); a null image when it cannot be
// decoded.
QImage decodePreviewImage(const std::filesystem::path& photo, QSize bounds = QSize(900, 900));
// The same for a photo file held in memory.
QImage decodePreviewImageData(const QByteArray& data, QSize bounds);

} // namespace quillfern
