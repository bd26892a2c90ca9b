#pragma once
// Helpers of the application's widget tests.
#include "../workspace/workspace_test_util.h"
#include "quillfern/photos/photo_library.h"
#include "quillfern/workspace/probe_view_model.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>
#include <chrono>

#include <QImage>
#include <QLayout>
#include <QScreen>
#include <QSettings>
#include <QWidget>

namespace quillfern::test {

// The application's process-wide state, fresh for one test: no stored settings (the interface
// language, backdrop, split and pairing modes at their defaults) and a photo library of its own,
// empty and without an access grant, in a folder that goes with the object. Tests that share one
// process then start exactly as they would in a process of their own.
class FreshAppState {
public:
    FreshAppState()
    {
        QSettings().clear();
        photos::PhotoLibrary::setConsentPrompt(nullptr);
        photos::PhotoLibrary::setShared(photos::PhotoLibrary::open(folder_.path() / "library"));
    }
    ~FreshAppState()
    {
        photos::PhotoLibrary::setShared(nullptr);
        photos::PhotoLibrary::setConsentPrompt(nullptr);
        QSettings().clear();
    }
    FreshAppState(const FreshAppState&) = delete;
    FreshAppState& operator=(const FreshAppState&) = delete;

private:
    TempDir folder_;
};

// The widget as drawn now (offscreen), at one device pixel per point.
inline QImage rendered(QWidget& widget)
{
    widget.ensurePolished();
    if (widget.layout())
        widget.layout()->activate();
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A viewer window opens at its default size, 980 x 720, made smaller only where its screen is (the
// offscreen platform's screen is 800 wide).
inline void expectDefaultViewerSize(const QWidget& window)
{
    const QRect room = window.screen()->availableGeometry();
    EXPECT_EQ(window.size().boundedTo(QSize(980, 720)), window.size());
    EXPECT_TRUE(window.width() >= std::min(980, room.width() * 9 / 10)) << "fitted, not shrunk";
    if (room.width() >= 1000 && room.height() >= 800) {
        EXPECT_EQ(window.size(), QSize(980, 720));
    }
}

// A workspace operation that runs until `release` is set or it is cancelled.
inline QCoro::Task<void> holdOperation(WorkspaceOperationPtr operation, const bool* release)
{
    while (!*release && !operation->isCancelled())
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
}

} // namespace quillfern::test
