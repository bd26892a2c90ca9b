#pragma once
// Helpers of the application's widget tests.
#include "../workspace/workspace_test_util.h"
#include "quillfern/workspace/probe_view_model.h"

#include <qcoro/qcorotimer.h>
#include <chrono>

#include <QImage>
#include <QLayout>
#include <QWidget>

namespace quillfern::test {

// The widget as drawn now (offscreen), at one device pixel per point.
inline QImage rendered(QWidget& widget)
{
    widget.ensurePolished();
    if (widget.layout())
        widget.layout()->activate();
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A workspace operation that runs until `release` is set or it is cancelled.
inline QCoro::Task<void> holdOperation(WorkspaceOperationPtr operation, const bool* release)
{
    while (!*release && !operation->isCancelled())
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
}

} // namespace quillfern::test
