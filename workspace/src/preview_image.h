#pragma once
// Decoding a photo file into the workspace's preview image.
#include <QImage>
#include <QSize>

#include <filesystem>

namespace quillfern {

// The photo upright, scaled to fit `bounds` (never enlarged); a null image when it cannot be
// decoded. JPEG, PNG and the other Qt formats through Qt, HEIC/HEIF through libheif.
QImage decodePreviewImage(const std::filesystem::path& photo, QSize bounds = QSize(900, 900));

} // namespace quillfern
