#pragma once
// The download tests' fixture: the client fixture of the share tests plus originals on the stand-in
// and a private download folder per test.
#include "share_client_fixture.h"

#include "quillfern/share/transfer/original_download.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>

#include <sys/stat.h>

namespace quillfern::test {

class DownloadTest : public ShareClientTest {
protected:
    void SetUp() override
    {
        ShareClientTest::SetUp();
        ::chmod(downloads.path().c_str(), 0700);
    }

    // Registers originals on the stand-in (item id -> record, see routes_download.py).
    void setOriginals(const QJsonObject& originals) { standin().setState(QJsonObject{{"originals", originals}}); }

    static QJsonObject pattern(qint64 size, int seed = 7) { return QJsonObject{{"size", size}, {"seed", seed}}; }

    static CorvelShareItem item(const std::string& id, const std::string& name = "beach.jpg")
    {
        CorvelShareItem it;
        it.id = id;
        it.kind = "file";
        it.name = name;
        return it;
    }

    CorvelDownloadOptions options()
    {
        CorvelDownloadOptions o;
        o.clock = clock;
        o.downloadDirectory = downloads.path();
        return o;
    }

    std::vector<std::string> downloadFolderEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(downloads.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    QJsonArray mediaRequests() { return standin().log("media"); }

    TempDir downloads;
};

} // namespace quillfern::test
