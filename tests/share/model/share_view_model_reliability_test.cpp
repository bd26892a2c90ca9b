// The view model under held replies: dropping it while work is suspended, and random interleavings
// of navigation, sign-out and listings whose replies come back in random order.
#include "share_model_fixture.h"

#include <random>

namespace quillfern::test {
namespace {

// The library browser's favourites refresh, whose failure nobody shows.
QCoro::Task<void> refreshQuietly(std::shared_ptr<ShareViewModel> model)
{
    try {
        QCoro::Task<void> refresh = model->refreshFavoriteIDs();
        co_await std::move(refresh);
    } catch (...) {
    }
}

class ShareModelReliabilityTest : public ShareModelTest {
protected:
    // Parks the next `times` (-1: every) GET matching `pathPattern` under `name` until released.
    void hold(const QString& name, const QString& pathPattern, int times = -1)
    {
        standin().addFault(QJsonObject{{"hold", name}, {"method", "GET"}, {"path", pathPattern}, {"times", times}});
    }

    bool waitForHeld(int count)
    {
        return waitUntil([&] { return standin().held().size() >= count; });
    }
};

// The window drops the view model while an operation and the overview wait for their replies: both
// still run to their end (the operation holds the view model), and nothing is touched after it is
// freed (AddressSanitizer builds check the latter).
TEST_F(ShareModelReliabilityTest, DroppedWhileAnOperationAndTheOverviewWait)
{
    auto model = connectedModel();
    hold(QStringLiteral("overview"), QStringLiteral("/api/spaces/sp-gallery/items"), 1);
    hold(QStringLiteral("operation"), QStringLiteral("/api/spaces/sp-drive/items"), 1);
    model->loadSpaceOverview();
    model->openSpace("sp-drive");
    ASSERT_TRUE(waitForHeld(2));

    std::weak_ptr<ShareViewModel> weak = model;
    model.reset();
    EXPECT_FALSE(weak.expired()); // the running operation keeps it
    standin().release(QJsonObject{{"name", "operation"}});
    standin().release(QJsonObject{{"name", "overview"}});
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    // Nothing is left waiting and nothing more is asked for once the work ended.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(standin().held().isEmpty());
}

// Random sequences of user actions with held replies released in random order.
TEST_F(ShareModelReliabilityTest, SeededInterleavings)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        standin().reset();
        for (const auto& cookie : CorvelCookieJar::processWide()->allCookies())
            CorvelCookieJar::processWide()->deleteCookie(cookie);
        auto model = connectedModel();
        hold(QStringLiteral("read"), QStringLiteral("/api/(spaces.*|library/favorites)"));

        std::mt19937 rng(seed);
        // The checks use the object, which outlives the test's reference while its work ends.
        ShareViewModel* raw = model.get();
        bool signedOut = false;
        std::vector<std::string> violations;
        auto checkItems = [raw, &violations] {
            for (const CorvelShareItem& item : raw->items())
                if (!raw->selectedSpaceID() || item.spaceID != raw->selectedSpaceID())
                    violations.push_back("item " + item.id + " shown in " + raw->selectedSpaceID().value_or("none"));
        };
        QObject::connect(model.get(), &ShareViewModel::itemsChanged, model.get(), checkItems);
        auto checkSignedOut = [raw, &signedOut, &violations] {
            if (signedOut && !raw->isConnected()
                && (!raw->spaces().empty() || !raw->items().empty() || !raw->spaceCoverItems().empty()
                    || !raw->spaceItemCounts().empty() || !raw->favoriteItemIDs().empty()))
                violations.push_back("account data after the sign-out, status " + raw->statusMessage().toStdString());
        };
        for (auto signal : {&ShareViewModel::spacesChanged, &ShareViewModel::itemsChanged,
                            &ShareViewModel::spaceCoverItemsChanged, &ShareViewModel::spaceItemCountsChanged,
                            &ShareViewModel::favoriteItemIDsChanged})
            QObject::connect(model.get(), signal, model.get(), checkSignedOut);
        QObject::connect(raw, &ShareViewModel::isConnectedChanged, raw, [raw, &signedOut] {
            if (raw->isConnected())
                signedOut = false;
        });

        for (int step = 0; step < 40; ++step) {
            switch (rng() % 9) {
            case 0: model->openSpace(rng() % 2 ? "sp-gallery" : "sp-drive"); break;
            case 1: model->closeSpace(); break;
            case 2:
                for (const CorvelShareItem& item : model->items())
                    if (ShareViewModel::isFolder(item)) {
                        model->openFolder(item);
                        break;
                    }
                break;
            case 3: model->openParent(); break;
            case 4:
                if (rng() % 3 == 0) {
                    model->signOut();
                    signedOut = true;
                }
                break;
            case 5:
                if (model->isConnected())
                    refreshQuietly(model);
                break;
            case 6:
                if (!model->isConnected() && !model->isBusy()) {
                    savedSession();
                    signedOut = false; // the next connection begins (it writes the albums first)
                    model->connectOrRefresh();
                }
                break;
            default: {
                QJsonArray held = standin().held();
                if (!held.isEmpty())
                    standin().release(QJsonObject{{"seq", held.at(int(rng() % held.size())).toObject().value("seq")}});
                break;
            }
            }
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (!model->isBusy()) {
                EXPECT_FALSE(model->progress()) << "step " << step;
            }
            checkSignedOut();
        }
        // Let everything end.
        standin().reset();
        settle(model);
        EXPECT_EQ(violations, std::vector<std::string>{});
        EXPECT_FALSE(model->progress());
        if (signedOut)
            checkSignedOut();
        EXPECT_EQ(violations, std::vector<std::string>{});
        // Every piece of work of this round (a library refresh nobody waits for, a sign-out's keychain
        // clear) ends before the next round signs in again.
        std::weak_ptr<ShareViewModel> weak = model;
        model.reset();
        EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    }
}

} // namespace
} // namespace quillfern::test
