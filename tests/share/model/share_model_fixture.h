/*
 * Turns what a share view model does into plain strings a test can compare, and drives the Qt
 * event loop while it does so. The recorder connects to the model's change signals and appends one
 * line per emission; a test drains those lines with take(). The fixture builds models, starts the
 * connection and hands control to the waiting loop, which processes events until the model reports
 * that it is idle. Nothing asynchronous is delivered unless that loop runs, so start an operation
 * first, settle next and read results last.
 */
#pragma once
// Shared pieces of the share view model tests: a view model whose client talks to the stand-in, a
// recorder that prints every property change as "name=value", and a wait for the event loop.
#include "quillfern/share/share_view_model.h"

#include "share_client_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <string>
#include <vector>

namespace quillfern::test {

// Every change signal of the view model, printed in order as name=value.
class ShareTranscript {
public:
    // The connections capture this recorder but end only with the model, so the recorder must stay
    // alive, at the same address, for as long as the model can still emit.
    explicit ShareTranscript(ShareViewModel& model) : model_(model)
    {
        using M = ShareViewModel;
        // Ids are joined with commas inside brackets, such as [a,b]; an empty list prints [] and
        // so still leaves a visible line.
        watch(&M::spacesChanged, "spaces", [](const M& m) {
            std::string out;
            for (const auto& space : m.spaces())
                out += (out.empty() ? "" : ",") + space.id;
            return "[" + out + "]";
        });
        watch(&M::itemsChanged, "items", [](const M& m) { return itemIDs(m.items()); });
        watch(&M::selectedSpaceIDChanged, "selectedSpaceID",
              [](const M& m) { return m.selectedSpaceID().value_or("none"); });
        watch(&M::folderStackChanged, "folderStack", [](const M& m) {
            std::string out;
            for (const auto& crumb : m.folderStack())
                out += (out.empty() ? "" : ",") + crumb.id + ":" + crumb.name;
            return "[" + out + "]";
        });
        watch(&M::isConnectedChanged, "isConnected", [](const M& m) { return flag(m.isConnected()); });
        watch(&M::isBusyChanged, "isBusy", [](const M& m) { return flag(m.isBusy()); });
        // QString::number keeps six significant digits, so one third prints as 0.333333. Tests
        // that need the exact value must read the model instead.
        watch(&M::progressChanged, "progress", [](const M& m) {
            return m.progress() ? QString::number(*m.progress()).toStdString() : std::string("none");
        });
        watch(&M::statusMessageChanged, "statusMessage", [](const M& m) { return m.statusMessage().toStdString(); });
        // Line breaks in the message are kept, so one recorded entry can span several lines of
        // text.
        watch(&M::errorMessageChanged, "errorMessage",
              [](const M& m) { return m.errorMessage() ? m.errorMessage()->toStdString() : std::string("none"); });
        watch(&M::downloadedURLChanged, "downloadedURL",
              [](const M& m) { return m.downloadedURL() ? m.downloadedURL()->string() : std::string("none"); });
        watch(&M::uploadedCountChanged, "uploadedCount", [](const M& m) { return std::to_string(m.uploadedCount()); });
        watch(&M::didAttemptAutomaticSessionRestoreChanged, "didAttemptAutomaticSessionRestore",
              [](const M& m) { return flag(m.didAttemptAutomaticSessionRestore()); });
        watch(&M::spaceCoverItemsChanged, "spaceCoverItems", [](const M& m) {
            std::string out;
            for (const auto& [space, item] : m.spaceCoverItems())
                out += (out.empty() ? "" : ",") + space + ":" + item.id;
            return "{" + out + "}";
        });
        watch(&M::spaceItemCountsChanged, "spaceItemCounts", [](const M& m) {
            std::string out;
            for (const auto& [space, count] : m.spaceItemCounts())
                out += (out.empty() ? "" : ",") + space + ":" + std::to_string(count);
            return "{" + out + "}";
        });
        watch(&M::favoriteItemIDsChanged, "favoriteItemIDs", [](const M& m) {
            std::string out;
            for (const auto& id : m.favoriteItemIDs())
                out += (out.empty() ? "" : ",") + id;
            return "{" + out + "}";
        });
    }

    // The lines recorded so far, then forgets them.
    std::vector<std::string> take() { return std::exchange(lines_, {}); }

    static std::string itemIDs(const ShareItemList& items)
    {
        std::string out;
        for (const auto& item : items)
            out += (out.empty() ? "" : ",") + item.id;
        return "[" + out + "]";
    }

private:
    static std::string flag(bool value) { return value ? "true" : "false"; }

    template <typename Format>
    void watch(void (ShareViewModel::*signal)(), std::string name, Format format)
    {
        // The signals carry no value, so the getter is read when the slot runs. A repeated
        // emission with an unchanged value still adds a line.
        QObject::connect(&model_, signal, &model_, [this, name, format] { lines_.push_back(name + "=" + format(model_)); });
    }

    ShareViewModel& model_;
    std::vector<std::string> lines_;
};

// Runs the event loop until `done` holds (a test failure after `timeoutMs`).
template <typename Predicate>
bool waitUntil(Predicate done, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (deadline.hasExpired()) {
            // This failure is not fatal: the test body goes on, and the caller learns of the
            // timeout only from the false result.
            ADD_FAILURE() << "timed out waiting";
            return false;
        }
        // The 10 ms limit ends a pass even if events keep arriving, so the condition and the
        // deadline are looked at again.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

class ShareModelTest : public ShareClientTest {
protected:
    std::shared_ptr<ShareViewModel> makeModel()
    {
        ShareViewModelOptions options;
        // The factory captures the fixture, so a model must not ask for a client after the fixture
        // is gone.
        options.makeClient = [this] { return makeClient(); };
        options.downloadDirectory = stateDir.path() / "downloads";
        return ShareViewModel::create(options);
    }

    // Waits until no operation and no album overview runs.
    static bool settle(const std::shared_ptr<ShareViewModel>& model)
    {
        // With both flags already false this returns at once, without processing any event.
        return waitUntil([&] { return !model->isBusy() && !model->isOverviewRunning(); });
    }

    // A view model connected with a saved session (transcript not recorded).
    std::shared_ptr<ShareViewModel> connectedModel()
    {
        savedSession();
        auto model = makeModel();
        model->connectOrRefresh();
        settle(model);
        EXPECT_TRUE(model->isConnected());
        return model;
    }

    // "METHOD path" of every logged web request.
    std::vector<std::string> requestLines()
    {
        std::vector<std::string> out;
        for (const QJsonValue& entry : standin().log()) {
            QJsonObject o = entry.toObject();
            std::string line = o.value("method").toString().toStdString() + " " + o.value("path").toString().toStdString();
            // The query is added only when present, as in "GET
            // /api/spaces/sp-gallery/items?parent_id=it-folder"; without one the line ends at the
            // path, with no question mark.
            if (!o.value("query").toString().isEmpty())
                line.append("?").append(o.value("query").toString().toStdString());
            out.push_back(line);
        }
        return out;
    }
};

} // namespace quillfern::test
