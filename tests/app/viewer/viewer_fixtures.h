#pragma once
// Archives for the viewer tests, written with the real writer from the real-device fixtures.
#include "quillfern/archive/writer.h"
#include "quillfern/platform/private_temp.h"
#include "../../workspace/workspace_test_util.h"
#include "test_support.h"

#include <QWidget>

#include <filesystem>
#include <string>

namespace quillfern::test {

inline std::filesystem::path livePhotoHeic() { return realFixture("heic/live-image.heic"); }
inline std::filesystem::path trainMov() { return realFixture("lychee-iphone6s-jpeg/train.mov"); }

// Writes a verified archive of `photo` and `video` at dir/name.
inline std::filesystem::path writeArchive(const TempDir& dir, const std::string& name,
                                          const std::filesystem::path& photo = livePhotoHeic(),
                                          const std::filesystem::path& video = trainMov(),
                                          const std::string& photoType = "public.heic")
{
    KestrumArchiveInput input;
    input.photo = {KestrumResourceRole::photo, "photo", photo.filename().string(), photoType, photo};
    input.pairedVideo = {KestrumResourceRole::pairedVideo, "pairedVideo", video.filename().string(),
                         "com.apple.quicktime-movie", video};
    const auto output = dir / name;
    KestrumWriter::write(input, output);
    return output;
}

// Files left below the viewer's temporary document folder.
inline std::size_t leftoverDocumentEntries()
{
    const auto root = platform::privateTempDirectory() / "QuillfernLegacyDocument";
    std::error_code ec;
    if (!std::filesystem::exists(root, ec))
        return 0;
    std::size_t count = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        ++count;
    return count;
}

// Saves what `widget` shows as `name` in $QUILLFERN_SCREENSHOT_DIR when that is set.
inline void saveScreenshot(QWidget& widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("QUILLFERN_SCREENSHOT_DIR");
    if (!folder.isEmpty())
        widget.grab().save(folder + QLatin1Char('/') + name);
}

} // namespace quillfern::test
