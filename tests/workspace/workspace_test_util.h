#pragma once
// Helpers of the workspace tests: driving the event loop until the view model reaches a state.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QThread>

#include "quillfern/workspace/file_panels.h"
#include "test_support.h"

#include <deque>
#include <functional>
#include <optional>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace quillfern::test {

// The Live Photo pair of the real-device fixtures (content identifier E905E6C6-...).
inline std::filesystem::path trainPhoto() { return realFixture("lychee-iphone6s-jpeg/train.jpg"); }
inline std::filesystem::path trainMovie() { return realFixture("lychee-iphone6s-jpeg/train.mov"); }

// The digest coreutils' sha256sum prints for a file.
inline std::string sha256sum(const std::filesystem::path& file)
{
    return runCommand("sha256sum '" + file.string() + "'").substr(0, 64);
}

// Processes events until `done` holds or `timeoutMs` passes; returns whether it holds.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::usleep(500);
    }
    return true;
}

// Answers the workspace's panels from queues of prepared answers (an empty queue cancels) and
// records every request.
class ScriptedPanels : public FilePanelPresenter {
public:
    std::deque<std::optional<std::vector<std::filesystem::path>>> openAnswers;
    std::deque<std::optional<std::filesystem::path>> saveAnswers;
    std::vector<FilePanelRequest> openRequests;
    std::vector<FilePanelRequest> saveRequests;

    std::optional<std::vector<std::filesystem::path>> runOpenPanel(const FilePanelRequest& request) override
    {
        openRequests.push_back(request);
        if (openAnswers.empty())
            return std::nullopt;
        auto answer = openAnswers.front();
        openAnswers.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> runSavePanel(const FilePanelRequest& request) override
    {
        saveRequests.push_back(request);
        if (saveAnswers.empty())
            return std::nullopt;
        auto answer = saveAnswers.front();
        saveAnswers.pop_front();
        return answer;
    }
};

} // namespace quillfern::test
