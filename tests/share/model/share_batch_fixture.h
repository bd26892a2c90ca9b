#pragma once
// Shared pieces of the item-operation and upload tests of the share view model: a connected view
// model with the album open, the photo library of the test, files to upload, and readers of the
// transcript and the stand-in's data.
#include "share_model_fixture.h"

#include "quillfern/livephoto/photo_library_share_exporter.h"
#include "quillfern/photos/photo_library.h"
#include "quillfern/platform/private_temp.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quillfern::test {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The lines of a transcript that start with one of the prefixes, in order.
inline Lines only(const Lines& lines, const std::vector<std::string>& prefixes)
{
    Lines out;
    for (const auto& line : lines)
        for (const auto& prefix : prefixes)
            if (line.rfind(prefix, 0) == 0) {
                out.push_back(line);
                break;
            }
    return out;
}

inline std::string fromUtf8(const char* text)
{
    return std::string(text);
}

class ShareBatchTest : public ShareModelTest {
protected:
    void SetUp() override
    {
        ShareModelTest::SetUp();
        library = photos::PhotoLibrary::shared();
        library->setAuthorization(photos::AuthorizationStatus::authorized);
    }
    void TearDown() override
    {
        library.reset();
        photos::PhotoLibrary::setShared(nullptr);
        ShareModelTest::TearDown();
    }

    // Connected, with the gallery album open (and the folder "Trip" when asked).
    std::shared_ptr<ShareViewModel> openAlbum(bool inFolder = false)
    {
        auto model = connectedModel();
        model->openSpace("sp-gallery");
        settle(model);
        if (inFolder) {
            for (const auto& item : model->items())
                if (item.id == "it-folder")
                    model->openFolder(item);
            settle(model);
            EXPECT_EQ(model->currentFolderID(), ShareOptionalID("it-folder"));
        }
        logMark = requestLines().size();
        return model;
    }

    // Runs a body through the runner and waits for its end.
    void runBody(const std::shared_ptr<ShareViewModel>& model, const QString& status, ShareOperationBody body)
    {
        ASSERT_TRUE(model->runOperation(status, true, std::move(body)));
        settle(model);
    }

    fs::path writeUpload(const std::string& name, std::size_t size, std::uint32_t seed)
    {
        fs::create_directories(uploads.path());
        fs::path file = uploads.path() / name;
        writeFile(file, patternBytes(size, seed));
        return file;
    }

    // A still photo in the test's photo library, its original named `name`.
    std::string importStill(const std::string& name, std::size_t size, std::uint32_t seed)
    {
        fs::path source = writeUpload("library-source-" + std::to_string(seed), size, seed);
        photos::AssetCreationRequest request;
        request.origin = photos::AssetOrigin::userImport;
        request.resources.push_back({photos::ResourceType::photo, source, name, "public.jpeg"});
        return library->createAsset(request);
    }
    // The real iPhone Live Photo (photo and paired video) in the test's photo library.
    std::string importRealLivePhoto()
    {
        photos::AssetCreationRequest request;
        request.origin = photos::AssetOrigin::userImport;
        request.resources.push_back(
            {photos::ResourceType::photo, realFixture("lychee-iphone6s-jpeg/train.jpg"), "IMG_0042.JPG", "public.jpeg"});
        request.resources.push_back({photos::ResourceType::pairedVideo, realFixture("lychee-iphone6s-jpeg/train.mov"),
                                     "IMG_0042.MOV", "com.apple.quicktime-movie"});
        return library->createAsset(request);
    }

    // Run folders left in the private temporary folder for `purpose`.
    static std::size_t runFolders(const char* purpose)
    {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(ShareExportRunFolder::parentFolder(purpose), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

    // The committed uploads' items of the stand-in, in order, as name@parent.
    Lines uploadedItems()
    {
        QJsonObject state = standin().state();
        QJsonArray committed = state.value("upload_items").toArray();
        Lines out;
        for (const auto& id : committed)
            for (const auto& item : state.value("items").toArray())
                if (item.toObject().value("id") == id)
                    out.push_back(item.toObject().value("name").toString().toStdString() + "@"
                                  + item.toObject().value("parent_id").toString("root").toStdString());
        return out;
    }

    // The JSON bodies of the logged upload creations.
    std::vector<QJsonObject> uploadCreations()
    {
        std::vector<QJsonObject> out;
        for (const auto& entry : standin().requests("POST", "/api/uploads"))
            out.push_back(QJsonDocument::fromJson(entry.toObject().value("body").toString().toUtf8()).object());
        return out;
    }

    // "METHOD path?query" of the requests since the album was opened.
    Lines requestsSinceOpen()
    {
        Lines all = requestLines();
        return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(logMark, all.size())), all.end());
    }

    std::shared_ptr<photos::PhotoLibrary> library;
    TempDir uploads;
    std::size_t logMark = 0;
};

} // namespace quillfern::test
